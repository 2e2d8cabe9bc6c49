/*
 * Table tests for layout.cpp at its boundaries. They cover each side of every window threshold,
 * floors before and after zero, keys that could escape the base directory, and batch file names
 * that must not parse.
 */
#include "sensor/vynstore/filestore/layout.h"

#include <gtest/gtest.h>

namespace vyn::vynstore {
namespace {

TEST(Layout, WindowLengthFollowsTheInterval) {
  constexpr std::int64_t kMin = 60 * 1000;
  struct Case {
    std::int64_t interval, want;
  } cases[] = {
      {0, kDayMs},       {-5, kDayMs},          {1, 5 * kMin},         {1000, 5 * kMin},   {1001, 30 * kMin},
      {5000, 30 * kMin}, {5001, 6 * 60 * kMin}, {kMin, 6 * 60 * kMin}, {kMin + 1, kDayMs}, {30 * kMin, kDayMs},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowLengthMs(c.interval), c.want) << c.interval;
}

TEST(Layout, FloorIsFloorAlsoBeforeTheEpoch) {
  EXPECT_EQ(FloorTo(1718699999000, 300000), 1718699700000);
  EXPECT_EQ(FloorTo(1718699700000, 300000), 1718699700000);
  // Just below zero floors to the previous whole window, not to zero.
  EXPECT_EQ(FloorTo(-1, 300000), -300000);
  EXPECT_EQ(FloorTo(-300000, 300000), -300000);
}

TEST(Layout, KeysThatCouldLeaveTheDirectoryAreRejected) {
  for (const char* ok : {"responsiveness_1s", "scores_1m", "speed_results", "a", "x9_"}) {
    EXPECT_TRUE(ValidDatasetKey(ok)) << ok;
  }
  // Separators, dots, upper case, whitespace and a non-ASCII character are all refused.
  for (const char* bad : {"", "..", "../etc", "a/b", "A", "a-b", "a.b", "a b", "a\nb", "\xc3\xa9"}) {
    EXPECT_FALSE(ValidDatasetKey(bad)) << bad;
  }
  EXPECT_FALSE(ValidDatasetKey(std::string(129, 'a')));
}

TEST(Layout, BatchFileNames) {
  auto p = ParseBatchFileName("1718699700000.jsonl");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->start, 1718699700000);
  EXPECT_EQ(p->kind, BatchFileKind::kPending);
  auto a = ParseBatchFileName("1718699700000.jsonl.gz");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, BatchFileKind::kArchive);
  // A temp suffix, non-digits, a leading zero, a plus sign, an empty stem, a wrong extension and
  // an overflowing number are all refused.
  for (const char* bad : {"1718699700000.jsonl.gz.tmp", "x.jsonl", "01.jsonl", "+1.jsonl", ".jsonl", "1.json",
                          "99999999999999999999999.jsonl"}) {
    EXPECT_FALSE(ParseBatchFileName(bad)) << bad;
  }
  // The middle directory is the start floored to a whole day.
  EXPECT_EQ(PendingPath("/b", "k", 1718699700000).string(), "/b/k/1718668800000/1718699700000.jsonl");
  EXPECT_EQ(ArchivePath("/b", "k", 1718699700000).string(), "/b/k/1718668800000/1718699700000.jsonl.gz");
}

}  // namespace
}  // namespace vyn::vynstore
