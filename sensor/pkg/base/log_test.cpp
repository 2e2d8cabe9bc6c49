#include "sensor/pkg/base/log.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vyn::log {
namespace {

TEST(Log, AttributesKeepTheirKindsAndSecretsNeverPrint) {
  Capture logs;
  Info("hello", {{"port", 7443},
                 {"ok", true},
                 {"took", 1500ms},
                 {"token", Redacted{"s3cr3t"}},
                 {"err", vyn::Error::New("x")},
                 {"ratio", 0.5},
                 {"u", 5u}});
  auto recs = logs.Records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& a = recs[0].attrs;
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(a[0].value));
  EXPECT_TRUE(std::holds_alternative<bool>(a[1].value));
  EXPECT_EQ(ValueText(a[2].value), "1.5s");
  EXPECT_EQ(ValueText(a[3].value), "[REDACTED]");
  EXPECT_EQ(ValueJson(a[3].value), "[REDACTED]");
  EXPECT_EQ(ValueText(a[4].value), "x");
  EXPECT_EQ(ValueJson(a[0].value), 7443);
  EXPECT_EQ(logs.AttrOf("hello", "u"), "5");
}

TEST(Log, RedactURLMasksCredentialsAndQueryValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://example.test/path", "https://example.test/path"},
           {"https://user:pass@example.test:8443/x", "https://[REDACTED]@example.test:8443/x"},
           {"https://h/p?token=abc&x=1#frag", "https://h/p?token=[REDACTED]&x=[REDACTED]#frag"},
           {"https://h/p?flag", "https://h/p?flag"},
           {"mqtts://u@h/a@b", "mqtts://[REDACTED]@h/a@b"},
       }) {
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

TEST(Log, LevelsParseAndCaptureRestoresThePreviousSink) {
  Level l;
  ASSERT_TRUE(ParseLevel("warn", &l));
  EXPECT_EQ(l, Level::kWarn);
  EXPECT_FALSE(ParseLevel("loud", &l));
  auto before = CurrentSink();
  {
    Capture logs;
    EXPECT_TRUE(Enabled(Level::kDebug));
  }
  EXPECT_EQ(CurrentSink(), before);
}

}  // namespace
}  // namespace vyn::log
