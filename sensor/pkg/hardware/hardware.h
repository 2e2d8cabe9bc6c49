// The platform layer: the sensor's only window onto the operating system.
//
// `Hardware` joins three parts: `Network` (interfaces, the active interface,
// change notifications, WiFi readings), `Device` (device facts, resource,
// disk, battery and process readings, sleep and wake) and `Permissions`.
// The sensor holds one as `hal`; collectors see it through these interfaces
// only, so tests use FakeHardware (fake_hardware.h) and never touch the OS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/queue.h"

namespace vyn::hardware {

// ---------------------------------------------------------------------------
// Enumerations. Their names flow into records and dimensions: keep them exact.

enum class InterfaceType : int {
  kUnknown = 0,
  kNone = 1,  // no network at all
  kBluetooth = 2,
  kCellular = 3,
  kEthernet = 4,
  kVPN = 5,
  kWiFi = 6,
};
// "Unknown", "None", "Bluetooth", "Cellular", "Ethernet", "VPN", "WiFi".
std::string_view ToString(InterfaceType t);

enum class PermissionType : int { kUnknown = 0, kDenied = 1, kGranted = 2 };
// "Unknown", "Denied", "Granted".
std::string_view ToString(PermissionType p);

enum class PhyMode : int {
  kUnknown = 0,
  k80211a = 1,
  k80211b = 2,
  k80211g = 3,
  k80211n = 4,
  k80211ac = 5,
  k80211ax = 6,
  k80211be = 7,
};
// "Unknown", "802.11a", ... "802.11be".
std::string_view ToString(PhyMode m);

enum class ChannelBand : int { kUnknown = 0, k2_4GHz = 1, k5GHz = 2, k6GHz = 3 };
// "Unknown", "2.4GHz", "5GHz", "6GHz".
std::string_view ToString(ChannelBand b);

enum class ChannelWidth : int {
  k0 = 0,
  k1 = 1,
  k2 = 2,
  k4 = 3,
  k5 = 4,
  k8 = 5,
  k10 = 6,
  k16 = 7,
  k20 = 8,
  k40 = 9,
  k80 = 10,
  k80Plus80 = 11,
  k160 = 12,
  k320 = 13,
};
// The width in MHz as text: "0" ... "80+80", "160", "320".
std::string_view ToString(ChannelWidth w);

enum class SecurityType : int {
  kUnknown = 0,
  kOpen = 1,
  kWEP = 2,
  kWPA = 3,
  kWPAPersonal = 4,
  kWPAEnterprise = 5,
  kWPA2 = 6,
  kWPA2Personal = 7,
  kWPA2Enterprise = 8,
  kWPA3 = 9,
  kWPA3Personal = 10,
  kWPA3Enterprise = 11,
  kWPA2WPA3 = 12,
};
// "Unknown", "Open", "WEP", "WPA", "WPA-Personal", ... "WPA2/WPA3".
std::string_view ToString(SecurityType s);

enum class PowerStateType : int { kUnknown = 0, kWake = 1, kSleep = 2 };
// "unknown", "wake", "sleep".
std::string_view ToString(PowerStateType s);

// ---------------------------------------------------------------------------
// Records.

struct NetworkInterface {
  std::string Name;         // OS interface name
  std::string DisplayName;  // the SSID for WiFi when known, else empty
  InterfaceType Type = InterfaceType::kUnknown;
  int MTU = 0;
  std::string LocalIP;
  std::string SSID;
  std::string MACAddress;  // lower-case hex pairs joined by ":"
  std::string Driver;      // kernel driver (module) name
  std::string ModelName;   // adapter description
  std::string ModelID;     // "vvvv:dddd", lower-case hex

  bool operator==(const NetworkInterface&) const = default;
};

struct WifiSignalMeasurements {
  int RSSI = 0;  // dBm
  std::optional<int> SNR;
  std::optional<int> NoiseDbm;
  double TxRateMbps = 0;
  double RxRateMbps = 0;
  int FrequencyMHz = 0;
  std::string BSSID;
  hardware::PhyMode PhyMode = hardware::PhyMode::kUnknown;
  hardware::ChannelWidth ChannelWidth = hardware::ChannelWidth::k0;
  int ChannelNumber = 0;
  hardware::ChannelBand ChannelBand = hardware::ChannelBand::kUnknown;
  std::string SupportedWLANChannels = "[]";
  std::optional<int> MCS;
  int NSS = 0;
  SecurityType Security = SecurityType::kUnknown;
};

struct AccessPoint {
  std::string SSID;
  std::string BSSID;
  std::string WifiStandard;  // a PhyMode name
  std::uint32_t FrequencyMhz = 0;
  std::uint32_t ChannelNumber = 0;
  hardware::ChannelWidth ChannelWidth = hardware::ChannelWidth::k0;
  std::int32_t RSSI = 0;
  std::int64_t LastSeen = 0;  // Unix milliseconds
  bool FromCache = false;
  std::string InformationElements;
};

struct DeviceInfo {
  std::string Name;      // host name without a local-network suffix
  std::string FullName;  // host name as the system reports it
  std::string OperatingSystem;
  int CPUCount = 0;
  std::string CPUModel;
  std::string DeviceModel;
  std::uint64_t TotalMemoryBytes = 0;

