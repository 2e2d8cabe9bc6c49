/*
 * Checks the exact text produced for each hardware enumeration and how CleanHostName trims host
 * names. Each ToString result is compared with its literal spelling. CleanHostName is fed a table
 * of inputs, each paired with its expected output.
 */
#include <gtest/gtest.h>

#include "sensor/pkg/hardware/hardware.h"

namespace vyn::hardware {
namespace {

TEST(Names, EnumerationsKeepTheirExactNames) {
  EXPECT_EQ(ToString(InterfaceType::kNone), "None");
  EXPECT_EQ(ToString(InterfaceType::kEthernet), "Ethernet");
  EXPECT_EQ(ToString(InterfaceType::kVPN), "VPN");
  EXPECT_EQ(ToString(InterfaceType::kWiFi), "WiFi");
  // A value outside the enumeration, here 42, must fall back to "Unknown" instead of failing.
  EXPECT_EQ(ToString(static_cast<InterfaceType>(42)), "Unknown");
  // Power states are spelled in lower case, unlike the interface types above.
  EXPECT_EQ(ToString(PowerStateType::kUnknown), "unknown");
  EXPECT_EQ(ToString(PowerStateType::kWake), "wake");
  EXPECT_EQ(ToString(PowerStateType::kSleep), "sleep");
  EXPECT_EQ(ToString(PermissionType::kGranted), "Granted");
  EXPECT_EQ(ToString(PhyMode::k80211ax), "802.11ax");
  EXPECT_EQ(ToString(ChannelBand::k2_4GHz), "2.4GHz");
  EXPECT_EQ(ToString(SecurityType::kWPA2Personal), "WPA2-Personal");
  EXPECT_EQ(ToString(SecurityType::kWPA2WPA3), "WPA2/WPA3");
  // Every width by value: the names are MHz and 80 sits before 80+80.
  const char* widths[] = {"0", "1", "2", "4", "5", "8", "10", "16", "20", "40", "80", "80+80", "160", "320"};
  // Casting 0 through 13 pins both the order and the count of ChannelWidth values. A width
  // inserted anywhere would shift every later name.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(ToString(static_cast<ChannelWidth>(i)), widths[i]) << i;
}

TEST(Names, CleanHostNameRemovesOnlyTheFirstMatchingSuffix) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"laptop.lan", "laptop"},
      {"laptop.home.lan", "laptop.home"},  // ".lan" is tested before ".home"
      {"laptop.lan.home", "laptop.lan"},
      {"box.localdomain", "box"},  // ".local" does not match the end
      {"box.LAN", "box.LAN"},      // case-sensitive
      {"box.example.org", "box.example.org"},
      {".local", ""},
      {"", ""},
  };
  // Streaming c.in puts the failing input into the failure message.
  for (const auto& c : cases) EXPECT_EQ(CleanHostName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vyn::hardware
