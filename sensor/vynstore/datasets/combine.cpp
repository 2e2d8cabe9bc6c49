/*
 * Merges the records of one window into a single record per dataset type. Counts and durations are
 * summed in 64 bits and clamped to 32 bits. Averages are weighted by their sample counts, and
 * moment statistics are merged pairwise. Configuration-like fields come from the last record, and
 * scores are recomputed from the combined inputs. RecordCombiner picks a type's function and wraps
 * it, so the function only ever sees a non-empty list of records of its own type, in the input
 * order. The scores and digest combiners also read the clock when combining, so that cached speed
 * values can be re-aged.
 */
#include "sensor/vynstore/datasets/combine.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "sensor/vynstore/datasets/datasets.h"
#include "sensor/vynstore/datasets/records.h"
#include "sensor/vynstore/datasets/scoring.h"

namespace vyn::datasets {

// Merges two groups given as count, mean, M2 (the sum of squared deviations) and M3 (the sum of
// cubed deviations). For example, [0,2] (mean 1, M2 2) and [2,4] (mean 3, M2 2) give delta 2, mean
// 1 + 2*2/4 = 2 and M2 2 + 2 + 4*2*2/4 = 8.
void WelfordStat::Combine(const WelfordStat& b) {
  if (b.Count == 0) return;
  // An empty left side takes the right side whole, so its stored mean and moments play no part.
  if (Count == 0) {
    *this = b;
    return;
  }
  const double na = static_cast<double>(Count);
  const double nb = static_cast<double>(b.Count);
  const double n = na + nb;
  const double delta = b.Mean - Mean;
  const double mean = Mean + delta * nb / n;
  const double m2 = M2 + b.M2 + delta * delta * na * nb / n;
  // The M3 update reads the old M2 of both sides and the old counts, which is why every result is
  // computed into locals before any member is assigned.
  const double m3 =
      M3 + b.M3 + delta * delta * delta * na * nb * (na - nb) / (n * n) + 3 * delta * (na * b.M2 - nb * M2) / n;
  Count += b.Count;
  Mean = mean;
  M2 = m2;
  M3 = m3;
}

// Returns sqrt(n) * M3 / M2^1.5. It gives 0 for fewer than three samples or for zero spread, so
// there is never a division by zero.
double WelfordStat::Skewness() const {
  if (Count < 3 || M2 == 0) return 0;
  return std::sqrt(static_cast<double>(Count)) * M3 / std::pow(M2, 1.5);
}

namespace {

template <class R>
using Typed = std::vector<const R*>;

// Null entries and records for which As<R> gives null are dropped. Input order is kept, which
// matters because many fields come from the last record.
template <class R>
Typed<R> Filter(std::span<const RecordPtr> records) {
  Typed<R> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    if (r) {
      if (const R* t = As<R>(*r)) out.push_back(t);
    }
  }
  return out;
}

// Loss is measured against lost plus received: 4 lost and 60 received give 6.25. A zero total
// gives 0 instead of a division by zero.
double LossPct(std::uint64_t lost, std::uint64_t received) {
  const std::uint64_t total = lost + received;
  return total == 0 ? 0 : static_cast<double>(lost) / static_cast<double>(total) * 100;
}

// Clamps to the 32-bit maximum, so a sum beyond it saturates instead of wrapping.
std::uint32_t U32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// rs must not be empty; Wrap guarantees this. The combined record takes the last record's
// dimensions.
template <class R>
std::shared_ptr<R> StartFrom(const Typed<R>& rs) {
  auto out = std::make_shared<R>();
  out->SetDims(rs.back()->Dims());
  return out;
}

void ApplyScores(double& vyn, std::optional<double>& resp, std::optional<double>& rel, std::optional<double>& speed,
                 const ScoreInputs& in) {
  auto s = ComputeScores(in);
  vyn = s.vyn_score;
  resp = s.responsiveness;
  rel = s.reliability;
  speed = s.speed;
}

// The speed-age rule: a fresh record (age 0) in the list wins; otherwise
// the last record with an age below 24 hours, re-aged to now.
template <class R>
struct SpeedAge {
  std::vector<const R*> fresh;
  const R* candidate = nullptr;
  std::uint64_t candidate_age = 0;
};

// Records without a speed age are skipped. An age of 0 counts as fresh. Any other age below the
// limit is re-aged by the time from the record's interval end to now, with negative elapsed time
// counted as zero, and it is kept only if still below the limit. Because later records overwrite
// the candidate, the last qualifying record in list order wins. For example, age 7000 with an
// interval ending at 00:00:31 and now 00:02:00 gives 96000.
template <class R>
SpeedAge<R> SortSpeedAges(const Typed<R>& rs, Time now) {
  SpeedAge<R> out;
  for (const R* r : rs) {
    if (!r->SpeedAgeMs) continue;
    const std::uint64_t age = *r->SpeedAgeMs;
    if (age == 0) {
      out.fresh.push_back(r);
      continue;
    }
    if (age >= kMaxSpeedAgeMs) continue;
    const Time end = r->Metadata().Timestamp + std::chrono::milliseconds(r->Metadata().IntervalMs);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - end).count();
    const std::uint64_t aged = age + static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
    if (aged < kMaxSpeedAgeMs) {
      out.candidate = r;
      out.candidate_age = aged;
    }
  }
  return out;
}

