/*
 * Checks that the ring drops its oldest entries, that Write stores one entry per record with its
 * newline and returns the byte count, that a non-positive size holds one entry, and that four
 * concurrent writers keep it consistent while the test thread reads.
 */
#include "sensor/pkg/logging/rolling_buffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace vyn::logging {
namespace {

TEST(RollingBufferTest, KeepsTheNewestEntriesOldestFirst) {
  auto b = NewRollingBuffer(50);
  EXPECT_TRUE(b->Get().empty());
  for (int i = 1; i <= 60; ++i) b->Add("r" + std::to_string(i));
  const auto got = b->Get();
  ASSERT_EQ(got.size(), 50u);
  // 60 adds into 50 slots overwrite r1 to r10, so slot i holds r(i+11).
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "r" + std::to_string(i + 11));
}

TEST(RollingBufferTest, WriteIsOneEntryPerRecordWithItsNewline) {
  auto b = NewRollingBuffer(3);
  auto n = b->Write("{\"msg\":\"a\"}\n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 12u);
  b->Write("{\"msg\":\"b\"}\n");
  EXPECT_EQ(b->Get(), (std::vector<std::string>{"{\"msg\":\"a\"}\n", "{\"msg\":\"b\"}\n"}));
}

TEST(RollingBufferTest, NonPositiveSizeHoldsOneEntry) {
  auto b = NewRollingBuffer(0);
  b->Add("a");
  b->Add("b");
  EXPECT_EQ(b->Get(), std::vector<std::string>{"b"});
}

TEST(RollingBufferTest, ConcurrentWritersKeepItConsistent) {
  auto b = NewRollingBuffer(50);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&b] {
      for (int i = 0; i < 2000; ++i) b->Write("x\n");
    });
  }
  for (int i = 0; i < 200; ++i) EXPECT_LE(b->Get().size(), 50u);
  // Destroying the jthreads joins them, so after 8000 writes the buffer is full.
  threads.clear();
  EXPECT_EQ(b->Get().size(), 50u);
}

}  // namespace
}  // namespace vyn::logging
