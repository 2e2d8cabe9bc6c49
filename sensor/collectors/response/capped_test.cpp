/*
 * Drives CappedLagTracker only through its Add calls, with a fixture that records every save in
 * call order. Metrics are built from a mean and a count for each figure. The tests check capping
 * in both arrival orders, the cases where the first-hop figures are kept, the flush of an
 * unmatched first-hop second, the RTT-change jitter of uncapped seconds, and the pruning of old
 * internet seconds.
 */
#include "sensor/collectors/response/capped.h"

#include <gtest/gtest.h>

#include <vector>

namespace vyn::collectors {
namespace {

using namespace std::chrono_literals;
using anyping::PingMetrics;

WallTime Sec(int s) { return WallTime{} + std::chrono::seconds(1'700'000'000 + s); }

// Totals are mean times count: Second(40ms, 2, 30ms, 3, 1) has LagTotal 80 ms, RttTotal 90 ms and
// one loss.
PingMetrics Second(Duration meanLag, int lagCount, Duration meanRtt, int rttCount, int losses = 0, Duration meanIA = {},
                   int iaCount = 0) {
  PingMetrics m;
  m.LagTotal = meanLag * lagCount;
  m.LagCount = lagCount;
  m.RttTotal = meanRtt * rttCount;
  m.RttCount = rttCount;
  m.InterArrivalTotal = meanIA * iaCount;
  m.InterArrivalCount = iaCount;
  m.LossCount = losses;
  return m;
}

struct Saved {
  WallTime second;
  PingMetrics m;
};

struct Fixture {
  std::vector<Saved> saved;
  // The callback captures this, so a Fixture must stay where it was built; each test creates one
  // in place.
  CappedLagTracker tracker{[this](WallTime s, const PingMetrics& m) { saved.push_back({s, m}); }};
};

TEST(CappedLagTrackerTest, CapsTheFirstHopByTheInternetSecond) {
  struct Case {
    const char* name;
    PingMetrics firstHop;
    PingMetrics internet;
    bool internetFirst;
    PingMetrics want;
  };
  // First case traced: internet lag 100/4 = 25 ms as one sample, RTT 20 ms times 3 = 60 ms,
  // inter-arrival 10/2 = 5 ms as one sample, and the first hop's single loss.
  const Case cases[] = {
      {"first hop slower: internet figures, one lag sample, first hop's counts", Second(40ms, 2, 30ms, 3, 1),
       Second(25ms, 4, 20ms, 4, 0, 5ms, 2), true,
       [] {
         PingMetrics m;
         m.LagTotal = 25ms;
         m.LagCount = 1;
         m.RttTotal = 60ms;  // 3 first-hop RTTs at the internet's mean
         m.RttCount = 3;
         m.InterArrivalTotal = 5ms;
         m.InterArrivalCount = 1;
         m.LossCount = 1;
         return m;
       }()},
      {"same when the first hop arrives first", Second(40ms, 1, 30ms, 1), Second(25ms, 1, 20ms, 1), false,
       [] {
         PingMetrics m;
         m.LagTotal = 25ms;
         m.LagCount = 1;
         m.RttTotal = 20ms;
         m.RttCount = 1;
         return m;
       }()},
      {"first hop faster: kept", Second(10ms, 2, 8ms, 2), Second(25ms, 2, 20ms, 2), true, Second(10ms, 2, 8ms, 2)},
      {"outage-sized first hop lag (3 s) is never capped", Second(3s, 1, 0ms, 0, 5), Second(25ms, 2, 20ms, 2), true,
       Second(3s, 1, 0ms, 0, 5)},
      {"internet without lag samples: kept", Second(40ms, 1, 30ms, 1), Second(0ms, 0, 20ms, 2), true,
       Second(40ms, 1, 30ms, 1)},
  };
  // A fresh Fixture per case starts with no RTT baseline, so the kept cases match their input:
  // savePrimaryLocked zeroes inter-arrival, which those inputs do not carry anyway.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.internetFirst) {
      f.tracker.AddCap(Sec(0), c.internet);
      // Nothing is saved until the counterpart of the same second arrives.
      EXPECT_TRUE(f.saved.empty());
      f.tracker.AddPrimary(Sec(0), c.firstHop);
    } else {
      f.tracker.AddPrimary(Sec(0), c.firstHop);
      EXPECT_TRUE(f.saved.empty());
      f.tracker.AddCap(Sec(0), c.internet);
    }
    ASSERT_EQ(f.saved.size(), 1u);
    EXPECT_EQ(f.saved[0].second, Sec(0));
    EXPECT_EQ(f.saved[0].m, c.want);
    EXPECT_EQ(f.tracker.PendingCaps(), 0u);
    EXPECT_EQ(f.tracker.PendingPrimaries(), 0u);
  }
}

TEST(CappedLagTrackerTest, UnmatchedFirstHopSecondIsSavedUncappedByTheNextOne) {
  Fixture f;
  f.tracker.AddPrimary(Sec(0), Second(40ms, 1, 30ms, 1));
  EXPECT_TRUE(f.saved.empty());
  // The Sec(1) first-hop second flushes Sec(0) uncapped and waits itself.
  f.tracker.AddPrimary(Sec(1), Second(50ms, 1, 34ms, 1));
  ASSERT_EQ(f.saved.size(), 1u);
  EXPECT_EQ(f.saved[0].second, Sec(0));
  EXPECT_EQ(f.saved[0].m.LagTotal, 40ms);
  EXPECT_EQ(f.tracker.PendingPrimaries(), 1u);
  // The internet second of 1 arrives late and still caps it.
  f.tracker.AddCap(Sec(1), Second(20ms, 1, 15ms, 1));
  ASSERT_EQ(f.saved.size(), 2u);
  EXPECT_EQ(f.saved[1].m.LagTotal, 20ms);
}

TEST(CappedLagTrackerTest, UncappedSecondsCarryTheChangeOfMeanRttAsJitter) {
  Fixture f;
  // Own inter-arrival figures of the first hop are replaced.
  f.tracker.AddPrimary(Sec(0), Second(10ms, 1, 10ms, 2, 0, 7ms, 1));
  f.tracker.AddPrimary(Sec(1), Second(10ms, 1, 14ms, 2));
  // Keeps 14 ms as the baseline, so Sec(3) reports 3 ms.
  f.tracker.AddPrimary(Sec(2), Second(10ms, 1, 0ms, 0, 2));  // no RTT: no jitter, baseline kept
  f.tracker.AddPrimary(Sec(3), Second(10ms, 1, 11ms, 1));
  // The empty second only flushes Sec(3), which is why 4 saves are expected.
  f.tracker.AddPrimary(Sec(4), {});
  ASSERT_EQ(f.saved.size(), 4u);
  EXPECT_EQ(f.saved[0].m.InterArrivalCount, 0);  // first RTT: nothing to compare with
  EXPECT_EQ(f.saved[0].m.InterArrivalTotal, 0ms);
  EXPECT_EQ(f.saved[1].m.InterArrivalTotal, 4ms);
  EXPECT_EQ(f.saved[1].m.InterArrivalCount, 1);
  EXPECT_EQ(f.saved[2].m.InterArrivalCount, 0);
  EXPECT_EQ(f.saved[3].m.InterArrivalTotal, 3ms);  // |11 - 14|
}

TEST(CappedLagTrackerTest, InternetSecondsAreKeptOnlyBriefly) {
  Fixture f;
  // Each add prunes; after second 99 only 96 through 99 remain.
  for (int s = 0; s < 100; ++s) f.tracker.AddCap(Sec(s), Second(20ms, 1, 15ms, 1));
  // Only the last few seconds wait for a first-hop counterpart.
  EXPECT_LE(f.tracker.PendingCaps(), 4u);
  // Sec(10)'s internet second was pruned long ago, so this waits, and the Sec(11) add saves it
  // uncapped.
  f.tracker.AddPrimary(Sec(10), Second(40ms, 1, 30ms, 1));
  f.tracker.AddPrimary(Sec(11), {});
  ASSERT_EQ(f.saved.size(), 1u);
  EXPECT_EQ(f.saved[0].m.LagTotal, 40ms) << "a second long gone must not cap";
}

}  // namespace
}  // namespace vyn::collectors