// Latency and jitter are weighted by Count and lag by LagCount, so records without lag samples do
// not pull the lag average toward zero.
MutableRecordPtr CombineVynit(const Typed<VynitRecord>& rs) {
  auto out = StartFrom(rs);
  WeightedAvg<std::uint32_t> latency, jitter, lag;
  std::uint64_t count = 0, lost = 0, lag_count = 0;
  for (const auto* r : rs) {
    count += r->Count;
    lost += r->PacketLossCount;
    lag_count += r->LagCount;
    latency.Add(r->LatencyAvgUs, r->Count);
    jitter.Add(r->JitterAvgUs, r->Count);
    lag.Add(r->LagAvgUs, r->LagCount);
  }
  out->Count = U32(count);
  out->PacketLossCount = U32(lost);
  out->LagCount = U32(lag_count);
  out->LatencyAvgUs = latency.Avg();
  out->JitterAvgUs = jitter.Avg();
  out->LagAvgUs = lag.Avg();
  // Count serves as the received total: 1 lost and 4 counted give 20%.
  out->PacketLossPct = LossPct(lost, count);
  return out;
}

MutableRecordPtr CombineResponsiveness(const Typed<ResponsivenessRecord>& rs) {
  auto out = StartFrom(rs);
  WeightedAvg<std::uint32_t> lag, latency, jitter, rlag, rlatency, rjitter;
  std::uint64_t lost = 0, rlost = 0;
  std::string pingers;
  for (const auto* r : rs) {
    // The merge runs only when a record's text differs from the running result, so a window of
    // identical pinger lists is never reparsed.
    if (r->Pingers != pingers) pingers = MergePingerTexts(pingers, r->Pingers);
    lag.Add(r->LagAvgUs, r->LagCount);
    latency.Add(r->LatencyAvgUs, r->LatencyCount);
    jitter.Add(r->JitterAvgUs, r->LatencyCount);
    lost += r->LatencyLostCount;
    rlag.Add(r->RouterLagAvgUs, r->RouterLagCount);
    rlatency.Add(r->RouterLatencyAvgUs, r->RouterLatencyCount);
    rjitter.Add(r->RouterJitterAvgUs, r->RouterLatencyCount);
    rlost += r->RouterLatencyLostCount;
  }
  // Share the text with the last record when the merge did not change it.
  out->Pingers = rs.back()->Pingers == pingers ? rs.back()->Pingers : SharedText(pingers);
  out->LagAvgUs = lag.Avg();
  out->LagCount = U32(lag.TotalCount());
  out->LatencyAvgUs = latency.Avg();
  out->JitterAvgUs = jitter.Avg();
  out->LatencyCount = U32(latency.TotalCount());
  out->LatencyLostCount = U32(lost);
  // The latency sample count is used as the received total, so the loss stays 0 when there are no
  // samples at all.
  out->PacketLossPct = LossPct(lost, latency.TotalCount());
  out->RouterLagAvgUs = rlag.Avg();
  out->RouterLagCount = U32(rlag.TotalCount());
  out->RouterLatencyAvgUs = rlatency.Avg();
  out->RouterJitterAvgUs = rjitter.Avg();
  out->RouterLatencyCount = U32(rlatency.TotalCount());
  out->RouterLatencyLostCount = U32(rlost);
  out->RouterPacketLossPct = LossPct(rlost, rlatency.TotalCount());
  return out;
}

