// Download and upload throughput against a speed-test server.
//
// The server offers GET "/__down?bytes=N" (N bytes back) and POST
// "/__up?bytes=N" (a body of N bytes). A *basic* test moves a fixed amount
// over one connection; a *peak* test tries to fill the link with parallel
// connections. Four engines share the BandwidthTester interface:
//   "vyn"   (0) escalating transfer sizes and connection counts,
//   "iperf" (1) not available in this build,
//   "wave"  (2) a timed test that steps from 2 to 4 to 6 connections,
//   "tr471" (3) the UDP capacity test of package udpst.
// Every test returns a Summary of Results; a progress callback sees each
// Result as it is produced (from the measuring thread; the wave engine
// calls it from its monitor thread).
//
// A deadline that merely cuts a transfer short is not a failure: the
// bytes moved so far count. Any real failure returns the error alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpclient/client.h"
#include "sensor/pkg/httpclient/tls.h"
#include "sensor/pkg/udpst/udpst.h"

namespace vyn::bandwidth {

enum class SpeedEngine : int { kVyn = 0, kIPerf = 1, kWave = 2, kTR471 = 3 };

// "vyn", "iperf", "wave", "tr471" (the number as text for unknown values).
std::string EngineName(SpeedEngine e);
// The engine of a name (exact, lower case); "unsupported speed test engine: %v".
vyn::Result<SpeedEngine> ParseSpeedEngine(std::string_view name);

inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kUpload = "upload";

// "bandwidth test timed out or was canceled"
const Error& ErrBandwidthTestTimedOut();
// "upload attempt timed out"
const Error& ErrUploadAttemptTimedOut();
// "connection reset by peer, possibly due to a too-slow upload"
const Error& ErrConnectionResetSlowUpload();

struct Config {
  std::string ServerURL;
  int TestIterations = 1;
  int Connections = 1;
  std::int64_t MaxBytesPerTest = 0;
  Duration MaxTestDuration{};
  double SlowStartPercent = 0;  // 0..1
  bool SkipVerification = false;
  std::shared_ptr<const httpclient::CertPool> AdditionalRootCAs;  // may be null
  bool PrimeCache = false;
  // Carried to the engines; the HTTP engines do not bind to it.
  std::string InterfaceName;
};

// One measured transfer. JSON: "direction", "connections",
// "bytes_attempted", "bytes_transferred", "bytes_ignored_slow_start",
// "test_duration" (nanoseconds), "bandwidth" (bits per second).
struct Result {
  std::string Direction;
  int Connections = 0;
  std::int64_t BytesAttempted = 0;
  std::int64_t BytesTransferred = 0;
  std::int64_t BytesIgnoredInSlowStart = 0;
  Duration TestDuration{};
  double Bandwidth = 0;

  bool operator==(const Result&) const = default;
};

// JSON: "results", "total_bytes", "total_time" (nanoseconds),
// "max_bandwidth", "min_bandwidth", "avg_bandwidth", "reported_bandwidth",
// "test_count", "start_time" and "end_time" (Unix milliseconds),
// "server_pop" (omitted when empty).
struct Summary {
  std::vector<Result> Results;
  std::int64_t TotalBytes = 0;
  Duration TotalTime{};
  double MaxBandwidth = 0;
  double MinBandwidth = 0;
  double AvgBandwidth = 0;
  double ReportedBandwidth = 0;
  int TestCount = 0;
  WallTime StartTime{};
  WallTime EndTime{};
  std::string ServerPoP;

