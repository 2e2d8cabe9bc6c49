/*
 * Builds the Vyn Score windows of the sensor summary and writes them as JSON.
 * SummaryBuilder::Scores walks ScoreWindows in order. For each window, BuildVynScore takes one
 * network's in-memory digest records from the window's source buffer, adds finer records that
 * start after the last coarse one, combines them into one digest record, and turns its scores and
 * statistics into a VynScore. Each result is cached per window length, keyed by starting second,
 * for a single network. The ToJson functions write the structs through JsonWriter in a fixed field
 * order, leaving out absent optional values; SafeJson re-encodes raw JSON text through the same
 * writer.
 */
#include "sensor/vynstore/store/summary.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "sensor/pkg/methodology/score.h"
#include "sensor/vynstore/datasets/json_writer.h"

namespace vyn::vynstore {
namespace {

using datasets::DigestRecord;
using datasets::JsonWriter;
using datasets::RecordPtr;

// Floors, so a time 1.5 ms before the epoch gives −2, not −1.
std::int64_t Millis(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// Recursive copy of a parsed value. ordered_json keeps the source's object key order, and numbers
// keep their parsed kind (signed, unsigned or float); null and any other type are written as null.
void WriteJson(JsonWriter& w, const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      w.BeginObject();
      for (const auto& [k, item] : v.items()) {
        w.EscapedKey(k);
        WriteJson(w, item);
      }
      w.EndObject();
      break;
    case nlohmann::ordered_json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteJson(w, item);
      w.EndArray();
      break;
    case nlohmann::ordered_json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::ordered_json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      w.Int(v.get<std::int64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_unsigned:
      w.Uint(v.get<std::uint64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    default:
      w.Null();
  }
}

// display and score appear only when set, but included is always written, so an empty Score still
// gives {"included":false}.
void WriteScoreFields(JsonWriter& w, const Score& s) {
  if (s.display) {
    w.Key("display");
    w.Int(*s.display);
  }
  if (s.score) {
    w.Key("score");
    w.Double(*s.score);
  }
  w.Key("included");
  w.Bool(s.included);
}

// Metrics are written as {"value": x}, in the std::map's name order.
void WriteScore(JsonWriter& w, const Score& s) {
  w.BeginObject();
  WriteScoreFields(w, s);
  if (!s.components.empty()) {
    w.Key("components");
    w.BeginObject();
    for (const auto& [name, m] : s.components) {
      w.EscapedKey(name);
      w.BeginObject();
      w.Key("value");
      w.Double(m.value);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

// Key naming, for example with "lag" and "us": lag_count always, lag_mean_us and lag_std_us with
// the unit, lag_skew without it. When lost is given, latency_lost_count follows the count even if
// it is zero.
void WriteStat(JsonWriter& w, std::string_view name, std::string_view unit, const Digest::Stat& s,
               const std::uint32_t* lost = nullptr) {
  const std::string n(name);
  w.Key(n + "_count");
  w.Uint(s.count);
  if (lost) {
    w.Key("latency_lost_count");
    w.Uint(*lost);
  }
  const std::string suffix = unit.empty() ? "" : "_" + std::string(unit);
  if (s.mean) {
    w.Key(n + "_mean" + suffix);
    w.Double(*s.mean);
  }
  if (s.std) {
    w.Key(n + "_std" + suffix);
    w.Double(*s.std);
  }
  if (s.skew) {
    w.Key(n + "_skew");
    w.Double(*s.skew);
  }
}

void WriteDigest(JsonWriter& w, const Digest& d) {
  w.BeginObject();
  w.Key("measured_ms");
  w.Uint(d.measured_ms);
  w.Key("unresponsive_ms");
  w.Uint(d.unresponsive_ms);
  if (d.speed_age_ms) {
    w.Key("speed_age_ms");
    w.Uint(*d.speed_age_ms);
  }
  WriteStat(w, "lag", "us", d.lag);
  WriteStat(w, "latency", "us", d.latency, &d.latency_lost_count);
  WriteStat(w, "download", "kbps", d.download);
  WriteStat(w, "upload", "kbps", d.upload);
  WriteStat(w, "rssi", "dbm", d.rssi);
  w.EndObject();
}

// A zero duration, an empty version or a zero updated_ts is left out. The overall score's fields
// sit inline in this object, before components and digest.
void WriteVynScore(JsonWriter& w, const VynScore& s) {
  w.BeginObject();
  if (s.duration_ms != 0) {
    w.Key("duration_ms");
    w.Int(s.duration_ms);
  }
  if (!s.score_version.empty()) {
    w.Key("score_version");
    w.String(s.score_version);
  }
  if (s.updated_ts != 0) {
    w.Key("updated_ts");
    w.Int(s.updated_ts);
  }
  WriteScoreFields(w, s.score);
  if (!s.components.empty()) {
    w.Key("components");
    w.BeginObject();
    for (const auto& [name, c] : s.components) {
      w.EscapedKey(name);
      WriteScore(w, c);
    }
    w.EndObject();
  }
  if (s.digest) {
    w.Key("digest");
    WriteDigest(w, *s.digest);
  }
  w.EndObject();
}

template <typename F>
std::string Encode(F&& f) {
  // The writer lives in an inner block so it is destroyed before out is returned, and anything it
  // does to out on destruction is included.
  std::string out;
  {
    JsonWriter w(out);
    f(w);
  }
  return out;
}

// m2 and m3 are sums of squared and cubed deviations. The mean needs one sample, the deviation two
// and the skew three; zero or non-finite results are omitted. Samples 1, 2 and 3 give m2 = 2 and a
// deviation of sqrt(2/3) ≈ 0.816; m3 = 0, so there is no skew.
Digest::Stat StatOf(std::uint64_t count, double avg, double m2, double m3) {
  Digest::Stat s;
  s.count = count;
  if (count == 0) return s;
  s.mean = avg;
  if (count >= 2) {
    double sd = std::sqrt(m2 / static_cast<double>(count));
    if (sd > 0 && std::isfinite(sd)) s.std = sd;
  }
  if (count >= 3 && m2 > 0) {
    double skew = std::sqrt(static_cast<double>(count)) * m3 / std::pow(m2, 1.5);
    if (skew != 0 && std::isfinite(skew)) s.skew = skew;
  }
  return s;
}

bool SameNetwork(const RecordPtr& r, std::string_view hash) {
  // Null records, records without dimensions and records that are not digests never match.
  return r && r->Dims() && r->Type() == datasets::DatasetType::kDigest && r->Dims()->NetworkHash() == hash;
}

}  // namespace

std::string ToJson(const Score& s) {
  return Encode([&](JsonWriter& w) { WriteScore(w, s); });
}
std::string ToJson(const Digest& d) {
  return Encode([&](JsonWriter& w) { WriteDigest(w, d); });
}
std::string ToJson(const VynScore& s) {
  return Encode([&](JsonWriter& w) { WriteVynScore(w, s); });
}

std::string ToJson(const VynSummary& s) {
  return Encode([&](JsonWriter& w) {
    w.BeginObject();
    w.Key("version");
    w.String(s.version);
    w.Key("created_ts");
    w.Int(s.created_ts);
    w.Key("tags");
    w.BeginObject();
    for (const auto& [k, raw] : s.tags) {
      w.EscapedKey(k);
      // Tag values are written as given, so each must already be JSON text, such as SafeJson's
      // output.
      w.Raw(raw);
    }
    w.EndObject();
    if (s.vyn_score) {
      w.Key("vyn_score");
      WriteVynScore(w, *s.vyn_score);
    }
    if (!s.vyn_scores.empty()) {
      w.Key("vyn_scores");
      w.BeginArray();
      for (const auto& v : s.vyn_scores) WriteVynScore(w, v);
      w.EndArray();
    }
    w.EndObject();
  });
}

std::string SafeJson(std::string_view json) {
  // Parsing without exceptions; invalid text yields a discarded value, which turns into "null".
  auto v = nlohmann::ordered_json::parse(json, nullptr, false);
  if (v.is_discarded()) return "null";
  return Encode([&](JsonWriter& w) { WriteJson(w, v); });
}

const std::vector<ScoreWindow>& ScoreWindows() {
  // The minute and the 5 minutes come from one-second records alone. The hour uses minute records,
  // then seconds after them. The day uses half-hour records, then minutes, then seconds.
  static const std::vector<ScoreWindow> windows = {
      {60000, "digest_1s", {}},
      {300000, "digest_1s", {}},
      {3600000, "digest_1m", {"digest_1s"}},
      {86400000, "digest_30m", {"digest_1m", "digest_1s"}},
  };
  return windows;
}

std::pair<std::int64_t, double> ScaleScore(double display_scaled) {
  // The display is rounded with halves away from zero (49.5 gives 50); the raw score comes from
  // InverseDisplayScale on the unrounded value.
  return {static_cast<std::int64_t>(std::round(display_scaled)), methodology::InverseDisplayScale(display_scaled)};
}

Digest DigestOf(const DigestRecord& r, std::int64_t window_ms) {
  Digest d;
  // The combined measured time never exceeds the window, so a minute window reports at most 60000.
  d.measured_ms = std::min<std::uint64_t>(r.MeasuredMs, static_cast<std::uint64_t>(window_ms));
  d.unresponsive_ms = r.UnresponsiveMs;
  d.speed_age_ms = r.SpeedAgeMs;
  d.lag = StatOf(r.LagCount, r.LagAvgUs, r.LagUsVarianceSum, r.LagUsSkewSum);
  d.latency = StatOf(r.LatencyCount, r.LatencyAvgUs, r.LatencyUsVarianceSum, r.LatencyUsSkewSum);
  d.latency_lost_count = r.LatencyLostCount;
  d.download = StatOf(r.DownloadCount, r.DownloadAvgKbps, r.DownloadKbpsVarianceSum, r.DownloadKbpsSkewSum);
  d.upload = StatOf(r.UploadCount, r.UploadAvgKbps, r.UploadKbpsVarianceSum, r.UploadKbpsSkewSum);
  d.rssi = StatOf(r.RSSICount, r.RSSIAvgDbm, r.RSSIDbmVarianceSum, r.RSSIDbmSkewSum);
  return d;
}

SummaryBuilder::SummaryBuilder(std::shared_ptr<Clock> clock, BufferLookup buffers)
    : clock_(std::move(clock)),
      buffers_(std::move(buffers)),
      combiner_(datasets::RecordCombiner(datasets::DatasetType::kDigest, clock_)) {}

RecordPtr SummaryBuilder::NewestDigest() const {
  auto buf = buffers_("digest_1s");
  // Null when there is no "digest_1s" buffer.
  return buf ? buf->Last() : nullptr;
}

std::vector<VynScore> SummaryBuilder::Scores(std::string_view network_hash, Time now) {
  std::vector<VynScore> out;
  std::optional<VynScore> previous;
  for (const auto& w : ScoreWindows()) {
    auto s = BuildVynScore(w, network_hash, now);
    // A window that has no score before any score exists is dropped, so the list can hold fewer
    // than four entries. A repeated score keeps the shorter window's digest and updated_ts.
    if (!s && previous) {
      // A window without records of its own repeats the shorter window's
      // score under its own length.
      s = previous;
      s->duration_ms = w.length_ms;
    }
    if (s) {
      out.push_back(*s);
      previous = s;
    }
  }
  return out;
}

std::optional<VynScore> SummaryBuilder::BuildVynScore(const ScoreWindow& w, std::string_view network_hash, Time now) {
  const Time start = now - std::chrono::milliseconds(w.length_ms);
  // The cache key is the starting second. At now 10:01:30.5 the minute starts at 10:00:30.5, which
  // floors to 10:00:30, so any call within that same second is a hit; an empty result is cached as
  // well.
  const std::int64_t start_s = std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count();
  {
    std::shared_lock l(cache_mu_);
    if (cache_network_ == network_hash) {
      auto it = cache_.find(w.length_ms);
      if (it != cache_.end() && it->second.start_s == start_s) return it->second.score;
    }
  }
  // Counts cache misses only.
  computations_.fetch_add(1);

  std::vector<RecordPtr> kept;
  if (auto buf = buffers_(w.source)) {
    for (auto& r : buf->Since(start)) {
      if (SameNetwork(r, network_hash)) kept.push_back(std::move(r));
    }
  }
  std::optional<VynScore> result;
  if (!kept.empty()) {
    // Finer records only from the end of the last coarse window on: an
    // aggregate record is stamped with its window's start, so records from
    // inside that window are already part of it.
    Time cutoff = kept.back()->Metadata().Timestamp + std::chrono::milliseconds(kept.back()->Metadata().IntervalMs);
    // Later sources are taken finest-last. Once records are added, cutoff moves past them, so the
    // next source only fills the time after them. For the hour, a 10:00 minute record (60000 ms
    // long) gives a cutoff of 10:01:00, so seconds from 10:01:00 on are added.
    for (const auto& later : w.later) {
      auto buf = buffers_(later);
      if (!buf) continue;
      bool added = false;
      for (auto& r : buf->Since(cutoff)) {
        // The timestamp is checked again here, so no record starting before cutoff is taken,
        // whatever Since returns.
        if (!SameNetwork(r, network_hash) || r->Metadata().Timestamp < cutoff) continue;
        kept.push_back(std::move(r));
        added = true;
      }
      if (added) {
        cutoff = kept.back()->Metadata().Timestamp + std::chrono::milliseconds(kept.back()->Metadata().IntervalMs);
      }
    }
    auto combined = combiner_(kept);
    // No score unless the combiner yields a digest record that has a responsiveness score.
    const auto* d = combined ? datasets::As<DigestRecord>(*combined) : nullptr;
    if (d && d->ResponsivenessScore) {
      VynScore v;
      v.duration_ms = w.length_ms;
      v.score_version = std::string(kScoreVersion);
      // The start time of the last kept record, which is the last one appended.
      v.updated_ts = Millis(kept.back()->Metadata().Timestamp);
      auto [display, raw] = ScaleScore(d->VynScore);
      v.score = Score{display, raw, true, {}};

      auto [rd, rr] = ScaleScore(*d->ResponsivenessScore);
      Score resp{rd, rr, true, {}};
      if (d->LagCount > 0) resp.components["internet_lag_us"] = Metric{d->LagAvgUs};
      v.components["responsiveness_score"] = resp;
      if (d->ReliabilityScore) {
        auto [ld, lr] = ScaleScore(*d->ReliabilityScore);
        // Measured share of the window: 48000 out of 60000 is 0.8 and counts; 40000 out of 60000
        // (≈0.67) does not.
        const bool included =
            static_cast<double>(d->MeasuredMs) / static_cast<double>(w.length_ms) >= kReliabilityInclusion;
        v.components["reliability_score"] = Score{ld, lr, included, {}};
      }
      if (d->SpeedScore) {
        auto [bd, br] = ScaleScore(*d->SpeedScore);
        // A speed test needs a known age no greater than the window; a test two hours old counts
        // for the day but not for the hour.
        const bool included = d->SpeedAgeMs && static_cast<std::int64_t>(*d->SpeedAgeMs) <= w.length_ms;
        Score bw{bd, br, included, {}};
        if (d->DownloadCount > 0) bw.components["download_bandwidth_kbps"] = Metric{d->DownloadAvgKbps};
        if (d->UploadCount > 0) bw.components["upload_bandwidth_kbps"] = Metric{d->UploadAvgKbps};
        v.components["bandwidth_score"] = bw;
      }
      v.digest = DigestOf(*d, w.length_ms);
      result = std::move(v);
    }
  }

  std::unique_lock l(cache_mu_);
  // The cache holds one network at a time, so a request for another network drops every cached
  // window.
  if (cache_network_ != network_hash) {
    cache_.clear();
    cache_network_ = std::string(network_hash);
  }
  cache_[w.length_ms] = Cached{result, start_s};
  return result;
}

}  // namespace vyn::vynstore
