/*
 * Implements the Linux Hardware interface from rtnetlink, procfs, sysfs, statvfs and logind.
 * Interface queries dump links and addresses, keep the running ones, and fill in the chosen
 * entries with cached sysfs facts; the active interface follows the kernel's route to probe
 * addresses. The ChangeListener gets ActiveInterface as its query and an rtnetlink wake source.
 * Power state flows from a LogindWatcher, or from NotifyPowerEvent, into a PowerHandover, with
 * power_mu_ ordering start and stop. One-off calls run under a lifetime context that Stop cancels
 * and replaces, so calls in flight end while later calls still work.
 */
#include "sensor/pkg/hardware/linux/linux_hardware.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/hardware/linux/genl.h"

namespace vyn::hardware {

std::shared_ptr<Hardware> NewLinuxHardware(LinuxOptions options) {
  return std::make_shared<os::LinuxHardware>(std::move(options));
}

namespace os {
namespace {

// How long a remembered Wi-Fi type and SSID may stand in for an empty SSID read on the same local
// IP in ActiveInterface.
constexpr auto kBackupSSIDWindow = std::chrono::seconds(300);
// How long a cached answer about nl80211 presence is reused before the family is resolved again.
constexpr auto kNl80211Recheck = std::chrono::seconds(60);

// rtnetlink notifications that may change the active interface.
ChangeListener::WakeSource RtnetlinkWake() {
  ChangeListener::WakeSource w;
  // Opens a nonblocking route netlink socket subscribed to link, address and route changes for
  // both IPv4 and IPv6. It returns -1 on any failure, and closes the socket when only the bind
  // failed.
  w.open = [] {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // Empties every queued notification so the next wake means a new change. Data, EINTR or ENOBUFS
  // (the kernel dropped messages on overflow) go round again; EAGAIN, end of stream or any other
  // error stop.
  w.drain = [](int fd) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      return;
    }
  };
  w.close = [](int fd) { ::close(fd); };
  return w;
}

// Formats an errno as "what: text", for example "statvfs /data: No such file or directory".
Error Errno(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

}  // namespace

// Members start in declaration order, so opts_ and clock_ are ready before listener_. The listener
// gets the clock, the poll interval from the options, ActiveInterface as its query and the
// rtnetlink wake source.
LinuxHardware::LinuxHardware(LinuxOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock ? opts_.clock : SystemClock()),
      listener_(
          clock_, opts_.network_poll, [this](const Context& ctx) { return ActiveInterface(ctx); }, RtnetlinkWake()) {
  // The first lifetime context, a cancellable child of a background context on the same clock;
  // Stop cancels and replaces it.
  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  life_ = ctx;
  end_life_ = cancel;
}

Context LinuxHardware::Life() {
  // Returns a copy under life_mu_ because Stop may swap life_ from another thread.
  std::lock_guard lock(life_mu_);
  return life_;
}

// Running Stop here ends the listener and any logind watcher while the members their callbacks
// reach through this still exist.
LinuxHardware::~LinuxHardware() { Stop(); }

// ---------------------------------------------------------------------------
// Interfaces

Result<std::vector<LinuxHardware::Entry>> LinuxHardware::Enumerate(const Context& ctx) {
  // Logged, not printed: this runs inside a service.
  auto links = DumpLinks(ctx);
  // A failed dump is logged only when the context was not cancelled, so Stop does not fill the
  // log; the error is returned either way.
  if (!links) {
    if (!ctx.Done()) log::Error("Error:", {{"error", links.error()}});
    return Fail(links.error());
  }
  auto addrs = DumpAddrs(ctx);
  if (!addrs) {
    if (!ctx.Done()) log::Error("Error:", {{"error", addrs.error()}});
    return Fail(addrs.error());
  }
  std::vector<Entry> out;
  for (auto& link : *links) {
    // Up and with a carrier: a cable-less NIC keeps a stale address.
    if (!(link.flags & IFF_UP) || !(link.flags & IFF_RUNNING)) continue;
    if (SkippedInterfaceName(link.name)) continue;
    std::vector<IPAddr> ips;
    for (const auto& a : *addrs) {
      // Each link collects every address whose interface index matches its own; PickLocalIP then
      // picks from that list.
      if (a.index == link.index) ips.push_back(a.ip);
    }
    Entry e;
    e.iface.Name = link.name;
    e.iface.MTU = link.mtu;
    e.iface.LocalIP = PickLocalIP(ips);
    // An all-zero hardware address (loopback) is no address.
    if (link.mac.find_first_not_of("0:") != std::string::npos) e.iface.MACAddress = link.mac;
    e.link = std::move(link);
    out.push_back(std::move(e));
  }
  // Entries whose LocalIP parses come first, then by name. For example, br0 with an address sorts
  // before eth1 without one, and eth0 before wlan0 when both have one.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    const bool ia = IPAddr::Parse(a.iface.LocalIP).has_value();
    const bool ib = IPAddr::Parse(b.iface.LocalIP).has_value();
    if (ia != ib) return ia;
    return a.iface.Name < b.iface.Name;
  });
  return out;
}

