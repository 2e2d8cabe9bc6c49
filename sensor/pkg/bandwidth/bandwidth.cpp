/*
 * Names and parses speed-test engines, collects per-run bandwidth results into a Summary, converts
 * results, summaries and reports to and from JSON, and formats bandwidth values, server labels and
 * test URLs. Summary::Add updates totals, min, max and mean as each Result arrives, while Median
 * and Percentile sort a fresh copy of the bandwidths on each call. Durations are written as raw
 * Duration tick counts and wall times as Unix milliseconds, and the readers convert them back the
 * same way, reading missing keys as zero or empty. ServerPoPFromHeader takes its label from the
 * first response header that yields one.
 */
#include "sensor/pkg/bandwidth/bandwidth.h"

#include <algorithm>
#include <cmath>

#include "sensor/pkg/base/unix_time.h"

namespace vyn::bandwidth {

const Error& ErrBandwidthTestTimedOut() {
  // A function-local static gives one instance, created on first use, so identity-based error
  // matching sees the same sentinel from every caller.
  static const Error e = Error::Sentinel("bandwidth test timed out or was canceled");
  return e;
}
const Error& ErrUploadAttemptTimedOut() {
  static const Error e = Error::Sentinel("upload attempt timed out");
  return e;
}
const Error& ErrConnectionResetSlowUpload() {
  static const Error e = Error::Sentinel("connection reset by peer, possibly due to a too-slow upload");
  return e;
}

std::string EngineName(SpeedEngine e) {
  switch (e) {
    case SpeedEngine::kVyn:
      return "vyn";
    case SpeedEngine::kIPerf:
      return "iperf";
    case SpeedEngine::kWave:
      return "wave";
    case SpeedEngine::kTR471:
      return "tr471";
  }
  // A value outside the named cases falls through the switch and is printed as its number.
  return std::to_string(static_cast<int>(e));
}

vyn::Result<SpeedEngine> ParseSpeedEngine(std::string_view name) {
  for (SpeedEngine e : {SpeedEngine::kVyn, SpeedEngine::kIPerf, SpeedEngine::kWave, SpeedEngine::kTR471}) {
    // Parsing compares against EngineName, so names and parsing stay in step; the match is exact
    // and case-sensitive.
    if (EngineName(e) == name) return e;
  }
  return Failf("unsupported speed test engine: {}", name);
}

// --- Summary -------------------------------------------------------------

void Summary::Add(const Result& r) {
  Results.push_back(r);
  TotalBytes += r.BytesTransferred;
  TotalTime += r.TestDuration;
  TestCount += 1;
  // The first result sets both min and max, so the zero they start at never counts as a reading.
  if (Results.size() == 1) {
    MaxBandwidth = r.Bandwidth;
    MinBandwidth = r.Bandwidth;
  } else {
    MaxBandwidth = std::max(MaxBandwidth, r.Bandwidth);
    MinBandwidth = std::min(MinBandwidth, r.Bandwidth);
  }
  // The mean is recomputed from every result on each Add: bandwidths 10 and 30 give 20.
  double sum = 0;
  for (const auto& x : Results) sum += x.Bandwidth;
  AvgBandwidth = sum / static_cast<double>(Results.size());
}

namespace {
std::vector<double> SortedBandwidths(const std::vector<Result>& results) {
  std::vector<double> v;
  v.reserve(results.size());
  for (const auto& r : results) v.push_back(r.Bandwidth);
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

double Summary::Median() const {
  if (Results.empty()) return 0;
  auto v = SortedBandwidths(Results);
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  // For an even count the two middle values are averaged: 1, 3, 5, 7 gives (3 + 5) / 2 = 4.
  return (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Summary::Percentile(double p) const {
  if (Results.empty()) return 0;
  auto v = SortedBandwidths(Results);
  // The rank rounds down: with p = 90 and 5 values, floor(0.9 × 4) = 3 selects v[3]. The clamp
  // keeps a p outside 0 to 100 within the vector.
  double pos = std::floor(p / 100.0 * static_cast<double>(v.size() - 1));
  auto idx = static_cast<std::size_t>(std::clamp(pos, 0.0, static_cast<double>(v.size() - 1)));
  return v[idx];
}

// --- JSON ----------------------------------------------------------------

namespace {
std::int64_t UnixMilli(WallTime t) {
  // The count is truncated to whole milliseconds, so anything finer is lost in a JSON round trip.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

nlohmann::ordered_json ToJson(const Result& r) {
  nlohmann::ordered_json j;
  j["direction"] = r.Direction;
  j["connections"] = r.Connections;
  j["bytes_attempted"] = r.BytesAttempted;
  j["bytes_transferred"] = r.BytesTransferred;
  j["bytes_ignored_slow_start"] = r.BytesIgnoredInSlowStart;
  // This is the raw Duration tick count, which ResultFromJson reads back with the same unit.
  j["test_duration"] = r.TestDuration.count();
  j["bandwidth"] = r.Bandwidth;
  return j;
}

nlohmann::ordered_json ToJson(const Summary& s) {
  nlohmann::ordered_json j;
  j["results"] = nlohmann::ordered_json::array();
  for (const auto& r : s.Results) j["results"].push_back(ToJson(r));
  j["total_bytes"] = s.TotalBytes;
  j["total_time"] = s.TotalTime.count();
  j["max_bandwidth"] = s.MaxBandwidth;
  j["min_bandwidth"] = s.MinBandwidth;
  j["avg_bandwidth"] = s.AvgBandwidth;
  j["reported_bandwidth"] = s.ReportedBandwidth;
  j["test_count"] = s.TestCount;
  j["start_time"] = UnixMilli(s.StartTime);
  j["end_time"] = UnixMilli(s.EndTime);
  // server_pop is omitted when empty; SummaryFromJson reads a missing key as an empty string.
  if (!s.ServerPoP.empty()) j["server_pop"] = s.ServerPoP;
  return j;
}

nlohmann::ordered_json ToJson(const Report& r) {
  nlohmann::ordered_json j;
  j["session_id"] = r.SessionID;
  j["device_id"] = r.DeviceID;
  j["timestamp"] = r.Timestamp;
  j["test_type"] = r.TestType;
  j["engine"] = r.Engine;
  j["server_url"] = r.ServerURL;
  j["bandwidth_tier"] = r.BandwidthTier;
  j["bandwidth_group"] = r.BandwidthGroup;
  // Each summary is written only when present, and error only when it is non-empty.
  if (r.Download) j["download_summary"] = ToJson(*r.Download);
  if (r.Upload) j["upload_summary"] = ToJson(*r.Upload);
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

vyn::Result<Result> ResultFromJson(const nlohmann::ordered_json& j) {
  // nlohmann's value() throws when a key holds a different type or j is not an object; the catch
  // turns that into an error result.
  try {
    Result r;
    r.Direction = j.value("direction", "");
    r.Connections = j.value("connections", 0);
    r.BytesAttempted = j.value("bytes_attempted", std::int64_t{0});
    r.BytesTransferred = j.value("bytes_transferred", std::int64_t{0});
    r.BytesIgnoredInSlowStart = j.value("bytes_ignored_slow_start", std::int64_t{0});
    r.TestDuration = Duration(j.value("test_duration", std::int64_t{0}));
    r.Bandwidth = j.value("bandwidth", 0.0);
    return r;
  } catch (const std::exception& e) {
    return Failf("invalid bandwidth result: {}", e.what());
  }
}

vyn::Result<Summary> SummaryFromJson(const nlohmann::ordered_json& j) {
  try {
    Summary s;
    // Missing or non-array results leave Results empty, while one bad entry fails the whole
    // summary. The totals below are read as stored, not recomputed through Add.
    if (j.contains("results") && j["results"].is_array()) {
      for (const auto& x : j["results"]) {
        auto r = ResultFromJson(x);
        if (!r) return Fail(r.error());
        s.Results.push_back(*r);
      }
    }
    s.TotalBytes = j.value("total_bytes", std::int64_t{0});
    s.TotalTime = Duration(j.value("total_time", std::int64_t{0}));
    s.MaxBandwidth = j.value("max_bandwidth", 0.0);
    s.MinBandwidth = j.value("min_bandwidth", 0.0);
    s.AvgBandwidth = j.value("avg_bandwidth", 0.0);
    s.ReportedBandwidth = j.value("reported_bandwidth", 0.0);
    s.TestCount = j.value("test_count", 0);
    s.StartTime = WallTimeFromUnixMilli(j.value("start_time", std::int64_t{0}));
    s.EndTime = WallTimeFromUnixMilli(j.value("end_time", std::int64_t{0}));
    s.ServerPoP = j.value("server_pop", "");
    return s;
  } catch (const std::exception& e) {
    return Failf("invalid bandwidth summary: {}", e.what());
  }
}

// --- Texts ---------------------------------------------------------------

std::string FormatBandwidth(double bps) {
  // Units step by powers of 1000 with two decimals: 1500000 formats as "1.50 Mbps".
  if (bps < 1000) return fmt::format("{:.2f} bps", bps);
  if (bps < 1e6) return fmt::format("{:.2f} Kbps", bps / 1000);
  if (bps < 1e9) return fmt::format("{:.2f} Mbps", bps / 1e6);
  return fmt::format("{:.2f} Gbps", bps / 1e9);
}

namespace {
std::string_view TrimSpace(std::string_view s) {
  // These are the six ASCII whitespace characters.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string ServerPoPFromHeader(const httpclient::Headers& h) {
  // Sources are tried in a fixed order: X-Vyn-Server-PoP, Cf-Meta-Colo, the part of Cf-Ray after
  // its last dash, then the last X-Served-By node.
  const std::string pop = h.Get("X-Vyn-Server-PoP");
  if (auto v = TrimSpace(pop); !v.empty()) return std::string(v);
  const std::string colo = h.Get("Cf-Meta-Colo");
  if (auto v = TrimSpace(colo); !v.empty()) return std::string(v);
  std::string ray = h.Get("Cf-Ray");
  // A dash at the very end leaves no code after it, so it is skipped: "abc-XYZ" yields "XYZ".
  if (auto dash = ray.rfind('-'); dash != std::string::npos && dash + 1 < ray.size()) {
    if (auto code = TrimSpace(std::string_view(ray).substr(dash + 1)); !code.empty()) return std::string(code);
  }
  std::string served = h.Get("X-Served-By");
  if (!served.empty()) {
    std::string_view last = served;
    // Only the last comma-separated node is used.
    if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    last = TrimSpace(last);
    if (last.starts_with("cache-")) {
      auto dash = last.rfind('-');
      // "cache-" is six characters long, so requiring dash > 6 needs another dash with at least
      // one character after the prefix: "cache-abc-XYZ" yields "XYZ", while "cache-XYZ" falls
      // through to the whole name.
      if (dash != std::string_view::npos && dash > 6 && dash + 1 < last.size())
        return std::string(last.substr(dash + 1));
    }
    // A node name of another form is the best label there is.
    return std::string(last);
  }
  // An empty string means no header gave a label.
  return {};
}

std::string BuildTestURL(std::string_view serverURL, std::string_view direction, std::int64_t bytes) {
  // One trailing slash is removed so the path has no double slash: "srv/" with kUpload and 100
  // bytes gives "srv/__up?bytes=100". Any direction other than kUpload maps to __down.
  if (serverURL.ends_with('/')) serverURL.remove_suffix(1);
  return fmt::format("{}/{}?bytes={}", serverURL, direction == kUpload ? "__up" : "__down", bytes);
}

}  // namespace vyn::bandwidth
