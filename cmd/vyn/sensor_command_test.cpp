/*
 * Checks that `ScoreLine` and `SummaryText` render summaries built by the `Summary` helper, and
 * that `RunSummaryCommand` turns a refused connection into exit status 1 and a non-numeric port
 * into status 2.
 */
#include <gtest/gtest.h>

#include "cmd/vyn/sensor_command.h"

namespace vyn::cmd {
namespace {

// Each window gets duration_ms and an optional display score, and its digest measures half the
// window: the one-minute window reads "measured 30 s", and lag_mean_us 1500 reads "lag 1.5 ms".
nlohmann::json Summary(std::vector<std::pair<std::int64_t, std::optional<int>>> windows) {
  nlohmann::json s = {{"version", "2.0.0"}, {"created_ts", 1}, {"tags", nlohmann::json::object()}};
  nlohmann::json list = nlohmann::json::array();
  for (auto [ms, display] : windows) {
    nlohmann::json w = {{"duration_ms", ms}, {"included", true}};
    if (display) w["display"] = *display;
    w["digest"] = {{"measured_ms", ms / 2}, {"lag_count", 3}, {"lag_mean_us", 1500.0}};
    list.push_back(w);
  }
  s["vyn_scores"] = list;
  return s;
}

TEST(SummaryTextTest, ScoreLineAndReadableForm) {
  struct Case {
    std::string name;
    nlohmann::json summary;
    std::string line;
  };
  // The line always has the four columns 1m, 5m, 1h and 24h; a missing window, a window without
  // display, or a vyn_scores that is not an array each show "--".
  const std::vector<Case> cases = {
      {"empty", nlohmann::json{{"version", "2.0.0"}}, "Vyn Score  1m: --  5m: --  1h: --  24h: --"},
      {"all", Summary({{60000, 91}, {300000, 90}, {3600000, 89}, {86400000, 88}}),
       "Vyn Score  1m: 91  5m: 90  1h: 89  24h: 88"},
      {"no display", Summary({{60000, std::nullopt}, {300000, 75}}), "Vyn Score  1m: --  5m: 75  1h: --  24h: --"},
      {"not an array", nlohmann::json{{"vyn_scores", 5}}, "Vyn Score  1m: --  5m: --  1h: --  24h: --"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScoreLine(c.summary), c.line) << c.name;
  }
  const std::string text = SummaryText(Summary({{60000, 91}}));
  EXPECT_NE(text.find("1 minute"), std::string::npos) << text;
  EXPECT_NE(text.find("91"), std::string::npos) << text;
  EXPECT_NE(text.find("measured 30 s, lag 1.5 ms"), std::string::npos) << text;
  EXPECT_NE(SummaryText(nlohmann::json::object()).find("No score yet"), std::string::npos);
}

TEST(SummaryCommandTest, NoSensorRunningIsAClearError) {
  // Port 1 is privileged and unused here: the connection is refused.
  ::testing::internal::CaptureStderr();
  // Port 1 is refused on loopback, so this exercises the error text for a sensor that is not
  // listening.
  const int rc = RunSummaryCommand({"--port", "1"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("no sensor is running on 127.0.0.1:1"), std::string::npos) << err;
  // A port that does not parse as a number is a usage error, status 2.
  EXPECT_EQ(RunSummaryCommand({"--port", "x"}), 2);
}

}  // namespace
}  // namespace vyn::cmd