// The sysfs lookup is keyed by name and MAC, so a renamed interface or a swapped NIC is read
// afresh.
void LinuxHardware::Complete(Entry& e) {
  NicHardware hw;
  {
    // sysfs facts of a NIC do not change while its name and MAC stay.
    const std::string key = e.iface.Name + "|" + e.iface.MACAddress;
    std::lock_guard lock(mu_);
    auto it = nic_cache_.find(key);
    if (it != nic_cache_.end()) {
      hw = it->second;
    } else {
      hw = ReadNicHardware(opts_.sys_root, e.iface.Name);
      // The cache is bounded by dropping all of it once it holds more than 256 entries; entries
      // are read again on demand.
      if (nic_cache_.size() > 256) nic_cache_.clear();
      nic_cache_.emplace(key, hw);
    }
  }
  e.iface.Type = ClassifyInterface(hw, e.link.kind, e.link.arphrd);
  e.iface.Driver = hw.driver;
  e.iface.ModelID = hw.model_id;
  // A Wi-Fi interface with a known SSID shows that SSID as its display name.
  if (e.iface.Type == InterfaceType::kWiFi && !e.iface.SSID.empty()) e.iface.DisplayName = e.iface.SSID;
}

Result<std::vector<NetworkInterface>> LinuxHardware::NetworkInterfaces() {
  // Uses the lifetime context so that Stop aborts the netlink dumps of a call in flight.
  auto entries = Enumerate(Life());
  if (!entries) return Fail(entries.error());
  std::vector<NetworkInterface> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    Complete(e);
    out.push_back(std::move(e.iface));
  }
  return out;
}

Result<NetworkInterface> LinuxHardware::ActiveNetworkInterface() { return ActiveInterface(Life()); }

Result<NetworkInterface> LinuxHardware::ActiveInterface(const Context& ctx) {
  auto entries = Enumerate(ctx);
  if (!entries) return Fail(entries.error());
  // Only entries with a local IP can be active. If none has one, the result is an interface of
  // type kNone, not an error.
  std::vector<Entry*> candidates;
  for (auto& e : *entries) {
    if (!e.iface.LocalIP.empty()) candidates.push_back(&e);
  }
  if (candidates.empty()) return NetworkInterface{.Type = InterfaceType::kNone};

  // The interface the default route goes through, not the first by name:
  // bridges and container interfaces sort before the real uplink.
  Entry* chosen = nullptr;
  // The IPv4 probe is tried first, and the IPv6 one only if the IPv4 probe does not parse or its
  // route lookup or match fails. For example, if the route leaves through index 3 and eth0 has
  // index 3, eth0 wins even though br0 sorts first.
  for (const std::string& probe : {opts_.route_probe_ipv4, opts_.route_probe_ipv6}) {
    auto dst = IPAddr::Parse(probe);
    if (!dst || chosen) continue;
    auto oif = RouteOif(ctx, *dst);
    if (!oif) continue;
    for (Entry* e : candidates) {
      if (e->link.index == *oif) {
        chosen = e;
        break;
      }
    }
  }
  // Without a route match, the first candidate in Enumerate's order is used.
  if (!chosen) chosen = candidates.front();
  Complete(*chosen);
  NetworkInterface iface = chosen->iface;

  std::lock_guard lock(mu_);
  const SteadyTime now = clock_->SteadyNow();
  // If the SSID reads empty on the same local IP as last time, the last type and SSID are reused.
  // This reuse lasts only up to 300 seconds after the last full read, because the time moves only
  // in the else branch. With a full read at t=0, empty reads at t=100 and t=250 reuse it, but one
  // at t=310 does not and restarts the window.
  if (iface.SSID.empty() && (iface.Type == InterfaceType::kUnknown || iface.Type == InterfaceType::kWiFi) &&
      last_active_.LocalIP == iface.LocalIP && last_backup_wifi_check_ &&
      now - *last_backup_wifi_check_ < kBackupSSIDWindow) {
    // The SSID can read empty for a moment while the link is fine.
    iface.Type = last_active_.Type;
    iface.SSID = last_active_.SSID;
  } else {
    last_backup_wifi_check_ = now;
    backup_ssid_error_count_ = 0;
  }
  if (iface.Type == InterfaceType::kWiFi && !iface.SSID.empty()) iface.DisplayName = iface.SSID;
  // The stored result keeps any reused SSID, so the next call compares against what was returned.
  last_active_ = iface;
  return iface;
}

