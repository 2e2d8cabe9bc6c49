/*
 * Tests the Aggregator's sums, completion order, Finish's flush of partial entries and Stop. Seen
 * records callback calls under its mutex, because they arrive on the aggregator's delivery task.
 */
#include "sensor/pkg/udpst/aggregator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace vyn::udpst {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

struct Seen {
  std::mutex mu;
  std::vector<SubInterval> list;
  SubIntervalFunc Func() {
    return [this](const SubInterval& s) {
      std::lock_guard lock(mu);
      list.push_back(s);
    };
  }
};

TEST(AggregatorTest, SumsConnectionsIncludingHeaderBytes) {
  Seen seen;
  Aggregator a(2, seen.Func());
  a.Add(1, 1000, 1'000'000, seconds(1), 28);
  a.Add(1, 1000, 1'000'000, microseconds(999'000), 28);
  Result r = a.Finish();
  ASSERT_EQ(r.SubIntervals.size(), 1u);
  const SubInterval& s = r.SubIntervals[0];
  EXPECT_EQ(s.Index, 1);
  EXPECT_EQ(s.Connections, 2);
  EXPECT_EQ(s.Datagrams, 2000u);
  EXPECT_EQ(s.Bytes, 2'056'000u);
  EXPECT_EQ(s.Duration, seconds(1)) << "the longest period";
  // 1,028,000 wire bytes over 1 s plus the same over 0.999 s.
  EXPECT_NEAR(s.Mbps, 8.224 + 8.224 / 0.999, 1e-9);
  EXPECT_DOUBLE_EQ(r.MaxMbps, s.Mbps);
  ASSERT_EQ(seen.list.size(), 1u);
  // The callback saw the same entry that Finish returned.
  EXPECT_EQ(seen.list[0], s);
}

TEST(AggregatorTest, TheExampleFromTwoEqualConnections) {
  // With a null callback, Deliver skips the call and the result is still built.
  Aggregator a(2, nullptr);
  a.Add(1, 1000, 1'000'000, seconds(1), 28);
  a.Add(1, 1000, 1'000'000, seconds(1), 28);
  Result r = a.Finish();
  ASSERT_EQ(r.SubIntervals.size(), 1u);
  EXPECT_EQ(r.SubIntervals[0].Bytes, 2'056'000u);
  // Two rates of 8.224 each.
  EXPECT_NEAR(r.SubIntervals[0].Mbps, 16.448, 1e-9);
}

TEST(AggregatorTest, FinishKeepsIncompleteSubIntervalsInIndexOrder) {
  Seen seen;
  Aggregator a(2, seen.Func());
  a.Add(3, 10, 1000, seconds(1), 48);
  a.Add(2, 10, 1000, seconds(1), 48);
  a.Add(1, 10, 1000, seconds(1), 48);
  // This Add completes index 2, so it enters done_ first; 1 and 3 stay pending until Finish
  // appends them in index order.
  a.Add(2, 30, 3000, seconds(1), 48);                   // completes 2 first
  // 900 ns casts down to 0 µs, so the rate is 0.
  a.Add(4, 1, 100, std::chrono::nanoseconds(900), 48);  // under 1 µs: no rate
  Result r = a.Finish();
  std::vector<int> order;
  for (const auto& s : r.SubIntervals) order.push_back(s.Index);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 4}));
  EXPECT_EQ(r.SubIntervals[0].Connections, 2);
  // 4000 bytes plus 40 datagrams × 48 bytes.
  EXPECT_EQ(r.SubIntervals[0].Bytes, 4000u + 40 * 48);
  EXPECT_EQ(r.SubIntervals[1].Connections, 1);
  EXPECT_EQ(r.SubIntervals[3].Mbps, 0.0);
  // Index 2 carries 5920 wire bytes against 1480 for 1 and 3, so it has the highest summed rate.
  EXPECT_DOUBLE_EQ(r.MaxMbps, r.SubIntervals[0].Mbps);
  // Every entry went through the callback before Finish returned.
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.list, r.SubIntervals);
}

TEST(AggregatorTest, StopDeliversOnlyCompletedEntries) {
  Seen seen;
  Aggregator a(2, seen.Func());
  a.Add(1, 1, 100, seconds(1), 28);
  a.Add(1, 1, 100, seconds(1), 28);
  a.Add(2, 1, 100, seconds(1), 28);
  // Index 2 is still pending, and Stop does not flush it.
  a.Stop();
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.list.size(), 1u);
  EXPECT_EQ(seen.list[0].Index, 1);
}

TEST(AggregatorTest, EmptyResult) {
  // Three connections are expected but none reports, so there is nothing to flush.
  Aggregator a(3, nullptr);
  Result r = a.Finish();
  EXPECT_TRUE(r.SubIntervals.empty());
  EXPECT_EQ(r.MaxMbps, 0.0);
}

}  // namespace
}  // namespace vyn::udpst
