/*
 * Reads and parses Linux system files. It offers bounded file reads, single-line sysfs attributes,
 * and parsers for the text of /proc/stat, /proc/meminfo and /proc/cpuinfo. It also walks sysfs for
 * network adapter facts, the device model and the battery level, building every sysfs path under
 * the sys_root it is given. ClassifyInterface combines the facts from ReadNicHardware with a link
 * kind and an ARP hardware type into an InterfaceType. CpuDeltaTracker keeps the previous busy and
 * idle totals under a mutex, so that two successive samples yield a busy percentage.
 */
#include "sensor/pkg/hardware/linux/readers.h"

#include <fcntl.h>
#include <linux/if_arp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vyn::hardware::os {
namespace fs = std::filesystem;

namespace {

// The whole trimmed string must be digits. "12 kB", "-1" and "" all give nullopt.
std::optional<std::uint64_t> ParseU64(std::string_view s) {
  s = Trim(s);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Drops a leading 0x or 0X and lowercases, so "0xABCD" becomes "abcd".
std::string HexId(std::string v) {
  if (v.starts_with("0x") || v.starts_with("0X")) v = v.substr(2);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v;
}

}  // namespace

// Reads at most max bytes and closes the descriptor on every path. An empty file gives "", and a
// failed open or read gives an error naming the path.
Result<std::string> ReadFile(const std::string& path, std::size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The last chunk can overshoot. With max 6000, the second read brings out to 8192 bytes, which
    // is then cut back to 6000.
    if (out.size() >= max) {
      out.resize(max);
      break;
    }
  }
  ::close(fd);
  return out;
}

