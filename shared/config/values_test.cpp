#include "shared/config/values.h"

#include <gtest/gtest.h>

#include "sensor/pkg/base/log.h"

namespace vyn::config {
namespace {

using namespace std::chrono_literals;

TEST(ValuesTest, OverrideParsersAcceptOnlyTheirFormsAndLogRejections) {
  struct Case {
    std::function<bool()> accepted;
    const char* message;  // logged on rejection, "" when accepted
  };
  const Case cases[] = {
      {[] { return tryBoolean("true") == std::optional(true); }, ""},
      {[] { return tryBoolean("false") == std::optional(false); }, ""},
      {[] { return tryBoolean("True").has_value(); }, "Invalid boolean value"},
      {[] { return tryBoolean("1").has_value(); }, "Invalid boolean value"},
      {[] { return tryInt("7443", 1, 65535) == std::optional<std::int64_t>(7443); }, ""},
      {[] { return tryInt("+5", 1, 10) == std::optional<std::int64_t>(5); }, ""},
      {[] { return tryInt("65535", 1, 65535).has_value(); }, ""},
      {[] { return tryInt("70000", 1, 65535).has_value(); }, "integer out of bounds"},
      {[] { return tryInt("0x10", 0, 100).has_value(); }, "Invalid integer value"},
      {[] { return tryInt("99999999999999999999", 0, 1).has_value(); }, "Invalid integer value"},
      {[] { return tryInt(" ", 0, 1).has_value(); }, "Invalid integer value"},
      {[] { return tryTime("5m", 5min, 24h) == std::optional<Duration>(5min); }, ""},
      {[] { return tryTime("1h30m", 5min, 24h) == std::optional<Duration>(90min); }, ""},
      {[] { return tryTime("1.5s", 1s, 2s) == std::optional<Duration>(1500ms); }, ""},
      {[] { return tryTime("1m", 5min, 24h).has_value(); }, "Time duration out of bounds"},
      {[] { return tryTime("25h", 5min, 24h).has_value(); }, "Time duration out of bounds"},
      {[] { return tryTime("5", 0s, 24h).has_value(); }, "Invalid time duration"},
      {[] { return tryTime("five minutes", 0s, 24h).has_value(); }, "Invalid time duration"},
      {[] { return tryPercent("50") == std::optional(50.0); }, ""},
      {[] { return tryPercent("12.5") == std::optional(12.5); }, ""},
      {[] { return tryPercent("100.5").has_value(); }, "percent out of bounds"},
      {[] { return tryPercent("-1").has_value(); }, "percent out of bounds"},
      {[] { return tryPercent("nan").has_value(); }, "percent out of bounds"},
      {[] { return tryPercent("half").has_value(); }, "Invalid percent"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    log::Capture capture;
    bool accepted = cases[i].accepted();
    std::string_view message = cases[i].message;
    if (message.empty()) {
      EXPECT_TRUE(accepted);
      EXPECT_TRUE(capture.Records().empty());
    } else {
      EXPECT_FALSE(accepted);
      EXPECT_TRUE(capture.Has(message));
      EXPECT_NE(capture.AttrOf(message, "value"), "");
    }
  }
}

TEST(ValuesTest, IdentifiableLevels) {
  log::Capture capture;
  EXPECT_EQ(tryIdentifiableLevel("full").value, "full");
  EXPECT_EQ(tryIdentifiableLevel("none").value, "none");
  EXPECT_EQ(tryIdentifiableLevel("").value, "minimal");
  EXPECT_FALSE(capture.Has("Invalid identifiable level value, forcing minimal"));
  EXPECT_EQ(tryIdentifiableLevel("FULL").value, "minimal");
  EXPECT_EQ(capture.AttrOf("Invalid identifiable level value, forcing minimal", "value"), "FULL");

  struct Rank {
    const char* value;
    int rank;
    const char* text;
  };
  for (const auto& r : {Rank{"none", 0, "none"}, Rank{"minimal", 1, "minimal"}, Rank{"", 1, "minimal"},
                        Rank{"partial", 1, "partial"}, Rank{"full", 2, "full"}}) {
    IdentifiableLevelType level{r.value};
    EXPECT_EQ(level.Rank(), r.rank) << r.value;
    EXPECT_EQ(level.String(), r.text) << r.value;
  }
}

TEST(ValuesTest, EnvironmentFormsAreLenient) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseEnvBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseEnvBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(ParseEnvBool(bad).has_value()) << bad;
  EXPECT_EQ(ParseEnvInt("-12"), -12);
  EXPECT_FALSE(ParseEnvInt("3000000000").has_value());
  EXPECT_FALSE(ParseEnvInt("80a").has_value());
}

}  // namespace
}  // namespace vyn::config
