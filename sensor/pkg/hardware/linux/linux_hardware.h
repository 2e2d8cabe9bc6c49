// The Linux platform layer (internal; callers use NewLinuxHardware).
#pragma once

#include <mutex>
#include <unordered_map>

#include "sensor/pkg/hardware/change_listener.h"
#include "sensor/pkg/hardware/hardware.h"
#include "sensor/pkg/hardware/linux/logind.h"
#include "sensor/pkg/hardware/linux/readers.h"
#include "sensor/pkg/hardware/linux/rtnl.h"
#include "sensor/pkg/hardware/power.h"

namespace vyn::hardware::os {

class LinuxHardware final : public Hardware {
 public:
  explicit LinuxHardware(LinuxOptions options);
  ~LinuxHardware() override;

  // Network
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

  // Device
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

  // The active interface for a caller with its own context (the listener).
  Result<NetworkInterface> ActiveInterface(const Context& ctx);
  // True while a logind sleep inhibitor is held (tests).
  bool HoldsSleepDelay();

 private:
  struct Entry {
    NetworkInterface iface;
    LinkInfo link;
  };
  Result<std::vector<Entry>> Enumerate(const Context& ctx);
  void Complete(Entry& e);

  // Cancels in-flight one-off requests on Stop; a fresh one serves the
  // calls that come after (a stopped sensor still answers reads).
  Context Life();

  const LinuxOptions opts_;
  const std::shared_ptr<Clock> clock_;
  std::mutex life_mu_;
  Context life_;
  CancelFunc end_life_;

  std::mutex mu_;  // guards the fields below
  std::unordered_map<std::string, NicHardware> nic_cache_;
  NetworkInterface last_active_;
  std::optional<SteadyTime> last_backup_wifi_check_;
  int backup_ssid_error_count_ = 0;
  std::optional<std::pair<SteadyTime, bool>> nl80211_;

  ChangeListener listener_;
  std::mutex power_mu_;  // serialises listening and stopping
  PowerHandover power_;
  std::unique_ptr<LogindWatcher> watcher_;
  CpuDeltaTracker cpu_;
};

}  // namespace vyn::hardware::os