  bool operator==(const DeviceInfo&) const = default;
};

struct ResourceUsage {
  double CPUPercent = 0;  // whole machine, 0-100
  std::uint64_t MemoryUsedBytes = 0;
  std::uint64_t SwapUsedBytes = 0;
  double SwapPercent = 0;
};

struct DiskUsage {
  std::uint64_t UsedBytes = 0;
  std::uint64_t TotalBytes = 0;
};

// A machine without a battery reads {false, 0}.
struct BatteryStatus {
  bool Present = false;
  int Percent = 0;  // 0-100
  bool operator==(const BatteryStatus&) const = default;
};

// Change and power hand-overs keep only the newest value: a value the
// receiver has not taken yet is replaced by a newer one, never lost behind it.
using NetworkChanges = std::shared_ptr<LatestSlot<NetworkInterface>>;
using PowerStates = std::shared_ptr<LatestSlot<PowerStateType>>;

// Returned by WiFi readings on a platform (or machine) without them.
const Error& ErrNotSupported();

// ---------------------------------------------------------------------------
// The three parts.

class Network {
 public:
  virtual ~Network() = default;

  // The interface the machine reaches the internet through; type "None" and
  // no error when no interface has an address.
  virtual Result<NetworkInterface> ActiveNetworkInterface() = 0;
  virtual Result<std::vector<AccessPoint>> GetNearbyAccessPoints(const Context& ctx, const std::string& iface) = 0;
  virtual Result<WifiSignalMeasurements> GetWifiSignalMeasurements(const Context& ctx, const std::string& iface) = 0;
  virtual bool IsNearbyAPMeasurementSupported() = 0;
  virtual bool IsNetworkMeasurementSupported() = 0;
  // Starts watching the active interface; each new stable interface is put
  // into the returned slot (unless muted). The slot closes when ctx ends or
  // on StopListeningNetworkChanges. A second listener fails with "already
  // listening for network changes".
  virtual Result<NetworkChanges> ListenNetworkChanges(const Context& ctx) = 0;
  // Suppresses delivery; polling goes on, so unmuting does not replay a
  // change that became stable meanwhile.
  virtual void MuteNetworkChanges() = 0;
  // Interfaces that are up, those with an address first, then by name.
  virtual Result<std::vector<NetworkInterface>> NetworkInterfaces() = 0;
  virtual void PinInterface(const std::string& name) = 0;
  virtual std::string PinnedInterface() = 0;
  virtual void StopListeningNetworkChanges() = 0;
  virtual void UnmuteNetworkChanges() = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  virtual BatteryStatus BatteryPercent() = 0;
  virtual Result<hardware::DeviceInfo> DeviceInfo() = 0;
  virtual Result<hardware::DiskUsage> DiskUsage(const std::string& path) = 0;
  virtual bool IsSystemTelemetrySupported() = 0;
  // Starts delivering sleep and wake. Without a power source (no system bus)
  // logs a warning and returns a null slot and no error. A second listener
  // fails with "already listening for sleep state changes".
  virtual Result<PowerStates> ListenPowerState(const Context& ctx) = 0;
  // Feeds a state as if the system had reported it (services, tests).
  virtual Status NotifyPowerEvent(PowerStateType state) = 0;
  // The last state recorded; "unknown" until the first one. Kept across
  // listening periods.
  virtual PowerStateType PowerState() = 0;
  // The first reading after start reports CPUPercent 0.
  virtual Result<hardware::ResourceUsage> ResourceUsage() = 0;
  virtual void StopListeningPowerState() = 0;

  // Process readings: CPU time of this process (user + system) in
  // microseconds, and its resident set in bytes.
  virtual Result<std::int64_t> CPUMicros() = 0;
  virtual Result<std::uint64_t> WorkingSetBytes() = 0;
};

// Named *Permission because `Network` is also the interface above.
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual Result<PermissionType> LocationPermission() { return PermissionType::kUnknown; }
  virtual Result<PermissionType> NetworkPermission() { return PermissionType::kUnknown; }
  virtual Status RequestLocation() { return Ok(); }
  virtual Status RequestNetwork() { return Ok(); }
};

class Hardware : public Network, public Device, public Permissions {
 public:
  // Stops every listener (network changes, power). Idempotent.
  virtual void Stop() = 0;
};

// ---------------------------------------------------------------------------
// Linux.

struct LinuxOptions {
  // Roots of the sysfs and procfs trees ("/sys", "/proc"); tests point them
  // at fixture trees.
  std::string sys_root = "/sys";
  std::string proc_root = "/proc";
  std::shared_ptr<Clock> clock;  // SystemClock() when null
  // Destinations whose route decides the active interface. Only the kernel's
  // route table is consulted; nothing is sent to them.
  std::string route_probe_ipv4 = "192.0.2.1";
  std::string route_probe_ipv6 = "2001:db8::1";
  // How power states arrive: from logind's PrepareForSleep on the system bus
  // (DBUS_SYSTEM_BUS_ADDRESS is honoured), or only through NotifyPowerEvent.
  enum class PowerSource { kLogind, kNotifyOnly };
  PowerSource power_source = PowerSource::kLogind;
  // The change listener's poll period.
  Duration network_poll = std::chrono::seconds(2);
};

std::shared_ptr<Hardware> NewLinuxHardware(LinuxOptions options = {});

// Removes the first matching local-network suffix (".local", ".lan",
// ".home", ...; tested in that order, case-sensitively).
std::string CleanHostName(std::string_view name);

}  // namespace vyn::hardware
