/*
 * Table and fixture tests for the procfs and sysfs readers, the rtnetlink address picker and
 * LinuxHardware. Parsers are fed literal text. The sysfs and procfs walkers get a Tree whose
 * root() is passed where production passes "/proc" or "/sys", so each case writes only the files
 * it needs. DeviceFixture builds a LinuxHardware on two such trees and rewrites files between
 * calls to drive the CPU delta and the error paths. ProcessReadings and DeviceReal check live
 * readings against the process CPU clock, sched_getaffinity and df rather than against fixed
 * numbers.
 */
#include "sensor/pkg/hardware/linux/readers.h"

#include <linux/if_arp.h>
#include <time.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/pkg/hardware/linux/linux_hardware.h"
#include "sensor/pkg/hardware/testutil/tree.h"

namespace vyn::hardware::os {
namespace {

using testutil::Tree;

// Only the aggregate "cpu " line counts. busy is 100+5+50+3+2+1 = 161 and idle is 1000+20 = 1020,
// so the guest fields (7, 0) are left out of both sums.
TEST(ProcReaders, CpuLineSumsBusyAndIdleFields) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto t = ParseProcStat("cpu  100 5 50 1000 20 3 2 1 7 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->busy, 100u + 5 + 50 + 3 + 2 + 1);  // guest is already inside user
  EXPECT_EQ(t->idle, 1000u + 20);
  // A line with just four counters still parses, but a per-CPU line alone, a non-numeric counter
  // or empty text gives no reading.
  EXPECT_TRUE(ParseProcStat("cpu  1 2 3 4\n"));  // old kernels: four fields
  EXPECT_FALSE(ParseProcStat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(ParseProcStat("cpu  1 x 3 4\n"));
  EXPECT_FALSE(ParseProcStat(""));
}

TEST(ProcReaders, MeminfoInBytesWithFallbackForOldKernels) {
  auto m =
      ParseMeminfo("MemTotal:  1000 kB\nMemFree: 100 kB\nMemAvailable:  600 kB\nSwapTotal: 200 kB\nSwapFree: 50 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 1000u * 1024);
  EXPECT_EQ(m->available, 600u * 1024);
  EXPECT_EQ(m->swap_total, 200u * 1024);
  EXPECT_EQ(m->swap_free, 50u * 1024);

  // Without MemAvailable the reading falls back to MemFree + Buffers + Cached, here 100+10+90 =
  // 200 kB, and like every value it is returned in bytes.
  auto old = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 90 kB\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->available, 200u * 1024);
  // MemTotal is required, and text lacking it yields nothing rather than zeros.
  EXPECT_FALSE(ParseMeminfo("MemFree: 1 kB\n"));
}

TEST(ProcReaders, CpuModelIsTheFirstModelName) {
  EXPECT_EQ(CpuModelFromCpuinfo("processor\t: 0\nmodel name\t:  Example CPU @ 2.0GHz \nprocessor\t: 1\n"
                                "model name\t: Other\n"),
            "Example CPU @ 2.0GHz");
  // Only a "model name" key counts, so cpuinfo that names the hardware under another key yields
  // "".
  EXPECT_EQ(CpuModelFromCpuinfo("processor\t: 0\nHardware\t: board\n"), "");  // e.g. ARM
}

// Trace: (100,100) only sets the baseline; (130,170) adds 30 busy and 70 idle, giving 30%; a
// repeat adds nothing and gives 0; (120,200) lowers busy, gives 0 and still becomes the baseline,
// so (170,250) adds 50 and 50, giving 50%.
TEST(CpuDeltaTracker, FirstReadingAndBackwardsCountersGiveZero) {
  CpuDeltaTracker t;
  EXPECT_EQ(t.Percent(100, 100), 0);
  EXPECT_DOUBLE_EQ(t.Percent(130, 170), 30.0);  // 30 busy of 100
  EXPECT_EQ(t.Percent(130, 170), 0);            // nothing elapsed
  EXPECT_EQ(t.Percent(120, 200), 0);            // busy went backwards
  EXPECT_DOUBLE_EQ(t.Percent(170, 250), 50.0);  // the backwards reading became the baseline
}

// The outer lock makes fetching the next counter and calling Percent one step. Without it a thread
// could take a smaller counter and call after a larger one, and the tracker would see counters
// going backwards and return 0.
TEST(CpuDeltaTracker, ConcurrentCallersShareOneBaseline) {
  CpuDeltaTracker t;
  t.Percent(0, 0);
  // Each call moves the baseline by one busy and one idle unit, so whatever
  // the interleaving every later result is exactly 50.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  std::atomic<std::uint64_t> counter{0};
  std::mutex order;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        std::lock_guard lock(order);  // counters must rise in call order, as real ones do
        std::uint64_t c = ++counter;
        if (t.Percent(c, c) != 50.0) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Each case builds a fresh power_supply tree. The type file is always written, while an empty
// field means the file is absent, which differs from a file holding a value.
TEST(Battery, PresenceScopeAndLevelRules) {
  struct Supply {
    std::string name, type, scope, present, capacity, energy_now, energy_full;
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    BatteryStatus want;
  } cases[] = {
      {"no supplies", {}, {false, 0}},
      {"mains only", {{"AC", "Mains", "", "", "", "", ""}}, {false, 0}},
      {"laptop battery", {{"BAT0", "Battery", "", "1", "87", "", ""}}, {true, 87}},
      {"capacity over 100 is capped", {{"BAT0", "Battery", "", "1", "150", "", ""}}, {true, 100}},
      {"a mouse battery is not the system's", {{"hid-mouse", "Battery", "Device", "1", "40", "", ""}}, {false, 0}},
      {"removed battery", {{"BAT0", "Battery", "", "0", "87", "", ""}}, {false, 0}},
      {"no level reading", {{"BAT0", "Battery", "", "1", "", "", ""}}, {false, 0}},
      {"energy when capacity is missing", {{"BAT0", "Battery", "", "1", "", "30", "120"}}, {true, 25}},
      {"two batteries weighed by energy",
       {{"BAT0", "Battery", "", "1", "100", "100", "100"}, {"BAT1", "Battery", "", "1", "0", "0", "300"}},
       {true, 25}},
      {"two batteries without energy: mean",
       {{"BAT0", "Battery", "", "1", "80", "", ""}, {"BAT1", "Battery", "", "1", "40", "", ""}},
       {true, 60}},
  };
  for (const auto& c : cases) {
    Tree sys;
    sys.Mkdir("class/power_supply");
    for (const auto& s : c.supplies) {
      const std::string d = "class/power_supply/" + s.name + "/";
      sys.Write(d + "type", s.type + "\n");
      if (!s.scope.empty()) sys.Write(d + "scope", s.scope + "\n");
      if (!s.present.empty()) sys.Write(d + "present", s.present + "\n");
      if (!s.capacity.empty()) sys.Write(d + "capacity", s.capacity + "\n");
      if (!s.energy_now.empty()) sys.Write(d + "energy_now", s.energy_now + "\n");
      if (!s.energy_full.empty()) sys.Write(d + "energy_full", s.energy_full + "\n");
    }
    EXPECT_EQ(ReadBattery(sys.root()), c.want) << c.name;
  }
}

// The tree copies the sysfs layout: class/net/<name>/device is a symlink into devices/, and the
// driver is the basename of that device's driver symlink, so the links need absolute targets under
// root().
TEST(NicHardware, FixtureTreesClassifyDriversAndModels) {
  Tree sys;
  // A PCI WiFi adapter.
  sys.Mkdir("class/net/wlan0/wireless");
  sys.Write("class/net/wlan0/uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\nIFINDEX=3\n");
  // The ids are written in upper case with a 0x prefix, and the reader must strip the prefix and
  // lower-case them to give "8086:51f0".
  sys.Write("devices/pci0000:00/0000:00:14.3/vendor", "0x8086\n");
  sys.Write("devices/pci0000:00/0000:00:14.3/device", "0x51F0\n");
  sys.Mkdir("bus/pci/drivers/iwlwifi");
  sys.Symlink(sys.root() + "/bus/pci/drivers/iwlwifi", "devices/pci0000:00/0000:00:14.3/driver");
  sys.Symlink(sys.root() + "/devices/pci0000:00/0000:00:14.3", "class/net/wlan0/device");
  // A USB Ethernet adapter: the ids sit on the parent USB device.
  sys.Write("devices/usb1/1-2/idVendor", "0bda\n");
  sys.Write("devices/usb1/1-2/idProduct", "8153\n");
  // The interface directory 1-2:1.0 holds no ids, so the reader has to climb to its parent 1-2 for
  // idVendor and idProduct.
  sys.Mkdir("devices/usb1/1-2/1-2:1.0");
  sys.Mkdir("bus/usb/drivers/r8152");
  sys.Symlink(sys.root() + "/bus/usb/drivers/r8152", "devices/usb1/1-2/1-2:1.0/driver");
  sys.Symlink(sys.root() + "/devices/usb1/1-2/1-2:1.0", "class/net/enx00e04c680001/device");
  sys.Write("class/net/enx00e04c680001/uevent", "INTERFACE=enx00e04c680001\n");
  // A modem and a virtual interface without a device.
  sys.Write("class/net/wwan0/uevent", "DEVTYPE=wwan\n");
  // veth1 has no device link, so driver and model_id stay empty.
  sys.Write("class/net/veth1/uevent", "INTERFACE=veth1\n");

  auto wlan = ReadNicHardware(sys.root(), "wlan0");
  EXPECT_TRUE(wlan.wireless);
  EXPECT_EQ(wlan.driver, "iwlwifi");
  EXPECT_EQ(wlan.model_id, "8086:51f0");
  EXPECT_EQ(ClassifyInterface(wlan, "", ARPHRD_ETHER), InterfaceType::kWiFi);

  auto usb = ReadNicHardware(sys.root(), "enx00e04c680001");
  EXPECT_EQ(usb.driver, "r8152");
  EXPECT_EQ(usb.model_id, "0bda:8153");
  EXPECT_EQ(ClassifyInterface(usb, "", ARPHRD_ETHER), InterfaceType::kEthernet);

  EXPECT_EQ(ClassifyInterface(ReadNicHardware(sys.root(), "wwan0"), "", ARPHRD_RAWIP), InterfaceType::kCellular);
  auto veth = ReadNicHardware(sys.root(), "veth1");
  EXPECT_EQ(veth.driver, "");
  EXPECT_EQ(veth.model_id, "");
  // Names that are not one path element read nothing.
  EXPECT_EQ(ReadNicHardware(sys.root(), "../net/wlan0").driver, "");
}

// A link kind such as wireguard, tun or gre, or a PPP ARP type, gives VPN before the ARP type is
// looked at. A tap (kind "tun" with Ethernet framing) is still VPN, and a bluetooth DEVTYPE wins
// over an Ethernet ARP type.
TEST(NicHardware, ClassificationFromLinkKindAndArpType) {
  const NicHardware none;
  NicHardware bt;
  bt.devtype = "bluetooth";
  struct Case {
    const NicHardware* hw;
    const char* kind;
    std::uint16_t arphrd;
    InterfaceType want;
  } cases[] = {
      {&none, "wireguard", ARPHRD_NONE, InterfaceType::kVPN},
      {&none, "tun", ARPHRD_NONE, InterfaceType::kVPN},
      {&none, "tun", ARPHRD_ETHER, InterfaceType::kVPN},  // tap
      {&none, "gre", ARPHRD_IPGRE, InterfaceType::kVPN},
      {&none, "", ARPHRD_PPP, InterfaceType::kVPN},
      {&none, "veth", ARPHRD_ETHER, InterfaceType::kEthernet},
      {&none, "bridge", ARPHRD_ETHER, InterfaceType::kEthernet},
      {&none, "", ARPHRD_ETHER, InterfaceType::kEthernet},
      {&none, "", ARPHRD_RAWIP, InterfaceType::kCellular},
      {&none, "", ARPHRD_LOOPBACK, InterfaceType::kUnknown},
      {&bt, "", ARPHRD_ETHER, InterfaceType::kBluetooth},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyInterface(*c.hw, c.kind, c.arphrd), c.want) << c.kind << " " << c.arphrd;
  }
}

TEST(NicHardware, SkipRuleIsCaseSensitive) {
  // Prefixes must match at the start in exact case, so "mytun" and "Tun0" are kept, while "vpn"
  // matches anywhere but only in lower case.
  for (const char* n : {"tun0", "tap1", "utun2", "ppp0", "myvpn0", "vpn"}) EXPECT_TRUE(SkippedInterfaceName(n)) << n;
  for (const char* n : {"VPN1", "eth0", "wlp2s0", "br-1", "Tun0", "mytun"}) EXPECT_FALSE(SkippedInterfaceName(n)) << n;
}

TEST(LocalIP, PrefersGlobalIPv4ThenGlobalIPv6) {
  // Dereferences Parse's result, so every literal in the table must be a valid address.
  auto ips = [](std::initializer_list<const char*> list) {
    std::vector<IPAddr> out;
    for (const char* s : list) out.push_back(*IPAddr::Parse(s));
    return out;
  };
  struct Case {
    std::vector<IPAddr> in;
    const char* want;
  } cases[] = {
      {ips({"fe80::1", "2001:db8::5", "198.51.100.7"}), "198.51.100.7"},
      {ips({"fe80::1", "2001:db8::5", "fd00::1"}), "2001:db8::5"},
      {ips({"127.0.0.1", "::1", "169.254.3.4", "fe80::2"}), ""},
      {ips({"::ffff:198.51.100.9", "2001:db8::5"}), "198.51.100.9"},  // IPv4-mapped counts as IPv4
      {ips({"10.0.0.2"}), "10.0.0.2"},                                // private addresses are global unicast
      {ips({"224.0.0.1", "ff02::1", "0.0.0.0"}), ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PickLocalIP(c.in), c.want);
}

// The device part against fixture trees for /proc and /sys.
class DeviceFixture : public ::testing::Test {
 protected:
  // Resident pages in statm are the second field (300), and the meminfo here has MemAvailable, so
  // used memory is 4000-1000 = 3000 kB and swap used is 1000-750 = 250 kB, 25% of swap.
  // kNotifyOnly is the power-source mode every LinuxHardware in this file is built with.
  DeviceFixture() {
    proc_.Write("cpuinfo", "processor\t: 0\nmodel name\t: Fixture CPU 3000\n");
    proc_.Write("meminfo", "MemTotal: 4000 kB\nMemAvailable: 1000 kB\nSwapTotal: 1000 kB\nSwapFree: 750 kB\n");
    proc_.Write("stat", "cpu  100 0 0 100 0 0 0 0 0 0\n");
    proc_.Write("self/statm", "1000 300 20 1 0 100 0\n");
    sys_.Write("class/dmi/id/product_name", "  Fixture Book 13 \n");
    hw_ = std::make_unique<LinuxHardware>(LinuxOptions{
        .sys_root = sys_.root(), .proc_root = proc_.root(), .power_source = LinuxOptions::PowerSource::kNotifyOnly});
  }
  Tree proc_, sys_;
  std::unique_ptr<LinuxHardware> hw_;
};

TEST_F(DeviceFixture, DeviceInfoFromTheTrees) {
  auto info = hw_->DeviceInfo();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->OperatingSystem, "linux");
  EXPECT_EQ(info->CPUModel, "Fixture CPU 3000");
  EXPECT_EQ(info->DeviceModel, "Fixture Book 13");
  EXPECT_EQ(info->TotalMemoryBytes, 4000u * 1024);
  EXPECT_GE(info->CPUCount, 1);
  EXPECT_FALSE(info->FullName.empty());
  // Name is FullName with any known local-domain suffix removed by CleanHostName.
  EXPECT_EQ(info->Name, CleanHostName(info->FullName));

  // Without dmi the device tree's model (NUL-terminated) is used.
  Tree arm;
  // The explicit length 18 keeps the trailing NUL in the file, so the reader has to drop it to
  // match.
  arm.Write("firmware/devicetree/base/model", std::string("Board Model Rev 1\0", 18));
  EXPECT_EQ(ReadDeviceModel(arm.root()), "Board Model Rev 1");
  // A root holding neither dmi nor a device tree gives "".
  EXPECT_EQ(ReadDeviceModel(proc_.root()), "");
}

TEST_F(DeviceFixture, ResourceUsageStartsAtZeroThenFollowsTheCounters) {
  auto first = hw_->ResourceUsage();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->CPUPercent, 0);
  EXPECT_EQ(first->MemoryUsedBytes, 3000u * 1024);
  EXPECT_EQ(first->SwapUsedBytes, 250u * 1024);
  EXPECT_DOUBLE_EQ(first->SwapPercent, 25.0);

  // From the fixture's 100 busy and 100 idle, the new line adds 75 busy and 25 idle, so the second
  // reading is 75%.
  proc_.Write("stat", "cpu  175 0 0 125 0 0 0 0 0 0\n");
  auto second = hw_->ResourceUsage();
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->CPUPercent, 75.0);
}

// Unparsable meminfo, then a missing meminfo, then a missing stat each make the whole reading fail
// instead of reporting zero use.
TEST_F(DeviceFixture, UnreadableMemoryIsAnErrorNotZeroUse) {
  proc_.Write("meminfo", "garbage\n");
  EXPECT_FALSE(hw_->ResourceUsage());
  std::filesystem::remove(proc_.root() + "/meminfo");
  auto r = hw_->ResourceUsage();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("failed to read memory status"), std::string::npos);
  std::filesystem::remove(proc_.root() + "/stat");
  EXPECT_FALSE(hw_->ResourceUsage());
}

