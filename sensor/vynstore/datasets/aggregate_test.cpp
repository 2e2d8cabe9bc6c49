/*
 * Tests drive aggregates end to end on a fake clock and pin each record type's combine arithmetic.
 * In the fixture tests, a source dataset and its aggregate are started on a cancellable context,
 * and a CollectSink subscribed to the aggregate gathers what it emits. The fake clock is then
 * advanced so the source produces per-second records and the flush timers fire at exact instants.
 * Those tests check flush timing, one record per dimensions key, chaining, Stop, stale-bucket
 * dropping and both catch-up paths. The other tests call RecordCombiner directly on hand-built
 * records, and check WelfordStat merges against reference moments.
 */
#include "sensor/vynstore/datasets/aggregate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/datasets/datasets.h"
#include "sensor/vynstore/datasets/test_sink.h"

namespace vyn::datasets {
namespace {

using namespace std::chrono_literals;
using testing_pipeline::CollectSink;
using testing_pipeline::Ms;
using testing_pipeline::Rec;
using types::Comparable;

// 2026-01-01T00:00:00Z, a whole minute and half-hour.
const Time kW0 = FakeClock::DefaultStart();

// Builds dimensions that differ only by network name, so two names give two dimensions keys in one
// window.
DimensionsPtr Net(std::string name) {
  auto d = std::make_shared<Dimensions>();
  d->Network.NetworkName = std::move(name);
  return d;
}

// Sets the dataset type so the combiner's type filter accepts the record. The default 1000 ms
// interval matters to the speed-age tests: a record stamped at ts ends at ts + 1 s, and its age
// grows from that instant.
template <class R>
std::shared_ptr<R> Make(Time ts, DimensionsPtr dims = Net("A"), std::int64_t interval_ms = 1000) {
  auto r = std::make_shared<R>();
  r->SetDims(std::move(dims));
  r->Metadata().Timestamp = ts;
  r->Metadata().IntervalMs = interval_ms;
  r->Metadata().Dataset = R::kDatasetType;
  return r;
}

// Calls the combiner for R's type directly, with no aggregate or window involved; the clock only
// matters for the scores and digest types.
template <class R>
MutableRecordPtr CombineAll(std::vector<RecordPtr> rs, std::shared_ptr<Clock> clock = SystemClock()) {
  return RecordCombiner(R::kDatasetType, std::move(clock))(rs);
}

class AggregateTest : public ::testing::Test {
 protected:
  // The context is cancelled in the destructor, which ends every dataset started on it and their
  // timers.
  AggregateTest() {
    auto [c, cancel] = WithCancel(Context::Background(clock));
    ctx = c;
    stop = cancel;
  }
  ~AggregateTest() override { stop(); }

  // Feeds the dimension builder, so records produced after this instant carry the new dimensions.
  void SetDiscrete(std::string key, Comparable v) {
    builder->Update(types::DiscreteValue{std::move(key), clock->Now(), std::make_shared<const Comparable>(v)});
  }
  void SetNetwork(std::string name) { SetDiscrete("network_interface", Comparable::Map({{"name", name}})); }
  // Advances in whole seconds so every tick sees its own instant.
  void AdvanceSeconds(int n) {
    for (int i = 0; i < n; ++i) clock->Advance(1s);
  }

