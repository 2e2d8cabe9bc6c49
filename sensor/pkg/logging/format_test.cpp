#include "sensor/pkg/logging/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "sensor/pkg/logging/test_support.h"

namespace vyn::logging {
namespace {

using namespace std::chrono_literals;
using testing::Utc;

log::Record Sample() {
  return log::Record{Utc(2026, 1, 1, 0, 0, 0, 123),
                     log::Level::kInfo,
                     "Started",
                     {{"s", "x"},
                      {"i", -3},
                      {"u", 4u},
                      {"f", 1.5},
                      {"b", true},
                      {"d", 1500ms},
                      {"err", Error::New("boom")},
                      {"j", nlohmann::ordered_json{{"a", 1}}},
                      {"n", nullptr},
                      {"token", log::Redacted{"s3cr3t"}}}};
}

TEST(FormatTest, JSONRecordShape) {
  EXPECT_EQ(FormatRecord(Sample(), Format::kJSON, true),
            R"({"time":"2026-01-01T00:00:00.123Z","level":"INFO","msg":"Started","s":"x","i":-3,"u":4,)"
            R"("f":1.5,"b":true,"d":"1.5s","err":"boom","j":{"a":1},"n":null,"token":"[REDACTED]"})"
            "\n");
  EXPECT_EQ(FormatRecord(Sample(), Format::kJSON, false).substr(0, 39), R"({"time":"2026-01-01T01:00:00.123+01:00")");
}

TEST(FormatTest, TextRecordShape) {
  EXPECT_EQ(FormatRecord(Sample(), Format::kText, false),
            "time=2026-01-01T01:00:00.123+01:00 level=INFO msg=Started s=x i=-3 u=4 f=1.5 b=true d=1.5s "
            "err=boom j=\"{\\\"a\\\":1}\" n=<nil> token=[REDACTED]\n");
}

TEST(FormatTest, LevelNames) {
  for (auto [level, name] : {std::pair{log::Level::kDebug, "DEBUG"}, std::pair{log::Level::kInfo, "INFO"},
                             std::pair{log::Level::kWarn, "WARN"}, std::pair{log::Level::kError, "ERROR"}}) {
    log::Record r{Utc(2026, 1, 1), level, "m", {}};
    EXPECT_NE(FormatRecord(r, Format::kJSON, true).find(std::string("\"level\":\"") + name + "\""), std::string::npos);
    EXPECT_NE(FormatRecord(r, Format::kText, true).find(std::string(" level=") + name + " "), std::string::npos);
  }
}

// Hostile messages and values (peer error texts, page-posted logs, network
// names) must leave exactly one well-formed line per record.
TEST(FormatTest, HostileInputStaysOneValidLine) {
  const std::string nasty = "a\"b\\c\nlevel=ERROR msg=\"forged\"\r\x1b[0m\xff\xe2\x80\xa8 end=";
  log::Record r{Utc(2026, 1, 1),
                log::Level::kWarn,
                nasty,
                {{nasty, nasty},
                 {"nan", std::numeric_limits<double>::quiet_NaN()},
                 {"inf", -std::numeric_limits<double>::infinity()},
                 {"", "dropped"}}};
  const std::string json = FormatRecord(r, Format::kJSON, false);
  ASSERT_EQ(json.find('\n'), json.size() - 1);
  auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json;
  EXPECT_EQ(parsed["level"], "WARN");
  EXPECT_TRUE(parsed["nan"].is_null());
  EXPECT_TRUE(parsed["inf"].is_null());
  EXPECT_FALSE(parsed.contains(""));
  // Keys come out in call order after the fixed three.
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0], "time");
  EXPECT_EQ(keys[2], "msg");
  EXPECT_EQ(keys[4], "nan");

  const std::string text = FormatRecord(r, Format::kText, false);
  ASSERT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find(R"(msg="a\"b\\c\nlevel=ERROR)"), std::string::npos) << text;
  EXPECT_NE(text.find(" nan=NaN inf=-Inf"), std::string::npos) << text;
}

TEST(FormatTest, SecretsNeverReachALine) {
  log::Record r{Utc(2026, 1, 1),
                log::Level::kError,
                "push to https://user:hunter2@127.0.0.1/in failed",
                {{"token", log::Redacted{"hunter2"}},
                 {"url", "https://user:hunter2@127.0.0.1/in"},
                 {"error", Error::New("Post \"https://user:hunter2@127.0.0.1/in\": EOF")},
                 {"body", nlohmann::ordered_json{{"url", "https://user:hunter2@127.0.0.1/in"}}}}};
  for (Format f : {Format::kJSON, Format::kText}) {
    const std::string line = FormatRecord(r, f, true);
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_NE(line.find("[REDACTED]"), std::string::npos) << line;
  }
  auto parsed = nlohmann::json::parse(FormatRecord(r, Format::kJSON, true));
  EXPECT_EQ(parsed["body"]["url"], "https://[REDACTED]@127.0.0.1/in");
}

TEST(FormatTest, FormattedRecordSharesLinesAndMatchesTheFormatter) {
  const log::Record r = Sample();
  FormattedRecord f(r);
  const std::string* local = &f.Line(Format::kJSON, false);
  EXPECT_EQ(&f.Line(Format::kJSON, false), local);  // built once
  EXPECT_EQ(*local, FormatRecord(r, Format::kJSON, false));
  EXPECT_EQ(f.Line(Format::kJSON, true), FormatRecord(r, Format::kJSON, true));
  EXPECT_EQ(f.Line(Format::kText, false), FormatRecord(r, Format::kText, false));
}

}  // namespace
}  // namespace vyn::logging
