// Interfaces, the active interface and change notifications against the
// kernel, inside network namespaces the tests create. `ip -j` is the oracle.
#include <algorithm>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/pkg/base/testutil/netns.h"
#include "sensor/pkg/hardware/linux/linux_hardware.h"
#include "sensor/pkg/hardware/linux/readers.h"
#include "sensor/pkg/hardware/testutil/tun.h"

namespace vyn::hardware::os {
namespace {

using namespace std::chrono_literals;
using testutil::TunDevice;
using vyn::testutil::NetNS;

// Fields that are compared one by one with the NetworkInterface list that LinuxHardware returns.
struct Expected {
  std::string name, local_ip, mac;
  int mtu = 0;
};

// What `ip -j addr` says the enumeration must return, in order.
std::vector<Expected> FromIpAddr(const std::string& text) {
  std::vector<Expected> out;
  for (const auto& l : nlohmann::json::parse(text)) {
    const auto flags = l.value("flags", nlohmann::json::array());
    const bool up = std::find(flags.begin(), flags.end(), "UP") != flags.end();
    const std::string oper = l.value("operstate", "");
    if (!up || (oper != "UP" && oper != "UNKNOWN")) continue;
    Expected e;
    e.name = l.value("ifname", "");
    if (SkippedInterfaceName(e.name)) continue;
    e.mtu = l.value("mtu", 0);
    e.mac = l.value("address", "");
    // Loopback and tun devices report an all-zero address, which the enumeration gives as an empty
    // MAC.
    if (e.mac == "00:00:00:00:00:00") e.mac.clear();
    std::string v4, v6;
    for (const auto& a : l.value("addr_info", nlohmann::json::array())) {
      if (a.value("scope", "") != "global") continue;
      if (a.value("family", "") == "inet" && v4.empty()) v4 = a.value("local", "");
      if (a.value("family", "") == "inet6" && v6.empty()) v6 = a.value("local", "");
    }
    e.local_ip = v4.empty() ? v6 : v4;
    out.push_back(e);
  }
  // Interfaces with an address come first, then byte-wise name order. For example, "VPN1" precedes
  // "aaa0" because 'V' is below 'a' in ASCII.
  std::stable_sort(out.begin(), out.end(), [](const Expected& a, const Expected& b) {
    if (a.local_ip.empty() != b.local_ip.empty()) return !a.local_ip.empty();
    return a.name < b.name;
  });
  return out;
}

std::string RouteDev(const NetNS& ns, const std::string& dst) {
  // Parsed without exceptions, so bad output gives a discarded value, which fails is_array and
  // yields "".
  auto j = nlohmann::json::parse(ns.IpJson("route get " + dst), nullptr, false);
  if (!j.is_array() || j.empty()) return "";
  return j[0].value("dev", "");
}

// Power events are set to notify-only, and the network poll period is adjustable; the change test
// uses 500ms.
std::unique_ptr<LinuxHardware> NewHardware(Duration poll = 2s) {
  LinuxOptions o;
  o.power_source = LinuxOptions::PowerSource::kNotifyOnly;
  o.network_poll = poll;
  return std::make_unique<LinuxHardware>(o);
}

// A namespace with an uplink carrying the default route, interfaces that
// sort before it by name, a VPN-like tun, and names the skip rule drops.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<NetNS>("if");
    if (!ns_->ok()) {
      GTEST_SKIP() << NetNS::Reason();
    }
    // The peer end, named with a trailing "p", is brought up too, because a veth reports carrier
    // only when both ends are up.
    auto veth = [&](const std::string& name, const std::string& addr) {
      ASSERT_TRUE(ns_->Ip("link add " + name + " type veth peer name " + name + "p"));
      ASSERT_TRUE(ns_->Ip("link set " + name + "p up"));
      ASSERT_TRUE(ns_->Ip("link set " + name + " up"));
      ASSERT_TRUE(ns_->Ip("addr add " + addr + " dev " + name));
    };
    veth("uplink0", "198.51.100.2/24");
    veth("aaa0", "203.0.113.5/24");    // sorts before the uplink
    veth("VPN1", "203.0.113.77/32");   // kept: the skip rule is case-sensitive
    veth("myvpn0", "203.0.113.9/32");  // skipped
    veth("zzdown", "203.0.113.10/32");
    ASSERT_TRUE(ns_->Ip("link set zzdown down"));  // not up: not listed
    // nodad makes the IPv6 address usable at once instead of tentative, so it counts as a global
    // address in both views.
    ASSERT_TRUE(ns_->Ip("addr add 2001:db8:1::5/64 dev uplink0 nodad"));
    ASSERT_TRUE(ns_->Ip("route add default dev uplink0"));
    // The tun devices are created from inside the namespace, so they live there rather than on the
    // host.
    ns_->Run([&] {
      tun_ = std::make_unique<TunDevice>("corp0");
      skipped_tun_ = std::make_unique<TunDevice>("tun7");
    });
    if (!tun_->ok()) {
      GTEST_SKIP() << "no /dev/net/tun here";
    }
    for (const char* t : {"corp0", "tun7"}) {
      ASSERT_TRUE(ns_->Ip(std::string("addr add 198.51.100.") + (t[0] == 'c' ? "50" : "51") + "/32 dev " + t));
      ASSERT_TRUE(ns_->Ip(std::string("link set ") + t + " up"));
    }
  }

  std::unique_ptr<NetNS> ns_;
  std::unique_ptr<TunDevice> tun_, skipped_tun_;
};

