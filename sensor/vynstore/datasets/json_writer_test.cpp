/*
 * Tests the JSON writer's escaping, number forms, comma placement, buffer growth and handling of
 * random text. nlohmann::json serves as an independent parser: it confirms that every output is
 * accepted, and it reads values back to check that they round-trip. Str and Num start each case
 * from an empty string, so the result is exactly the written value.
 */
#include "sensor/vynstore/datasets/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace vyn::datasets {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string Num(double v) {
  std::string out;
  AppendJsonDouble(out, v);
  return out;
}

// Each invalid byte gets its own U+FFFD. In "\xc0\xaf", 0xc0 is never a lead byte, and 0xaf is
// then a lone continuation byte. In "\xed\xa0\x80", 0xed allows only 0x80–0x9f next, so all three
// bytes fail one at a time.
TEST(JsonWriter, EscapesHtmlSafeAndReplacesInvalidUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"<a href=x>&", R"("\u003ca href=x\u003e\u0026")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Invalid sequences: a cut two-byte character, a lone continuation,
      // an overlong form, a surrogate, a truncated four-byte character.
      {"a\xc3", R"("a\ufffd")"},
      {"\x80x", R"("\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string got = Str(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // Whatever went in, the output is valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
}

// Whole values below 1e15 take the integer path. 1e15 fails that bound but still prints in fixed
// form. 0.000001 stays fixed because only values below 1e-6 switch to exponent form. 1e-7 checks
// that the padding zero of "1e-07" is dropped.
TEST(JsonWriter, NumbersUseShortestRoundTripForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2, "-2"},
      {25000, "25000"},
      {0.1, "0.1"},
      {20.5, "20.5"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789012, "123456789012"},
      {-0.0, "-0"},
      {999999999999999, "999999999999999"},
      {1e15, "1000000000000000"},
      {-123.0, "-123"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Num(c.in), c.want) << c.in;
    // NaN and infinity are written as 0, so only finite inputs can be expected to read back equal.
    if (std::isfinite(c.in)) {
      EXPECT_EQ(nlohmann::json::parse(Num(c.in)).get<double>(), c.in);
    }
  }
}

TEST(JsonWriter, NestingAndCommas) {
  // The prefix shows that the writer appends after existing content and adds no comma at depth 0.
  std::string out = "prefix:";
  JsonWriter w(out);
  w.BeginObject();
  w.Key("a");
  w.Int(-1);
  w.Key("list");
  w.BeginArray();
  // Opening an object clears the new level's bit, so the empty object leaves the array's bit set.
  // The second object therefore gets its comma.
  w.BeginObject();
  w.EndObject();
  w.BeginObject();
  w.Key("x");
  w.Null();
  w.EndObject();
  w.Uint(7);
  w.EndArray();
  // The quote in this key is escaped to \", unlike keys written with Key.
  w.EscapedKey("k\"");
  w.Bool(true);
  w.Key("raw");
  w.Raw("[1]");
  w.EndObject();
  // The writer is still alive here, so Finish must trim the grown buffer before out is compared.
  w.Finish();
  EXPECT_EQ(out, R"(prefix:{"a":-1,"list":[{},{"x":null},7],"k\"":true,"raw":[1]})");
}

}  // namespace
}  // namespace vyn::datasets

namespace vyn::datasets {
namespace {

TEST(JsonWriter, GrowsAcrossLargeValues) {
  std::string out;
  std::string big(5000, '<');
  {
    // The inner scope lets the destructor run Finish before the size is checked.
    JsonWriter w(out);
    w.BeginArray();
    for (int i = 0; i < 3; ++i) w.String(big);
    w.EndArray();
  }
  EXPECT_EQ(out.size(), 2 + 3 * (5000 * 6 + 2) + 2u);
  EXPECT_TRUE(nlohmann::json::accept(out));
}

}  // namespace
}  // namespace vyn::datasets

namespace vyn::datasets {
namespace {

// Random texts of every length around the 16-byte scanning step: the output
// is always valid JSON without raw HTML-sensitive characters, and valid
// UTF-8 input reads back unchanged.
TEST(JsonWriter, RandomTextsStayValid) {
  // A fixed seed makes any failing round repeat.
  std::mt19937 rng(7);
  // Entries 0–14 are valid UTF-8 on their own, and 15–17 are not. The valid flag relies on this
  // order.
  const std::string alphabet[] = {"a",
                                  "Z",
                                  "0",
                                  " ",
                                  "<",
                                  ">",
                                  "&",
                                  "\"",
                                  "\\",
                                  "\n",
                                  "\x01",
                                  "\xc3\xa9",
                                  "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80",
                                  "\xe2\x80\xa8",
                                  "\xc3",
                                  "\x80",
                                  "\xff"};
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    // Lengths 0–69 give runs shorter than, equal to and longer than the 16-byte scanning step.
    const int len = static_cast<int>(rng() % 70);
    bool valid = true;
    while (static_cast<int>(in.size()) < len) {
      // Mostly plain bytes, so long plain runs occur.
      const std::size_t pick = rng() % 4 == 0 ? rng() % std::size(alphabet) : rng() % 4;
      in += alphabet[pick];
      valid = valid && pick < 15;
    }
    const std::string out = Str(in);
    ASSERT_TRUE(nlohmann::json::accept(out)) << out;
    // The HTML-sensitive characters would be valid JSON raw, so this checks escaping beyond what
    // accept can catch.
    EXPECT_EQ(out.find_first_of("<>&"), std::string::npos) << out;
    if (valid) {
      // Only fully valid inputs are compared, because U+FFFD replacements change the text.
      EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), in);
    }
  }
}

}  // namespace
}  // namespace vyn::datasets