TEST_F(DeviceFixture, ProcessReadings) {
  auto ws = hw_->WorkingSetBytes();
  ASSERT_TRUE(ws);
  // Working set is the resident page count from statm multiplied by the system page size.
  EXPECT_EQ(*ws, 300u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));

  // The process CPU clock is the oracle; rusage splits user and system
  // time by sampling but their sum follows it.
  auto cpu_clock_us = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  };
  volatile std::uint64_t x = 0;
  const std::int64_t start = cpu_clock_us();
  while (cpu_clock_us() - start < 20'000) x = x + 1;  // burn 20 ms of CPU
  // lo and hi bracket the CPUMicros call on the process clock; the 5 ms slack on both sides allows
  // for differences in how the clocks are sampled.
  const std::int64_t lo = cpu_clock_us();
  auto micros = hw_->CPUMicros();
  const std::int64_t hi = cpu_clock_us();
  ASSERT_TRUE(micros);
  EXPECT_GE(*micros, lo - 5'000);
  EXPECT_LE(*micros, hi + 5'000);
  EXPECT_GE(*micros, 20'000);
}

TEST(DeviceReal, ThisMachine) {
  LinuxHardware hw(LinuxOptions{.power_source = LinuxOptions::PowerSource::kNotifyOnly});
  auto info = hw.DeviceInfo();
  ASSERT_TRUE(info) << info.error().Message();
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  // CPUCount must follow the process's affinity mask, not the number of installed processors.
  EXPECT_EQ(info->CPUCount, CPU_COUNT(&set));  // what nproc shows
  EXPECT_GT(info->TotalMemoryBytes, 0u);

  auto u = hw.ResourceUsage();
  ASSERT_TRUE(u);
  // A new LinuxHardware has no CPU baseline, so its first reading is 0 even on a busy machine.
  EXPECT_EQ(u->CPUPercent, 0);
  EXPECT_GT(u->MemoryUsedBytes, 0u);
  EXPECT_LE(u->MemoryUsedBytes, info->TotalMemoryBytes);

  auto ws = hw.WorkingSetBytes();
  ASSERT_TRUE(ws);
  EXPECT_GT(*ws, 1u << 20);

  auto disk = hw.DiskUsage("/");
  ASSERT_TRUE(disk);
  EXPECT_GT(disk->TotalBytes, 0u);
  EXPECT_LE(disk->UsedBytes, disk->TotalBytes);
  // df counts root-reserved blocks as free; we count them as used, since
  // the sensor cannot write them: used = size - available.
  FILE* df = ::popen("df -B1 --output=size,avail / | tail -1", "r");
  ASSERT_NE(df, nullptr);
  unsigned long long size = 0, avail = 0;
  ASSERT_EQ(std::fscanf(df, "%llu %llu", &size, &avail), 2);
  ::pclose(df);
  EXPECT_EQ(disk->TotalBytes, size);
  const double used = static_cast<double>(size - avail);
  // The comparison allows 64 MiB of drift because the disk can change between the df call and
  // DiskUsage.
  EXPECT_NEAR(static_cast<double>(disk->UsedBytes), used, 64.0 * 1024 * 1024);  // the disk is shared and busy
  auto missing = hw.DiskUsage("/no/such/path");
  ASSERT_FALSE(missing);
  // The error carries the system's message for a missing path.
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace vyn::hardware::os
