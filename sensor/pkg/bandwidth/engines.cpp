/*
 * Runs bandwidth tests through the TR471 (udpst) engine and stubs out the iperf engine, then picks
 * a tester for a requested engine. A TR471 run builds a udpst configuration from the tester's
 * Config and starts `udpst::Run`. Each sub-interval that run reports becomes a Result, which is
 * added to one Summary and passed to the progress callback. The summary's reported bandwidth is
 * its best sub-interval. Every iperf method returns an error. The second factory overload packs
 * loose arguments into a Config and hands them to the first.
 */
#include "sensor/pkg/bandwidth/testers.h"

namespace vyn::bandwidth {

// --- tr471 ---------------------------------------------------------------

BandwidthTester& TR471BandwidthTester::WithProgressCallback(ResultCallback cb) {
  // Stored for `Run`, which calls it once per udpst sub-interval; returning `*this` lets the
  // setter be chained.
  onTestProgress_ = std::move(cb);
  return *this;
}

vyn::Result<Summary> TR471BandwidthTester::MeasureBasicDownload(const Context&) {
  return Failf("basic download is not supported with tr471");
}

vyn::Result<Summary> TR471BandwidthTester::MeasureBasicUpload(const Context&) {
  return Failf("basic upload is not supported with tr471");
}

vyn::Result<Summary> TR471BandwidthTester::MeasurePeakDownload(const Context& ctx) {
  return Run(ctx, udpst::Direction::kDownstream);
}

vyn::Result<Summary> TR471BandwidthTester::MeasurePeakUpload(const Context& ctx) {
  return Run(ctx, udpst::Direction::kUpstream);
}

vyn::Result<Summary> TR471BandwidthTester::Run(const Context& ctx, udpst::Direction direction) {
  auto clock = ctx.GetClock();
  // Labels each sub-interval Result with the download or upload name that matches the udpst
  // direction.
  const std::string dir(direction == udpst::Direction::kDownstream ? kDownload : kUpload);
  udpst::Config uc;
  uc.Server = config_.ServerURL;
  uc.Direction = direction;
  uc.Connections = config_.Connections;
  uc.TestDuration = config_.MaxTestDuration;
  uc.InterfaceName = config_.InterfaceName;
  // The sub-interval callback and the final read of `s` both lock `mu`, so summary updates cannot
  // interleave if udpst reports from another thread.
  std::mutex mu;
  Summary s;
  s.StartTime = clock->Now();
  auto r = udpst::Run(
      ctx, uc,
      [&](const udpst::SubInterval& si) {
        Result res;
        res.Direction = dir;
        res.Connections = si.Connections;
        res.BytesAttempted = static_cast<std::int64_t>(si.Bytes);
        // A sub-interval carries a single byte count, so attempted and transferred bytes are the
        // same number.
        res.BytesTransferred = static_cast<std::int64_t>(si.Bytes);
        res.TestDuration = si.Duration;
        // Converts megabits per second to bits per second: 93.5 Mbps becomes 93,500,000.
        res.Bandwidth = si.Mbps * 1e6;
        {
          std::lock_guard lock(mu);
          s.Add(res);
        }
        // Called after the lock is released, so the callback never runs while holding `mu`.
        if (onTestProgress_) onTestProgress_(res);
      },
      options_);
  // When the run fails, the sub-intervals gathered so far are discarded and only the error is
  // returned.
  if (!r) return Fail(r.error());
  std::lock_guard lock(mu);
  s.EndTime = clock->Now();
  // Reports the best sub-interval rather than an average over the run.
  s.ReportedBandwidth = s.MaxBandwidth;
  return s;
}

// --- iperf ---------------------------------------------------------------

vyn::Result<Summary> IPerfBandwidthTester::MeasureBasicDownload(const Context&) {
  return Failf("basic download is not supported with iperf");
}

vyn::Result<Summary> IPerfBandwidthTester::MeasureBasicUpload(const Context&) {
  return Failf("basic upload is not supported with iperf");
}

vyn::Result<Summary> IPerfBandwidthTester::MeasurePeakDownload(const Context&) {
  return Failf("iperf is not supported in this build");
}

vyn::Result<Summary> IPerfBandwidthTester::MeasurePeakUpload(const Context&) {
  return Failf("iperf is not supported in this build");
}

// --- Factory ---------------------------------------------------------------

vyn::Result<std::shared_ptr<BandwidthTester>> NewBandwidthTester(SpeedEngine engine, Config config, Timing timing) {
  switch (engine) {
    case SpeedEngine::kVyn: {
      auto t = VynBandwidthTester::New(std::move(config), std::move(timing));
      if (!t) return Fail(t.error());
      // Converts the engine's own pointer type to the base `BandwidthTester` pointer.
      return std::shared_ptr<BandwidthTester>(*t);
    }
    case SpeedEngine::kIPerf:
      // The iperf tester takes only the Config; `timing` is not used for it.
      return std::shared_ptr<BandwidthTester>(std::make_shared<IPerfBandwidthTester>(std::move(config)));
    case SpeedEngine::kWave: {
      auto t = WaveBandwidthTester::New(std::move(config), std::move(timing));
      if (!t) return Fail(t.error());
      return std::shared_ptr<BandwidthTester>(*t);
    }
    case SpeedEngine::kTR471:
      // Of `timing`, TR471 uses only its udpst options.
      return std::shared_ptr<BandwidthTester>(
          std::make_shared<TR471BandwidthTester>(std::move(config), std::move(timing.udpstOptions)));
  }
  // Reached for engine values outside the enumerators, for example an unchecked integer cast by
  // the overload below.
  return Failf("unsupported speed test engine: {}", static_cast<int>(engine));
}

vyn::Result<std::shared_ptr<BandwidthTester>> NewBandwidthTester(
    int engine, std::string serverURL, int iterations, int connections, std::int64_t maxBytes, Duration maxDuration,
    double slowStartPercent, bool skipVerify, std::shared_ptr<const httpclient::CertPool> additionalRootCAs,
    bool primeCache, std::string interfaceName) {
  Config c;
  c.ServerURL = std::move(serverURL);
  c.TestIterations = iterations;
  c.Connections = connections;
  c.MaxBytesPerTest = maxBytes;
  c.MaxTestDuration = maxDuration;
  c.SlowStartPercent = slowStartPercent;
  c.SkipVerification = skipVerify;
  c.AdditionalRootCAs = std::move(additionalRootCAs);
  c.PrimeCache = primeCache;
  c.InterfaceName = std::move(interfaceName);
  // The integer is cast without a range check, so an unknown engine ends at the "unsupported"
  // error.
  return NewBandwidthTester(static_cast<SpeedEngine>(engine), std::move(c));
}

}  // namespace vyn::bandwidth
