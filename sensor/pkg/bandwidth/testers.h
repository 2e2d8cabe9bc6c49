// The engines behind BandwidthTester. Callers normally go through
// NewBandwidthTester; the types are public for tests and for callers that
// want an engine's extras.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "sensor/pkg/bandwidth/bandwidth.h"
#include "sensor/pkg/bandwidth/internal.h"
#include "sensor/pkg/udpst/udpst.h"

namespace vyn::bandwidth {

// The basic (one connection, fixed size) download and upload shared by the
// vyn and wave engines. Its peak tests are its subclasses' business.
class BasicTester : public BandwidthTester {
 public:
  vyn::Result<Summary> MeasureBasicDownload(const Context& ctx) override;
  vyn::Result<Summary> MeasureBasicUpload(const Context& ctx) override;
  BandwidthTester& WithProgressCallback(ResultCallback cb) override;
  BandwidthTester& WithTCPSlowStartThreshold(double) override { return *this; }

  const Config& GetConfig() const { return config_; }
  // The last point of presence a server named.
  std::string ServerPoP() const;

 protected:
  BasicTester(Config config, Timing timing, std::shared_ptr<httpclient::Client> client);
  // A client for this configuration; bufferSize > 0 sets the transfer
  // buffers.
  static vyn::Result<std::shared_ptr<httpclient::Client>> SetupHTTPClient(const Config& config, long bufferSize);

  struct UploadTiming {
    std::int64_t sent = 0;
    Duration duration{};
  };
  // One sized upload, timed from the request header being out to the
  // response header arriving. A deadline gives ErrUploadAttemptTimedOut.
  vyn::Result<UploadTiming> TimeUpload(const Context& ctx, const std::string& url, std::int64_t size);
  vyn::Result<UploadTiming> RunAdaptivePreTest(const Context& ctx, SteadyTime start);
  vyn::Result<Result> MeasureUploadOnce(const Context& ctx);
  vyn::Result<Result> DownloadOnce(const Context& ctx, const std::string& url);
  // A HEAD request for url, then a pause, so that a caching server has the
  // object ready.
  void PrimeCache(const Context& ctx, httpclient::Client& client, const std::string& url);

  void NotePoP(const httpclient::Headers& h);
  void Report(const Result& r);
  // "Content-Type: application/octet-stream" (the client adds the
  // User-Agent).
  static httpclient::Request NewRequest(std::string method, std::string url);
  // The caller's cancellation as a failure of a peak test.
  static Error CanceledError(const Context& ctx);

  Config config_;
  Timing timing_;
  std::shared_ptr<httpclient::Client> client_;
  ResultCallback onTestProgress_;
  mutable std::mutex popMu_;
  std::string serverPoP_;
};

class VynBandwidthTester final : public BasicTester {
 public:
  static vyn::Result<std::shared_ptr<VynBandwidthTester>> New(Config config, Timing timing = {});
  vyn::Result<Summary> MeasurePeakDownload(const Context& ctx) override;
  vyn::Result<Summary> MeasurePeakUpload(const Context& ctx) override;
  BandwidthTester& WithTCPSlowStartThreshold(double x) override;

 private:
  using BasicTester::BasicTester;
  vyn::Result<Summary> DeterminePeakBandwidth(const Context& ctx, std::string_view direction);
  std::pair<Result, Error> ExecuteDirectionalTest(const Context& ctx, Duration duration, std::string_view direction,
                                                  std::int64_t size, int connections);

  ByteCounts bytesRead_{1000};
  Duration batchingInterval_{0};
};

class WaveBandwidthTester final : public BasicTester {
 public:
  static vyn::Result<std::shared_ptr<WaveBandwidthTester>> New(Config config, Timing timing = {});
  vyn::Result<Summary> MeasurePeakDownload(const Context& ctx) override;
  vyn::Result<Summary> MeasurePeakUpload(const Context& ctx) override;

  // The size requests use now (uploads adapt it to the measured rate).
  std::int64_t CurrentSize() const { return size_.load(); }

 private:
  using BasicTester::BasicTester;
  class ConnectionManager;
  vyn::Result<Summary> RunTest(const Context& ctx, std::string_view direction);
  Error ExecuteDirectionalTest(const Context& ctx, Duration duration, std::string_view direction, int connections);
  Error RunConnection(const Context& ctx, std::string_view direction);
  Error Monitor(const Context& testCtx, std::string_view direction, ConnectionManager& cm,
                const std::shared_ptr<Queue<int>>& done);
  void Publish(const Result& r, bool partial);
  void MaybeAdjustUploadSize(double bytesPerSecond);

  std::shared_ptr<httpclient::Client> peakClient_;
  ByteCounts bytesRead_{1000};
  Duration batchingInterval_ = std::chrono::milliseconds(50);
  std::atomic<std::int64_t> size_{0};
  Summary summary_;
  Summary partialSummary_;
};

class TR471BandwidthTester final : public BandwidthTester {
 public:
  explicit TR471BandwidthTester(Config config, udpst::Options options = {})
      : config_(std::move(config)), options_(std::move(options)) {}
  vyn::Result<Summary> MeasureBasicDownload(const Context& ctx) override;
  vyn::Result<Summary> MeasureBasicUpload(const Context& ctx) override;
  vyn::Result<Summary> MeasurePeakDownload(const Context& ctx) override;
  vyn::Result<Summary> MeasurePeakUpload(const Context& ctx) override;
  BandwidthTester& WithProgressCallback(ResultCallback cb) override;
  BandwidthTester& WithTCPSlowStartThreshold(double) override { return *this; }

 private:
  vyn::Result<Summary> Run(const Context& ctx, udpst::Direction direction);
  Config config_;
  udpst::Options options_;
  ResultCallback onTestProgress_;
};

// The iperf engine has no protocol in this build; every test fails.
class IPerfBandwidthTester final : public BandwidthTester {
 public:
  explicit IPerfBandwidthTester(Config config) : config_(std::move(config)) {}
  vyn::Result<Summary> MeasureBasicDownload(const Context& ctx) override;
  vyn::Result<Summary> MeasureBasicUpload(const Context& ctx) override;
  vyn::Result<Summary> MeasurePeakDownload(const Context& ctx) override;
  vyn::Result<Summary> MeasurePeakUpload(const Context& ctx) override;
  BandwidthTester& WithProgressCallback(ResultCallback) override { return *this; }
  BandwidthTester& WithTCPSlowStartThreshold(double) override { return *this; }

 private:
  Config config_;
};

}  // namespace vyn::bandwidth
