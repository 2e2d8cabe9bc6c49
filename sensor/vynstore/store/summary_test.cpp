/*
 * Tests SummaryBuilder on in-memory record buffers filled with hand-built digest records, along
 * with the JSON writers and score scaling. Dig builds a finalized digest record whose lag fields
 * hold the sums StatOf expects. Stats recomputes population mean, deviation and skew directly from
 * the samples, so combined digests are checked against independent numbers. The fixture clock
 * starts at 10:01:30.5, and its buffer lookup returns null for keys never added.
 */
#include "sensor/vynstore/store/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "sensor/pkg/methodology/score.h"
#include "sensor/vynstore/datasets/scoring.h"
#include "sensor/vynstore/filestore/store_testing.h"

namespace vyn::vynstore {
namespace {
using testing::At;
using testing::T;
using namespace std::chrono_literals;
using datasets::DigestRecord;
using datasets::RecordBuffer;
using datasets::RecordPtr;
using std::chrono::milliseconds;


datasets::DimensionsPtr Net(const std::string& name) {
  // One Dimensions per name, kept for the whole test binary, so records of one network share it
  // and give the same NetworkHash.
  static std::map<std::string, datasets::DimensionsPtr> nets;
  auto& d = nets[name];
  if (!d) {
    auto n = std::make_shared<datasets::Dimensions>();
    n->Network.NetworkName = name;
    d = n;
  }
  return d;
}

// The defaults describe a fully measured one-second record on network "A" with no speed data.
struct DigestSpec {
  std::int64_t ts;
  std::int64_t interval_ms = 1000;
  std::string net = "A";
  std::vector<double> lags;  // µs samples
  std::uint32_t measured_ms = 1000;
  std::uint32_t unresponsive_ms = 0;
  std::optional<std::uint64_t> speed_age_ms;
  std::uint64_t download_count = 0;
  double download_kbps = 0;
};

// A digest record holding the statistics of its samples.
RecordPtr Dig(const DigestSpec& s) {
  // With no lags the count is 0 and the mean, m2 and m3 stay 0. The creation time is set to the
  // end of the record's interval.
  auto r = std::make_shared<DigestRecord>();
  r->SetDims(Net(s.net));
  double mean = 0;
  for (double v : s.lags) mean += v;
  if (!s.lags.empty()) mean /= static_cast<double>(s.lags.size());
  double m2 = 0, m3 = 0;
  for (double v : s.lags) {
    m2 += (v - mean) * (v - mean);
    m3 += (v - mean) * (v - mean) * (v - mean);
  }
  r->LagCount = s.lags.size();
  r->LagAvgUs = mean;
  r->LagUsVarianceSum = m2;
  r->LagUsSkewSum = m3;
  r->MeasuredMs = s.measured_ms;
  r->UnresponsiveMs = s.unresponsive_ms;
  r->SpeedAgeMs = s.speed_age_ms;
  r->DownloadCount = s.download_count;
  r->DownloadAvgKbps = s.download_kbps;
  datasets::RecordMetadata md;
  md.Timestamp = At(s.ts);
  md.IntervalMs = s.interval_ms;
  md.Dataset = datasets::DatasetType::kDigest;
  md.CreationTS = At(s.ts + s.interval_ms);
  r->Finalize(&md);
  return r;
}

// Population statistics of samples, worked out directly.
struct Expect {
  double mean = 0, std = 0, skew = 0;
};
// Expects at least one sample; the deviation and skew use the population formulas that StatOf
// uses.
Expect Stats(const std::vector<double>& xs) {
  Expect e;
  for (double x : xs) e.mean += x;
  e.mean /= static_cast<double>(xs.size());
  double m2 = 0, m3 = 0;
  for (double x : xs) {
    m2 += (x - e.mean) * (x - e.mean);
    m3 += std::pow(x - e.mean, 3);
  }
  e.std = std::sqrt(m2 / static_cast<double>(xs.size()));
  e.skew = std::sqrt(static_cast<double>(xs.size())) * m3 / std::pow(m2, 1.5);
  return e;
}

class SummaryTest : public ::testing::Test {
 protected:
  void Add(std::string_view key, std::vector<RecordPtr> batch) {
    // Each key gets its buffer on first use, with a size that depends on the key.
    auto& b = buffers_[std::string(key)];
    if (!b) b = std::make_shared<RecordBuffer>(key == "digest_1s" ? 300 : key == "digest_1m" ? 60 : 48);
    b->Offer(batch);
  }
  SummaryBuilder Builder() {
    // Unknown keys give null, which takes BuildVynScore's missing-buffer paths.
    return SummaryBuilder(clock_, [this](std::string_view k) -> std::shared_ptr<RecordBuffer> {
      auto it = buffers_.find(std::string(k));
      return it == buffers_.end() ? nullptr : it->second;
    });
  }
  std::string Hash(const std::string& net) { return std::string(Net(net)->NetworkHash()); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(At(T(10, 1, 30) + 500));
  std::map<std::string, std::shared_ptr<RecordBuffer>> buffers_;
};

// 91 seconds of records, 10:00:00 .. 10:01:30, lag of second s = (s+1) ms
// squared (a skewed spread), and the 10:00 minute aggregated.
TEST_F(SummaryTest, EachWindowCombinesItsOwnRecordsOnce) {
  // Lags grow with the square of the second: second 0 gives 100 µs and second 90 gives 828100 µs,
  // so the spread is skewed.
  std::vector<double> lag(91);
  for (int s = 0; s <= 90; ++s) {
    lag[s] = 1000.0 * (s + 1) * (s + 1) / 10;
    Add("digest_1s", {Dig({.ts = T(10, 0, s), .lags = {lag[s]}})});
  }
  // The minute record covers seconds 0–59; the hour combines it with seconds 60–90, 91 seconds in
  // all.
  Add("digest_1m", {Dig({.ts = T(10, 0),
                         .interval_ms = 60000,
                         .lags = std::vector<double>(lag.begin(), lag.begin() + 60),
                         .measured_ms = 60000})});
  auto b = Builder();
  // The day has no half-hour buffer, so it repeats the hour's score under its own length.
  auto scores = b.Scores(Hash("A"), clock_->Now());
  ASSERT_EQ(scores.size(), 4u);

  // 1 minute: since 10:00:30.5, so seconds 31..90.
  const std::vector<double> last60(lag.begin() + 31, lag.end());
  const auto e60 = Stats(last60), e91 = Stats(lag);
  struct Case {
    std::int64_t duration;
    std::uint64_t count;
    Expect e;
  } cases[] = {{60000, 60, e60}, {300000, 91, e91}, {3600000, 91, e91}, {86400000, 91, e91}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& s = scores[i];
    const auto& c = cases[i];
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(s.duration_ms, c.duration);
    ASSERT_TRUE(s.digest);
    // The hour: the 10:00 minute plus the seconds from 10:01:00 on, each
    // second counted once.
    EXPECT_EQ(s.digest->lag.count, c.count);
    EXPECT_EQ(s.digest->measured_ms, c.count * 1000);
    EXPECT_NEAR(*s.digest->lag.mean, c.e.mean, 1e-6 * c.e.mean);
    EXPECT_NEAR(*s.digest->lag.std, c.e.std, 1e-6 * c.e.std);
    // The skew has an absolute tolerance because its value is near 1, not a large magnitude.
    EXPECT_NEAR(*s.digest->lag.skew, c.e.skew, 1e-6);
    // The start of the last kept record, which is second 90.
    EXPECT_EQ(s.updated_ts, T(10, 1, 30));
    EXPECT_EQ(s.score_version, "1.2.0");
    EXPECT_TRUE(s.score.included);

    // The expected score comes from the scoring code, fed the expected mean and measured time.
    auto want =
        datasets::ComputeScores({.lag_avg_us = c.e.mean, .measured_ms = static_cast<std::uint32_t>(c.count * 1000)});
    EXPECT_EQ(s.score.display, std::llround(want.vyn_score));
    EXPECT_NEAR(*s.score.score, methodology::InverseDisplayScale(want.vyn_score), 1e-9);
    const auto& resp = s.components.at("responsiveness_score");
    EXPECT_TRUE(resp.included);
    EXPECT_NEAR(resp.components.at("internet_lag_us").value, c.e.mean, 1e-6 * c.e.mean);
    // There is no speed data, so there is no bandwidth component.
    EXPECT_FALSE(s.components.contains("bandwidth_score"));
  }
  // No half-hour records yet: the day repeats the hour.
  EXPECT_EQ(ToJson(*scores[3].digest), ToJson(*scores[2].digest));
}

TEST_F(SummaryTest, OnlyTheNewestRecordsNetworkCounts) {
  // A until 10:01:00, then B, then one more A record before the last B.
  for (int s = 30; s <= 90; ++s) {
    // Seconds 30–60 and second 80 are on A; the rest, 61–90, are on B.
    const bool b = s > 60 && s != 80;
    Add("digest_1s", {Dig({.ts = T(10, 0, s), .net = b ? "B" : "A", .lags = {b ? 5000.0 : 90000.0}})});
  }
  auto b = Builder();
  auto newest = buffers_["digest_1s"]->Last();
  ASSERT_EQ(newest->Dims()->NetworkHash(), Hash("B"));
  // The minute window covers seconds 31–90; B has 30 records there less second 80, which gives 29,
  // all with a lag of 5000.
  auto s = b.BuildVynScore(ScoreWindows()[0], Hash("B"), clock_->Now());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->digest->lag.count, 29u);  // 61..90 without 80
  EXPECT_DOUBLE_EQ(*s->digest->lag.mean, 5000);
  EXPECT_FALSE(s->digest->lag.std);  // no spread: omitted
}

TEST_F(SummaryTest, ComponentInclusionRules) {
  // Reliability counts once 80 % of the window was measured.
  for (std::uint32_t measured_s : {40u, 48u}) {
    buffers_.clear();
    for (int s = 0; s < 60; ++s) {
      Add("digest_1s", {Dig({.ts = T(10, 0, 31 + s),
                             .lags = {20000},
                             .measured_ms = s < static_cast<int>(measured_s) ? 1000u : 0u})});
    }
    clock_->SetWall(At(T(10, 1, 30) + 999));
    // A new builder each round, so no cached score carries over between the two runs.
    auto s = Builder().BuildVynScore(ScoreWindows()[0], Hash("A"), clock_->Now());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->components.at("reliability_score").included, measured_s == 48) << measured_s;
    EXPECT_EQ(s->digest->measured_ms, measured_s * 1000);
  }