  void Add(const Result& r);
  // 0 without results; the middle bandwidth (mean of the two middle ones for
  // an even count).
  double Median() const;
  // 0 without results; the sorted bandwidths at index floor(p/100 * (n-1)).
  double Percentile(double p) const;
};

// One test as reported to the cloud service. JSON: "session_id",
// "device_id", "timestamp", "test_type", "engine", "server_url",
// "bandwidth_tier", "bandwidth_group", "download_summary" and
// "upload_summary" (omitted when absent), "error" (omitted when empty).
struct Report {
  std::string SessionID;
  std::string DeviceID;
  std::int64_t Timestamp = 0;
  std::string TestType;
  std::string Engine;
  std::string ServerURL;
  std::string BandwidthTier;
  std::string BandwidthGroup;
  std::shared_ptr<const Summary> Download;
  std::shared_ptr<const Summary> Upload;
  std::string Error;
};

nlohmann::ordered_json ToJson(const Result& r);
nlohmann::ordered_json ToJson(const Summary& s);
nlohmann::ordered_json ToJson(const Report& r);
vyn::Result<Result> ResultFromJson(const nlohmann::ordered_json& j);
vyn::Result<Summary> SummaryFromJson(const nlohmann::ordered_json& j);

using ResultCallback = std::function<void(const Result&)>;

// "%.2f bps", "%.2f Kbps", "%.2f Mbps" or "%.2f Gbps".
std::string FormatBandwidth(double bps);

// The server's point of presence from its response headers:
// "X-Vyn-Server-PoP"; else "Cf-Meta-Colo", or what follows the last "-" of
// "Cf-Ray"; else the last "X-Served-By" node, reduced to its code for cache
// nodes (cache-lhr7345-LHR gives LHR); else "".
std::string ServerPoPFromHeader(const httpclient::Headers& h);

// "<server>/__down?bytes=N" or "<server>/__up?bytes=N", one trailing "/" of
// the server URL dropped.
std::string BuildTestURL(std::string_view serverURL, std::string_view direction, std::int64_t bytes);

// The timing and size constants of the engines, replaceable so that tests
// of the long paths run in little time and few bytes.
struct Timing {
  // Pause after the cache-priming request.
  Duration primeCacheSleep = std::chrono::seconds(1);
  // Limit of every upload pre-test attempt but the last.
  Duration pretestAttemptLimit = std::chrono::seconds(2);
  // Slowest basic result that counts as a measurement (bits per second).
  double minBasicBandwidth = 10'000;

  // Vyn peak test: bytes per connection, in order.
  std::vector<std::int64_t> peakSizes = {100'000, 1'000'000, 10'000'000, 25'000'000, 100'000'000, 250'000'000};
  // Below this many post-slow-start bytes the whole transfer counts.
  std::int64_t peakSlowStartMinBytes = 100'000'000;

  // Wave test.
  Duration waveTick = std::chrono::milliseconds(250);
  Duration waveDownloadBucket = std::chrono::milliseconds(500);
  Duration waveUploadBucket = std::chrono::seconds(1);
  Duration waveStageMinAge = std::chrono::seconds(3);
  Duration waveReportInterval = std::chrono::milliseconds(50);
  std::int64_t waveDownloadSize = 1'000'000'000;
  std::int64_t waveUploadSize = 2'000'000;
  std::int64_t waveUploadMaxSize = 256'000'000;

  // The UDP engine's own timing.
  udpst::Options udpstOptions;
};

class BandwidthTester {
 public:
  virtual ~BandwidthTester() = default;
  virtual vyn::Result<Summary> MeasureBasicDownload(const Context& ctx) = 0;
  virtual vyn::Result<Summary> MeasureBasicUpload(const Context& ctx) = 0;
  virtual vyn::Result<Summary> MeasurePeakDownload(const Context& ctx) = 0;
  virtual vyn::Result<Summary> MeasurePeakUpload(const Context& ctx) = 0;
  // Set before measuring.
  virtual BandwidthTester& WithProgressCallback(ResultCallback cb) = 0;
  // Vyn engine only: x outside 0..1 becomes 0. Others ignore it.
  virtual BandwidthTester& WithTCPSlowStartThreshold(double x) = 0;
};

// "unsupported speed test engine: %v" for an unknown engine number.
vyn::Result<std::shared_ptr<BandwidthTester>> NewBandwidthTester(
    int engine, std::string serverURL, int iterations, int connections, std::int64_t maxBytes, Duration maxDuration,
    double slowStartPercent, bool skipVerify, std::shared_ptr<const httpclient::CertPool> additionalRootCAs,
    bool primeCache, std::string interfaceName);

vyn::Result<std::shared_ptr<BandwidthTester>> NewBandwidthTester(SpeedEngine engine, Config config, Timing timing = {});

}  // namespace vyn::bandwidth
