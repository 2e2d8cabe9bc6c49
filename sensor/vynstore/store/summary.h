// The sensor summary: the Vyn Score over the last minute, 5 minutes, hour
// and day, with its component scores and a statistics digest, computed from
// the digest records held in memory (never from disk).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/vynstore/datasets/combine.h"
#include "sensor/vynstore/datasets/records.h"
#include "sensor/vynstore/manager/record_buffer.h"

namespace vyn::vynstore {

using datasets::Time;

inline constexpr std::string_view kSummaryVersion = "2.0.0";
inline constexpr std::string_view kScoreVersion = "1.2.0";
// Reliability counts for a window once this share of it was measured.
inline constexpr double kReliabilityInclusion = 0.8;

struct Metric {
  double value = 0;
};

struct Score {
  std::optional<std::int64_t> display;       // "display", display scale 0..100
  std::optional<double> score;               // "score", raw 0..1
  bool included = false;                     // "included"
  std::map<std::string, Metric> components;  // "components": metric name → value
};

// Statistics of a window. Means, deviations and skews are absent when
// there is nothing to say (no samples, too few, no spread).
struct Digest {
  struct Stat {
    std::uint64_t count = 0;
    std::optional<double> mean, std, skew;
  };
  std::uint64_t measured_ms = 0;
  std::uint32_t unresponsive_ms = 0;
  std::optional<std::uint64_t> speed_age_ms;
  Stat lag;      // µs
  Stat latency;  // µs
  std::uint32_t latency_lost_count = 0;
  Stat download;  // kbps
  Stat upload;    // kbps
  Stat rssi;      // dBm
};

struct VynScore {
  std::int64_t duration_ms = 0;
  std::string score_version;
  std::int64_t updated_ts = 0;
  Score score;  // the overall score; its fields are written inline
  std::map<std::string, Score> components;
  std::optional<Digest> digest;
};

struct VynSummary {
  std::string version;
  std::int64_t created_ts = 0;
  std::map<std::string, std::string> tags;  // key → raw JSON
  std::optional<VynScore> vyn_score;
  std::vector<VynScore> vyn_scores;
};

// JSON forms (HTML-safe escaping, map keys sorted, no trailing newline).
std::string ToJson(const Score& s);
std::string ToJson(const Digest& d);
std::string ToJson(const VynScore& s);
std::string ToJson(const VynSummary& s);
// A raw JSON text re-encoded with the escaping above (invalid input: null).
std::string SafeJson(std::string_view json);

struct ScoreWindow {
  std::int64_t length_ms;
  std::string_view source;
  std::vector<std::string_view> later;  // finer sources for the part not yet aggregated
};
const std::vector<ScoreWindow>& ScoreWindows();

// Display-scaled value → (rounded display, raw score).
std::pair<std::int64_t, double> ScaleScore(double display_scaled);
Digest DigestOf(const datasets::DigestRecord& r, std::int64_t window_ms);

class SummaryBuilder {
 public:
  using BufferLookup = std::function<std::shared_ptr<datasets::RecordBuffer>(std::string_view key)>;
  SummaryBuilder(std::shared_ptr<Clock> clock, BufferLookup buffers);

  // The newest "digest_1s" record (null when none).
  datasets::RecordPtr NewestDigest() const;
  // The windows' scores for the network of the newest digest record: each
  // window in order, a window without a score repeating the previous one's
  // with its own length. Empty without digest records.
  std::vector<VynScore> Scores(std::string_view network_hash, Time now);
  // One window's score, or none.
  std::optional<VynScore> BuildVynScore(const ScoreWindow& w, std::string_view network_hash, Time now);
  // Forgets the cached window scores (benchmarks of the cold path).
  void ClearCache() {
    std::unique_lock l(cache_mu_);
    cache_.clear();
  }
  // Window computations done so far (cache misses), for tests.
  std::uint64_t Computations() const { return computations_.load(); }

 private:
  struct Cached {
    std::optional<VynScore> score;
    std::int64_t start_s = 0;
  };
  std::shared_ptr<Clock> clock_;
  BufferLookup buffers_;
  datasets::RecordCombinerFunc combiner_;
  std::shared_mutex cache_mu_;
  std::string cache_network_;
  std::map<std::int64_t, Cached> cache_;  // by window length
  std::atomic<std::uint64_t> computations_{0};
};

}  // namespace vyn::vynstore