// All fields are durations in milliseconds, so combining them is a sum of each field, clamped to
// 32 bits.
MutableRecordPtr CombineReliability(const Typed<ReliabilityRecord>& rs) {
  auto out = StartFrom(rs);
  std::uint64_t u = 0, l = 0, m = 0, lm = 0, lmin = 0, lh = 0;
  for (const auto* r : rs) {
    u += r->UnresponsiveMs;
    l += r->LaggyMs;
    m += r->MeasuredMs;
    lm += r->LossMeasuredMs;
    lmin += r->LossMinimalMs;
    lh += r->LossHighMs;
  }
  out->UnresponsiveMs = U32(u);
  out->LaggyMs = U32(l);
  out->MeasuredMs = U32(m);
  out->LossMeasuredMs = U32(lm);
  out->LossMinimalMs = U32(lmin);
  out->LossHighMs = U32(lh);
  return out;
}

MutableRecordPtr CombineScores(const Typed<ScoresRecord>& rs, Time now) {
  auto out = StartFrom(rs);
  out->ScoreVersion = rs.back()->ScoreVersion;
  WeightedAvg<double> lag;
  std::uint64_t unresponsive = 0, measured = 0;
  for (const auto* r : rs) {
    lag.Add(r->LagAvgUs, r->LagCount);
    unresponsive += r->UnresponsiveMs;
    measured += r->MeasuredMs;
  }
  // The lag average is kept as a double, so 10, 10 and 11 give 10.33. It is assigned only when
  // some record has lag samples, otherwise it keeps its default.
  if (lag.TotalCount() > 0) out->LagAvgUs = lag.Avg();
  out->LagCount = U32(lag.TotalCount());
  out->UnresponsiveMs = U32(unresponsive);
  out->MeasuredMs = U32(measured);

  const auto ages = SortSpeedAges(rs, now);
  WeightedAvg<std::uint32_t> download, upload;
  std::uint64_t speed_count = 0;
  // Zero rates are skipped per direction, so a record with only a download does not drag the
  // upload average down. SpeedCount still sums every fresh record's count.
  for (const auto* r : ages.fresh) {
    if (r->DownloadAvgKbps != 0) download.Add(r->DownloadAvgKbps, r->SpeedCount);
    if (r->UploadAvgKbps != 0) upload.Add(r->UploadAvgKbps, r->SpeedCount);
    speed_count += r->SpeedCount;
  }
  // Fresh records whose rates are all zero leave both averages empty, so the cached candidate is
  // used as though there were no fresh record.
  if (download.TotalCount() > 0 || upload.TotalCount() > 0) {
    out->SpeedAgeMs = 0;
    out->DownloadAvgKbps = download.Avg();
    out->UploadAvgKbps = upload.Avg();
    out->SpeedCount = U32(speed_count);
  } else if (ages.candidate) {
    out->SpeedAgeMs = ages.candidate_age;
    out->DownloadAvgKbps = ages.candidate->DownloadAvgKbps;
    out->UploadAvgKbps = ages.candidate->UploadAvgKbps;
    out->SpeedCount = ages.candidate->SpeedCount;
  }

  // Only values that are present feed the scores: a lag without samples or a zero rate stays unset
  // instead of being passed as 0.
  ScoreInputs in;
  if (out->LagCount > 0) in.lag_avg_us = out->LagAvgUs;
  in.unresponsive_ms = out->UnresponsiveMs;
  in.measured_ms = out->MeasuredMs;
  if (out->DownloadAvgKbps != 0) in.download_kbps = out->DownloadAvgKbps;
  if (out->UploadAvgKbps != 0) in.upload_kbps = out->UploadAvgKbps;
  ApplyScores(out->VynScore, out->ResponsivenessScore, out->ReliabilityScore, out->SpeedScore, in);
  return out;
}

// Stat and Store map a record's four statistic fields to a WelfordStat and back, keeping the field
// order count, mean, M2, M3 in one place.
WelfordStat Stat(std::uint64_t count, double mean, double m2, double m3) { return {count, mean, m2, m3}; }

void Store(const WelfordStat& s, std::uint64_t& count, double& mean, double& m2, double& m3) {
  count = s.Count;
  mean = s.Mean;
  m2 = s.M2;
  m3 = s.M3;
}

