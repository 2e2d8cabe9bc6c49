/*
 * Turns measurement callbacks into dataset records, one class per record type. Ticking datasets
 * (Responsiveness, Reliability, Scores, DigestDataset, WiFiLink, SystemTelemetry) run on a
 * one-second interval: their Record methods add measures to acc_ under mu_, capturing the
 * dimensions on the first call of a window, and Flush swaps that accumulator out with Take and
 * publishes one record stamped with the window boundary, or none when the window holds nothing
 * usable. The other datasets use a zero interval and publish one record per call, stamped with
 * NowMs(). Scores and DigestDataset also feed bandwidth results into cache_, read it back at each
 * Flush, and list speed_results as a seed source.
 */
#include "sensor/vynstore/datasets/datasets.h"

#include <algorithm>

#include "sensor/vynstore/datasets/scoring.h"

namespace vyn::datasets {
namespace {

// Gathers the construction settings. skip_persist is set only by SpeedProgress, NearbyAP, Vynit
// and SystemTelemetry, and seed_sources only by Scores and DigestDataset.
DatasetOptions Options(DatasetType type, Duration interval, std::shared_ptr<DimensionBuilder> builder,
                       std::shared_ptr<Clock> clock, bool skip_persist = false,
                       std::vector<std::string> seed_sources = {}) {
  DatasetOptions o;
  o.type = type;
  o.interval = interval;
  o.builder = std::move(builder);
  o.clock = std::move(clock);
  o.skip_persist = skip_persist;
  o.seed_sources = std::move(seed_sources);
  return o;
}

// The seed source that Scores and DigestDataset pass to Options.
constexpr std::string_view kSpeedResults = "speed_results";

// Strips only space characters, so tabs and other whitespace are kept.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Appends to out without clearing it, dropping empty or all-space parts; for example "a, ,b" adds
// "a" and "b", and empty text adds nothing.
void SplitInto(std::string_view text, std::vector<std::string>& out) {
  if (text.empty()) return;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    auto part = Trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// Joins with commas and no escaping, so a part that contains a comma cannot be told apart after a
// later SplitInto.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(',');
    out.append(p);
  }
  return out;
}

// Percentage of lost out of lost plus received; for example 1 lost and 99 received gives 1.0. Zero
// of both gives 0 instead of dividing by zero.
double LossPct(std::uint64_t lost, std::uint64_t received) {
  const std::uint64_t total = lost + received;
  return total == 0 ? 0 : static_cast<double>(lost) / static_cast<double>(total) * 100;
}

// Moves the accumulator out under the lock and leaves a default one in its place. Measures that
// arrive while a Flush builds its record therefore go into the next window, not into the one being
// flushed.
template <class Acc>
Acc Take(std::mutex& mu, Acc& acc) {
  std::lock_guard lock(mu);
  return std::exchange(acc, Acc{});
}

// Saturates instead of wrapping; for example 5000000000 becomes 4294967295.
std::uint32_t U32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Formats each pinger as protocol|address|vN and sorts the parts, so the same set gives the same
// text in any order. An empty list gives an empty string.
std::string PingerText(const std::vector<types::PingerInfo>& pingers) {
  std::vector<std::string> parts;
  parts.reserve(pingers.size());
  for (const auto& p : pingers) parts.push_back(fmt::format("{}|{}|v{}", p.Protocol, p.Address, p.IPVersion));
  std::sort(parts.begin(), parts.end());
  return Join(parts);
}

// Union of two comma lists, sorted with duplicates removed; for example "udp|a|v4" and
// "icmp|b|v6,udp|a|v4" give "icmp|b|v6,udp|a|v4".
std::string MergePingerTexts(std::string_view a, std::string_view b) {
  std::vector<std::string> parts;
  SplitInto(a, parts);
  SplitInto(b, parts);
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  return Join(parts);
}

// ---------------------------------------------------------------------------
// Responsiveness

Responsiveness::Responsiveness(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : TickingDataset(Options(DatasetType::kResponsiveness, kOneSecond, std::move(builder), std::move(clock))) {}

// Weights each average by its sample count. Latency and jitter both use RTTCount, lag is added
// only when LagCount is positive, and lost packets are always summed.
void Responsiveness::Add(Path& p, const types::ResponsivenessMeasures& m) {
  if (m.LagCount > 0) p.lag.Add(m.Lag, m.LagCount);
  if (m.RTTCount > 0) {
    p.latency.Add(m.RTT, m.RTTCount);
    p.jitter.Add(m.InterpacketArrival, m.RTTCount);
  }
  p.lost += m.PacketLossCount;
}

// The pinger text is built before taking the lock, so formatting and sorting do not hold mu_.
void Responsiveness::RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) {
  std::string text = PingerText(m.Pingers);
  std::lock_guard lock(mu_);
  if (!acc_.dims) acc_.dims = CurrentDimensions();
  // Skipping the merge when both sides are empty keeps acc_.pingers empty without building a new
  // string for each call.
  if (!text.empty() || !acc_.pingers.empty()) acc_.pingers = MergePingerTexts(acc_.pingers, text);
  Add(acc_.internet, m);
}

void Responsiveness::RecordFirstHopResponsiveness(const types::ResponsivenessMeasures& m) {
  std::lock_guard lock(mu_);
  if (!acc_.dims) acc_.dims = CurrentDimensions();
  Add(acc_.router, m);
}

// Builds the per-second record from the taken accumulator. Internet and router figures come from
// the same Path logic in separate halves of acc.
void Responsiveness::Flush(Time boundary) {
  Acc acc = Take(mu_, acc_);
  auto r = std::make_shared<ResponsivenessRecord>();
  r->SetDims(acc.dims);
  // Consecutive seconds usually name the same pingers: share the text.
  if (last_pingers_ != acc.pingers) last_pingers_ = SharedText(acc.pingers);
  r->Pingers = last_pingers_;
  r->LagAvgUs = acc.internet.lag.Avg();
  r->LagCount = U32(acc.internet.lag.TotalCount());
  r->LatencyAvgUs = acc.internet.latency.Avg();
  r->LatencyCount = U32(acc.internet.latency.TotalCount());
  r->JitterAvgUs = acc.internet.jitter.Avg();
  r->LatencyLostCount = acc.internet.lost;
  // Loss is taken against the latency sample count; for example 2 lost with 98 RTT samples gives
  // 2%.
  r->PacketLossPct = LossPct(acc.internet.lost, acc.internet.latency.TotalCount());
  r->RouterLagAvgUs = acc.router.lag.Avg();
  r->RouterLagCount = U32(acc.router.lag.TotalCount());
  r->RouterLatencyAvgUs = acc.router.latency.Avg();
  r->RouterLatencyCount = U32(acc.router.latency.TotalCount());
  r->RouterJitterAvgUs = acc.router.jitter.Avg();
  r->RouterLatencyLostCount = acc.router.lost;
  r->RouterPacketLossPct = LossPct(acc.router.lost, acc.router.latency.TotalCount());
  // Records that fail IsComplete are dropped without publishing.
  if (!r->IsComplete()) return;
  Publish(boundary, std::move(r));
}

// ---------------------------------------------------------------------------
// Reliability

Reliability::Reliability(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : TickingDataset(Options(DatasetType::kReliability, kOneSecond, std::move(builder), std::move(clock))) {}

// Keeps no accumulator. Each tick reads the builder's current lag and loss statuses and credits
// the whole interval to each bucket that matches, for example MeasuredMs and LaggyMs together when
// lag is "laggy". Without a builder, or with an empty lag status, the tick publishes nothing.
void Reliability::Flush(Time boundary) {
  if (!Builder()) return;
  auto dims = CurrentDimensions();
  const std::string lag = Builder()->InternetLagStatus();
  if (lag.empty()) return;
  const std::string loss = Builder()->InternetLossStatus();
  const auto ms = static_cast<std::uint32_t>(IntervalMs());
  auto r = std::make_shared<ReliabilityRecord>();
  r->SetDims(std::move(dims));
  r->MeasuredMs = ms;
  if (lag == "laggy") r->LaggyMs = ms;
  if (lag == "unresponsive") r->UnresponsiveMs = ms;
  if (loss == "high") r->LossHighMs = ms;
  if (loss == "minimal") r->LossMinimalMs = ms;
  // Loss time counts as measured for any non-empty status other than "measuring".
  if (!loss.empty() && loss != "measuring") r->LossMeasuredMs = ms;
  Publish(boundary, std::move(r));
}

// ---------------------------------------------------------------------------
// Scores

Scores::Scores(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : TickingDataset(Options(DatasetType::kScores, kOneSecond, std::move(builder), std::move(clock), false,
                             {std::string(kSpeedResults)})) {}

// Measures without lag samples are ignored. The status fields are set to the interval, not added
// to it, so one "unresponsive" call marks the whole window and repeated calls do not push the
// value past one interval.
void Scores::RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) {
  if (m.LagCount == 0) return;
  std::lock_guard lock(mu_);
  if (!acc_.dims) acc_.dims = CurrentDimensions();
  acc_.lag.Add(m.Lag, m.LagCount);
  const auto ms = static_cast<std::uint32_t>(IntervalMs());
  if (m.LagStatus == "unresponsive") acc_.unresponsive_ms = ms;
  if (!m.LagStatus.empty()) acc_.measured_ms = ms;
}

// Only the dimension capture and the hash read hold mu_. The cache update runs outside the lock,
// keyed by the window's network hash and the clock's current time.
void Scores::RecordContentBandwidth(const types::BandwidthMeasures& m) {
  std::string hash;
  {
    std::lock_guard lock(mu_);
    if (!acc_.dims) acc_.dims = CurrentDimensions();
    hash = acc_.dims->NetworkHash();
  }
  cache_.Update(m.DownloadKbps, m.UploadKbps, hash, GetClock()->Now());
}

// Speed comes from cache_, resolved from the builder's last speed-failure time, the window's
// network hash (empty when nothing was recorded this window), the interval and now. A window with
// neither lag nor a resolved rate publishes nothing.
void Scores::Flush(Time boundary) {
  Acc acc = Take(mu_, acc_);
  const std::string_view hash = acc.dims ? acc.dims->NetworkHash() : std::string_view();
  const Time failure = Builder() ? Builder()->SpeedFailureTime() : Time{};
  const auto speed = cache_.Resolve(failure, hash, Interval(), GetClock()->Now());
  const bool has_lag = acc.lag.TotalCount() > 0;
  const bool has_rate = speed.download_kbps || speed.upload_kbps;
  if (!has_lag && !has_rate) return;

  auto r = std::make_shared<ScoresRecord>();
  r->SetDims(acc.dims);
  r->ScoreVersion = kScoreVersion;
  // Without lag samples the average is forced to 0 rather than taken from an empty accumulator.
  r->LagAvgUs = has_lag ? acc.lag.Avg() : 0;
  r->LagCount = U32(acc.lag.TotalCount());
  r->UnresponsiveMs = acc.unresponsive_ms;
  r->MeasuredMs = acc.measured_ms;
  // The speed fields stay at their defaults unless the cache resolved a download or upload rate.
  if (has_rate) {
    r->SpeedAgeMs = speed.age_ms;
    r->DownloadAvgKbps = speed.download_kbps.value_or(0);
    r->UploadAvgKbps = speed.upload_kbps.value_or(0);
    // A resolved cached speed counts as a single sample.
    r->SpeedCount = 1;
  }
  // Zero rates are passed as absent, so a resolved rate of exactly 0 kbps is not scored.
  ScoreInputs in;
  if (has_lag) in.lag_avg_us = r->LagAvgUs;
  in.unresponsive_ms = r->UnresponsiveMs;
  in.measured_ms = r->MeasuredMs;
  if (r->DownloadAvgKbps != 0) in.download_kbps = r->DownloadAvgKbps;
  if (r->UploadAvgKbps != 0) in.upload_kbps = r->UploadAvgKbps;
  auto s = ComputeScores(in);
  r->VynScore = s.vyn_score;
  r->ResponsivenessScore = s.responsiveness;
  r->ReliabilityScore = s.reliability;
  r->SpeedScore = s.speed;
  Publish(boundary, std::move(r));
}

// ---------------------------------------------------------------------------
// Digest

DigestDataset::DigestDataset(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : TickingDataset(Options(DatasetType::kDigest, kOneSecond, std::move(builder), std::move(clock), false,
                             {std::string(kSpeedResults)})) {}

// A call with neither lag nor RTT samples returns early, so its PacketLossCount is not added.
void DigestDataset::RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) {
  if (m.LagCount == 0 && m.RTTCount == 0) return;
  std::lock_guard lock(mu_);
  if (!acc_.dims) acc_.dims = CurrentDimensions();
  if (m.LagCount > 0) {
    acc_.lag.Add(m.Lag, m.LagCount);
    const auto ms = static_cast<std::uint32_t>(IntervalMs());
    if (m.LagStatus == "unresponsive") acc_.unresponsive_ms = ms;
    if (!m.LagStatus.empty()) acc_.measured_ms = ms;
  }
  if (m.RTTCount > 0) acc_.latency.Add(m.RTT, m.RTTCount);
  acc_.lost += m.PacketLossCount;
}

// Live results go both into this window's averages and into cache_, which later windows fall back
// on.
void DigestDataset::RecordContentBandwidth(const types::BandwidthMeasures& m) {
  std::string hash;
  {
    std::lock_guard lock(mu_);
    if (!acc_.dims) acc_.dims = CurrentDimensions();
    if (m.DownloadKbps) acc_.download.Add(*m.DownloadKbps, 1);
    if (m.UploadKbps) acc_.upload.Add(*m.UploadKbps, 1);
    hash = acc_.dims->NetworkHash();
  }
  cache_.Update(m.DownloadKbps, m.UploadKbps, hash, GetClock()->Now());
}

// An RSSI of 0 is treated as no reading.
void DigestDataset::RecordWiFiMeasures(const types::WiFiMeasures& m) {
  std::lock_guard lock(mu_);
  if (!acc_.dims) acc_.dims = CurrentDimensions();
  if (m.RSSI != 0) acc_.rssi.Add(m.RSSI, 1);
}

// Speeds measured during the window win and are reported with age 0. Otherwise the cached speed is
// resolved exactly as in Scores::Flush, and each present rate counts as one sample.
void DigestDataset::Flush(Time boundary) {
  Acc acc = Take(mu_, acc_);
  auto r = std::make_shared<DigestRecord>();
  if (acc.download.TotalCount() > 0 || acc.upload.TotalCount() > 0) {
    r->SpeedAgeMs = 0;
    r->DownloadCount = acc.download.TotalCount();
    r->DownloadAvgKbps = acc.download.Avg();
    r->UploadCount = acc.upload.TotalCount();
    r->UploadAvgKbps = acc.upload.Avg();
  } else {
    const std::string_view hash = acc.dims ? acc.dims->NetworkHash() : std::string_view();
    const Time failure = Builder() ? Builder()->SpeedFailureTime() : Time{};
    const auto speed = cache_.Resolve(failure, hash, Interval(), GetClock()->Now());
    if (speed.download_kbps || speed.upload_kbps) {
      r->SpeedAgeMs = speed.age_ms;
      if (speed.download_kbps) {
        r->DownloadCount = 1;
        r->DownloadAvgKbps = *speed.download_kbps;
      }
      if (speed.upload_kbps) {
        r->UploadCount = 1;
        r->UploadAvgKbps = *speed.upload_kbps;
      }
    }
  }
  const bool has_lag = acc.lag.TotalCount() > 0;
  // A window with only RSSI readings, or with nothing at all, publishes no record.
  if (!has_lag && acc.latency.TotalCount() == 0 && acc.lost == 0 && r->DownloadCount == 0 && r->UploadCount == 0) {
    return;
  }
  r->SetDims(acc.dims);
  r->UnresponsiveMs = acc.unresponsive_ms;
  r->MeasuredMs = acc.measured_ms;
  r->LagCount = acc.lag.TotalCount();
  r->LagAvgUs = acc.lag.Avg();
  r->LatencyCount = acc.latency.TotalCount();
  r->LatencyAvgUs = acc.latency.Avg();
  r->LatencyLostCount = acc.lost;
  r->RSSICount = acc.rssi.TotalCount();
  r->RSSIAvgDbm = acc.rssi.Avg();

  // Speeds enter the scores whenever their count is positive, so cached rates count as well as
  // live ones.
  ScoreInputs in;
  if (has_lag) in.lag_avg_us = r->LagAvgUs;
  in.unresponsive_ms = r->UnresponsiveMs;
  in.measured_ms = r->MeasuredMs;
  if (r->DownloadCount > 0) in.download_kbps = r->DownloadAvgKbps;
  if (r->UploadCount > 0) in.upload_kbps = r->UploadAvgKbps;
  auto s = ComputeScores(in);
  r->VynScore = s.vyn_score;
  r->ResponsivenessScore = s.responsiveness;
  r->ReliabilityScore = s.reliability;
  r->SpeedScore = s.speed;
  Publish(boundary, std::move(r));
}

// ---------------------------------------------------------------------------
// Per-measurement datasets

Speed::Speed(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : BaseDataset(Options(DatasetType::kSpeed, Duration::zero(), std::move(builder), std::move(clock))) {}

// Copies the current dimensions before setting NetworkState, so the change does not reach the
// shared dimensions object. CurrentDimensions must not be null here.
void Speed::RecordSpeed(const types::BandwidthMeasures& m, NetworkState state) {
  auto dims = std::make_shared<Dimensions>(*CurrentDimensions());
  dims->Utilization.NetworkState = state;
  auto r = std::make_shared<SpeedRecord>();
  r->SetDims(std::move(dims));
  r->TestUUID = m.TestUUID;
  r->ServerPoP = m.ServerPoP;
  r->SpeedTestServer = m.SpeedTestServer;
  r->SpeedEngine = m.SpeedEngine;
  // Zero or missing rates are left unset with a count of 0.
  if (m.DownloadKbps && *m.DownloadKbps != 0) {
    r->DownloadKbps = m.DownloadKbps;
    r->DownloadCount = 1;
  }
  if (m.UploadKbps && *m.UploadKbps != 0) {
    r->UploadKbps = m.UploadKbps;
    r->UploadCount = 1;
  }
  // The status enums are stored as their numeric values.
  r->DownloadStatus = static_cast<std::uint32_t>(m.DownloadStatus);
  r->UploadStatus = static_cast<std::uint32_t>(m.UploadStatus);
  r->DownloadStartTime = m.DownloadStartTime;
  r->DownloadEndTime = m.DownloadEndTime;
  r->UploadStartTime = m.UploadStartTime;
  r->UploadEndTime = m.UploadEndTime;
  r->DownloadBytes = m.DownloadBytes;
  r->DownloadAttemptedBytes = m.DownloadAttemptedBytes;
  r->UploadBytes = m.UploadBytes;
  r->UploadAttemptedBytes = m.UploadAttemptedBytes;
  // Published at once with the current time rather than a window boundary.
  Publish(NowMs(), std::move(r));
}

SpeedProgress::SpeedProgress(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : BaseDataset(Options(DatasetType::kSpeedProgress, Duration::zero(), std::move(builder), std::move(clock), true)) {}

// One record per progress update, under a dataset constructed with skip_persist set.
void SpeedProgress::RecordBandwidthProgress(const types::SpeedProgressMeasure& m) {
  auto r = std::make_shared<SpeedProgressRecord>();
  r->SetDims(CurrentDimensions());
  r->Progress = m;
  Publish(NowMs(), std::move(r));
}

Web::Web(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : BaseDataset(Options(DatasetType::kWebResponsiveness, Duration::zero(), std::move(builder), std::move(clock))) {}

// Each web fetch becomes a single-sample record; failed resolvers are joined with commas, and an
// empty list gives an empty string.
void Web::RecordWebContent(const types::WebContentMeasures& m) {
  auto r = std::make_shared<WebRecord>();
  r->SetDims(CurrentDimensions());
  r->WebURL = m.URL;
  r->TTFBUs = m.TTFB;
  r->DNSUs = m.DNS;
  r->DNSResolver = m.DNSResolver;
  r->DNSFailedResolvers = Join(m.DNSFailedResolvers);
  r->ServerPoP = m.ServerPoP;
  r->SampleCount = 1;
  Publish(NowMs(), std::move(r));
}

NearbyAP::NearbyAP(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : BaseDataset(Options(DatasetType::kNearbyAP, Duration::zero(), std::move(builder), std::move(clock), true)) {}

// The whole scan list goes into one record as given.
void NearbyAP::RecordNearbyAPs(const std::vector<types::NearbyAPMeasure>& aps) {
  auto r = std::make_shared<NearbyAPRecord>();
  r->SetDims(CurrentDimensions());
  r->NearbyAPs = aps;
  Publish(NowMs(), std::move(r));
}

Vynit::Vynit(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : BaseDataset(Options(DatasetType::kVynit, Duration::zero(), std::move(builder), std::move(clock), true)) {}

// Returns without publishing on an empty endpoint or a null measure. Latency, jitter and Count are
// taken only when RTT samples exist, and the loss percentage uses Count as received; for example 3
// lost and 97 RTT samples gives 3%.
void Vynit::RecordVynitResponsiveness(std::string_view endpoint, const types::ResponsivenessMeasures* m) {
  if (endpoint.empty() || m == nullptr) return;
  auto r = std::make_shared<VynitRecord>();
  if (m->LagCount > 0) {
    r->LagAvgUs = m->Lag;
    r->LagCount = m->LagCount;
  }
  if (m->RTTCount > 0) {
    r->LatencyAvgUs = m->RTT;
    r->JitterAvgUs = m->InterpacketArrival;
    r->Count = m->RTTCount;
  }
  r->PacketLossCount = m->PacketLossCount;
  r->PacketLossPct = LossPct(r->PacketLossCount, r->Count);
  // A measure with no samples and no loss publishes nothing, and the dimensions are copied only
  // after this check.
  if (r->Count == 0 && r->PacketLossCount == 0 && r->LagCount == 0) return;
  auto dims = std::make_shared<Dimensions>(*CurrentDimensions());
  // The endpoint is set on a copy, so the shared dimensions keep their own MeasureEndpoint.
  dims->Network.MeasureEndpoint = std::string(endpoint);
  r->SetDims(std::move(dims));
  Publish(NowMs(), std::move(r));
}

// ---------------------------------------------------------------------------
// WiFi link and system telemetry

WiFiLink::WiFiLink(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : TickingDataset(Options(DatasetType::kWiFiLink, kOneSecond, std::move(builder), std::move(clock))) {}

// Zero RSSI, Tx and Rx values count as missing, SNR and noise only when present. The last measure
// is kept whole for the link attributes that are not averaged.
void WiFiLink::RecordWiFiMeasures(const types::WiFiMeasures& m) {
  std::lock_guard lock(mu_);
  if (!acc_.dims) acc_.dims = CurrentDimensions();
  if (m.RSSI != 0) acc_.rssi.Add(m.RSSI, 1);
  if (m.SNR) acc_.snr.Add(*m.SNR, 1);
  if (m.Noise) acc_.noise.Add(*m.Noise, 1);
  if (m.TxMbps != 0) acc_.tx.Add(m.TxMbps, 1);
  if (m.RxMbps != 0) acc_.rx.Add(m.RxMbps, 1);
  acc_.last = m;
}

// Averages and counts come from the window's samples. Frequency, channel, MCS, NSS, PHY mode and
// security are copied from the last measure of the window, and only for records that pass
// IsComplete.
void WiFiLink::Flush(Time boundary) {
  Acc acc = Take(mu_, acc_);
  auto r = std::make_shared<WiFiLinkRecord>();
  r->SetDims(acc.dims);
  r->RSSIAvg = acc.rssi.Avg();
  r->RSSICount = U32(acc.rssi.TotalCount());
  r->SNRAvg = acc.snr.Avg();
  r->SNRCount = U32(acc.snr.TotalCount());
  r->NoiseAvg = acc.noise.Avg();
  r->NoiseCount = U32(acc.noise.TotalCount());
  r->TxRateMbps = acc.tx.Avg();
  r->TxRateCount = U32(acc.tx.TotalCount());
  r->RxRateMbps = acc.rx.Avg();
  r->RxRateCount = U32(acc.rx.TotalCount());
  if (!r->IsComplete()) return;
  const auto& last = *acc.last;
  r->FrequencyMHz = last.FrequencyMHz;
  r->ChannelWidth = last.ChannelWidth;
  r->ChannelNumber = last.ChannelNumber;
  r->ChannelBand = last.ChannelBand;
  r->SupportedWlanChannels = last.SupportedWlanChannels;
  r->MCS = last.MCS;
  r->NSS = last.NSS;
  r->PhyMode = last.PhyMode;
  r->Security = last.Security;
  Publish(boundary, std::move(r));
}

SystemTelemetry::SystemTelemetry(std::shared_ptr<DimensionBuilder> builder, std::shared_ptr<Clock> clock)
    : TickingDataset(Options(DatasetType::kSystemTelemetry, kOneSecond, std::move(builder), std::move(clock), true)) {}

// Every call adds one sample to each average, and battery only when it is reported. samples counts
// the calls, so SampleCount can exceed the battery count.
void SystemTelemetry::RecordSystemMeasures(const types::SystemMeasures& m) {
  std::lock_guard lock(mu_);
  if (!acc_.dims) acc_.dims = CurrentDimensions();
  acc_.cpu.Add(m.CPUPercent, 1);
  acc_.mem.Add(m.MemoryUsedBytes, 1);
  acc_.swap.Add(m.SwapUsedBytes, 1);
  acc_.swap_pct.Add(m.SwapPercent, 1);
  acc_.disk.Add(m.DiskUsedBytes, 1);
  acc_.vyn_cpu.Add(m.VynCPUPercent, 1);
  acc_.vyn_mem.Add(m.VynMemoryBytes, 1);
  acc_.vyn_disk.Add(m.VynDiskBytes, 1);
  if (m.BatteryPercent) acc_.battery.Add(*m.BatteryPercent, 1);
  ++acc_.samples;
}

// A window with no samples publishes nothing. Hardware is filled only when a builder exists, and
// BatteryAvgPct only when at least one battery reading arrived.
void SystemTelemetry::Flush(Time boundary) {
  Acc acc = Take(mu_, acc_);
  if (acc.samples == 0) return;
  auto r = std::make_shared<SystemTelemetryRecord>();
  r->SetDims(acc.dims);
  if (Builder()) r->Hardware = Builder()->Hardware();
  r->CPUAvgPct = acc.cpu.Avg();
  r->MemUsedAvgBytes = acc.mem.Avg();
  r->SwapUsedAvgBytes = acc.swap.Avg();
  r->SwapAvgPct = acc.swap_pct.Avg();
  r->DiskUsedAvgBytes = acc.disk.Avg();
  r->VynCPUAvgPct = acc.vyn_cpu.Avg();
  r->VynMemAvgBytes = acc.vyn_mem.Avg();
  r->VynDiskAvgBytes = acc.vyn_disk.Avg();
  if (acc.battery.TotalCount() > 0) r->BatteryAvgPct = acc.battery.Avg();
  r->SampleCount = acc.samples;
  Publish(boundary, std::move(r));
}

}  // namespace vyn::datasets