TEST_F(NamespaceTest, EnumerationMatchesIpAddr) {
  // The oracle runs ip on the namespace from outside, while LinuxHardware is queried from inside
  // through Run.
  const auto want = FromIpAddr(ns_->IpJson("addr"));
  ASSERT_FALSE(want.empty());
  ns_->Run([&] {
    auto hw = NewHardware();
    auto got = hw->NetworkInterfaces();
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].Name, want[i].name) << i;
      EXPECT_EQ((*got)[i].LocalIP, want[i].local_ip) << want[i].name;
      EXPECT_EQ((*got)[i].MACAddress, want[i].mac) << want[i].name;
      EXPECT_EQ((*got)[i].MTU, want[i].mtu) << want[i].name;
    }
    std::vector<std::string> names;
    for (const auto& i : *got) names.push_back(i.Name);
    // Byte order: capitals first. Skipped and down interfaces are absent.
    const std::vector<std::string> with_ip = {"VPN1", "aaa0", "corp0", "uplink0"};
    EXPECT_TRUE(std::equal(with_ip.begin(), with_ip.end(), names.begin()));
    for (const char* absent : {"myvpn0", "tun7", "zzdown"}) {
      EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
    }
    auto type_of = [&](const std::string& n) {
      for (const auto& i : *got) {
        if (i.Name == n) return i.Type;
      }
      return InterfaceType::kNone;
    };
    // veth is ARPHRD_ETHER, giving Ethernet. The tun kind gives VPN. Loopback matches no case and
    // falls to Unknown.
    EXPECT_EQ(type_of("uplink0"), InterfaceType::kEthernet);
    EXPECT_EQ(type_of("corp0"), InterfaceType::kVPN);
    EXPECT_EQ(type_of("lo"), InterfaceType::kUnknown);
  });
}

TEST_F(NamespaceTest, ActiveInterfaceFollowsTheDefaultRoute) {
  ASSERT_EQ(RouteDev(*ns_, "192.0.2.1"), "uplink0");
  ns_->Run([&] {
    auto hw = NewHardware();
    auto active = hw->ActiveNetworkInterface();
    ASSERT_TRUE(active) << active.error().Message();
    EXPECT_EQ(active->Name, "uplink0");  // not "VPN1" or "aaa0", which sort first
    EXPECT_EQ(active->LocalIP, "198.51.100.2");
    EXPECT_EQ(active->Type, InterfaceType::kEthernet);
  });

  // The route moves to the tun: so does the active interface.
  ASSERT_TRUE(ns_->Ip("route replace default dev corp0"));
  ASSERT_EQ(RouteDev(*ns_, "192.0.2.1"), "corp0");
  ns_->Run([&] {
    auto active = NewHardware()->ActiveNetworkInterface();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->Name, "corp0");
    EXPECT_EQ(active->Type, InterfaceType::kVPN);
  });

  // No default route at all: the first interface with an address by name.
  ASSERT_TRUE(ns_->Ip("route del default"));
  ns_->Run([&] {
    auto active = NewHardware()->ActiveNetworkInterface();
    ASSERT_TRUE(active);
    // With the default route deleted, the first interface that has an address in byte order is
    // chosen, and "VPN1" sorts first.
    EXPECT_EQ(active->Name, "VPN1");
  });
}

TEST_F(NamespaceTest, ChangesOfTheDefaultRouteAreNotified) {
  ns_->Run([&] {
    auto hw = NewHardware(500ms);
    auto slot = hw->ListenNetworkChanges(Context::Background());
    ASSERT_TRUE(slot);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    // The first value is the current active interface, before any change is made.
    auto first = (*slot)->Take(ctx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Name, "uplink0");

    ASSERT_TRUE(ns_->Ip("route replace default dev corp0"));
    auto next = (*slot)->Take(ctx);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Name, "corp0");
    hw->Stop();
    EXPECT_TRUE((*slot)->Ready());  // closed by Stop
  });
}

// A namespace holding only loopback: there is no active interface, yet no error, and lo is listed
// with no global address and no MAC.
TEST(EmptyNamespace, OnlyLoopbackMeansNoneAndNoError) {
  NetNS ns("lo");
  if (!ns.ok()) {
    GTEST_SKIP() << NetNS::Reason();
  }
  ns.Run([&] {
    auto hw = NewHardware();
    auto active = hw->ActiveNetworkInterface();
    ASSERT_TRUE(active) << active.error().Message();
    EXPECT_EQ(*active, NetworkInterface{.Type = InterfaceType::kNone});
    auto list = hw->NetworkInterfaces();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Name, "lo");
    EXPECT_EQ((*list)[0].LocalIP, "");
    EXPECT_EQ((*list)[0].MACAddress, "");

    // A stopped platform layer still answers reads (view-only sensors).
    hw->Stop();
    EXPECT_TRUE(hw->ActiveNetworkInterface());
    EXPECT_TRUE(hw->NetworkInterfaces());
  });
}

TEST(Nl80211, ThisKernelHasNoWifiStack) {
  // No cfg80211 here: the family does not resolve, so WiFi readings are
  // reported as not supported rather than failing.
  auto hw = NewHardware();
  // The hardware is built before the check. The test is skipped on machines that do have an
  // ieee80211 class.
  if (std::filesystem::exists("/sys/class/ieee80211")) {
    GTEST_SKIP() << "this machine has a WiFi stack";
  }
  EXPECT_FALSE(hw->IsNetworkMeasurementSupported());
  EXPECT_FALSE(hw->IsNearbyAPMeasurementSupported());
  auto m = hw->GetWifiSignalMeasurements(Context::Background(), "wlan0");
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrNotSupported()));
}

}  // namespace
}  // namespace vyn::hardware::os
