/*
 * Checks UUIDv7 building and formatting: exact text for fixed timestamps and random bytes, then
 * 1000 generated ids for shape, order and uniqueness.
 */
#include "sensor/pkg/base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vyn {
namespace {

TEST(UUID, LayoutVersionVariantAndTimeOrder) {
  std::array<std::uint8_t, 10> rand;
  rand.fill(0xff);
  // 2026-01-01T00:00:00Z = 0x019b76da_a800 ms
  auto text = FormatUUID(UUIDv7Bytes(1767225600000, rand));
  // With all-ones random bytes the third group still starts with 7 and the fourth with b, so
  // version and variant bits override the random input; with all zeros they read 7 and 8.
  EXPECT_EQ(text, "019b76da-a800-7fff-bfff-ffffffffffff");
  rand.fill(0);
  EXPECT_EQ(FormatUUID(UUIDv7Bytes(0, rand)), "00000000-0000-7000-8000-000000000000");

  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  std::string prev;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewUUIDv7(WallTime(std::chrono::milliseconds(1767225600000 + i)));
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    // Lowercase fixed-width hex makes string order follow timestamp order; the empty first prev is
    // below any id.
    EXPECT_GT(id, prev);
    prev = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vyn