  // Starting one second before kW0 makes the first whole-second advance land exactly on the window
  // boundary kW0.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kW0 - 1s);
  std::shared_ptr<DimensionBuilder> builder = std::make_shared<DimensionBuilder>(clock, [](types::Time) { return 0; });
  Context ctx;
  CancelFunc stop;
};

TEST_F(AggregateTest, OneMinuteWindowFromPerSecondRecords) {
  // The network is set before the source starts, so every record in the window has the same
  // dimensions key and the window combines into one record.
  SetNetwork("A");
  auto source = std::make_shared<Responsiveness>(builder, clock);
  auto agg = NewDatasetAggregate(source, 1min);
  ASSERT_TRUE(agg);
  auto sink = std::make_shared<CollectSink>();
  (*agg)->Subscribe(sink);
  (*agg)->Start(ctx);
  source->Start(ctx);

  // 60 seconds of records stamped 00:00:00 .. 00:00:59, then one more
  // stamped 00:01:00 (which belongs to the next window). Latency i ms in
  // second i, one probe each.
  for (int i = 0; i <= 60; ++i) {
    types::ResponsivenessMeasures m;
    // RTT i*1000+1 with RTTCount 1 makes each record's latency a distinct, known value, which
    // makes the weighted mean checkable.
    m.RTT = static_cast<std::uint32_t>(i * 1000 + 1);
    m.RTTCount = 1;
    if (i == 59) m.PacketLossCount = 4;
    source->RecordInternetResponsiveness(m);
    clock->Advance(1s);
  }
  EXPECT_TRUE(sink->Take().empty()) << "nothing before the flush delay";
  // 00:01:00.999 is still before the flush instant, so this proves the delay is not rounded down.
  clock->Advance(999ms);
  EXPECT_TRUE(sink->Take().empty());
  clock->Advance(1ms);  // 00:01:01
  auto batches = sink->Take();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  const auto& r = Rec<ResponsivenessRecord>(batches[0][0]);
  EXPECT_EQ(r.Metadata().Timestamp, kW0);
  EXPECT_EQ(r.Metadata().IntervalMs, 60000);
  EXPECT_EQ(r.DatasetKey(), "responsiveness_1m");
  EXPECT_EQ(r.LatencyCount, 60u) << "00:00:00 through 00:00:59";
  EXPECT_EQ(r.LatencyAvgUs, 29501u);  // mean of i*1000+1 for i in 0..59
  EXPECT_EQ(r.LatencyLostCount, 4u);
  // The loss percentage counts lost probes against lost plus received: 4 / (4 + 60) * 100 = 6.25.
  EXPECT_DOUBLE_EQ(r.PacketLossPct, 4.0 / 64 * 100);
  EXPECT_EQ((*agg)->BucketCount(), 1u) << "the 00:01 window is still open";
}

TEST_F(AggregateTest, TwoDimensionKeysGiveOneBatchOfTwo) {
  auto source = std::make_shared<Reliability>(builder, clock);
  auto agg = *NewDatasetAggregate(source, 1min);
  auto sink = std::make_shared<CollectSink>();
  agg->Subscribe(sink);
  agg->Start(ctx);
  source->Start(ctx);
  SetDiscrete("internet_lag_status", Comparable::Text("laggy"));
  SetNetwork("A");
  // Network A is in effect from 23:59:59 for 20 seconds and B for the next 42, which ends at
  // 00:01:01. That is the flush instant of window kW0, so exactly one batch is out.
  AdvanceSeconds(20);
  SetNetwork("B");
  AdvanceSeconds(42);
  auto batches = sink->Take();
  ASSERT_EQ(batches.size(), 1u);
  // Each dimensions key gives one combined record in the same batch, in the order the keys first
  // arrived, which is why A comes before B.
  ASSERT_EQ(batches[0].size(), 2u);
  const auto& a = Rec<ReliabilityRecord>(batches[0][0]);
  const auto& b = Rec<ReliabilityRecord>(batches[0][1]);
  EXPECT_EQ(a.Dims()->Network.NetworkName, "A");
  EXPECT_EQ(b.Dims()->Network.NetworkName, "B");
  EXPECT_EQ(a.Metadata().Timestamp, kW0);
  EXPECT_EQ(b.Metadata().Timestamp, kW0);
  // Only the total is fixed, because how the 60 one-second records split between A and B depends
  // on when the dimension switch takes effect.
  EXPECT_EQ(a.MeasuredMs + b.MeasuredMs, 60000u);
  EXPECT_EQ(a.LaggyMs, a.MeasuredMs);
}

TEST_F(AggregateTest, ThirtyMinutesChainOnOneMinute) {
  auto source = std::make_shared<Reliability>(builder, clock);
  auto chain = BuildAggregateDatasets(source, {1min, 30min});
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  auto one = (*chain)[0];
  auto thirty = (*chain)[1];
  EXPECT_EQ(one->Key(), "reliability_1m");
  EXPECT_EQ(thirty->Key(), "reliability_30m");
  EXPECT_EQ(thirty->SourceKey(), "reliability_1m");
  // The 1-minute aggregate's delay is its source's 1 s interval. The 30-minute delay is the
  // 1-minute interval capped at 5 s, plus the 1-minute aggregate's own 1 s delay, giving 6 s.
  EXPECT_EQ(one->FlushDelay(), 1s);
  EXPECT_EQ(thirty->FlushDelay(), 6s);
  auto minutes = std::make_shared<CollectSink>();
  auto halves = std::make_shared<CollectSink>();
  one->Subscribe(minutes);
  thirty->Subscribe(halves);
  // Each aggregate is started before the dataset it reads from, so it is subscribed before that
  // dataset emits anything.
  thirty->Start(ctx);
  one->Start(ctx);
  source->Start(ctx);
  SetDiscrete("internet_lag_status", Comparable::Text("unresponsive"));

  // Ends at 00:30:01, when minute 00:29 is flushed. That is thirty 1-minute records, the last of
  // which completes the 00:00 half-hour window.
  AdvanceSeconds(1 + 30 * 60 + 1);  // to 00:30:01
  auto per_minute = minutes->TakeRecords();
  ASSERT_EQ(per_minute.size(), 30u);
  EXPECT_EQ(per_minute.back()->Metadata().Timestamp, kW0 + 29min) << "00:29 flushed at 00:30:01";
  AdvanceSeconds(4);
  // 00:30:05.999 is one millisecond before the 30-minute flush at 00:30:00 + 6 s.
  clock->Advance(999ms);
  EXPECT_TRUE(halves->Take().empty());
  clock->Advance(1ms);  // 00:30:06
  auto out = halves->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  const auto& r = Rec<ReliabilityRecord>(out[0]);
  EXPECT_EQ(r.Metadata().Timestamp, kW0);
  EXPECT_EQ(r.Metadata().IntervalMs, 1800000);
  // 30 minute records of 60000 ms each are summed into 1800000 ms.
  EXPECT_EQ(r.MeasuredMs, 1800000u) << "includes the 00:29 minute";
  EXPECT_EQ(r.UnresponsiveMs, 1800000u);
}

TEST_F(AggregateTest, CancelledWindowIsNotFlushed) {
  auto source = std::make_shared<Reliability>(builder, clock);
  auto agg = *NewDatasetAggregate(source, 1min);
  auto sink = std::make_shared<CollectSink>();
  agg->Subscribe(sink);
  agg->Start(ctx);
  source->Start(ctx);
  SetDiscrete("internet_lag_status", Comparable::Text("laggy"));
  // Window kW0 ended at 00:01:00 and its flush at 00:01:01 is scheduled but has not run. Stop has
  // to cancel that timer, and the window's records are then left to the next start's catch-up.
  AdvanceSeconds(61);  // 00:01:00: the flush timer is pending
  agg->Stop();
  AdvanceSeconds(5);
  EXPECT_TRUE(sink->Take().empty());
  EXPECT_EQ(source->Outputs().size(), 0u) << "unsubscribed from the source";
}

TEST_F(AggregateTest, StaleBucketsAreDropped) {
  auto source = std::make_shared<Speed>(builder, clock);
  auto agg = *NewDatasetAggregate(source, 1min);
  // A source delivering single measurements adds no delay, so a window is flushed at the tick on
  // its boundary.
  EXPECT_EQ(agg->FlushDelay(), 0s) << "per-measurement sources flush at once";
  auto sink = std::make_shared<CollectSink>();
  agg->Subscribe(sink);
  agg->Start(ctx);
  types::BandwidthMeasures m;
  m.DownloadKbps = 1000;
  source->RecordContentBandwidth(m);
  // Late records from long ago and from the next-but-one window.
  agg->AddRecords({Make<SpeedRecord>(kW0 - 10min), Make<SpeedRecord>(kW0 + 5min)});
  log::Capture log;
  // The tick at kW0 flushes one window holding the recorded measurement. The other held buckets,
  // one long past and one in the future, are dropped and reported by a single log line, so no
  // bucket remains.
  AdvanceSeconds(1);
  EXPECT_EQ(sink->TakeRecords().size(), 1u);
  EXPECT_EQ(log.Count("dropping stale aggregate buckets"), 1u);
  EXPECT_EQ(log.AttrOf("dropping stale aggregate buckets", "count"), "1") << "buckets left minus one";
  EXPECT_EQ(agg->BucketCount(), 0u);
}

TEST_F(AggregateTest, CatchUpCompleteWindowsOnly) {
  // The fixture starts at 23:59:59, so this puts now at 00:03:30, midway through minute 3.
  clock->Advance(3min + 31s);  // now 00:03:30
  auto source = std::make_shared<Responsiveness>(builder, clock);
  auto agg = *NewDatasetAggregate(source, 1min);
  std::vector<RecordPtr> stored;
  for (int minute = 3; minute >= 0; --minute) {  // deliberately newest first
    for (const char* net : {"A", "B"}) {
      // Minutes 0 to 2 get six records per network (seconds 0 to 50 in steps of 10). Minute 3 gets
      // only seconds 0, 10 and 20, because later records would lie in the future.
      for (int s = 0; s < 60 && (minute < 3 || s < 30); s += 10) {
        auto r = Make<ResponsivenessRecord>(kW0 + std::chrono::minutes(minute) + std::chrono::seconds(s), Net(net));
        r->LatencyCount = 1;
        r->LatencyAvgUs = 1000;
        stored.push_back(r);
      }
    }
  }
  auto out = agg->CatchUp(stored);
  ASSERT_TRUE(out);
  // Minute 3 is not complete at 00:03:30, so only minutes 0 to 2 are combined, giving six records.
  // Because the input was newest first, this also shows the result is sorted.
  ASSERT_EQ(out->size(), 6u) << "three complete minutes, two keys each";
  for (std::size_t i = 0; i < out->size(); ++i) {
    EXPECT_EQ((*out)[i]->Metadata().Timestamp, kW0 + std::chrono::minutes(i / 2)) << "ordered by window";
    EXPECT_EQ(Rec<ResponsivenessRecord>((*out)[i]).LatencyCount, 6u);
    EXPECT_EQ((*out)[i]->DatasetKey(), "responsiveness_1m");
  }
  EXPECT_EQ(agg->BucketCount(), 1u) << "the current minute stays for the live flush";

  // The kept records join the live flush of 00:03.
  auto sink = std::make_shared<CollectSink>();
  agg->Subscribe(sink);
  agg->Start(ctx);
  source->Start(ctx);
  // Moves from 00:03:30 to 00:04:01, which is the 00:03 flush instant (window end plus the 1 s
  // delay).
  AdvanceSeconds(31);
  auto live = sink->TakeRecords();
  ASSERT_EQ(live.size(), 2u);
  // The three records per key kept back by CatchUp are the whole 00:03 window, since the live
  // source recorded no measurements.
  EXPECT_EQ(Rec<ResponsivenessRecord>(live[0]).LatencyCount, 3u);

  // CatchUp is only allowed before Start; once the aggregate runs it fails with an error naming
  // the aggregate.
  auto again = agg->CatchUp(stored);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "CatchUp called on running aggregate \"responsiveness_1m\"");
}

TEST_F(AggregateTest, CatchUpStreamsWindowByWindow) {
  // The fixture starts at 23:59:59, so this puts now at 00:10:00, and minutes 0 to 9 are complete.
  clock->Advance(10min + 1s);  // now 00:10:00
  auto source = std::make_shared<Reliability>(builder, clock);
  auto agg = *NewDatasetAggregate(source, 1min);
  std::vector<RecordPtr> stored;
  // A record every 5 s up to 00:10:15 gives 12 records per minute, each adding 1000 ms, plus four
  // records in minute 10.
  for (int s = 0; s < 10 * 60 + 20; s += 5) {
    auto r = Make<ReliabilityRecord>(kW0 + std::chrono::seconds(s));
    r->MeasuredMs = 1000;
    stored.push_back(r);
  }
  // Position 30 lies inside minute 2's run (positions 24 to 35), which arrives after minute 0 has
  // been handed over. The record is therefore dropped, and it shifts every later handover by one
  // pull.
  stored.insert(stored.begin() + 30, Make<ReliabilityRecord>(kW0 + 10s));  // late: its window was handed over
  std::size_t i = 0;
  std::vector<std::pair<std::int64_t, std::size_t>> windows;  // start, records held when handed over
  auto st = agg->CatchUpStream(
      [&](RecordPtr& r) {
        if (i == stored.size()) return false;
        r = stored[i++];
        return true;
      },
      [&](std::vector<MutableRecordPtr>&& recs) {
        // Every window has one dimensions key, so each handover carries exactly one combined
        // record.
        ASSERT_EQ(recs.size(), 1u);
        windows.emplace_back(Ms(recs[0]->Metadata().Timestamp), i);
        // 12000 for every window, minute 0 included, confirms the late record was not added to a
        // window already handed over.
        EXPECT_EQ(Rec<ReliabilityRecord>(recs[0]).MeasuredMs, 12000u);
      });
  ASSERT_TRUE(st);
  ASSERT_EQ(windows.size(), 10u);
  for (std::size_t w = 0; w < windows.size(); ++w) {
    EXPECT_EQ(windows[w].first, Ms(kW0 + std::chrono::minutes(w)));
    // Handed over as soon as the first record of the next window arrived.
    EXPECT_EQ(windows[w].second, (w + 1) * 12 + 1 + (w >= 2 ? 1 : 0));
  }
  // The four records of minute 10 stay bucketed, because that window is not complete at 00:10:00.
  EXPECT_EQ(agg->BucketCount(), 1u) << "00:10 kept for the live flush";
}

TEST(Combine, VynitResponsivenessReliability) {
  auto v1 = Make<VynitRecord>(kW0);
  v1->Count = 3;
  v1->LatencyAvgUs = 100;
  v1->PacketLossCount = 1;
  v1->LagCount = 2;
  v1->LagAvgUs = 50;
  auto v2 = Make<VynitRecord>(kW0 + 1s, Net("B"));
  v2->Count = 1;
  v2->LatencyAvgUs = 200;
  auto vy = CombineAll<VynitRecord>({v1, v2});
  const auto& v = static_cast<const VynitRecord&>(*vy);
  EXPECT_EQ(v.Count, 4u);
  // The latency average is weighted by Count: (100*3 + 200*1) / 4 = 125.
  EXPECT_EQ(v.LatencyAvgUs, 125u);
  // 1 lost of 1 lost plus 4 received gives 20. The lag average comes from v1 alone, since v2 has
  // no lag count.
  EXPECT_DOUBLE_EQ(v.PacketLossPct, 20);
  EXPECT_EQ(v.LagAvgUs, 50u);
  EXPECT_EQ(v.Dims()->Network.NetworkName, "B") << "dimensions of the last record";

  auto r1 = Make<ResponsivenessRecord>(kW0);
  r1->LagAvgUs = 10;
  r1->LagCount = 1;
  r1->Pingers = "icmp|192.0.2.1|v4";
  r1->RouterLatencyCount = 1;
  r1->RouterLatencyLostCount = 1;
  auto r2 = Make<ResponsivenessRecord>(kW0);
  r2->LagAvgUs = 11;
  r2->LagCount = 1;
  r2->Pingers = "dns|198.51.100.2|v4,icmp|192.0.2.1|v4";
  auto rr = CombineAll<ResponsivenessRecord>({r1, r2});
  const auto& r = static_cast<const ResponsivenessRecord&>(*rr);
  // Both records have lag count 1, so the average is 10.5, and the unsigned integer average drops
  // the fraction.
  EXPECT_EQ(r.LagAvgUs, 10u) << "10.5 truncates";
  EXPECT_EQ(r.LagCount, 2u);
  EXPECT_EQ(r.Pingers, "dns|198.51.100.2|v4,icmp|192.0.2.1|v4");
  // The router loss is 1 lost of 1 received plus 1 lost, which is 50%. The main loss is 0 because
  // no latency probes were received or lost.
  EXPECT_DOUBLE_EQ(r.RouterPacketLossPct, 50);
  EXPECT_DOUBLE_EQ(r.PacketLossPct, 0);

  auto l1 = Make<ReliabilityRecord>(kW0);
  l1->MeasuredMs = 1000;
  l1->LaggyMs = 1000;
  l1->LossHighMs = 1000;
  auto l2 = Make<ReliabilityRecord>(kW0);
  l2->MeasuredMs = 1000;
  l2->UnresponsiveMs = 1000;
  l2->LossMeasuredMs = 1000;
  auto ll = CombineAll<ReliabilityRecord>({l1, l2});
  const auto& l = static_cast<const ReliabilityRecord&>(*ll);
  EXPECT_EQ(l.MeasuredMs, 2000u);
  EXPECT_EQ(l.LaggyMs, 1000u);
  EXPECT_EQ(l.UnresponsiveMs, 1000u);
  EXPECT_EQ(l.LossHighMs, 1000u);
  EXPECT_EQ(l.LossMeasuredMs, 1000u);

  // Records of another type are ignored; nothing left gives nothing.
  EXPECT_EQ(CombineAll<VynitRecord>({l1}), nullptr);
  EXPECT_EQ(CombineAll<VynitRecord>({}), nullptr);
  EXPECT_FALSE(RecordCombiner(DatasetType::kSpeedProgress));
  EXPECT_FALSE(RecordCombiner(DatasetType::kNearbyAP));
}

TEST(Combine, ScoresSpeedAgeRule) {
  // Now is two minutes after kW0. Re-aging adds the time from each record's interval end to this
  // instant.
  auto clock = std::make_shared<FakeClock>(kW0 + 2min);
  auto scores = [&](Time ts, std::optional<std::uint64_t> age, std::uint32_t dl, std::uint32_t ul) {
    auto r = Make<ScoresRecord>(ts);
    r->ScoreVersion = "1.2.0";
    r->LagAvgUs = 10;
    r->LagCount = 1;
    r->MeasuredMs = 1000;
    r->SpeedAgeMs = age;
    r->DownloadAvgKbps = dl;
    r->UploadAvgKbps = ul;
    r->SpeedCount = age ? 1 : 0;
    return r;
  };
  // Only cached speeds: the later record's rates, re-aged to now (its
  // interval ended at 00:00:31, two minutes minus 31 s ago).
  auto cached = CombineAll<ScoresRecord>(
      {scores(kW0 + 10s, 5000, 100000, 10000), scores(kW0 + 30s, 7000, 200000, 20000), scores(kW0 + 31s, {}, 0, 0)},
      clock);
  const auto& c = static_cast<const ScoresRecord&>(*cached);
  // The record stamped 00:00:30 with a 1 s interval ends at 00:00:31. 89000 ms have elapsed from
  // then to 00:02:00, which is added to its 7000 ms age. The record at 00:00:31 has no speed age
  // and is skipped, so the 00:00:30 record is the candidate.
  EXPECT_EQ(c.SpeedAgeMs, 7000u + 89000u);
  EXPECT_EQ(c.DownloadAvgKbps, 200000u);
  EXPECT_EQ(c.UploadAvgKbps, 20000u);
  EXPECT_DOUBLE_EQ(c.LagAvgUs, 10);
  EXPECT_EQ(c.LagCount, 3u);
  EXPECT_EQ(c.MeasuredMs, 3000u);
  EXPECT_TRUE(c.SpeedScore);

  // One fresh record anywhere wins and only fresh rates are used.
  auto r1 = scores(kW0 + 10s, 0, 100000, 0);
  auto r2 = scores(kW0 + 20s, 0, 300000, 40000);
  r2->LagAvgUs = 11;
  auto fresh = CombineAll<ScoresRecord>({r1, scores(kW0 + 15s, 3000, 999, 999), r2}, clock);
  const auto& f = static_cast<const ScoresRecord&>(*fresh);
  EXPECT_EQ(f.SpeedAgeMs, 0u);
  // The two fresh records average (100000 + 300000) / 2 for download. The cached record in the
  // middle is ignored once any fresh record exists.
  EXPECT_EQ(f.DownloadAvgKbps, 200000u);
  EXPECT_EQ(f.UploadAvgKbps, 40000u) << "the zero upload of the first is not averaged in";
  EXPECT_EQ(f.SpeedCount, 2u);
  // (10 + 10 + 11) / 3 stays a floating-point value for this type.
  EXPECT_DOUBLE_EQ(f.LagAvgUs, 10 + 1.0 / 3) << "scores lag is not truncated";

  // Ages reaching 24 hours, before or after re-aging, are ignored.
  auto old = CombineAll<ScoresRecord>(
      {scores(kW0 + 10s, kMaxSpeedAgeMs, 1, 1), scores(kW0 + 10s, kMaxSpeedAgeMs - 1000, 1, 1)}, clock);
  const auto& o = static_cast<const ScoresRecord&>(*old);
  // The first age is already at the limit. The second is 1000 ms below it but gains 109000 ms of
  // re-aging (end 00:00:11 to 00:02:00), which also reaches the limit, so no speed is taken.
  EXPECT_FALSE(o.SpeedAgeMs);
  EXPECT_EQ(o.DownloadAvgKbps, 0u);
  EXPECT_FALSE(o.SpeedScore);
  EXPECT_TRUE(o.ResponsivenessScore);
}

// Reference values: the mean, M2 and M3 of the raw samples, computed with
// Python (sum((x - m) ** k for x in xs)).
TEST(Welford, CombineMatchesDirectStatistics) {
  struct Case {
    WelfordStat a, b, want;
  } cases[] = {
      {{2, 1, 2, 0}, {2, 3, 2, 0}, {4, 2, 8, 0}},                      // [0,2] + [2,4]
      {{3, 2, 2, 0}, {2, 15, 50, 0}, {5, 7.2, 254.8, 1666.08}},        // [1,2,3] + [10,20]
      {{1, 5, 0, 0}, {4, 4.75, 44.75, 14.625}, {5, 4.8, 44.8, 7.92}},  // [5] + [1,2,9,7]
      {{3, 4.666666666666667, 43.16666666666667, 109.77777777777773},
       {},
       {3, 4.666666666666667, 43.16666666666667, 109.77777777777773}},
      {{}, {2, 3, 2, 0}, {2, 3, 2, 0}},
  };
  for (const auto& c : cases) {
    WelfordStat got = c.a;
    got.Combine(c.b);
    EXPECT_EQ(got.Count, c.want.Count);
    EXPECT_NEAR(got.Mean, c.want.Mean, 1e-9);
    EXPECT_NEAR(got.M2, c.want.M2, 1e-9);
    EXPECT_NEAR(got.M3, c.want.M3, 1e-9);
  }
  EXPECT_NEAR((WelfordStat{5, 7.2, 254.8, 1666.08}).Skewness(), 0.9159709868553086, 1e-12);
  EXPECT_EQ((WelfordStat{2, 1, 2, 5}).Skewness(), 0) << "count below 3";
  // Zero spread would divide by zero, so a skewness of 0 is returned instead.
  EXPECT_EQ((WelfordStat{4, 1, 0, 0}).Skewness(), 0) << "no spread";
}

TEST(Combine, DigestStatisticsAndScores) {
  // Now is one minute after kW0. This matters only to the cached record c, whose interval ends at
  // 00:00:04.
  auto clock = std::make_shared<FakeClock>(kW0 + 1min);
  auto a = Make<DigestRecord>(kW0 + 1s);
  a->LagCount = 2;
  a->LagAvgUs = 1000;
  a->LagUsVarianceSum = 2000000;
  a->LatencyCount = 1;
  a->LatencyAvgUs = 5;
  a->RSSICount = 1;
  a->RSSIAvgDbm = -50;
  a->MeasuredMs = 1000;
  a->UnresponsiveMs = 1000;
  a->LatencyLostCount = 2;
  a->SpeedAgeMs = 0;
  a->DownloadCount = 1;
  a->DownloadAvgKbps = 100000;
  auto b = Make<DigestRecord>(kW0 + 2s);
  b->LagCount = 2;
  b->LagAvgUs = 3000;
  b->LagUsVarianceSum = 2000000;
  b->MeasuredMs = 1000;
  b->SpeedAgeMs = 0;
  b->DownloadCount = 1;
  b->DownloadAvgKbps = 300000;
  b->UploadCount = 1;
  b->UploadAvgKbps = 50000;
  auto c = Make<DigestRecord>(kW0 + 3s);
  c->SpeedAgeMs = 500;  // cached: loses against the fresh ones
  c->DownloadCount = 1;
  c->DownloadAvgKbps = 1;
  auto d = CombineAll<DigestRecord>({a, b, c}, clock);
  const auto& r = static_cast<const DigestRecord&>(*d);
  EXPECT_EQ(r.LagCount, 4u);
  EXPECT_DOUBLE_EQ(r.LagAvgUs, 2000);
  // Two lag groups of count 2 with means 1000 and 3000 and M2 2e6 each merge to M2 = 4e6 +
  // 2000^2*2*2/4 = 8e6.
  EXPECT_DOUBLE_EQ(r.LagUsVarianceSum, 8000000);
  EXPECT_EQ(r.LatencyCount, 1u);
  EXPECT_EQ(r.RSSICount, 1u);
  EXPECT_EQ(r.LatencyLostCount, 2u);
  EXPECT_EQ(r.MeasuredMs, 2000u);
  EXPECT_EQ(r.SpeedAgeMs, 0u);
  EXPECT_EQ(r.DownloadCount, 2u);
  EXPECT_DOUBLE_EQ(r.DownloadAvgKbps, 200000);
  // The single fresh downloads of 100000 and 300000 merge to M2 = 200000^2 * 1 * 1 / 2 = 2e10.
  EXPECT_DOUBLE_EQ(r.DownloadKbpsVarianceSum, 2e10);
  EXPECT_EQ(r.UploadCount, 1u);
  ASSERT_TRUE(r.ReliabilityScore);
  // Recomputed: unresponsive half of the measured time, raw e^(-7.05686 * 0.5^0.5).
  EXPECT_NEAR(*r.ReliabilityScore, 250 * 0.006805980555417284, 1e-9);
  EXPECT_LT(r.VynScore, *r.ResponsivenessScore) << "poor reliability lowers the Vyn Score";

  // Cached only: all four statistics of the candidate, re-aged.
  auto e = CombineAll<DigestRecord>({c}, clock);
  const auto& cr = static_cast<const DigestRecord&>(*e);
  // The candidate's 500 ms age grows by the 56000 ms between its interval end at 00:00:04 and
  // 00:01:00.
  EXPECT_EQ(cr.SpeedAgeMs, 500u + 56000u);
  EXPECT_EQ(cr.DownloadCount, 1u);
  EXPECT_DOUBLE_EQ(cr.DownloadAvgKbps, 1);
  // c has no lag, so no responsiveness score can be computed.
  EXPECT_FALSE(cr.ResponsivenessScore);
  EXPECT_EQ(cr.VynScore, 0);
}

TEST(Combine, SpeedWebWiFiSystem) {
  auto s1 = Make<SpeedRecord>(kW0, Net("A"), 0);
  s1->TestUUID = "t1";
  s1->ServerPoP = "pop1";
  s1->DownloadKbps = 100;
  s1->DownloadCount = 1;
  s1->DownloadStatus = 1;
  s1->DownloadStartTime = kW0 + 5s;
  s1->DownloadEndTime = kW0 + 9s;
  s1->DownloadBytes = 10;
  s1->DownloadAttemptedBytes = 11;
  auto s2 = Make<SpeedRecord>(kW0 + 1s, Net("A"), 0);
  s2->DownloadKbps = 200;
  s2->DownloadCount = 3;
  s2->DownloadStartTime = kW0 + 1s;
  s2->DownloadEndTime = kW0 + 3s;
  s2->DownloadBytes = 5;
  s2->DownloadAttemptedBytes = 6;
  s2->SpeedTestServer = "https://127.0.0.1:9000";
  auto sp = CombineAll<SpeedRecord>({s1, s2});
  const auto& s = static_cast<const SpeedRecord&>(*sp);
  // Fields the speed combiner does not set keep their defaults, so the first record's test
  // identifier and status do not carry over.
  EXPECT_EQ(s.TestUUID, "");
  EXPECT_EQ(s.DownloadStatus, 0u);
  EXPECT_EQ(s.ServerPoP, "pop1") << "last non-empty";
  EXPECT_EQ(s.SpeedTestServer, "https://127.0.0.1:9000");
  // The rate is weighted by DownloadCount: (100*1 + 200*3) / 4 = 175.
  EXPECT_EQ(s.DownloadKbps, 175u);
  EXPECT_EQ(s.DownloadCount, 4u);
  EXPECT_FALSE(s.UploadKbps) << "no upload rate anywhere";
  EXPECT_EQ(s.DownloadStartTime, kW0 + 1s);
  EXPECT_EQ(s.DownloadEndTime, kW0 + 9s);
  EXPECT_EQ(s.DownloadBytes, 15u);
  // Attempted bytes come from the last record alone, while transferred bytes are summed (10 + 5).
  EXPECT_EQ(s.DownloadAttemptedBytes, 6u);

  auto w1 = Make<WebRecord>(kW0, Net("A"), 0);
  w1->DNSFailedResolvers = "10.0.0.1,10.0.0.2";
  w1->TTFBUs = 100;
  w1->SampleCount = 1;
  w1->DNSResolver = "127.0.0.53";
  w1->WebURL = "https://127.0.0.1/a";
  auto w2 = Make<WebRecord>(kW0, Net("A"), 0);
  w2->DNSFailedResolvers = "10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6";
  w2->TTFBUs = 201;
  w2->SampleCount = 1;
  w2->WebURL = "https://127.0.0.1/b";
  auto wb = CombineAll<WebRecord>({w1, w2});
  const auto& w = static_cast<const WebRecord&>(*wb);
  // The list is capped at five entries in record order: both of w1's entries and the first three
  // of w2's.
  EXPECT_EQ(w.DNSFailedResolvers, "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5");
  // (100 + 201) / 2 = 150.5, and the integer average drops the fraction.
  EXPECT_EQ(w.TTFBUs, 150u);
  EXPECT_EQ(w.SampleCount, 2u);
  // w2 has an empty resolver, so the last non-empty value, w1's, is kept.
  EXPECT_EQ(w.DNSResolver, "127.0.0.53");
  EXPECT_EQ(w.WebURL, "https://127.0.0.1/b");

  auto f1 = Make<WiFiLinkRecord>(kW0);
  f1->RSSIAvg = -50;
  f1->RSSICount = 1;
  f1->ChannelNumber = 1;
  auto f2 = Make<WiFiLinkRecord>(kW0);
  f2->RSSIAvg = -53;
  f2->RSSICount = 1;
  f2->ChannelNumber = 36;
  auto wf = CombineAll<WiFiLinkRecord>({f1, f2});
  // The average of -50 and -53 is -51.5, which the integer average turns into -51. The channel and
  // other radio settings come from the last record.
  EXPECT_EQ(static_cast<const WiFiLinkRecord&>(*wf).RSSIAvg, -51);
  EXPECT_EQ(static_cast<const WiFiLinkRecord&>(*wf).ChannelNumber, 36u);

  auto t1 = Make<SystemTelemetryRecord>(kW0);
  t1->CPUAvgPct = 10;
  t1->SampleCount = 3;
  t1->BatteryAvgPct = 50;
  t1->Hardware.CPUModel = "old";
  auto t2 = Make<SystemTelemetryRecord>(kW0);
  t2->CPUAvgPct = 30;
  t2->SampleCount = 1;
  t2->Hardware.CPUModel = "new";
  auto st = CombineAll<SystemTelemetryRecord>({t1, t2});
  const auto& t = static_cast<const SystemTelemetryRecord&>(*st);
  // Weighted by SampleCount: (10*3 + 30*1) / 4 = 15.
  EXPECT_DOUBLE_EQ(t.CPUAvgPct, 15);
  EXPECT_EQ(t.SampleCount, 4u);
  // Only t1 has a battery value, so the average is 50 with t1's weight 3 alone.
  EXPECT_DOUBLE_EQ(*t.BatteryAvgPct, 50) << "only over the records that have it";
  EXPECT_EQ(t.Hardware.CPUModel, "new");
}

TEST(Aggregate, TopologyErrors) {
  auto builder = std::make_shared<DimensionBuilder>();
  auto progress = std::make_shared<SpeedProgress>(builder);
  // The speed-progress type has no combiner, so building an aggregate on it fails instead of
  // creating a dataset that cannot combine.
  auto agg = NewDatasetAggregate(progress, 1min);
  ASSERT_FALSE(agg);
  EXPECT_EQ(agg.error().Message(), "cannot construct dataset aggregate with nil combiner: speed_progress");
  // An empty interval list builds an empty chain without error.
  auto empty = BuildAggregateDatasets(std::make_shared<Web>(builder), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto web = BuildAggregateDatasets(std::make_shared<Web>(builder), {1min});
  ASSERT_TRUE(web);
  EXPECT_EQ((*web)[0]->Key(), "web_responsiveness_1m");
  EXPECT_FALSE((*web)[0]->SkipPersist());
  auto vynit = *NewDatasetAggregate(std::make_shared<Vynit>(builder), 1min);
  EXPECT_TRUE(vynit->SkipPersist()) << "follows the source";
  EXPECT_TRUE(vynit->SeedSources().empty());
}

}  // namespace
}  // namespace vyn::datasets
