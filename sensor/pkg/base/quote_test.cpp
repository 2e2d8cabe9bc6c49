/*
 * Table test that checks Quote against raw-string expectations for empty, plain, escaped, control,
 * valid UTF-8 and invalid byte input.
 */
#include "sensor/pkg/base/quote.h"

#include <gtest/gtest.h>

namespace vyn {
namespace {

TEST(Quote, EscapesWhatCouldBreakAMessage) {
  struct Case {
    std::string in, want;
  };
  // The NUL case is built with an explicit length of 6, because a C string would end at its first
  // byte. The last two cases expect every invalid byte escaped on its own.
  const Case cases[] = {
      {"", R"("")"},
      {"1h", R"("1h")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {std::string("\x00\x1b[2J\x7f", 6), R"("\x00\x1b[2J\x7f")"},
      {"10\xc2\xb5s \xe2\x82\xac \xf0\x9f\x93\xb6",
       "\"10\xc2\xb5s \xe2\x82\xac \xf0\x9f\x93\xb6\""},      // valid UTF-8 stays
      {"\xff\xc2", R"("\xff\xc2")"},                          // invalid or cut short
      {"\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},  // overlong form, surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace vyn
