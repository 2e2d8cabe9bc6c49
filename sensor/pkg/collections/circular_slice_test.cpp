/*
 * Exercises CircularSlice's overwrite of the oldest element, AddMany's truncation of its input,
 * Reset, zero capacity, and reads racing a writer.
 */
#include "sensor/pkg/collections/circular_slice.h"

#include <gtest/gtest.h>

#include <ranges>
#include <thread>

namespace vyn::collections {
namespace {

TEST(CircularSlice, OverwritesOldestAndReadsOldestFirst) {
  CircularSlice<int> s(3);
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_FALSE(s.Get(0));
  // Five adds into capacity 3 overwrite 1 and 2, so Get(0) is 3 and Get(3) is out of range.
  for (int i = 1; i <= 5; ++i) s.Add(i);
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_EQ(s.Snapshot(), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(s.Get(0), 3);
  EXPECT_EQ(s.Get(2), 5);
  EXPECT_FALSE(s.Get(3));
  auto snap = s.Snapshot();
  std::vector<int> backwards(snap.rbegin(), snap.rend());
  EXPECT_EQ(backwards, (std::vector<int>{5, 4, 3}));
}

TEST(CircularSlice, AddManyKeepsOnlyTheLastCapacityMany) {
  struct Case {
    std::vector<int> before, add, want;
  };
  // AddMany truncates only its own input: {8,9} plus {1} keeps all three, while {9} plus {1,2,3}
  // pushes 9 out.
  for (const auto& c : std::vector<Case>{
           {{}, {1, 2}, {1, 2}},
           {{}, {1, 2, 3, 4, 5, 6}, {4, 5, 6}},
           {{9}, {1, 2, 3}, {1, 2, 3}},
           {{8, 9}, {1}, {8, 9, 1}},
           {{7, 8, 9}, {}, {7, 8, 9}},
       }) {
    CircularSlice<int> s(3);
    s.AddMany(c.before);
    s.AddMany(c.add);
    EXPECT_EQ(s.Snapshot(), c.want);
  }
}

TEST(CircularSlice, ResetAndZeroCapacity) {
  CircularSlice<int> s(2);
  s.Add(1);
  s.Add(2);
  s.Add(3);
  s.Reset();
  EXPECT_EQ(s.Len(), 0u);
  s.Add(4);
  EXPECT_EQ(s.Snapshot(), std::vector<int>{4});

  // With capacity 0, AddMany's subspan leaves nothing to add, so both calls are dropped.
  CircularSlice<int> none(0);
  none.Add(1);
  none.AddMany(std::vector<int>{1, 2});
  EXPECT_EQ(none.Len(), 0u);
}

TEST(CircularSlice, ConcurrentWritersAndReadersSeeConsistentSnapshots) {
  CircularSlice<int> s(64);
  std::jthread writer([&] {
    for (int i = 0; i < 20000; ++i) s.Add(i);
  });
  for (int n = 0; n < 2000; ++n) {
    auto snap = s.Snapshot();
    // Each Snapshot copies under the shared lock while the single writer adds consecutive ints, so
    // a torn copy would break this +1 chain.
    for (std::size_t i = 1; i < snap.size(); ++i) ASSERT_EQ(snap[i], snap[i - 1] + 1);
  }
}

}  // namespace
}  // namespace vyn::collections