// Lag, latency and RSSI are merged as moment statistics, so the combined record keeps the variance
// and skew sums as well as the mean.
MutableRecordPtr CombineDigest(const Typed<DigestRecord>& rs, Time now) {
  auto out = StartFrom(rs);
  WelfordStat lag, latency, rssi;
  std::uint64_t lost = 0, unresponsive = 0, measured = 0;
  for (const auto* r : rs) {
    lag.Combine(Stat(r->LagCount, r->LagAvgUs, r->LagUsVarianceSum, r->LagUsSkewSum));
    latency.Combine(Stat(r->LatencyCount, r->LatencyAvgUs, r->LatencyUsVarianceSum, r->LatencyUsSkewSum));
    rssi.Combine(Stat(r->RSSICount, r->RSSIAvgDbm, r->RSSIDbmVarianceSum, r->RSSIDbmSkewSum));
    lost += r->LatencyLostCount;
    unresponsive += r->UnresponsiveMs;
    measured += r->MeasuredMs;
  }
  Store(lag, out->LagCount, out->LagAvgUs, out->LagUsVarianceSum, out->LagUsSkewSum);
  Store(latency, out->LatencyCount, out->LatencyAvgUs, out->LatencyUsVarianceSum, out->LatencyUsSkewSum);
  Store(rssi, out->RSSICount, out->RSSIAvgDbm, out->RSSIDbmVarianceSum, out->RSSIDbmSkewSum);
  out->LatencyLostCount = U32(lost);
  out->UnresponsiveMs = U32(unresponsive);
  out->MeasuredMs = U32(measured);

  const auto ages = SortSpeedAges(rs, now);
  WelfordStat download, upload;
  for (const auto* r : ages.fresh) {
    download.Combine(Stat(r->DownloadCount, r->DownloadAvgKbps, r->DownloadKbpsVarianceSum, r->DownloadKbpsSkewSum));
    upload.Combine(Stat(r->UploadCount, r->UploadAvgKbps, r->UploadKbpsVarianceSum, r->UploadKbpsSkewSum));
  }
  const DigestRecord* speed_source = nullptr;
  if (download.Count > 0 || upload.Count > 0) {
    out->SpeedAgeMs = 0;
  } else if (ages.candidate) {
    speed_source = ages.candidate;
    out->SpeedAgeMs = ages.candidate_age;
    download = Stat(speed_source->DownloadCount, speed_source->DownloadAvgKbps, speed_source->DownloadKbpsVarianceSum,
                    speed_source->DownloadKbpsSkewSum);
    upload = Stat(speed_source->UploadCount, speed_source->UploadAvgKbps, speed_source->UploadKbpsVarianceSum,
                  speed_source->UploadKbpsSkewSum);
  }
  Store(download, out->DownloadCount, out->DownloadAvgKbps, out->DownloadKbpsVarianceSum, out->DownloadKbpsSkewSum);
  Store(upload, out->UploadCount, out->UploadAvgKbps, out->UploadKbpsVarianceSum, out->UploadKbpsSkewSum);

  ScoreInputs in;
  if (out->LagCount > 0) in.lag_avg_us = out->LagAvgUs;
  in.unresponsive_ms = out->UnresponsiveMs;
  in.measured_ms = out->MeasuredMs;
  // Unlike the scores type, a rate feeds the score based on its sample count, not on whether it is
  // non-zero.
  if (out->DownloadCount > 0) in.download_kbps = out->DownloadAvgKbps;
  if (out->UploadCount > 0) in.upload_kbps = out->UploadAvgKbps;
  ApplyScores(out->VynScore, out->ResponsivenessScore, out->ReliabilityScore, out->SpeedScore, in);
  return out;
}

