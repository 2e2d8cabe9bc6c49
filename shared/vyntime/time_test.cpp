#include "shared/vyntime/time.h"

#include <gtest/gtest.h>

namespace vyn::vyntime {
namespace {

TEST(TimeTest, JsonIsUnixMillisecondsAndRoundTrips) {
  // 2024-03-01T12:00:00.123456Z: the microseconds are dropped, not rounded.
  Time t(WallTime(std::chrono::microseconds(1709294400123456)));
  EXPECT_EQ(TimeToJson(t).dump(), "1709294400123");
  auto back = TimeFromJson(nlohmann::ordered_json::parse("1709294400123"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->UnixMilli(), 1709294400123);
  // Before the epoch the millisecond is the one at or before the instant.
  EXPECT_EQ(Time(WallTime(std::chrono::microseconds(-1500))).UnixMilli(), -2);
}

TEST(TimeTest, RejectsAnythingButAnInteger) {
  for (const char* text : {"\"1709294400123\"", "1.5", "true", "null", "{}", "18446744073709551615"}) {
    auto r = TimeFromJson(nlohmann::ordered_json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().Message().starts_with("invalid time")) << r.error().Message();
  }
  EXPECT_EQ(ParseTime("-42")->UnixMilli(), -42);
  for (const char* text : {"", "12a", " 12", "1e3", "99999999999999999999"}) {
    EXPECT_FALSE(ParseTime(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vyn::vyntime
