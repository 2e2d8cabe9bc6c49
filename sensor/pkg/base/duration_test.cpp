/*
 * Table tests for duration text: canonical output that parses back to the same value, accepted
 * loose spellings, exact error messages for malformed input, and the JSON string and number forms.
 */
#include "sensor/pkg/base/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vyn {
namespace {

TEST(Duration, FormatsCanonicallyAndRoundTrips) {
  struct Case {
    Duration d;
    const char* text;
  };
  // The INT64_MAX and INT64_MIN rows cover both ends of the range, the latter relying on the
  // unsigned magnitude 2^63.
  for (const auto& c : std::vector<Case>{
           {0ns, "0s"},
           {1ns, "1ns"},
           {1100ns, "1.1\xc2\xb5s"},
           {500ms, "500ms"},
           {1500ms, "1.5s"},
           {5min, "5m0s"},
           {1h, "1h0m0s"},
           {90min + 30s, "1h30m30s"},
           {-1500ms, "-1.5s"},
           {Duration(1), "1ns"},
           {100h + 1ns, "100h0m0.000000001s"},
           {Duration(INT64_MAX), "2562047h47m16.854775807s"},
           {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
       }) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // Each canonical string must parse back to the exact value.
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

TEST(Duration, ParsesLooseForms) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Covers signs, a bare zero, a dot with digits on only one side, both micro spellings and
  // non-canonical sums such as "60m" for 1h.
  for (const auto& c : std::vector<Case>{
           {"0", 0ns},
           {"5m", 5min},
           {"60m", 1h},
           {"1h30m", 90min},
           {"+2s", 2s},
           {"-0", 0ns},
           {".5s", 500ms},
           {"1.s", 1s},
           {"10us", 10us},
           {"10\xce\xbcs", 10us},
           {"1.5h", 90min},
           {"1m1.000000001s", 61s + 1ns},
       }) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(Duration, RejectsMalformedTextWithItsMessage) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "3000000h" overflows at the unit multiply; "9223372036854775808ns" is 2^63, allowed while
  // parsing but rejected as a positive total.
  for (const auto& c : std::vector<Case>{
           {"", "time: invalid duration \"\""},
           {"1", "time: missing unit in duration \"1\""},
           {"1x", "time: unknown unit \"x\" in duration \"1x\""},
           {"s", "time: invalid duration \"s\""},
           {".s", "time: invalid duration \".s\""},
           {"-", "time: invalid duration \"-\""},
           {"3000000h", "time: invalid duration \"3000000h\""},
           {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
           {"1h 2m", "time: unknown unit \"h \" in duration \"1h 2m\""},
       }) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Message(), c.error);
  }
}

TEST(Duration, Json) {
  EXPECT_EQ(*DurationFromJson(nlohmann::ordered_json(1000000000)), 1s);
  EXPECT_EQ(*DurationFromJson(nlohmann::ordered_json("30s")), 30s);
  // A float of 1.9 nanoseconds truncates to 1ns.
  EXPECT_EQ(*DurationFromJson(nlohmann::ordered_json(1.9)), 1ns);
  for (auto j : {nlohmann::ordered_json(true), nlohmann::ordered_json(nullptr), nlohmann::ordered_json::array()}) {
    auto d = DurationFromJson(j);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "invalid duration");
  }
  EXPECT_FALSE(DurationFromJson(nlohmann::ordered_json("soon")));
  EXPECT_EQ(DurationToJson(5min), "5m0s");
}

}  // namespace
}  // namespace vyn