// Scanning is not offered here, so callers get ErrNotSupported.
Result<std::vector<AccessPoint>> LinuxHardware::GetNearbyAccessPoints(const Context&, const std::string&) {
  return Fail(ErrNotSupported());
}

Result<WifiSignalMeasurements> LinuxHardware::GetWifiSignalMeasurements(const Context&, const std::string&) {
  return Fail(ErrNotSupported());
}

// The answer is cached for 60 seconds. mu_ is not held during the netlink lookup, and the last
// result stored wins.
bool LinuxHardware::IsNetworkMeasurementSupported() {
  const SteadyTime now = clock_->SteadyNow();
  {
    std::lock_guard lock(mu_);
    if (nl80211_ && now - nl80211_->first < kNl80211Recheck) return nl80211_->second;
  }
  // The presence of the nl80211 family is taken as Wi-Fi support. Any resolve error, including a
  // timeout or cancellation, counts as absent.
  const bool present = ResolveGenlFamily(Life(), "nl80211").has_value();
  std::lock_guard lock(mu_);
  nl80211_ = {now, present};
  return present;
}

bool LinuxHardware::IsNearbyAPMeasurementSupported() { return IsNetworkMeasurementSupported(); }

Result<NetworkChanges> LinuxHardware::ListenNetworkChanges(const Context& ctx) { return listener_.Listen(ctx); }
void LinuxHardware::StopListeningNetworkChanges() { listener_.Stop(); }
void LinuxHardware::MuteNetworkChanges() { listener_.Mute(); }
void LinuxHardware::UnmuteNetworkChanges() { listener_.Unmute(); }

// A non-empty name only logs a warning, and PinnedInterface always returns an empty name.
void LinuxHardware::PinInterface(const std::string& name) {
  if (name.empty()) return;
  log::Warn("interface pinning is not supported on this platform, --interface flag will be ignored for traffic binding",
            {{"interface", name}});
}

std::string LinuxHardware::PinnedInterface() { return ""; }

// ---------------------------------------------------------------------------
// Device

Result<hardware::DeviceInfo> LinuxHardware::DeviceInfo() {
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return Fail(Errno("gethostname", errno));
  hardware::DeviceInfo info;
  info.FullName = host;
  info.Name = CleanHostName(info.FullName);
  info.OperatingSystem = "linux";
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts only the CPUs this process may run on, for example 4 under a 4-CPU affinity mask on a
  // 16-CPU host. It falls back to the online count if the mask cannot be read.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    info.CPUCount = CPU_COUNT(&set);
  } else {
    info.CPUCount = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  }
  // CPU model, device model and memory are best effort: a failed read leaves the field unset
  // instead of failing the call.
  if (auto cpuinfo = ReadFile(opts_.proc_root + "/cpuinfo")) info.CPUModel = CpuModelFromCpuinfo(*cpuinfo);
  info.DeviceModel = ReadDeviceModel(opts_.sys_root);
  if (auto text = ReadFile(opts_.proc_root + "/meminfo")) {
    if (auto mem = ParseMeminfo(*text)) info.TotalMemoryBytes = mem->total;
  }
  return info;
}

Result<hardware::ResourceUsage> LinuxHardware::ResourceUsage() {
  auto stat = ReadFile(opts_.proc_root + "/stat", 4096);
  if (!stat) return Fail(Error::Wrap("failed to read cpu times", stat.error()));
  auto times = ParseProcStat(*stat);
  if (!times) return Failf("failed to read cpu times: no cpu line");
  hardware::ResourceUsage u;
  // cpu_ persists between calls and receives the current busy and idle totals from /proc/stat.
  u.CPUPercent = cpu_.Percent(times->busy, times->idle);

  // A failed memory read is an error, not a machine using 0 bytes.
  auto text = ReadFile(opts_.proc_root + "/meminfo");
  if (!text) return Fail(Error::Wrap("failed to read memory status", text.error()));
  auto mem = ParseMeminfo(*text);
  if (!mem) return Failf("failed to read memory status: no MemTotal");
  // Used memory is total minus available, held at 0 if available is larger; for example, 16 GiB
  // total and 10 GiB available give 6 GiB.
  u.MemoryUsedBytes = mem->total > mem->available ? mem->total - mem->available : 0;
  u.SwapUsedBytes = mem->swap_total > mem->swap_free ? mem->swap_total - mem->swap_free : 0;
  // No swap gives 0 instead of a division by zero; 1 GiB used of 4 GiB gives 25.
  u.SwapPercent =
      mem->swap_total == 0 ? 0 : static_cast<double>(u.SwapUsedBytes) / static_cast<double>(mem->swap_total) * 100.0;
  return u;
}

