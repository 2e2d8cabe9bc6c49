/*
 * FakeHardware implements Hardware from values the test sets, every field guarded by mu_ so test
 * code and code under test can run on different threads. Getters return the stored value or Result
 * unchanged. Network changes reach the slot only through EmitNetworkChange, and the slot is closed
 * either by the listener context's cancel callback or by StopListeningNetworkChanges. Power states
 * go to a PowerHandover, which is used without mu_. Stop counts its calls and ends both kinds of
 * listening.
 */
#include "sensor/pkg/hardware/fake_hardware.h"

#include "sensor/pkg/base/log.h"

namespace vyn::hardware {

// WiFi readings fail with ErrNotSupported until set, the active interface starts as kNone, and
// TotalMemoryBytes is 8 << 30 = 8589934592 bytes.
FakeHardware::FakeHardware()
    : active_{.Type = InterfaceType::kNone},
      wifi_(Fail(ErrNotSupported())),
      aps_(Fail(ErrNotSupported())),
      device_(hardware::DeviceInfo{.Name = "fakehost",
                                   .FullName = "fakehost.lan",
                                   .OperatingSystem = "linux",
                                   .CPUCount = 2,
                                   .CPUModel = "Fake CPU",
                                   .DeviceModel = "Fake Model",
                                   .TotalMemoryBytes = 8ull << 30}),
      usage_(hardware::ResourceUsage{}),
      disk_(hardware::DiskUsage{}) {}

FakeHardware::~FakeHardware() { Stop(); }

void FakeHardware::SetInterfaces(std::vector<NetworkInterface> list) {
  std::lock_guard lock(mu_);
  interfaces_ = std::move(list);
}
void FakeHardware::SetActiveInterface(NetworkInterface iface) {
  std::lock_guard lock(mu_);
  active_ = std::move(iface);
}
// ActiveNetworkInterface tests this by truthiness, so an empty Error makes it return active_
// again.
void FakeHardware::SetActiveInterfaceError(Error err) {
  std::lock_guard lock(mu_);
  active_err_ = std::move(err);
}
void FakeHardware::SetWifiSupported(bool network, bool nearby_ap) {
  std::lock_guard lock(mu_);
  wifi_network_ = network;
  wifi_nearby_ = nearby_ap;
}
void FakeHardware::SetWifiMeasurements(Result<WifiSignalMeasurements> m) {
  std::lock_guard lock(mu_);
  wifi_ = std::move(m);
}
void FakeHardware::SetAccessPoints(Result<std::vector<AccessPoint>> aps) {
  std::lock_guard lock(mu_);
  aps_ = std::move(aps);
}
void FakeHardware::SetDeviceInfo(Result<hardware::DeviceInfo> info) {
  std::lock_guard lock(mu_);
  device_ = std::move(info);
}
void FakeHardware::SetResourceUsage(Result<hardware::ResourceUsage> usage) {
  std::lock_guard lock(mu_);
  usage_ = std::move(usage);
}
void FakeHardware::SetDiskUsage(Result<hardware::DiskUsage> usage) {
  std::lock_guard lock(mu_);
  disk_ = std::move(usage);
}
void FakeHardware::SetBattery(BatteryStatus b) {
  std::lock_guard lock(mu_);
  battery_ = b;
}
void FakeHardware::SetSystemTelemetrySupported(bool on) {
  std::lock_guard lock(mu_);
  telemetry_ = on;
}
// Both readings are replaced together under one lock, so a reader never sees one new and one old.
void FakeHardware::SetProcessReadings(Result<std::int64_t> cpu_micros, Result<std::uint64_t> working_set) {
  std::lock_guard lock(mu_);
  cpu_micros_ = std::move(cpu_micros);
  working_set_ = std::move(working_set);
}
void FakeHardware::SetPowerSourceAvailable(bool available) {
  std::lock_guard lock(mu_);
  power_source_ = available;
}

// active_ is updated even when nothing is delivered, so ActiveNetworkInterface reflects the emit.
// Delivery is refused with no listener or while muted.
bool FakeHardware::EmitNetworkChange(NetworkInterface iface) {
  std::lock_guard lock(mu_);
  active_ = iface;
  if (!changes_ || muted_) return false;
  changes_->Set(std::move(iface));
  return true;
}
bool FakeHardware::Muted() const {
  std::lock_guard lock(mu_);
  return muted_;
}
// Listening means changes_ is set; it is cleared by the cancel callback or by
// StopListeningNetworkChanges.
bool FakeHardware::ListeningNetworkChanges() const {
  std::lock_guard lock(mu_);
  return changes_ != nullptr;
}
bool FakeHardware::ListeningPowerState() const { return power_.Listening(); }
int FakeHardware::StopCalls() const {
  std::lock_guard lock(mu_);
  return stop_calls_;
}

// A set error takes precedence over the stored interface.
Result<NetworkInterface> FakeHardware::ActiveNetworkInterface() {
  std::lock_guard lock(mu_);
  if (active_err_) return Fail(active_err_);
  return active_;
}
Result<std::vector<AccessPoint>> FakeHardware::GetNearbyAccessPoints(const Context&, const std::string&) {
  std::lock_guard lock(mu_);
  return aps_;
}
Result<WifiSignalMeasurements> FakeHardware::GetWifiSignalMeasurements(const Context&, const std::string&) {
  std::lock_guard lock(mu_);
  return wifi_;
}
bool FakeHardware::IsNearbyAPMeasurementSupported() {
  std::lock_guard lock(mu_);
  return wifi_nearby_;
}
bool FakeHardware::IsNetworkMeasurementSupported() {
  std::lock_guard lock(mu_);
  return wifi_network_;
}

// The check and the install happen in one locked block, so of two concurrent calls only one
// succeeds.
Result<NetworkChanges> FakeHardware::ListenNetworkChanges(const Context& ctx) {
  NetworkChanges slot;
  {
    std::lock_guard lock(mu_);
    if (changes_) return Failf("already listening for network changes");
    slot = std::make_shared<LatestSlot<NetworkInterface>>();
    changes_ = slot;
  }
  // Registered outside the lock: on an ended context the callback runs here.
  auto reg = ctx.OnCancel([this, slot] {
    std::lock_guard lock(mu_);
    slot->Close();
    if (changes_ == slot) changes_.reset();
  });
  std::lock_guard lock(mu_);
  changes_reg_ = std::move(reg);
  return slot;
}
void FakeHardware::MuteNetworkChanges() {
  std::lock_guard lock(mu_);
  muted_ = true;
}
Result<std::vector<NetworkInterface>> FakeHardware::NetworkInterfaces() {
  std::lock_guard lock(mu_);
  return interfaces_;
}
void FakeHardware::PinInterface(const std::string& name) {
  std::lock_guard lock(mu_);
  pinned_ = name;
}
std::string FakeHardware::PinnedInterface() {
  std::lock_guard lock(mu_);
  return pinned_;
}
// Closes and clears the slot under the lock and moves the registration out, so a second call finds
// nothing to close.
void FakeHardware::StopListeningNetworkChanges() {
  CancelRegistration reg;
  {
    std::lock_guard lock(mu_);
    if (changes_) changes_->Close();
    changes_.reset();
    reg = std::move(changes_reg_);
  }
  // Released outside the lock: the callback it may wait for takes mu_.
  reg.Release();
}
void FakeHardware::UnmuteNetworkChanges() {
  std::lock_guard lock(mu_);
  muted_ = false;
}

BatteryStatus FakeHardware::BatteryPercent() {
  std::lock_guard lock(mu_);
  return battery_;
}
Result<hardware::DeviceInfo> FakeHardware::DeviceInfo() {
  std::lock_guard lock(mu_);
  return device_;
}
Result<hardware::DiskUsage> FakeHardware::DiskUsage(const std::string&) {
  std::lock_guard lock(mu_);
  return disk_;
}
bool FakeHardware::IsSystemTelemetrySupported() {
  std::lock_guard lock(mu_);
  return telemetry_;
}
// Without a power source, the result is a null PowerStates with success plus a warning. The flag
// is read under mu_, but power_.Listen is called after the lock is released.
Result<PowerStates> FakeHardware::ListenPowerState(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!power_source_) {
      log::Warn("power state subscription failed", {{"err", "no power source"}});
      return PowerStates();
    }
  }
  return power_.Listen(ctx);
}
// Always reports success; the state goes straight to the hand-over.
Status FakeHardware::NotifyPowerEvent(PowerStateType state) {
  power_.Notify(state);
  return Ok();
}
PowerStateType FakeHardware::PowerState() { return power_.State(); }
Result<hardware::ResourceUsage> FakeHardware::ResourceUsage() {
  std::lock_guard lock(mu_);
  return usage_;
}
void FakeHardware::StopListeningPowerState() { power_.Stop(); }
Result<std::int64_t> FakeHardware::CPUMicros() {
  std::lock_guard lock(mu_);
  return cpu_micros_;
}
Result<std::uint64_t> FakeHardware::WorkingSetBytes() {
  std::lock_guard lock(mu_);
  return working_set_;
}

// The count rises on every call, repeats included. The lock is released first because
// StopListeningNetworkChanges takes mu_ itself, and std::mutex is not recursive.
void FakeHardware::Stop() {
  {
    std::lock_guard lock(mu_);
    ++stop_calls_;
  }
  StopListeningNetworkChanges();
  StopListeningPowerState();
}

}  // namespace vyn::hardware
