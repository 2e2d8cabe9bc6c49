/*
 * Exercises the dataset pipeline end to end under a fake clock: wall-clock tickers, the per-second
 * datasets (responsiveness, reliability, scores, digest, Wi-Fi link, system telemetry), the
 * per-measurement datasets that publish on each record call, the speed cache, and the router that
 * fans measures out. Each fixture test builds datasets against one shared DimensionBuilder, clock,
 * collecting sink and cancellable context. A test sets dimensions through the builder, records
 * measures, then advances the clock so that tick-driven flushes run and the sink can be drained.
 * Destroying the fixture cancels the context, which ends every ticker started from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include "sensor/pkg/base/log.h"

#include "sensor/vynstore/datasets/aggregate.h"
#include "sensor/vynstore/datasets/datasets.h"
#include "sensor/vynstore/datasets/test_sink.h"
#include "sensor/vynstore/datasets/ticker.h"

namespace vyn::datasets {
namespace {

using namespace std::chrono_literals;
using testing_pipeline::CollectSink;
using testing_pipeline::Ms;
using testing_pipeline::Rec;
using types::Comparable;
using types::ResponsivenessMeasures;

class PipelineTest : public ::testing::Test {
 protected:
  // Derives a cancellable child of the clock's background context so that each test, or the
  // destructor, can end every ticker and dataset started from it with a single call.
  PipelineTest() {
    auto [c, cancel] = WithCancel(Context::Background(clock));
    ctx = c;
    stop = cancel;
  }
  ~PipelineTest() override { stop(); }

  // Subscribes the sink before starting, so a flush fired by the first clock advance already has
  // an output to publish to.
  template <class D>
  std::shared_ptr<D> Make() {
    auto d = std::make_shared<D>(builder, clock);
    d->Subscribe(sink);
    d->Start(ctx);
    return d;
  }
  // Stamps the discrete value with the current fake time. The builder's next snapshot therefore
  // reflects it for every record the datasets build after this call.
  void SetDiscrete(std::string key, Comparable v) {
    builder->Update(types::DiscreteValue{std::move(key), clock->Now(), std::make_shared<const Comparable>(v)});
  }
  void SetNetwork(std::string name) {
    SetDiscrete("network_interface", Comparable::Map({{"type", "wifi"}, {"name", name}}));
  }
  std::int64_t NowMs() const { return Ms(clock->Now()); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<DimensionBuilder> builder = std::make_shared<DimensionBuilder>(clock, [](types::Time) { return 0; });
  std::shared_ptr<CollectSink> sink = std::make_shared<CollectSink>();
  Context ctx;
  CancelFunc stop;
};

// Builds one responsiveness probe. InterpacketArrival is derived as a tenth of the RTT, so
// Probe(20000, 3) gives 2000. Zero counts mean "no samples" for the datasets under test.
ResponsivenessMeasures Probe(std::uint32_t rtt_us, std::uint32_t count, std::uint32_t lost = 0,
                             std::uint32_t lag_us = 0, std::uint32_t lag_count = 0, std::string status = "") {
  ResponsivenessMeasures m;
  m.RTT = rtt_us;
  m.RTTCount = count;
  m.InterpacketArrival = rtt_us / 10;
  m.PacketLossCount = lost;
  m.Lag = lag_us;
  m.LagCount = lag_count;
  m.LagStatus = std::move(status);
  return m;
}

TEST_F(PipelineTest, TickerDeliversFreshBoundariesOnly) {
  std::vector<std::int64_t> ticks;
  std::mutex mu;
  // The callback runs on the timer thread, so the vector is guarded by the mutex.
  StartWallClockTicker(ctx, clock, 1s, [&](Time t) {
    std::lock_guard lock(mu);
    ticks.push_back(Ms(t));
  });
  const std::int64_t t0 = NowMs();
  // From t0 the first boundary is t0+1000. The clock ends at t0+1500, and the later 3 s advance to
  // t0+4500 adds t0+2000, t0+3000 and t0+4000.
  clock->Advance(1500ms);  // one boundary
  clock->Advance(3s);      // three more, each at its own deadline
  ASSERT_EQ(ticks, (std::vector<std::int64_t>{t0 + 1000, t0 + 2000, t0 + 3000, t0 + 4000}));

  // The machine sleeps: wall time jumps 10 s while no timer runs. The late
  // wake delivers nothing; ticking resumes at the next boundary.
  ticks.clear();
  // Moves only wall time to t0+14500. The timers keep their schedule, so the next wake comes after
  // the boundary it was set for.
  clock->SetWall(clock->Now() + 10s);
  clock->Advance(500ms);
  EXPECT_TRUE(ticks.empty());
  clock->Advance(1s);
  ASSERT_EQ(ticks, (std::vector<std::int64_t>{t0 + 16000}));

  // The wall clock set back: no boundary twice, none early.
  ticks.clear();
  // Wall time drops from t0+16500 to t0+14000. The advances reach t0+15000 and then t0+18000.
  // Boundaries 15000 and 16000 were already delivered or passed, so only t0+17000 arrives.
  clock->SetWall(clock->Now() - 2500ms);
  clock->Advance(1s);
  EXPECT_TRUE(ticks.empty());
  clock->Advance(3s);
  ASSERT_EQ(ticks, (std::vector<std::int64_t>{t0 + 17000}));
  ticks.clear();

  // After cancellation the ticker must neither deliver nor leave a timer armed in the fake clock.
  stop();
  clock->Advance(3s);
  EXPECT_TRUE(ticks.empty());
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST_F(PipelineTest, TickerQueueClosesWithContext) {
  // The ticker queue has capacity 1. Two boundaries pass without a reader, so the second tick is
  // skipped rather than blocking the timer.
  auto q = WallClockTicker(ctx, 1s, clock);
  clock->Advance(2s);
  EXPECT_EQ(q->Len(), 1u) << "capacity 1: a full queue skips the tick";
  stop();
  EXPECT_TRUE(q->Closed());
  // A zero interval cannot tick, so the returned queue is already closed.
  auto bad = WallClockTicker(Context::Background(clock), 0s, clock);
  EXPECT_TRUE(bad->Closed());
}

TEST_F(PipelineTest, ResponsivenessAccumulatesPerSecond) {
  SetNetwork("HomeNet");
  auto d = Make<Responsiveness>();
  const std::int64_t t0 = NowMs();
  // Gives 3 samples at 20000 us, 1 lost and 1 lag sample of 10 us. With b's single 40000 us sample
  // the average latency is (3*20000 + 40000) / 4 = 25000.
  auto a = Probe(20000, 3, 1, 10, 1);
  a.Pingers = {{"icmp", "192.0.2.1", 4}, {"dns", "198.51.100.2", 4}};
  auto b = Probe(40000, 1, 0, 11, 1);
  b.Pingers = {{"icmp", "192.0.2.1", 4}};
  d->RecordInternetResponsiveness(a);
  d->RecordInternetResponsiveness(b);
  d->RecordFirstHopResponsiveness(Probe(1000, 2));
  // Later dimension changes within the second do not alter the record.
  SetNetwork("Other");
  // One advance crosses the second boundary. All three records since Start fall into this single
  // flushed record.
  clock->Advance(1s);
  auto out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  const auto& r = Rec<ResponsivenessRecord>(out[0]);
  EXPECT_EQ(r.LatencyAvgUs, 25000u);
  EXPECT_EQ(r.LatencyCount, 4u);
  EXPECT_EQ(r.LatencyLostCount, 1u);
  // Loss is lost / (samples + lost): 1 / (4 + 1) = 20%.
  EXPECT_DOUBLE_EQ(r.PacketLossPct, 20);
  EXPECT_EQ(r.LagAvgUs, 10u) << "10.5 truncates";
  EXPECT_EQ(r.LagCount, 2u);
  // Pinger lists from both probes are merged, sorted and deduplicated. The family number 4 is
  // written as v4.
  EXPECT_EQ(r.Pingers, "dns|198.51.100.2|v4,icmp|192.0.2.1|v4");
  EXPECT_EQ(r.RouterLatencyAvgUs, 1000u);
  EXPECT_EQ(r.RouterLatencyCount, 2u);
  // Dimensions are taken when the second's first measure arrives, not at flush, so the later
  // "Other" network is not seen here.
  EXPECT_EQ(r.Dims()->Network.NetworkName, "HomeNet");
  EXPECT_EQ(Ms(r.Metadata().Timestamp), t0 + 1000) << "stamped with the end of the second";
  EXPECT_EQ(r.Metadata().IntervalMs, 1000);
  EXPECT_EQ(r.DatasetKey(), "responsiveness_1s");

  // A second with only first-hop measures publishes nothing; so does an
  // empty second.
  d->RecordFirstHopResponsiveness(Probe(1000, 2));
  // The flush has only first-hop data, so the record is not complete and nothing is published. The
  // following empty second also publishes nothing.
  clock->Advance(2s);
  EXPECT_TRUE(sink->TakeRecords().empty());
}

TEST(PingerTexts, MergeSortsAndDeduplicates) {
  EXPECT_EQ(MergePingerTexts("icmp|192.0.2.1|v4,dns|198.51.100.2|v4", "icmp|192.0.2.1|v4"),
            "dns|198.51.100.2|v4,icmp|192.0.2.1|v4");
  // Entries are trimmed and empty ones between commas are dropped before sorting and
  // deduplication.
  EXPECT_EQ(MergePingerTexts(" b , a", "a,,c "), "a,b,c");
  EXPECT_EQ(MergePingerTexts("", ""), "");
  EXPECT_EQ(PingerText({{"https", "[::1]:443", 6}, {"dns", "127.0.0.53", 4}}), "dns|127.0.0.53|v4,https|[::1]:443|v6");
}

TEST_F(PipelineTest, ReliabilityFromBuilderStatuses) {
  // Reliability reads lag and loss statuses from the builder, not from recorded measures. Until a
  // lag status exists a second is not published.
  auto d = Make<Reliability>();
  clock->Advance(1s);
  EXPECT_TRUE(sink->TakeRecords().empty()) << "no lag status yet";
  // Each row gives the statuses for one second and the milliseconds expected in each bucket. A
  // whole second is 1000 ms, so each bucket is 1000 or 0. An empty loss status counts as no loss
  // measurement.
  struct Case {
    std::string lag, loss;
    std::uint32_t unresponsive, laggy, loss_measured, loss_minimal, loss_high;
  } cases[] = {
      {"laggy", "measuring", 0, 1000, 0, 0, 0},
      {"unresponsive", "high", 1000, 0, 1000, 0, 1000},
      {"responsive", "minimal", 0, 0, 1000, 1000, 0},
      {"responsive", "", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SetDiscrete("internet_lag_status", Comparable::Text(c.lag));
    SetDiscrete("internet_loss_status", Comparable::Text(c.loss));
    // Statuses are set before the advance, so they hold for the whole flushed second.
    clock->Advance(1s);
    auto out = sink->TakeRecords();
    ASSERT_EQ(out.size(), 1u) << c.lag;
    const auto& r = Rec<ReliabilityRecord>(out[0]);
    EXPECT_EQ(r.MeasuredMs, 1000u);
    EXPECT_EQ(r.UnresponsiveMs, c.unresponsive) << c.lag;
    EXPECT_EQ(r.LaggyMs, c.laggy) << c.lag;
    EXPECT_EQ(r.LossMeasuredMs, c.loss_measured) << c.loss;
    EXPECT_EQ(r.LossMinimalMs, c.loss_minimal) << c.loss;
    EXPECT_EQ(r.LossHighMs, c.loss_high) << c.loss;
  }
}

TEST_F(PipelineTest, ScoresUseCachedSpeedUntilSupersededByFailure) {
  SetNetwork("A");
  auto d = Make<Scores>();
  auto lag = Probe(0, 0, 0, 20000, 10, "responsive");

  // No lag and no speed: nothing.
  clock->Advance(1s);
  EXPECT_TRUE(sink->TakeRecords().empty());

  // The speed test lands at t0+1400, 600 ms before the flush at t0+2000.
  clock->Advance(400ms);
  types::BandwidthMeasures speed;
  speed.DownloadKbps = 200000;
  // A zero upload is not stored in the cache, yet the record still reports an upload average of 0.
  speed.UploadKbps = 0;  // a zero rate is not cached
  d->RecordContentBandwidth(speed);
  d->RecordInternetResponsiveness(lag);
  clock->Advance(600ms);
  auto out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  {
    const auto& r = Rec<ScoresRecord>(out[0]);
    ASSERT_TRUE(r.SpeedAgeMs);
    // The age is 600 ms, below the 1 s interval, so it is reported as 0.
    EXPECT_EQ(*r.SpeedAgeMs, 0u) << "younger than the interval";
    EXPECT_EQ(r.DownloadAvgKbps, 200000u);
    EXPECT_EQ(r.UploadAvgKbps, 0u);
    EXPECT_EQ(r.SpeedCount, 1u);
    EXPECT_EQ(r.ScoreVersion, "1.2.0");
    EXPECT_EQ(r.MeasuredMs, 1000u);
    EXPECT_TRUE(r.SpeedScore && r.ResponsivenessScore && r.ReliabilityScore);
    EXPECT_GT(r.VynScore, 0);
  }
  d->RecordInternetResponsiveness(lag);
  clock->Advance(1s);
  out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  // Flush at t0+3000 minus the speed recorded at t0+1400 gives 1600 ms.
  EXPECT_EQ(*Rec<ScoresRecord>(out[0]).SpeedAgeMs, 1600u);

  // Lag on another network: the speed of A is not used there.
  SetNetwork("B");
  d->RecordInternetResponsiveness(lag);
  clock->Advance(1s);
  out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  // The cache is keyed by network, so the lag on B finds no speed and no speed score can be
  // formed.
  EXPECT_FALSE(Rec<ScoresRecord>(out[0]).SpeedAgeMs);
  EXPECT_FALSE(Rec<ScoresRecord>(out[0]).SpeedScore);

  // Back on A, after a failed speed test: no cached speed any more.
  SetNetwork("A");
  // A failed download status newer than the cached entry hides it, as the SpeedCache test shows
  // for Get with a failure time.
  SetDiscrete("download_bandwidth_kbps_status", Comparable::Text("failed"));
  d->RecordInternetResponsiveness(lag);
  clock->Advance(1s);
  out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(Rec<ScoresRecord>(out[0]).SpeedAgeMs);
}

TEST_F(PipelineTest, ScoresWithLagOnly) {
  auto d = Make<Scores>();
  d->RecordInternetResponsiveness(Probe(0, 0, 0, 100000, 5, ""));
  // Probes with no lag samples do not count for scores, even when they carry latency.
  d->RecordInternetResponsiveness(Probe(30000, 3));  // no lag samples: ignored
  clock->Advance(1s);
  auto out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  const auto& r = Rec<ScoresRecord>(out[0]);
  EXPECT_DOUBLE_EQ(r.LagAvgUs, 100000);
  // No lag status was given, so no measured time accrues and no reliability score is formed.
  EXPECT_EQ(r.MeasuredMs, 0u);
  EXPECT_TRUE(r.ResponsivenessScore);
  EXPECT_FALSE(r.ReliabilityScore);
  EXPECT_FALSE(r.SpeedScore);
  EXPECT_FALSE(r.SpeedAgeMs);
  // With only a responsiveness score available, the overall score equals it.
  EXPECT_NEAR(r.VynScore, *r.ResponsivenessScore, 1e-12);
  // Raw responsiveness at 100 ms is 0.64553586759 (e^(-0.06369 * 100^0.41854)).
  EXPECT_NEAR(*r.ResponsivenessScore, 70 + 50 * (0.6455358675922503 - 0.4), 1e-9);
}

TEST(SpeedCache, NetworksAgeAndSeed) {
  SpeedCache c;
  const Time t0 = testing_pipeline::At(1767225600000);
  // Six networks are inserted one second apart into a cache that holds at most five. The oldest,
  // net0, is evicted.
  for (int i = 0; i < 6; ++i) c.Update(1000 + i, std::nullopt, "net" + std::to_string(i), t0 + std::chrono::seconds(i));
  EXPECT_EQ(c.Size(), 5u);
  EXPECT_FALSE(c.Get(Time{}, "net0", t0 + 10s)) << "the oldest network made room";
  EXPECT_TRUE(c.Get(Time{}, "net5", t0 + 10s));

  // Keeps the other rate of an existing entry; ignores empty hashes and
  // zero rates.
  c.Update(std::nullopt, 500, "net5", t0 + 20s);
  // Zero rates and an empty network hash are ignored, so recorded stays t0+20s.
  c.Update(0, 0, "net5", t0 + 30s);
  c.Update(7, 7, "", t0 + 30s);
  auto e = c.Get(Time{}, "net5", t0 + 40s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->download_kbps, 1005u);
  EXPECT_EQ(e->upload_kbps, 500u);
  EXPECT_EQ(e->recorded, t0 + 20s);

  // At 999 ms after recording the age is still under the 1 s interval and reads 0. At 5 s it reads
  // 5000.
  auto r = c.Resolve(Time{}, "net5", 1s, t0 + 20s + 999ms);
  EXPECT_EQ(r.age_ms, 0u);
  r = c.Resolve(Time{}, "net5", 1s, t0 + 25s);
  EXPECT_EQ(r.age_ms, 5000u);
  EXPECT_FALSE(c.Resolve(Time{}, "nope", 1s, t0).age_ms);
  // Entries expire at exactly 24 hours; 1 ms earlier they are still returned.
  EXPECT_FALSE(c.Get(Time{}, "net5", t0 + 20s + 24h)) << "24 hours old";
  EXPECT_TRUE(c.Get(Time{}, "net5", t0 + 20s + 24h - 1ms));
  // The first argument is a failure time. An entry recorded at that same instant is not strictly
  // after it, so it is hidden.
  EXPECT_FALSE(c.Get(t0 + 20s, "net5", t0 + 21s)) << "not recorded after the failure";

  // Seeding keeps the newest content test per network.
  auto rec = [&](std::string net, std::int64_t ts, std::optional<std::uint32_t> dl, NetworkState state) {
    // Builds a stored speed record whose network and state decide whether Seed may use it.
    auto d = std::make_shared<Dimensions>();
    d->Network.NetworkName = std::move(net);
    d->Utilization.NetworkState = state;
    auto s = std::make_shared<SpeedRecord>();
    s->SetDims(d);
    s->DownloadKbps = dl;
    s->Metadata().Timestamp = t0 + std::chrono::milliseconds(ts);
    return RecordPtr(s);
  };
  // Only content-state records with a download rate seed the cache. X keeps its newest at 3000 ms
  // (300 kbps) even though it is not last in the list. Y is a top-state test and Z has no
  // download, so the size is 1.
  std::vector<RecordPtr> stored = {rec("X", 1000, 100, NetworkState::kContent),
                                   rec("X", 3000, 300, NetworkState::kContent),
                                   rec("X", 2000, 200, NetworkState::kContent), rec("Y", 5000, 900, NetworkState::kTop),
                                   rec("Z", 5000, std::nullopt, NetworkState::kContent)};
  SpeedCache seeded;
  seeded.Seed(stored);
  EXPECT_EQ(seeded.Size(), 1u);
  Dimensions x;
  x.Network.NetworkName = "X";
  // Seeded entries are keyed by the dimensions' network hash, not by the raw name.
  auto got = seeded.Get(Time{}, x.NetworkHash(), t0 + 4s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->download_kbps, 300u);
  EXPECT_EQ(got->recorded, t0 + 3s);
}

TEST_F(PipelineTest, DigestPublishConditionsAndFreshSpeed) {
  SetNetwork("A");
  auto d = Make<DigestDataset>();
  types::WiFiMeasures wifi;
  wifi.RSSI = -60;
  d->RecordWiFiMeasures(wifi);
  clock->Advance(1s);
  EXPECT_TRUE(sink->TakeRecords().empty()) << "RSSI alone is not published";

  // Losses alone, without latency samples, do not make the digest complete.
  d->RecordInternetResponsiveness(Probe(0, 0, 2));  // losses without samples: ignored
  clock->Advance(1s);
  EXPECT_TRUE(sink->TakeRecords().empty());

  // Lag: (4*5000 + 2*8000) / 6 = 6000. Latency: (2*30000 + 60000) / 3 = 40000.
  d->RecordInternetResponsiveness(Probe(30000, 2, 1, 5000, 4, "unresponsive"));
  d->RecordInternetResponsiveness(Probe(60000, 1, 0, 8000, 2, "laggy"));
  d->RecordWiFiMeasures(wifi);
  types::BandwidthMeasures speed;
  // Unlike the cache, the digest counts a present zero as a download sample.
  speed.DownloadKbps = 0;  // a present zero counts as a sample here
  speed.UploadKbps = 30000;
  d->RecordContentBandwidth(speed);
  clock->Advance(1s);
  auto out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  const auto& r = Rec<DigestRecord>(out[0]);
  EXPECT_EQ(r.LagCount, 6u);
  EXPECT_DOUBLE_EQ(r.LagAvgUs, 6000);
  EXPECT_EQ(r.LatencyCount, 3u);
  EXPECT_DOUBLE_EQ(r.LatencyAvgUs, 40000);
  EXPECT_EQ(r.LatencyLostCount, 1u);
  EXPECT_EQ(r.UnresponsiveMs, 1000u);
  EXPECT_EQ(r.MeasuredMs, 1000u);
  EXPECT_EQ(r.RSSICount, 1u);
  EXPECT_DOUBLE_EQ(r.RSSIAvgDbm, -60);
  EXPECT_EQ(r.SpeedAgeMs, 0u);
  EXPECT_EQ(r.DownloadCount, 1u);
  EXPECT_DOUBLE_EQ(r.DownloadAvgKbps, 0);
  EXPECT_EQ(r.UploadCount, 1u);
  EXPECT_DOUBLE_EQ(r.UploadAvgKbps, 30000);
  EXPECT_EQ(r.LagUsVarianceSum, 0);
  ASSERT_TRUE(r.SpeedScore);
  EXPECT_EQ(*r.ReliabilityScore, 0) << "unresponsive for the whole measured time";

  // Next second: only the cached upload rate (the zero download is not
  // cached) with count 1 and its age.
  d->RecordInternetResponsiveness(Probe(30000, 1));
  // The flush at t0+4000 has the speed recorded at t0+2000, giving 2000 ms. Only the nonzero
  // upload came back from the cache.
  clock->Advance(1s);
  out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  const auto& n = Rec<DigestRecord>(out[0]);
  EXPECT_EQ(n.DownloadCount, 0u);
  EXPECT_EQ(n.UploadCount, 1u);
  EXPECT_EQ(n.SpeedAgeMs, 2000u) << "recorded two seconds before this flush";
  EXPECT_FALSE(n.ResponsivenessScore);
  // Without lag samples there is no responsiveness score, and the overall score is 0 rather than
  // absent.
  EXPECT_EQ(n.VynScore, 0) << "no lag, no Vyn Score";
}

TEST_F(PipelineTest, PerMeasurementDatasets) {
  SetNetwork("HomeNet");
  SetDiscrete("network_utilization_state", Comparable::Map({{"status", "idle"}}));
  auto speed = Make<Speed>();
  auto web = Make<Web>();
  auto vynit = Make<Vynit>();
  auto aps = Make<NearbyAP>();
  auto progress = Make<SpeedProgress>();
  // Moves off the second boundary so the check on the timestamp shows that per-measurement records
  // use the record time, not a tick.
  clock->Advance(1234ms);

  types::BandwidthMeasures bw;
  bw.TestUUID = "t1";
  bw.DownloadKbps = 0;
  bw.UploadKbps = 5000;
  bw.SpeedEngine = 2;
  bw.DownloadStatus = types::BandwidthStatus::kFailed;
  // Each Record call publishes at once. Content and peak tests override the utilization state on
  // their own dimension copy and leave the builder's snapshot idle.
  speed->RecordContentBandwidth(bw);
  speed->RecordPeakBandwidth(bw);
  auto out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 2u);
  const auto& s = Rec<SpeedRecord>(out[0]);
  EXPECT_EQ(s.Dims()->Utilization.NetworkState, NetworkState::kContent);
  EXPECT_EQ(Rec<SpeedRecord>(out[1]).Dims()->Utilization.NetworkState, NetworkState::kTop);
  EXPECT_EQ(builder->Snapshot()->Utilization.NetworkState, NetworkState::kIdle) << "snapshot untouched";
  // The download failed, so its zero is dropped and not counted. The upload is kept.
  EXPECT_FALSE(s.DownloadKbps);
  EXPECT_EQ(s.DownloadCount, 0u);
  EXPECT_EQ(s.UploadKbps, 5000u);
  EXPECT_EQ(s.UploadCount, 1u);
  EXPECT_EQ(s.DownloadStatus, 2u);
  EXPECT_EQ(s.SpeedEngine, 2);
  EXPECT_EQ(Ms(s.Metadata().Timestamp), NowMs());
  EXPECT_EQ(s.DatasetKey(), "speed_results");
  // Per-measurement records have interval 0, so their key ends in "_results".
  EXPECT_EQ(s.Metadata().IntervalMs, 0);

  types::WebContentMeasures w;
  w.URL = "https://127.0.0.1/";
  w.TTFB = 100;
  w.DNSFailedResolvers = {"127.0.0.53", "::1"};
  web->RecordWebContent(w);
  out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  // Failed resolvers are joined with commas in their given order.
  EXPECT_EQ(Rec<WebRecord>(out[0]).DNSFailedResolvers, "127.0.0.53,::1");
  EXPECT_EQ(Rec<WebRecord>(out[0]).SampleCount, 1u);

  // A null probe, or a zero probe with or without an endpoint, publishes nothing.
  vynit->RecordVynitResponsiveness("", nullptr);
  auto zero = Probe(0, 0);
  vynit->RecordVynitResponsiveness("192.168.1.9", &zero);
  vynit->RecordVynitResponsiveness("", &zero);
  EXPECT_TRUE(sink->TakeRecords().empty()) << "no probe, no loss, no lag: no record";
  auto lossy = Probe(2000, 3, 1, 1500, 3);
  vynit->RecordVynitResponsiveness("192.168.1.9", &lossy);
  out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  const auto& v = Rec<VynitRecord>(out[0]);
  EXPECT_EQ(v.Dims()->Network.MeasureEndpoint, "192.168.1.9");
  EXPECT_EQ(v.Count, 3u);
  EXPECT_EQ(v.LagCount, 3u);
  // 1 lost / (3 samples + 1 lost) = 25%. With no samples and 4 lost, loss is 100%.
  EXPECT_DOUBLE_EQ(v.PacketLossPct, 25);
  auto lost_only = Probe(0, 0, 4);
  vynit->RecordVynitResponsiveness("192.168.1.9", &lost_only);
  out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(Rec<VynitRecord>(out[0]).PacketLossPct, 100);

  aps->RecordNearbyAPs({{"Net", "aa:bb", "802.11ax", 5180, 36, "80MHz", -50, clock->Now()}});
  progress->RecordBandwidthProgress({"t1", "content", "running", "download", 4, 10, 9, 1, 2s, 1.5, "", std::nullopt});
  out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Rec<NearbyAPRecord>(out[0]).NearbyAPs.size(), 1u);
  EXPECT_EQ(Rec<SpeedProgressRecord>(out[1]).Progress.TestDuration, 2s);
  // Progress records are published but not persisted; speed results are persisted.
  EXPECT_TRUE(progress->SkipPersist());
  EXPECT_FALSE(speed->SkipPersist());
}

TEST_F(PipelineTest, WiFiAndSystemTelemetry) {
  SetDiscrete("device_info", Comparable::Map({{"name", "pc"}, {"cpu_model", "Example CPU"}}));
  auto wifi = Make<WiFiLink>();
  auto sys = Make<SystemTelemetry>();
  types::WiFiMeasures a;
  a.RSSI = -50;
  a.SNR = 40;
  a.Noise = -91;
  a.TxMbps = 100;
  a.FrequencyMHz = 2412;
  types::WiFiMeasures b;
  b.RSSI = -53;
  // A present zero counts, so SNR averages (40 + 0) / 2 = 20 over 2 samples.
  b.SNR = 0;  // present: counted
  b.RxMbps = 50;
  b.FrequencyMHz = 5180;
  b.ChannelBand = "5GHz";
  wifi->RecordWiFiMeasures(a);
  wifi->RecordWiFiMeasures(b);
  types::SystemMeasures m1;
  m1.CPUPercent = 10;
  m1.MemoryUsedBytes = 3;
  m1.BatteryPercent = 80;
  types::SystemMeasures m2;
  m2.CPUPercent = 20;
  m2.MemoryUsedBytes = 4;
  sys->RecordSystemMeasures(m1);
  sys->RecordSystemMeasures(m2);
  clock->Advance(1s);
  auto out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 2u);
  const auto& w = Rec<WiFiLinkRecord>(out[0]);
  // Integer averages truncate: RSSI (-50 - 53) / 2 = -51.5 becomes -51, and memory (3 + 4) / 2 =
  // 3.5 becomes 3.
  EXPECT_EQ(w.RSSIAvg, -51) << "-51.5 truncates toward zero";
  EXPECT_EQ(w.RSSICount, 2u);
  EXPECT_EQ(w.SNRAvg, 20);
  EXPECT_EQ(w.SNRCount, 2u);
  EXPECT_EQ(w.NoiseCount, 1u);
  EXPECT_EQ(w.TxRateCount, 1u);
  EXPECT_EQ(w.RxRateMbps, 50u);
  // Link facts such as frequency and band come from the last reading, not an average.
  EXPECT_EQ(w.FrequencyMHz, 5180u) << "the last reading's link facts";
  EXPECT_EQ(w.ChannelBand, "5GHz");
  const auto& s = Rec<SystemTelemetryRecord>(out[1]);
  EXPECT_DOUBLE_EQ(s.CPUAvgPct, 15);
  EXPECT_EQ(s.MemUsedAvgBytes, 3u);
  EXPECT_DOUBLE_EQ(*s.BatteryAvgPct, 80);
  EXPECT_EQ(s.SampleCount, 2u);
  EXPECT_EQ(s.Hardware.CPUModel, "Example CPU");

  // Readings without any of the five values publish nothing.
  wifi->RecordWiFiMeasures(types::WiFiMeasures{});
  clock->Advance(1s);
  EXPECT_TRUE(sink->TakeRecords().empty());
}

TEST_F(PipelineTest, RouterSubscribersAndStop) {
  auto resp = std::make_shared<Responsiveness>(builder, clock);
  auto scores = std::make_shared<Scores>(builder, clock);
  auto speed = std::make_shared<Speed>(builder, clock);
  auto sys = std::make_shared<SystemTelemetry>(builder, clock);
  // The router forwards each measure to every dataset it holds. Only started datasets publish
  // tick-driven records; sys is never started.
  MeasureRouter router({resp, scores, speed, sys});
  resp->Subscribe(sink);
  scores->Subscribe(sink);
  speed->Subscribe(sink);
  // A second output of capacity 1 for resp, used to show that a full output drops batches instead
  // of blocking the flush.
  auto queue = MakeQueue<RecordBatch>(1);
  resp->Subscribe(queue);
  resp->Start(ctx);
  scores->Start(ctx);
  resp->Start(ctx);  // a second start does nothing
  router.RecordInternetResponsiveness(Probe(20000, 1, 0, 3000, 1, "responsive"));
  router.RecordContentBandwidth(types::BandwidthMeasures{});
  router.RecordSystemMeasures(types::SystemMeasures{});  // sys not started: nothing
  clock->Advance(1s);
  auto out = sink->TakeRecords();
  ASSERT_EQ(out.size(), 3u);
  // The speed record is published by the record call itself, before the tick, so it comes first.
  // The two tick-driven records may arrive in either order.
  EXPECT_EQ(out[0]->Type(), DatasetType::kSpeed);
  std::set<DatasetType> types_seen{out[1]->Type(), out[2]->Type()};
  EXPECT_EQ(types_seen, (std::set<DatasetType>{DatasetType::kResponsiveness, DatasetType::kScores}));
  EXPECT_EQ(queue->Len(), 1u);

  // The queue is full: the next batch is dropped for it, with a warning.
  log::Capture log;
  // The queue still holds the first batch, so this batch is dropped for it and logged with the
  // dataset key. The sink still receives it.
  router.RecordInternetResponsiveness(Probe(20000, 1));
  clock->Advance(1s);
  EXPECT_EQ(log.Count("output channel full, dropping dataset records"), 1u);
  EXPECT_EQ(log.AttrOf("output channel full, dropping dataset records", "key"), "responsiveness_1s");
  EXPECT_EQ(sink->TakeRecords().size(), 1u);

  resp->Unsubscribe(queue);
  EXPECT_EQ(resp->Outputs().size(), 1u);
  // Stop removes all remaining outputs and clears the started state, so later measures reach no
  // one.
  resp->Stop();
  EXPECT_TRUE(resp->Outputs().empty());
  EXPECT_FALSE(resp->IsStarted());
  router.RecordInternetResponsiveness(Probe(20000, 1));
  clock->Advance(1s);
  EXPECT_TRUE(sink->TakeRecords().empty());
  // Restartable after Stop.
  resp->Subscribe(sink);
  // The advance after Start lets the restarted ticker arm before the measure, so the measure falls
  // into a second that will be flushed.
  resp->Start(ctx);
  clock->Advance(1s);
  router.RecordInternetResponsiveness(Probe(20000, 1));
  clock->Advance(1s);
  bool saw = false;
  for (const auto& r : sink->TakeRecords()) saw |= r->Type() == DatasetType::kResponsiveness;
  EXPECT_TRUE(saw);
}

}  // namespace
}  // namespace vyn::datasets

namespace vyn::datasets {
namespace {

// Recording runs on collector threads while flushes run on the timer
// thread: every probe lands in exactly one published record.
TEST_F(PipelineTest, ConcurrentRecordingLosesNothing) {
  auto resp = Make<Responsiveness>();
  // Wraps the per-second dataset in a one-minute aggregate fed by its records. Totals at both
  // levels must therefore match the number of probes.
  auto agg = *NewDatasetAggregate(resp, 1min);
  auto minutes = std::make_shared<CollectSink>();
  agg->Subscribe(minutes);
  agg->Start(ctx);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each probe carries exactly one latency sample, so the total latency count equals the
        // number of recordings.
        auto m = Probe(1000 + t, 1);
        m.Pingers = {{"icmp", "127.0.0." + std::to_string(t + 1), 4}};
        resp->RecordInternetResponsiveness(m);
        if (i % 64 == 0) std::this_thread::yield();
      }
      --running;
    });
  }
  while (running > 0) clock->Advance(100ms);
  for (auto& th : threads) th.join();
  // Two minutes flush the final second and close the aggregate minutes that hold any remaining
  // samples.
  clock->Advance(2min);
  std::uint64_t seconds_total = 0;
  for (const auto& r : sink->TakeRecords()) seconds_total += Rec<ResponsivenessRecord>(r).LatencyCount;
  std::uint64_t minutes_total = 0;
  for (const auto& r : minutes->TakeRecords()) minutes_total += Rec<ResponsivenessRecord>(r).LatencyCount;
  EXPECT_EQ(seconds_total, std::uint64_t{kThreads * kPerThread});
  EXPECT_EQ(minutes_total, std::uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace vyn::datasets

namespace vyn::datasets {
namespace {

TEST_F(PipelineTest, DroppedDatasetStopsTicking) {
  {
    auto d = Make<Reliability>();
    clock->Advance(1s);
    // While the dataset is alive its ticker keeps a timer armed.
    EXPECT_GE(clock->PendingTimers(), 1u);
  }
  clock->Advance(1s);
  // After the last reference is released, the next tick must leave no timer armed; the test
  // requires that a dropped dataset stops ticking.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

}  // namespace
}  // namespace vyn::datasets