// Server, engine and attempted bytes come from the last record. ServerPoP comes from the last
// record that has one. Fields not assigned here keep their defaults.
MutableRecordPtr CombineSpeed(const Typed<SpeedRecord>& rs) {
  auto out = StartFrom(rs);
  const auto* last = rs.back();
  out->SpeedTestServer = last->SpeedTestServer;
  out->SpeedEngine = last->SpeedEngine;
  out->DownloadAttemptedBytes = last->DownloadAttemptedBytes;
  out->UploadAttemptedBytes = last->UploadAttemptedBytes;
  WeightedAvg<std::uint32_t> download, upload;
  std::uint64_t download_bytes = 0, upload_bytes = 0;
  // The earliest start and the latest end span every transfer in the window, while records without
  // a time are ignored.
  auto earliest = [](std::optional<Time>& acc, const std::optional<Time>& v) {
    if (v && (!acc || *v < *acc)) acc = v;
  };
  auto latest = [](std::optional<Time>& acc, const std::optional<Time>& v) {
    if (v && (!acc || *v > *acc)) acc = v;
  };
  for (const auto* r : rs) {
    if (!r->ServerPoP.empty()) out->ServerPoP = r->ServerPoP;
    // Only records that carry a rate contribute, each weighted by its count. If none do, the rate
    // stays unset and not zero.
    if (r->DownloadKbps) download.Add(*r->DownloadKbps, r->DownloadCount);
    if (r->UploadKbps) upload.Add(*r->UploadKbps, r->UploadCount);
    earliest(out->DownloadStartTime, r->DownloadStartTime);
    latest(out->DownloadEndTime, r->DownloadEndTime);
    earliest(out->UploadStartTime, r->UploadStartTime);
    latest(out->UploadEndTime, r->UploadEndTime);
    download_bytes += r->DownloadBytes;
    upload_bytes += r->UploadBytes;
  }
  out->DownloadCount = U32(download.TotalCount());
  if (download.TotalCount() > 0) out->DownloadKbps = download.Avg();
  out->UploadCount = U32(upload.TotalCount());
  if (upload.TotalCount() > 0) out->UploadKbps = upload.Avg();
  out->DownloadBytes = download_bytes;
  out->UploadBytes = upload_bytes;
  return out;
}

// At most this many failed resolvers are kept across all records, first seen first.
constexpr std::size_t kMaxFailedResolvers = 5;

MutableRecordPtr CombineWeb(const Typed<WebRecord>& rs) {
  auto out = StartFrom(rs);
  out->WebURL = rs.back()->WebURL;
  WeightedAvg<std::uint32_t> ttfb, dns;
  // The views point into the input records' strings and are copied into the output before the
  // function returns.
  std::vector<std::string_view> failed;
  for (const auto* r : rs) {
    if (!r->DNSResolver.empty()) out->DNSResolver = r->DNSResolver;
    if (!r->ServerPoP.empty()) out->ServerPoP = r->ServerPoP;
    ttfb.Add(r->TTFBUs, r->SampleCount);
    dns.Add(r->DNSUs, r->SampleCount);
    std::string_view list = r->DNSFailedResolvers;
    // Splits at commas. The last piece has no comma after it, and the loop stops taking pieces
    // once five are held.
    while (!list.empty() && failed.size() < kMaxFailedResolvers) {
      const auto comma = list.find(',');
      failed.push_back(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) out->DNSFailedResolvers.push_back(',');
    out->DNSFailedResolvers.append(failed[i]);
  }
  out->TTFBUs = ttfb.Avg();
  out->DNSUs = dns.Avg();
  // TTFB and DNS share SampleCount as their weight, so the TTFB total is the sample count.
  out->SampleCount = U32(ttfb.TotalCount());
  return out;
}

MutableRecordPtr CombineWiFi(const Typed<WiFiLinkRecord>& rs) {
  auto out = StartFrom(rs);
  const auto* last = rs.back();
  // Each average is weighted by its own count, because a record can have RSSI samples without rate
  // samples.
  WeightedAvg<std::int32_t> rssi, snr, noise;
  WeightedAvg<std::uint32_t> tx, rx;
  for (const auto* r : rs) {
    rssi.Add(r->RSSIAvg, r->RSSICount);
    snr.Add(r->SNRAvg, r->SNRCount);
    noise.Add(r->NoiseAvg, r->NoiseCount);
    tx.Add(r->TxRateMbps, r->TxRateCount);
    rx.Add(r->RxRateMbps, r->RxRateCount);
  }
  out->RSSIAvg = rssi.Avg();
  out->RSSICount = U32(rssi.TotalCount());
  out->SNRAvg = snr.Avg();
  out->SNRCount = U32(snr.TotalCount());
  out->NoiseAvg = noise.Avg();
  out->NoiseCount = U32(noise.TotalCount());
  out->TxRateMbps = tx.Avg();
  out->TxRateCount = U32(tx.TotalCount());
  out->RxRateMbps = rx.Avg();
  out->RxRateCount = U32(rx.TotalCount());
  out->FrequencyMHz = last->FrequencyMHz;
  out->ChannelWidth = last->ChannelWidth;
  out->ChannelNumber = last->ChannelNumber;
  out->ChannelBand = last->ChannelBand;
  out->SupportedWlanChannels = last->SupportedWlanChannels;
  out->MCS = last->MCS;
  out->NSS = last->NSS;
  out->PhyMode = last->PhyMode;
  out->Security = last->Security;
  return out;
}

// Every average is weighted by SampleCount, and hardware details come from the last record.
MutableRecordPtr CombineSystem(const Typed<SystemTelemetryRecord>& rs) {
  auto out = StartFrom(rs);
  out->Hardware = rs.back()->Hardware;
  WeightedAvg<double> cpu, swap_pct, vyn_cpu, battery;
  WeightedAvg<std::uint64_t> mem, swap, disk, vyn_mem, vyn_disk;
  for (const auto* r : rs) {
    const std::uint64_t w = r->SampleCount;
    cpu.Add(r->CPUAvgPct, w);
    mem.Add(r->MemUsedAvgBytes, w);
    swap.Add(r->SwapUsedAvgBytes, w);
    swap_pct.Add(r->SwapAvgPct, w);
    disk.Add(r->DiskUsedAvgBytes, w);
    vyn_cpu.Add(r->VynCPUAvgPct, w);
    vyn_mem.Add(r->VynMemAvgBytes, w);
    vyn_disk.Add(r->VynDiskAvgBytes, w);
    if (r->BatteryAvgPct) battery.Add(*r->BatteryAvgPct, w);
  }
  out->CPUAvgPct = cpu.Avg();
  out->MemUsedAvgBytes = mem.Avg();
  out->SwapUsedAvgBytes = swap.Avg();
  out->SwapAvgPct = swap_pct.Avg();
  out->DiskUsedAvgBytes = disk.Avg();
  out->VynCPUAvgPct = vyn_cpu.Avg();
  out->VynMemAvgBytes = vyn_mem.Avg();
  out->VynDiskAvgBytes = vyn_disk.Avg();
  // Battery is averaged only over records that have it, and it stays unset when none do.
  if (battery.TotalCount() > 0) out->BatteryAvgPct = battery.Avg();
  out->SampleCount = U32(cpu.TotalCount());
  return out;
}

template <class R, class F>
RecordCombinerFunc Wrap(F combine) {
  // Filtering first means a combiner never receives an empty or foreign-typed list. A window
  // without a matching record yields null.
  return [combine](std::span<const RecordPtr> records) -> MutableRecordPtr {
    auto typed = Filter<R>(records);
    if (typed.empty()) return nullptr;
    return combine(typed);
  };
}

}  // namespace