Result<hardware::DiskUsage> LinuxHardware::DiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(Errno("statvfs " + path, errno));
  hardware::DiskUsage d;
  // Block counts are in units of f_frsize, so 1,000,000 blocks of 4096 bytes give 4,096,000,000
  // bytes. The 64-bit cast keeps the product from overflowing.
  d.TotalBytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  // Blocks reserved for root count as used: the caller cannot write them.
  const std::uint64_t avail = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // With 100 GB total and 30 GB free, of which 10 GB is reserved, f_bavail covers 20 GB and used
  // comes out as 80 GB.
  d.UsedBytes = d.TotalBytes > avail ? d.TotalBytes - avail : 0;
  return d;
}

BatteryStatus LinuxHardware::BatteryPercent() { return ReadBattery(opts_.sys_root); }

bool LinuxHardware::IsSystemTelemetrySupported() { return true; }

Result<std::int64_t> LinuxHardware::CPUMicros() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return Fail(Errno("getrusage", errno));
  // Adds this process's user and system time; for example, 2 s 500000 µs plus 1 s gives 3,500,000.
  auto micros = [](const timeval& tv) { return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec; };
  return micros(ru.ru_utime) + micros(ru.ru_stime);
}

Result<std::uint64_t> LinuxHardware::WorkingSetBytes() {
  auto text = ReadFile(opts_.proc_root + "/self/statm", 4096);
  if (!text) return Fail(Error::Wrap("failed to read process memory", text.error()));
  // size resident shared ...: the second field, in pages.
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text->c_str(), "%llu %llu", &size, &resident) != 2) {
    return Failf("failed to read process memory: bad statm");
  }
  // Resident pages times the page size; for example, 1000 pages of 4096 bytes give 4,096,000.
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// ---------------------------------------------------------------------------
// Power

Result<PowerStates> LinuxHardware::ListenPowerState(const Context& ctx) {
  std::lock_guard lock(power_mu_);
  // A second listener is refused while one is active.
  if (power_.Listening()) return Failf("already listening for sleep state changes");
  // A previous period that ended with its context: finish it off first.
  power_.Stop();
  // A watcher left from that period is stopped and dropped here, which also releases its
  // inhibitor.
  if (watcher_) {
    watcher_->Stop();
    watcher_.reset();
  }
  // With kNotifyOnly no logind watcher starts, and state changes come from NotifyPowerEvent.
  if (opts_.power_source == LinuxOptions::PowerSource::kNotifyOnly) return power_.Listen(ctx);

  // The watcher's bus thread calls power_.Notify directly for each sleep or wake signal.
  auto watcher = LogindWatcher::Start(ctx, [this](PowerStateType s) { power_.Notify(s); });
  if (!watcher) {
    log::Warn("PrepareForSleep subscription failed", {{"err", watcher.error()}});
    // A bus failure is logged and a default PowerStates is returned, not an error, so the sensor
    // runs without sleep notices.
    return PowerStates();
  }
  watcher_ = std::move(*watcher);
  LogindWatcher* w = watcher_.get();
  // The watcher outlives the hand-over task: StopListeningPowerState ends
  // the task before it drops the watcher.
  auto out = power_.Listen(ctx, [w] { w->ReleaseSleepDelay(); });
  // If the hand-over cannot start, the watcher is stopped so no sleep delay is held with nobody
  // listening.
  if (!out) {
    watcher_->Stop();
    watcher_.reset();
  }
  return out;
}

Status LinuxHardware::NotifyPowerEvent(PowerStateType state) {
  power_.Notify(state);
  return Ok();
}

PowerStateType LinuxHardware::PowerState() { return power_.State(); }

void LinuxHardware::StopListeningPowerState() {
  std::lock_guard lock(power_mu_);
  power_.Stop();
  if (watcher_) {
    watcher_->Stop();
    watcher_.reset();
  }
}

bool LinuxHardware::HoldsSleepDelay() {
  std::lock_guard lock(power_mu_);
  return watcher_ && watcher_->HoldsSleepDelay();
}

// A fresh lifetime context is swapped in under the lock and the old one is cancelled outside it.
// Calls that take Life() afterwards keep working, while those in flight are cancelled; then
// network and power listening stop.
void LinuxHardware::Stop() {
  CancelFunc end;
  {
    std::lock_guard lock(life_mu_);
    end = end_life_;
    auto [ctx, cancel] = WithCancel(Context::Background(clock_));
    life_ = ctx;
    end_life_ = cancel;
  }
  end();
  listener_.Stop();
  StopListeningPowerState();
}

}  // namespace os
}  // namespace vyn::hardware
