#include "sensor/pkg/logging/encode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sensor/pkg/logging/test_support.h"

namespace vyn::logging {
namespace {

using testing::Utc;

TEST(EncodeTest, JSONStringEscapesEverythingThatCouldBreakALine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1b[31m", R"("\u001b[31m")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 kept
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"over\xc0\xaf", R"("over\ufffd\ufffd")"},          // overlong '/'
      {"sur\xed\xa0\x80", R"("sur\ufffd\ufffd\ufffd")"},  // UTF-16 surrogate
      {"sep\xe2\x80\xa8", R"("sep\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
  }
}

TEST(EncodeTest, TextValuesAreQuotedWhenTheyCouldForgeOrHideSomething) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"path/to:8443", "path/to:8443"},
      {"back\\slash", "back\\slash"},  // a lone backslash needs no quotes
      {"na\xc3\xafve", "na\xc3\xafve"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"x\nlevel=ERROR msg=forged", R"("x\nlevel=ERROR msg=forged")"},
      {"\x1b[2J\x7f", R"("\x1b[2J\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"rtl\xe2\x80\xae"
       "gnp.exe",
       R"("rtl\u202egnp.exe")"},  // bidi override
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"ctl\xc2\x85", R"("ctl\u0085")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(out.find('\n'), std::string::npos);
  }
}

TEST(EncodeTest, RFC3339MillisInUTCAndLocalZone) {
  // The test zone is one hour east of UTC in winter, two in summer.
  EXPECT_EQ(FormatRFC3339Millis(Utc(2026, 1, 2, 3, 4, 5, 67), true), "2026-01-02T03:04:05.067Z");
  EXPECT_EQ(FormatRFC3339Millis(Utc(2026, 1, 2, 3, 4, 5, 67), false), "2026-01-02T04:04:05.067+01:00");
  EXPECT_EQ(FormatRFC3339Millis(Utc(2026, 7, 1, 23, 30, 0, 999), false), "2026-07-02T01:30:00.999+02:00");
  // Sub-millisecond parts are cut, not rounded up into the next second.
  EXPECT_EQ(FormatRFC3339Millis(Utc(2026, 1, 1, 0, 0, 59) + std::chrono::microseconds(999'999), true),
            "2026-01-01T00:00:59.999Z");
  EXPECT_EQ(FormatRFC3339Millis(Utc(1969, 12, 31, 23, 59, 59, 500), true), "1969-12-31T23:59:59.500Z");
}

TEST(EncodeTest, LocalDaysFollowTheZoneIncludingShortDays) {
  struct Case {
    WallTime t;
    std::string date;
    WallTime start;
    WallTime next;
  };
  const Case cases[] = {
      // 23:30 UTC is already the next local day.
      {Utc(2026, 1, 1, 23, 30), "2026-01-02", Utc(2026, 1, 1, 23), Utc(2026, 1, 2, 23)},
      {Utc(2026, 1, 1, 22, 59, 59), "2026-01-01", Utc(2025, 12, 31, 23), Utc(2026, 1, 1, 23)},
      // The spring-forward day has 23 hours.
      {Utc(2026, 3, 29, 12), "2026-03-29", Utc(2026, 3, 28, 23), Utc(2026, 3, 29, 22)},
      {Utc(2026, 7, 1, 12), "2026-07-01", Utc(2026, 6, 30, 22), Utc(2026, 7, 1, 22)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalDate(c.t), c.date);
    EXPECT_EQ(LocalDayStart(c.t), c.start) << c.date;
    EXPECT_EQ(NextLocalMidnight(c.t), c.next) << c.date;
  }
}

TEST(EncodeTest, URLCredentialsAreMaskedWherePresent) {
  struct Case {
    std::string in;
    std::string want;  // empty: left alone
  };
  const Case cases[] = {
      {"https://user:pw@host/x", "https://[REDACTED]@host/x"},
      {"https://token@host:8443?q=1", "https://[REDACTED]@host:8443?q=1"},
      {R"(Get "https://a:b@127.0.0.1:443/p": EOF)", R"(Get "https://[REDACTED]@127.0.0.1:443/p": EOF)"},
      {"two http://a:1@x and mqtts://b:2@y:8883", "two http://[REDACTED]@x and mqtts://[REDACTED]@y:8883"},
      {"p@ss in https://u:p@ss@host/", "p@ss in https://[REDACTED]@host/"},
      {"https://host/path@x", ""},
      {"h3://[::1]:443", ""},
      {"mailto:someone@example.org", ""},
      {"no url here", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    const bool masked = MaskURLCredentials(c.in, out);
    EXPECT_EQ(masked, !c.want.empty()) << c.in;
    if (masked) {
      EXPECT_EQ(out, c.want);
    }
  }
}

}  // namespace
}  // namespace vyn::logging
