/*
 * Exercises DiscreteRegistry after RegisterDefaults, checking error texts, duplicate suppression,
 * masking at the identifiable level, external JSON input, clearing and double registration, then
 * per-level masking of web and nearby-AP measures. The fixture appends every on-change callback to
 * `changes`, so tests assert how often the builder was told about a value.
 */
#include "sensor/vynstore/types/discrete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyn::types {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wraps Unix milliseconds in a Time, so At(7) is what serializes as "timestamp":7 in the JSON
// checks.
Time At(std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reg.RegisterDefaults()); }
  // Declared before `reg`, so it is constructed before `reg` can call the callback and is
  // destroyed after it.
  std::vector<DiscreteValue> changes;
  DiscreteRegistry reg{[this](const DiscreteValue& v) { changes.push_back(v); }};
};

// Error cases must match the message exactly, as callers match on these texts.
TEST_F(RegistryTest, SetOutcomesAndErrors) {
  struct Case {
    std::string key;
    Comparable value;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"nope", Comparable::Text("x"), "discrete key not found: nope"},
      {"internet_lag_status", Comparable::Text("slow"), "enum value not allowed"},
      {"internet_lag_status", Comparable::Int(1), "discrete value type mismatch"},
      {"internet_lag_status", Comparable::Text("laggy"), ""},
      // The collectors write "" while no status is judged yet.
      {"internet_lag_status", Comparable::Text(""), ""},
      {"internet_loss_status", Comparable::Text(""), ""},
      {"first_hop_lag_status", Comparable::Text(""), ""},
      {"first_hop_connection_status", Comparable::Text(""), ""},
      {"internet_connection_status", Comparable::Text(""), ""},
      {"device_info", Comparable::Text("laptop"), "discrete value type mismatch"},
      {"disk_info", Comparable::Int(5), ""},
      {"runtime_power_state", Comparable::Text("wake"), ""},
  };
  // All cases share one registry and run in order, so earlier successes stay stored; "laggy"
  // followed by "" on the same key is a real change, not a duplicate.
  for (auto& c : cases) {
    auto st = reg.SetDiscrete(c.key, c.value, At(1000));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.key << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.key;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// The second call carries an equal value, so the stored timestamp stays 1000 and no callback
// fires.
TEST_F(RegistryTest, DuplicateKeepsTimestampAndSkipsBuilder) {
  ASSERT_TRUE(reg.SetDiscreteString("internet_connection_status", "connected", At(1000)));
  ASSERT_TRUE(reg.SetDiscreteString("internet_connection_status", "connected", At(2000)));
  ASSERT_EQ(changes.size(), 1u);
  auto got = reg.Discrete({"internet_connection_status"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Timestamp, At(1000));

  // Maps compare by content, not by key order; nested lists are compared too.
  ASSERT_TRUE(reg.SetDiscreteMap("internet_pinger", Json::parse(R"({"0":{"ipv":4,"l":[1,2]},"1":"x"})"), At(1)));
  // Same content with keys reordered at both levels counts as a duplicate, so the count stays at 2
  // from the first map.
  ASSERT_TRUE(reg.SetDiscreteMap("internet_pinger", Json::parse(R"({"1":"x","0":{"l":[1,2],"ipv":4}})"), At(2)));
  EXPECT_EQ(changes.size(), 2u);
  // Reversing the nested list [1,2] to [2,1] makes the value differ, giving the third change.
  ASSERT_TRUE(reg.SetDiscreteMap("internet_pinger", Json::parse(R"({"1":"x","0":{"l":[2,1],"ipv":4}})"), At(3)));
  EXPECT_EQ(changes.size(), 3u);

  // An older timestamp still wins: the last call is the latest value.
  ASSERT_TRUE(reg.SetDiscreteString("internet_connection_status", "disconnected", At(500)));
  EXPECT_EQ(reg.Discrete({"internet_connection_status"})->at(0).Timestamp, At(500));
}

// Masking happens when a value is set, with the level current at that moment; changing the level
// later does not touch stored values.
TEST_F(RegistryTest, MasksForCurrentLevelWithoutRemasking) {
  Json nic = {{"name", "Wi-Fi"}, {"local_ip", "10.1.2.3"}, {"mac_address", "aa:bb:cc:dd:ee:ff"}};
  ASSERT_TRUE(reg.SetDiscreteMap("network_interface", nic, At(1)));
  auto v = reg.Discrete({"network_interface"})->at(0).Value->Value();
  EXPECT_EQ(v["name"], "Wi-Fi");
  // At the registry's starting level the MAC is masked but the interface name is kept.
  EXPECT_EQ(v["mac_address"], "aa****ff");
  ASSERT_EQ(changes.size(), 1u);
  // The callback receives the stored, already masked value.
  EXPECT_EQ(changes[0].Value->Value()["mac_address"], "aa****ff") << "the builder sees the masked value";

  reg.SetIdentifiableLevel("none");
  EXPECT_EQ(reg.IdentifiableLevel(), "none");
  // Already stored: unchanged until set again.
  EXPECT_EQ(reg.Discrete({"network_interface"})->at(0).Value->Value()["name"], "Wi-Fi");
  ASSERT_TRUE(reg.SetDiscreteMap("network_interface", nic, At(2)));
  v = reg.Discrete({"network_interface"})->at(0).Value->Value();
  EXPECT_EQ(v["name"], "W****i");
  // At "none" the name is masked as well and the local address keeps only its first two octets.
  EXPECT_EQ(v["local_ip"], "10.1.0.0");
}

// Rejections come in order of key checks: a registered key without the external flag, then an
// unknown key, then bad bodies.
TEST_F(RegistryTest, ExternalValues) {
  auto st = reg.SetDiscreteFromExternal("public_ip", R"({"a":1})", At(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "key not allowed: public_ip");
  st = reg.SetDiscreteFromExternal("nope", R"({})", At(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "key not found: nope");
  for (const std::string& bad :
       std::vector<std::string>{"[1,2]", "{", "", "\"x\"", std::string(kMaxExternalDiscreteBytes + 1, ' ')}) {
    st = reg.SetDiscreteFromExternal("supplemental_wifi", bad, At(1));
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().Message(), StartsWith("invalid JSON: "));
  }
  ASSERT_TRUE(reg.SetDiscreteFromExternal("supplemental_wifi", R"({"rssi":-50})", At(7)));
  auto got = reg.DiscreteAsJSON({"supplemental_wifi"});
  ASSERT_TRUE(got);
  // The object is stored as given and stamped with the passed time, 7 ms.
  EXPECT_EQ(*got, R"([{"key":"supplemental_wifi","timestamp":7,"value":{"rssi":-50}}])");
}

// After clearing, only keys with the persist flag keep values; device_info, set with Time{}, shows
// "timestamp":null.
TEST_F(RegistryTest, ClearKeepsPersistingKeysAndJsonShape) {
  ASSERT_TRUE(reg.SetDiscreteString("internet_connection_status", "connected", At(1)));
  ASSERT_TRUE(reg.SetDiscreteMap("device_info", {{"name", "laptop"}}, Time{}));
  ASSERT_TRUE(reg.SetDiscreteString("measure_endpoint", "https://127.0.0.1", At(2)));
  reg.ClearDiscrete();
  auto got = reg.DiscreteAsJSON({"internet_connection_status", "device_info", "measure_endpoint"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"([{"key":"device_info","timestamp":null,"value":{"name":"laptop"}},)"
                  R"({"key":"measure_endpoint","timestamp":2,"value":"https://127.0.0.1"}])");
  // One unregistered key fails the whole lookup even though device_info has a value.
  auto bad = reg.Discrete({"device_info", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key not found: nope");
  // Cleared keys can be set again, and the builder hears about it.
  changes.clear();
  ASSERT_TRUE(reg.SetDiscreteString("internet_connection_status", "connected", At(3)));
  // Clearing dropped the stored "connected", so setting it again counts as a change.
  EXPECT_EQ(changes.size(), 1u);
}

// The second RegisterDefaults hits keys already registered, and the failure is wrapped with the
// "register error: " prefix.
TEST(DiscreteRegistry, RegisterTwiceFails) {
  DiscreteRegistry reg;
  ASSERT_TRUE(reg.RegisterDefaults());
  auto st = reg.RegisterDefaults();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("register error: "));
}

}  // namespace
}  // namespace vyn::types

namespace vyn::types {
namespace {

// Each row gives the expected fields after masking at that level: "full" masks nothing, "minimal"
// only the BSSID, "none" also the SSID and resolver addresses.
TEST(MeasureMasking, WebAndNearbyAPsPerLevel) {
  struct Case {
    std::string level;
    std::string resolver, failed, ssid, bssid;
  } cases[] = {
      {"full", "192.168.1.53", "10.0.0.1", "HomeNet-5G", "aa:bb:cc:dd:ee:ff"},
      {"minimal", "192.168.1.53", "10.0.0.1", "HomeNet-5G", "aa****ff"},
      {"none", "192.168.0.0", "10.0.0.0", "Ho****5G", "aa****ff"},
  };
  for (const auto& c : cases) {
    WebContentMeasures web;
    web.DNSResolver = "192.168.1.53";
    web.DNSFailedResolvers = {"10.0.0.1", "resolver.invalid"};
    web.AnonymizeAsNeeded(c.level);
    EXPECT_EQ(web.DNSResolver, c.resolver) << c.level;
    EXPECT_EQ(web.DNSFailedResolvers[0], c.failed) << c.level;
    // The resolver name is not an IP address, and at "none" the test expects it masked to an empty
    // string.
    EXPECT_EQ(web.DNSFailedResolvers[1], c.level == "none" ? "" : "resolver.invalid") << c.level;

    NearbyAPMeasure ap;
    ap.SSID = "HomeNet-5G";
    ap.BSSID = "aa:bb:cc:dd:ee:ff";
    ap.AnonymizeAsNeeded(c.level);
    EXPECT_EQ(ap.SSID, c.ssid) << c.level;
    EXPECT_EQ(ap.BSSID, c.bssid) << c.level;
  }
}

}  // namespace
}  // namespace vyn::types
