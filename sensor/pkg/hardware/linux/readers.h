// Readers of the procfs and sysfs trees. Every path is taken below a root
// given by the caller ("/proc", "/sys" in production, fixture trees in
// tests); the parsers take text so they can be table-tested.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sensor/pkg/base/error.h"
#include "sensor/pkg/hardware/hardware.h"

namespace vyn::hardware::os {

// The whole file (at most max bytes).
Result<std::string> ReadFile(const std::string& path, std::size_t max = 1 << 20);
// The first line of a small attribute file, white space trimmed; "" when
// the file is absent or unreadable.
std::string ReadAttr(const std::string& path);
std::string_view Trim(std::string_view s);

// --- network interface hardware (sysfs class/net) ---------------------------

struct NicHardware {
  std::string devtype;    // DEVTYPE of the uevent ("wlan", "wwan", "bluetooth", ...)
  bool wireless = false;  // a wireless/ or phy80211/ entry exists
  std::string driver;     // basename of device/driver
  std::string model_id;   // "vvvv:dddd" from PCI ids or the parent USB device
};

NicHardware ReadNicHardware(const std::string& sys_root, const std::string& name);

// The interface type from sysfs facts and the link's kind and ARP type.
InterfaceType ClassifyInterface(const NicHardware& hw, std::string_view kind, std::uint16_t arphrd);

// Skip rule of the enumeration: names starting with "tun", "tap", "utun" or
// "ppp", or containing "vpn" (case-sensitive).
bool SkippedInterfaceName(std::string_view name);

// --- processor and memory (procfs) --------------------------------------------

struct CpuTimes {
  std::uint64_t busy = 0;  // user + nice + system + irq + softirq + steal
  std::uint64_t idle = 0;  // idle + iowait
};
std::optional<CpuTimes> ParseProcStat(std::string_view text);

struct MemInfo {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};
// Values in bytes. Empty without MemTotal.
std::optional<MemInfo> ParseMeminfo(std::string_view text);

// The first "model name" of /proc/cpuinfo, trimmed; "" when there is none.
std::string CpuModelFromCpuinfo(std::string_view text);

// Share of busy time between two readings of the machine's counters.
class CpuDeltaTracker {
 public:
  // 0 for the first reading and when a counter went backwards; every call
  // moves the baseline.
  double Percent(std::uint64_t busy, std::uint64_t idle);

 private:
  std::mutex mu_;
  std::uint64_t last_busy_ = 0;
  std::uint64_t last_idle_ = 0;
  bool last_set_ = false;
};

// --- device ------------------------------------------------------------------

// /sys/class/dmi/id/product_name, else the device-tree model; "" when absent.
std::string ReadDeviceModel(const std::string& sys_root);

// Batteries of class/power_supply: type "Battery", scope not "Device",
// present. The level is the ratio of summed energy (or charge) when every
// battery reports it, else the mean of "capacity"; capped at 100.
BatteryStatus ReadBattery(const std::string& sys_root);

}  // namespace vyn::hardware::os
