// An in-memory platform layer for tests of the sensor and its collectors.
//
// Readings are whatever the test sets. Network changes are delivered when
// the test calls EmitNetworkChange (honouring mute and the listener), and
// power states go through the same hand-over as the real platform layer,
// fed by NotifyPowerEvent.
#pragma once

#include <mutex>

#include "sensor/pkg/hardware/hardware.h"
#include "sensor/pkg/hardware/power.h"

namespace vyn::hardware {

class FakeHardware : public Hardware {
 public:
  FakeHardware();
  ~FakeHardware() override;

  // --- test controls -------------------------------------------------------
  void SetInterfaces(std::vector<NetworkInterface> list);
  void SetActiveInterface(NetworkInterface iface);
  void SetActiveInterfaceError(Error err);  // empty Error clears it
  void SetWifiSupported(bool network, bool nearby_ap);
  void SetWifiMeasurements(Result<WifiSignalMeasurements> m);
  void SetAccessPoints(Result<std::vector<AccessPoint>> aps);
  void SetDeviceInfo(Result<hardware::DeviceInfo> info);
  void SetResourceUsage(Result<hardware::ResourceUsage> usage);
  void SetDiskUsage(Result<hardware::DiskUsage> usage);
  void SetBattery(BatteryStatus b);
  void SetSystemTelemetrySupported(bool on);
  void SetProcessReadings(Result<std::int64_t> cpu_micros, Result<std::uint64_t> working_set);
  // Without a power source ListenPowerState returns a null slot and no error,
  // as on a machine without a system bus.
  void SetPowerSourceAvailable(bool available);

  // Makes iface the active interface and, when a listener exists and changes
  // are not muted, delivers it. True when it was delivered.
  bool EmitNetworkChange(NetworkInterface iface);
  bool Muted() const;
  bool ListeningNetworkChanges() const;
  bool ListeningPowerState() const;
  int StopCalls() const;

  // --- Network ------------------------------------------------------------
  Result<NetworkInterface> ActiveNetworkInterface() override;
  Result<std::vector<AccessPoint>> GetNearbyAccessPoints(const Context& ctx, const std::string& iface) override;
  Result<WifiSignalMeasurements> GetWifiSignalMeasurements(const Context& ctx, const std::string& iface) override;
  bool IsNearbyAPMeasurementSupported() override;
  bool IsNetworkMeasurementSupported() override;
  Result<NetworkChanges> ListenNetworkChanges(const Context& ctx) override;
  void MuteNetworkChanges() override;
  Result<std::vector<NetworkInterface>> NetworkInterfaces() override;
  void PinInterface(const std::string& name) override;
  std::string PinnedInterface() override;
  void StopListeningNetworkChanges() override;
  void UnmuteNetworkChanges() override;

  // --- Device -------------------------------------------------------------
  BatteryStatus BatteryPercent() override;
  Result<hardware::DeviceInfo> DeviceInfo() override;
  Result<hardware::DiskUsage> DiskUsage(const std::string& path) override;
  bool IsSystemTelemetrySupported() override;
  Result<PowerStates> ListenPowerState(const Context& ctx) override;
  Status NotifyPowerEvent(PowerStateType state) override;
  PowerStateType PowerState() override;
  Result<hardware::ResourceUsage> ResourceUsage() override;
  void StopListeningPowerState() override;
  Result<std::int64_t> CPUMicros() override;
  Result<std::uint64_t> WorkingSetBytes() override;

  void Stop() override;

 private:
  mutable std::mutex mu_;
  std::vector<NetworkInterface> interfaces_;
  NetworkInterface active_;
  Error active_err_;
  bool wifi_network_ = false;
  bool wifi_nearby_ = false;
  Result<WifiSignalMeasurements> wifi_;
  Result<std::vector<AccessPoint>> aps_;
  Result<hardware::DeviceInfo> device_;
  Result<hardware::ResourceUsage> usage_;
  Result<hardware::DiskUsage> disk_;
  BatteryStatus battery_;
  bool telemetry_ = true;
  Result<std::int64_t> cpu_micros_ = 0;
  Result<std::uint64_t> working_set_ = 0;
  bool power_source_ = true;
  NetworkChanges changes_;
  CancelRegistration changes_reg_;
  bool muted_ = false;
  std::string pinned_;
  int stop_calls_ = 0;
  PowerHandover power_;
};

}  // namespace vyn::hardware