std::string_view Trim(std::string_view s) {
  // NUL counts as space: device-tree strings end with one.
  auto space = [](char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns only the first line, trimmed. Any read failure gives "", so a missing attribute and an
// empty one look the same.
std::string ReadAttr(const std::string& path) {
  auto text = ReadFile(path, 4096);
  if (!text) return "";
  std::string_view v = *text;
  if (auto nl = v.find('\n'); nl != std::string_view::npos) v = v.substr(0, nl);
  return std::string(Trim(v));
}

NicHardware ReadNicHardware(const std::string& sys_root, const std::string& name) {
  NicHardware hw;
  // The name comes from the kernel, but keep it to one path element anyway.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return hw;
  const fs::path dir = fs::path(sys_root) / "class" / "net" / name;
  std::error_code ec;
  // The adapter counts as wireless when either entry exists. Errors from exists count as absence.
  hw.wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
  if (auto uevent = ReadFile((dir / "uevent").string(), 16384)) {
    std::string_view rest = *uevent;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // When DEVTYPE appears more than once, the last one wins.
      if (line.starts_with("DEVTYPE=")) hw.devtype = std::string(Trim(line.substr(8)));
    }
  }
  const fs::path device = dir / "device";
  if (!fs::exists(device, ec)) return hw;  // virtual interface
  // The name of the driver is the last component of the symlink's target. When there is no link,
  // driver stays empty.
  auto driver = fs::read_symlink(device / "driver", ec);
  if (!ec) hw.driver = driver.filename().string();
  std::string vendor = ReadAttr((device / "vendor").string());
  std::string product = ReadAttr((device / "device").string());
  if (!vendor.empty() && !product.empty()) {
    // Vendor and device ids come from the device node itself and are joined as "vendor:product" in
    // lowercase hex.
    hw.model_id = HexId(vendor) + ":" + HexId(product);
  } else {
    // A USB adapter's device link names the USB interface; the ids live on
    // its parent, the USB device.
    vendor = ReadAttr((device / ".." / "idVendor").string());
    product = ReadAttr((device / ".." / "idProduct").string());
    if (!vendor.empty() && !product.empty()) hw.model_id = HexId(vendor) + ":" + HexId(product);
  }
  return hw;
}

// sysfs facts are checked first, then the link kind, then the ARP type. So a "wlan" DEVTYPE gives
// WiFi whatever the kind, and a "wireguard" kind gives VPN before the ARP type is looked at.
InterfaceType ClassifyInterface(const NicHardware& hw, std::string_view kind, std::uint16_t arphrd) {
  if (hw.wireless || hw.devtype == "wlan") return InterfaceType::kWiFi;
  if (hw.devtype == "wwan") return InterfaceType::kCellular;
  if (hw.devtype == "bluetooth") return InterfaceType::kBluetooth;
  static constexpr std::array<std::string_view, 14> kTunnels = {"wireguard", "tun",    "ppp",       "ipip",   "gre",
                                                                "gretap",    "ip6gre", "ip6gretap", "sit",    "ip6tnl",
                                                                "vti",       "vti6",   "xfrm",      "openvpn"};
  if (std::find(kTunnels.begin(), kTunnels.end(), kind) != kTunnels.end()) return InterfaceType::kVPN;
  switch (arphrd) {
    case ARPHRD_PPP:
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return InterfaceType::kVPN;
    case ARPHRD_RAWIP:
      return InterfaceType::kCellular;
    case ARPHRD_ETHER:
      // Physical NICs and virtual Ethernet alike (veth, bridge, vlan, bond).
      return InterfaceType::kEthernet;
    default:
      return InterfaceType::kUnknown;
  }
}

// Case-sensitive prefix and substring tests: "tun7" and "myvpn0" are skipped, while "VPN1" is
// kept.
bool SkippedInterfaceName(std::string_view name) {
  return name.starts_with("tun") || name.starts_with("tap") || name.starts_with("utun") || name.starts_with("ppp") ||
         name.find("vpn") != std::string_view::npos;
}

// Reads only the aggregate first line, taking up to eight counters. Fewer than four is rejected,
// and counters that are absent stay 0. For example, "cpu 10 2 3 100 5 1 1 0" gives busy 17 and
// idle 105.
std::optional<CpuTimes> ParseProcStat(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  if (!line.starts_with("cpu ")) return std::nullopt;
  line.remove_prefix(4);
  std::uint64_t f[8] = {};
  int n = 0;
  while (n < 8) {
    line = Trim(line);
    if (line.empty()) break;
    auto sp = line.find(' ');
    auto v = ParseU64(line.substr(0, sp));
    if (!v) return std::nullopt;
    f[n++] = *v;
    // substr(sp) keeps the separating space, which the Trim at the top of the next round removes.
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
  }
  if (n < 4) return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest is inside user).
  return CpuTimes{f[0] + f[1] + f[2] + f[5] + f[6] + f[7], f[3] + f[4]};
}

// Values ending in " kB" are scaled by 1024; lines that do not parse are skipped. Without MemTotal
// the result is nullopt.
std::optional<MemInfo> ParseMeminfo(std::string_view text) {
  MemInfo m;
  bool total = false, available = false;
  std::uint64_t free = 0, buffers = 0, cached = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view val = Trim(line.substr(colon + 1));
    std::uint64_t scale = 1;
    if (val.ends_with(" kB")) {
      val.remove_suffix(3);
      scale = 1024;
    }
    auto v = ParseU64(val);
    if (!v) continue;
    const std::uint64_t bytes = *v * scale;
    if (key == "MemTotal") {
      m.total = bytes;
      total = true;
    } else if (key == "MemAvailable") {
      m.available = bytes;
      available = true;
    } else if (key == "MemFree") {
      free = bytes;
    } else if (key == "Buffers") {
      buffers = bytes;
    } else if (key == "Cached") {
      cached = bytes;
    } else if (key == "SwapTotal") {
      m.swap_total = bytes;
    } else if (key == "SwapFree") {
      m.swap_free = bytes;
    }
  }
  if (!total) return std::nullopt;
  if (!available) m.available = free + buffers + cached;  // kernels before 3.14
  return m;
}

// Returns the value of the first "model name" line, or "" when there is none.
std::string CpuModelFromCpuinfo(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (Trim(line.substr(0, colon)) == "model name") return std::string(Trim(line.substr(colon + 1)));
  }
  return "";
}