  // A speed test two hours old counts for the day, not for the hour.
  buffers_.clear();
  // At 12:00:30 the hour starts at 11:00:30 and the day starts 24 hours earlier.
  clock_->SetWall(At(T(12, 0, 30)));
  const std::int64_t test_at = T(10, 0, 10);
  // The only half-hour record with a speed test, which the day window combines.
  Add("digest_30m", {Dig({.ts = T(10, 0),
                          .interval_ms = 1800000,
                          .lags = {20000},
                          .measured_ms = 1800000,
                          .speed_age_ms = 0,
                          .download_count = 1,
                          .download_kbps = 100000})});
  for (int h : {10, 11}) {
    for (int m : {30, 0}) {
      if (h == 10 && m == 0) continue;
      // Adds the half hours 10:30, 11:30 and 11:00 without speed data; 10:00 already exists.
      Add("digest_30m", {Dig({.ts = T(h, m), .interval_ms = 1800000, .lags = {20000}, .measured_ms = 1800000})});
    }
  }
  // Minute records for 11:00–11:59, each with a speed age of more than an hour measured from the
  // test at 10:00:10, so the hour's bandwidth score is not included.
  for (int m = 0; m < 60; ++m) {
    const std::int64_t ts = T(11, m);
    Add("digest_1m", {Dig({.ts = ts,
                           .interval_ms = 60000,
                           .lags = {20000},
                           .measured_ms = 60000,
                           .speed_age_ms = static_cast<std::uint64_t>(ts + 60000 - test_at),
                           .download_count = 1,
                           .download_kbps = 100000})});
  }
  auto b = Builder();
  auto hour = b.BuildVynScore(ScoreWindows()[2], Hash("A"), clock_->Now());
  auto day = b.BuildVynScore(ScoreWindows()[3], Hash("A"), clock_->Now());
  ASSERT_TRUE(hour && day);
  ASSERT_TRUE(hour->components.contains("bandwidth_score"));
  EXPECT_FALSE(hour->components.at("bandwidth_score").included);
  EXPECT_EQ(*hour->digest->speed_age_ms, static_cast<std::uint64_t>(T(12, 0, 30) - test_at));
  EXPECT_TRUE(day->components.at("bandwidth_score").included);
  EXPECT_DOUBLE_EQ(day->components.at("bandwidth_score").components.at("download_bandwidth_kbps").value, 100000);
  EXPECT_FALSE(day->components.at("bandwidth_score").components.contains("upload_bandwidth_kbps"));
}

TEST_F(SummaryTest, ScoresAreScaledBackFromTheDisplayValue) {
  struct Case {
    double display_scaled;
    std::int64_t display;
    double raw;
  } cases[] = {{85.5, 86, 0.71}, {49.5, 50, 0.198}, {0, 0, 0}, {60, 60, 0.3}, {97, 97, 0.925}, {100, 100, 1}};
  for (const auto& c : cases) {
    auto [d, r] = ScaleScore(c.display_scaled);
    EXPECT_EQ(d, c.display) << c.display_scaled;
    EXPECT_NEAR(r, c.raw, 1e-12) << c.display_scaled;
  }
}

TEST_F(SummaryTest, RequestsWithinASecondComputeOnce) {
  // 91 one-second records give every window records to combine, so each of the four windows is
  // computed.
  for (int s = 0; s <= 90; ++s) Add("digest_1s", {Dig({.ts = T(10, 0, s), .lags = {20000}})});
  auto b = Builder();
  b.Scores(Hash("A"), clock_->Now());
  const auto first = b.Computations();
  EXPECT_EQ(first, 4u);
  // Still within the same second, so all four windows are cache hits.
  b.Scores(Hash("A"), clock_->Now() + 400ms);  // same second
  EXPECT_EQ(b.Computations(), first);
  b.Scores(Hash("A"), clock_->Now() + 1s);
  EXPECT_EQ(b.Computations(), first + 4);
  // B has no records but still computes its four windows and drops A's cache, so A then recomputes
  // four: 12 in all.
  b.Scores(Hash("B"), clock_->Now() + 1s);  // another network empties the cache
  b.Scores(Hash("A"), clock_->Now() + 1s);
  EXPECT_EQ(b.Computations(), first + 12);
}

// Components appear in name order (reliability before responsiveness). Units go on the mean and
// deviation keys only, and each count is written even when zero.
TEST_F(SummaryTest, JsonOmitsEmptyFieldsButAlwaysSaysIncluded) {
  VynScore s;
  s.duration_ms = 60000;
  s.score_version = "1.2.0";
  s.updated_ts = 1718704890000;
  s.score = Score{86, 0.71, true, {}};
  s.components["responsiveness_score"] = Score{90, 0.8, true, {{"internet_lag_us", {12000.5}}}};
  s.components["reliability_score"] = Score{100, 1, false, {}};
  Digest d;
  d.measured_ms = 60000;
  d.lag = {60, 12000.5, 10.25, std::nullopt};
  s.digest = d;
  EXPECT_EQ(ToJson(s),
            R"({"duration_ms":60000,"score_version":"1.2.0","updated_ts":1718704890000,"display":86,"score":0.71,)"
            R"("included":true,"components":{"reliability_score":{"display":100,"score":1,"included":false},)"
            R"("responsiveness_score":{"display":90,"score":0.8,"included":true,"components":)"
            R"({"internet_lag_us":{"value":12000.5}}}},"digest":{"measured_ms":60000,"unresponsive_ms":0,)"
            R"("lag_count":60,"lag_mean_us":12000.5,"lag_std_us":10.25,"latency_count":0,"latency_lost_count":0,)"
            R"("download_count":0,"upload_count":0,"rssi_count":0}})");
  // An empty score still says included.
  EXPECT_EQ(ToJson(VynScore{}), R"({"included":false})");

  VynSummary sum{.version = "2.0.0", .created_ts = 5, .tags = {{"geoip", SafeJson(R"({"city":"<b>&"})")}}};
  EXPECT_EQ(ToJson(sum), R"({"version":"2.0.0","created_ts":5,"tags":{"geoip":{"city":"\u003cb\u003e\u0026"}}})");
}

}  // namespace
}  // namespace vyn::vynstore
