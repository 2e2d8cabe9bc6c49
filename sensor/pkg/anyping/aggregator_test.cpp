/*
 * Tests the merge and health rules by calling processMetrics directly on hand-built buckets. Flush
 * timing is tested by driving a fake clock through Start, ticks, Stop and context cancellation.
 */
#include "sensor/pkg/anyping/aggregator.h"

#include <gtest/gtest.h>

#include "sensor/pkg/anyping/testutil/fake.h"

namespace vyn::anyping {
namespace {

using namespace std::chrono_literals;
using Bucket = std::map<std::string, PingMetrics>;

// Lag-only metrics: n samples whose mean is exactly mean.
PingMetrics Lag(Duration mean, int n = 1) { return PingMetrics{mean * n, n}; }

std::shared_ptr<MetricsAggregator> NewAgg(
    MetricsCallback cb = [](WallTime, const PingMetrics&) {}, std::shared_ptr<Clock> clock = nullptr) {
  auto a = MetricsAggregator::NewMetricsAggregator(1s, std::move(cb), std::move(clock));
  EXPECT_TRUE(a.has_value());
  return *a;
}

// Each case is judged against a 20 ms best by both outlier thresholds. b also carries one RTT, to
// show that a left-out endpoint's RTT leaves the merge too.
TEST(MetricsAggregator, OutliersAreLeftOutAndScored) {
  struct Case {
    const char* what;
    Duration other;
    bool outlier;
  } cases[] = {
      {"35 ms against 20 ms: only 15 ms above", 35ms, false},
      {"45 ms against 20 ms: 125 % and 25 ms above", 45ms, true},
      {"25 ms against 20 ms", 25ms, false},
      {"80 ms against 20 ms", 80ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto agg = NewAgg();
    PingMetrics b = Lag(c.other);
    b.RttTotal = 10ms;
    b.RttCount = 1;
    auto merged = agg->processMetrics({{"a", Lag(20ms)}, {"b", b}});
    EXPECT_EQ(merged.LagCount, c.outlier ? 1 : 2);
    EXPECT_EQ(merged.LagTotal, c.outlier ? 20ms : 20ms + c.other);
    EXPECT_EQ(merged.RttCount, c.outlier ? 0 : 1);
    // One outlier merge raises the score from 0 to 1.
    EXPECT_EQ(agg->HealthScore("b"), c.outlier ? 1 : 0);
  }
}

TEST(MetricsAggregator, HealthScoreRisesToUnhealthyAndRecovers) {
  auto agg = NewAgg();
  // 60 ms is 40 ms and 200 % above 20 ms, so each of the ten merges adds one point to b.
  for (int i = 0; i < 10; ++i) agg->processMetrics({{"a", Lag(20ms)}, {"b", Lag(60ms)}});
  EXPECT_EQ(agg->HealthScore("b"), 10);
  EXPECT_FALSE(agg->EndpointIsHealthy("b"));
  EXPECT_TRUE(agg->EndpointIsHealthy("a"));
  EXPECT_TRUE(agg->EndpointIsHealthy("never-seen"));
  agg->processMetrics({{"a", Lag(20ms)}, {"b", Lag(60ms)}});
  EXPECT_EQ(agg->HealthScore("b"), 10);  // capped
  // 21 ms is only 1 ms above, so b passes and loses one point.
  agg->processMetrics({{"a", Lag(20ms)}, {"b", Lag(21ms)}});
  EXPECT_EQ(agg->HealthScore("b"), 9);
  EXPECT_TRUE(agg->EndpointIsHealthy("b"));
  EXPECT_EQ(agg->BestEndpoint(), "a");
}

TEST(MetricsAggregator, FlappingEndpointsCountInTheMerge) {
  auto agg = NewAgg();
  // b turns outlier (flapping 4), then a does while only b flaps: a is left out.
  EXPECT_EQ(agg->processMetrics({{"a", Lag(20ms)}, {"b", Lag(45ms)}}).LagCount, 1);
  // Here only b has a positive flap count (4), so flapping is 1 and a's outlier is left out.
  // Afterward a's flap becomes 4 and b's drops to 3, so the next merge counts two flapping
  // endpoints.
  EXPECT_EQ(agg->processMetrics({{"a", Lag(45ms)}, {"b", Lag(20ms)}}).LagCount, 1);
  // Now both flap: the outlier counts.
  EXPECT_EQ(agg->processMetrics({{"a", Lag(20ms)}, {"b", Lag(45ms)}}).LagCount, 2);
}

TEST(MetricsAggregator, InterArrivalOfAnEndpointThatFailedLastCheckIsDropped) {
  auto agg = NewAgg();
  auto withJitter = [](Duration lag) {
    PingMetrics m = Lag(lag);
    m.InterArrivalTotal = 3ms;
    m.InterArrivalCount = 1;
    return m;
  };
  agg->processMetrics({{"a", withJitter(20ms)}, {"b", withJitter(60ms)}});  // b fails the check
  agg->ResetHealth();                                                       // keeps failedLastCheck
  EXPECT_EQ(agg->HealthScore("b"), 0);
  // b now passes and its lag is merged, but its failed flag from the first merge still drops its
  // inter-arrival. Passing clears that flag for the third merge.
  auto second = agg->processMetrics({{"a", withJitter(20ms)}, {"b", withJitter(21ms)}});
  EXPECT_EQ(second.LagCount, 2);
  EXPECT_EQ(second.InterArrivalCount, 1);  // b's dropped once more
  auto third = agg->processMetrics({{"a", withJitter(20ms)}, {"b", withJitter(21ms)}});
  EXPECT_EQ(third.InterArrivalCount, 2);
}

TEST(MetricsAggregator, EmptyRecordWithoutUsableLag) {
  auto agg = NewAgg();
  PingMetrics rttOnly;
  rttOnly.RttTotal = 5ms;
  rttOnly.RttCount = 1;
  EXPECT_TRUE(agg->processMetrics({{"a", rttOnly}}).Empty());
  // A zero mean makes the minimum zero, so the merge returns before any scoring.
  EXPECT_TRUE(agg->processMetrics({{"a", Lag(0ms)}, {"b", Lag(40ms)}}).Empty());  // minimum mean 0
  EXPECT_EQ(agg->HealthScore("b"), 0);                                            // no health change
  // No endpoint was ever scored, so there is no best.
  EXPECT_EQ(agg->BestEndpoint(), "");
}

TEST(MetricsAggregator, UnresponsiveAfterTenSilentLossyBuckets) {
  auto agg = NewAgg();
  PingMetrics loss;
  loss.LossCount = 2;
  // Lag-less buckets return empty early, but the unresponsive count is updated before that, so
  // nine lossy buckets leave a at 9.
  for (int i = 0; i < 9; ++i) agg->processMetrics({{"a", loss}});
  EXPECT_FALSE(agg->EndpointIsUnresponsive("a"));
  agg->processMetrics({{"a", PingMetrics{}}});  // neither RTT nor loss: unchanged
  EXPECT_FALSE(agg->EndpointIsUnresponsive("a"));
  agg->processMetrics({{"a", loss}});
  EXPECT_TRUE(agg->EndpointIsUnresponsive("a"));
  PingMetrics rtt;
  rtt.RttCount = 1;
  rtt.RttTotal = 1ms;
  // One RTT sample resets the count to zero.
  agg->processMetrics({{"a", rtt}});
  EXPECT_FALSE(agg->EndpointIsUnresponsive("a"));
}

TEST(MetricsAggregator, BucketsFlushOnTicksAndStop) {
  auto clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::vector<std::pair<WallTime, PingMetrics>> flushed;
  auto agg = NewAgg(
      [&](WallTime t, const PingMetrics& m) {
        std::lock_guard lock(mu);
        flushed.emplace_back(t, m);
      },
      clock);
  auto count = [&] {
    std::lock_guard lock(mu);
    return flushed.size();
  };
  const WallTime t0 = clock->Now();  // a whole second
  // Samples taken at 0.2 s land in the bucket of second 0.
  clock->Advance(200ms);
  ASSERT_TRUE(agg->AddLag("icmp://a", 30ms).has_value());
  agg->AddRTT("icmp://a", 10ms);
  EXPECT_EQ(agg->LastRttTime(), t0 + 200ms);

  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  ASSERT_TRUE(agg->Start(ctx).has_value());
  EXPECT_EQ(agg->Start(ctx).error().Message(), "response metrics handler already running");
  // Waits until the task's ticker has a timer on the fake clock before advancing it.
  ASSERT_TRUE(clock->AwaitTimers(1));
  clock->Advance(1s);  // tick at 1.2 s: the bucket of second 0 is done
  // The tick flushes on the task's thread, so the test polls for the callback.
  ASSERT_TRUE(testutil::WaitUntil([&] { return count() == 1; }));
  agg->AddLag("icmp://a", 50ms);         // second 1, still open
  ASSERT_TRUE(agg->Stop().has_value());  // final: flushes everything and waits for it
  // At 1.2 s the final cutoff is 2.2 s, so the bucket of second 1 is flushed too, and Stop's join
  // makes it visible at once.
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(flushed[0].first, t0);
  EXPECT_EQ(flushed[0].second.LagTotal, 30ms);
  EXPECT_EQ(flushed[0].second.RttCount, 1);
  EXPECT_EQ(flushed[1].first, t0 + 1s);
  EXPECT_EQ(flushed[1].second.LagTotal, 50ms);
  EXPECT_EQ(agg->Stop().error().Message(), "response metrics handler not running");

  // Ended by its context: nothing flushed, and it can start again.
  ASSERT_TRUE(agg->Start(ctx).has_value());
  // ctx is not cancelled yet, so it can start a new run. The clock is still at 1.2 s, so this
  // sample goes into the bucket of second 1.
  agg->AddLag("icmp://a", 70ms);
  cancel();
  // Cancellation ends the task without a flush. Its run number still matches, so the task clears
  // the running flag itself.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !agg->IsRunning(); }));
  EXPECT_EQ(count(), 2u);
  auto [ctx2, cancel2] = WithCancel(Context::Background(clock));
  // A fresh context is needed because ctx is already cancelled.
  EXPECT_TRUE(agg->Start(ctx2).has_value());
  EXPECT_TRUE(agg->Stop().has_value());
  EXPECT_EQ(count(), 3u);  // the kept sample, flushed by the final stop
}

TEST(MetricsAggregator, CallbackIsRequiredAndIntervalDefaults) {
  EXPECT_EQ(MetricsAggregator::NewMetricsAggregator(1s, nullptr).error().Message(),
            "callback is required for metrics aggregator");
  // A zero interval is accepted and replaced by 1 s.
  EXPECT_TRUE(MetricsAggregator::NewMetricsAggregator(0s, [](WallTime, const PingMetrics&) {}).has_value());
}

}  // namespace
}  // namespace vyn::anyping