// The first call only records a baseline and returns 0. A counter that went backwards also returns
// 0 and reseeds. For example, going from 100/900 to 150/950 gives 50/(50+50), which is 50%.
double CpuDeltaTracker::Percent(std::uint64_t busy, std::uint64_t idle) {
  std::lock_guard lock(mu_);
  double pct = 0;
  if (last_set_ && busy >= last_busy_ && idle >= last_idle_) {
    const double db = static_cast<double>(busy - last_busy_);
    const double di = static_cast<double>(idle - last_idle_);
    if (db + di > 0) pct = db / (db + di) * 100.0;
  }
  last_busy_ = busy;
  last_idle_ = idle;
  last_set_ = true;
  return pct;
}

std::string ReadDeviceModel(const std::string& sys_root) {
  // DMI product_name is tried first, then the device-tree model. The latter is trimmed, which also
  // strips its trailing NUL.
  std::string model = ReadAttr(sys_root + "/class/dmi/id/product_name");
  if (!model.empty()) return model;
  if (auto dt = ReadFile(sys_root + "/firmware/devicetree/base/model", 4096)) return std::string(Trim(*dt));
  return "";
}

BatteryStatus ReadBattery(const std::string& sys_root) {
  const fs::path base = fs::path(sys_root) / "class" / "power_supply";
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return {};
  std::vector<fs::path> supplies;
  for (const auto& e : it) supplies.push_back(e.path());
  // directory_iterator order is unspecified, so the paths are sorted to make iteration
  // deterministic.
  std::sort(supplies.begin(), supplies.end());

  int count = 0;
  double capacity_sum = 0;
  bool all_energy = true;
  double now_sum = 0, full_sum = 0;
  for (const auto& dir : supplies) {
    if (ReadAttr((dir / "type").string()) != "Battery") continue;
    // Wireless mice and keyboards report scope "Device".
    if (ReadAttr((dir / "scope").string()) == "Device") continue;
    const std::string present = ReadAttr((dir / "present").string());
    // A missing present file counts as present; only an explicit value other than "1" skips the
    // battery.
    if (!present.empty() && present != "1") continue;

    std::optional<std::uint64_t> now = ParseU64(ReadAttr((dir / "energy_now").string()));
    std::optional<std::uint64_t> full = ParseU64(ReadAttr((dir / "energy_full").string()));
    // Falls back to the charge pair whenever either energy value is missing or does not parse.
    if (!now || !full) {
      now = ParseU64(ReadAttr((dir / "charge_now").string()));
      full = ParseU64(ReadAttr((dir / "charge_full").string()));
    }
    const bool has_ratio = now && full && *full > 0;
    std::optional<double> pct;
    // The capacity file is preferred over the computed ratio, and each battery is capped at 100
    // when summed.
    if (auto cap = ParseU64(ReadAttr((dir / "capacity").string()))) {
      pct = static_cast<double>(*cap);
    } else if (has_ratio) {
      pct = static_cast<double>(*now) / static_cast<double>(*full) * 100.0;
    }
    if (!pct) continue;  // a battery without a level reading tells nothing
    ++count;
    capacity_sum += std::min(*pct, 100.0);
    if (has_ratio) {
      now_sum += static_cast<double>(*now);
      full_sum += static_cast<double>(*full);
    } else {
      // One battery without a usable now/full ratio switches the result to a plain average of the
      // levels.
      all_energy = false;
    }
  }
  if (count == 0) return {};
  // Several batteries: weigh them by size when all of them say it.
  double pct = count > 1 && all_energy && full_sum > 0 ? now_sum / full_sum * 100.0 : capacity_sum / count;
  pct = std::clamp(pct, 0.0, 100.0);
  // Adding 0.5 before truncating rounds half up, so 78.57 becomes 79.
  return {true, static_cast<int>(pct + 0.5)};
}

}  // namespace vyn::hardware::os