// A null clock falls back to the system clock. The scores and digest combiners read Now on each
// call, so the re-aging reflects when combining happens, not when the combiner was made.
RecordCombinerFunc RecordCombiner(DatasetType t, std::shared_ptr<Clock> clock) {
  if (!clock) clock = SystemClock();
  switch (t) {
    case DatasetType::kVynit:
      return Wrap<VynitRecord>(CombineVynit);
    case DatasetType::kResponsiveness:
      return Wrap<ResponsivenessRecord>(CombineResponsiveness);
    case DatasetType::kReliability:
      return Wrap<ReliabilityRecord>(CombineReliability);
    case DatasetType::kScores:
      return Wrap<ScoresRecord>([clock](const Typed<ScoresRecord>& rs) { return CombineScores(rs, clock->Now()); });
    case DatasetType::kDigest:
      return Wrap<DigestRecord>([clock](const Typed<DigestRecord>& rs) { return CombineDigest(rs, clock->Now()); });
    case DatasetType::kSpeed:
      return Wrap<SpeedRecord>(CombineSpeed);
    case DatasetType::kWebResponsiveness:
      return Wrap<WebRecord>(CombineWeb);
    case DatasetType::kWiFiLink:
      return Wrap<WiFiLinkRecord>(CombineWiFi);
    case DatasetType::kSystemTelemetry:
      return Wrap<SystemTelemetryRecord>(CombineSystem);
    // These types get a null function, which NewDatasetAggregate reports as a topology error.
    case DatasetType::kSpeedProgress:
    case DatasetType::kNearbyAP:
      return nullptr;
  }
  // Reached only for a value outside the enumerators handled above.
  return nullptr;
}

}  // namespace vyn::datasets
