/*
 * Measures peak download or upload bandwidth by running a ladder of transfer steps through
 * RunPeakLadder, each step being one ExecuteDirectionalTest. A step starts a monitor task that
 * turns byte counts from bytesRead_ into a Result. It then runs connections times TestIterations
 * HTTP jobs whose ProgressReaders feed that same bytesRead_. When the jobs finish, done is closed
 * so the monitor folds in the remaining bytes and stops, and it is joined before its output is
 * read. DeterminePeakBandwidth wraps the ladder into a Summary whose reported bandwidth is the
 * ladder's maximum.
 */
#include <cmath>

#include "sensor/pkg/async/async.h"
#include "sensor/pkg/bandwidth/testers.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"

namespace vyn::bandwidth {

namespace {
bool StatusOK(int status) { return status >= 200 && status <= 299; }
bool IsDeadline(const Error& err) { return Is(err, ErrDeadlineExceeded()) || Is(err, httpclient::ErrTimeout()); }
}  // namespace

vyn::Result<std::shared_ptr<VynBandwidthTester>> VynBandwidthTester::New(Config config, Timing timing) {
  auto client = SetupHTTPClient(config, 0);
  if (!client) return Fail(client.error());
  return std::shared_ptr<VynBandwidthTester>(new VynBandwidthTester(std::move(config), std::move(timing), *client));
}

BandwidthTester& VynBandwidthTester::WithTCPSlowStartThreshold(double x) {
  // Out-of-range and NaN values fall back to 0 instead of being clamped: 1.5 and -0.2 both give 0,
  // while 0.3 is kept.
  config_.SlowStartPercent = (x < 0 || x > 1 || std::isnan(x)) ? 0 : x;
  return *this;
}

vyn::Result<Summary> VynBandwidthTester::MeasurePeakDownload(const Context& ctx) {
  return DeterminePeakBandwidth(ctx, kDownload);
}

vyn::Result<Summary> VynBandwidthTester::MeasurePeakUpload(const Context& ctx) {
  return DeterminePeakBandwidth(ctx, kUpload);
}

vyn::Result<Summary> VynBandwidthTester::DeterminePeakBandwidth(const Context& ctx, std::string_view direction) {
  // Checked before the ladder starts, since every step and PrimeCache dereference client_.
  if (!client_) return Fail(Error::New(std::string(kErrHTTPClientNil)));
  auto clock = ctx.GetClock();
  Summary s;
  s.StartTime = clock->Now();
  DirectionalTest step = [&](const Context& c, Duration d, std::int64_t size, int conns) {
    return ExecuteDirectionalTest(c, d, direction, size, conns);
  };
  std::function<void(std::int64_t)> beforeSize;
  // Cache priming applies only to downloads; for uploads beforeSize stays an empty function.
  if (direction == kDownload && config_.PrimeCache) {
    beforeSize = [&](std::int64_t size) {
      PrimeCache(ctx, *client_, BuildTestURL(config_.ServerURL, kDownload, size));
    };
  }
  auto st =
      RunPeakLadder(ctx, config_, timing_.peakSizes, step, beforeSize, &s, [this](const Result& r) { Report(r); });
  if (!st) return Fail(st.error());
  // If CanceledError reports an error, the Summary built so far is dropped even though the ladder
  // succeeded.
  if (Error e = CanceledError(ctx)) return Fail(e);
  s.EndTime = clock->Now();
  s.ReportedBandwidth = s.MaxBandwidth;
  s.ServerPoP = ServerPoP();
  return s;
}

std::pair<Result, Error> VynBandwidthTester::ExecuteDirectionalTest(const Context& ctx, Duration duration,
                                                                    std::string_view direction, std::int64_t size,
                                                                    int connections) {
  auto clock = ctx.GetClock();
  const std::string url = BuildTestURL(config_.ServerURL, direction, size);
  const bool download = direction == kDownload;
  // Counts still queued in bytesRead_ are drained before this step's monitor starts reading it.
  bytesRead_.DrainStale();

  // The monitor counts bytes as the jobs report them.
  struct MonitorOut {
    Result result;
    Error err;
  };
  auto done = MakeQueue<int>(1);
  auto out = std::make_shared<MonitorOut>();
  // Passed to PeakCounter with peakSlowStartMinBytes; e.g. size 1,000,000, 4 connections and
  // SlowStartPercent 0.25 give floor(1,000,000) = 1,000,000. Uploads always pass 0.
  const std::int64_t threshold =
      download
          ? static_cast<std::int64_t>(std::floor(static_cast<double>(size) * connections * config_.SlowStartPercent))
          : 0;
  const SteadyTime began = clock->SteadyNow();
  auto monitor = Go("bw-peak-monitor", [this, ctx, done, out, threshold, began, clock] {
    PeakCounter counter(threshold, timing_.peakSlowStartMinBytes, began);
    for (;;) {
      while (auto n = bytesRead_.queue.TryRecv()) counter.Add(*n, clock->SteadyNow());
      // done is checked before ctx, so when both hold the run finishes without the time-out error.
      if (done->Closed()) {
        counter.Add(bytesRead_.TakeAll(), clock->SteadyNow());
        out->result = counter.Finish(clock->SteadyNow());
        return;
      }
      // A parent deadline or cancellation still yields the count so far, paired with
      // ErrBandwidthTestTimedOut.
      if (ctx.Done()) {
        counter.Add(bytesRead_.TakeAll(), clock->SteadyNow());
        out->result = counter.Finish(clock->SteadyNow());
        out->err = ErrBandwidthTestTimedOut();
        return;
      }
      WaitAny({&bytesRead_.queue, done.get(), &ctx});
    }
  });

  std::vector<async::TaskFunc> jobs;
  // At least one iteration runs: 4 connections with TestIterations 0 or 1 give 4 jobs, with 3
  // iterations 12, all handed to WithConcurrency along with connections.
  const int count = connections * std::max(config_.TestIterations, 1);
  for (int i = 0; i < count; ++i) {
    jobs.push_back([this, ctx, clock, url, size, duration, download]() -> Status {
      // Without a time limit the size bounds the transfer.
      auto [jctx, cancel] = duration > Duration::zero() ? WithTimeout(ctx, duration) : WithCancel(ctx);
      ProgressReader progress(&bytesRead_, batchingInterval_, clock);
      std::shared_ptr<RandomReader> body;
      httpclient::Request req = NewRequest(download ? "GET" : "POST", url);
      std::int64_t got = 0;
      if (download) {
        req.onHeaders = [&](const httpclient::Response& r) {
          if (!StatusOK(r.status)) return false;
          NotePoP(r.headers);
          return true;
        };
        req.onBody = [&](std::string_view chunk) {
          // Counts are capped at size: with size 100 and got 90, a 20-byte chunk adds only 10 and
          // returns false, ending the transfer; an exact 10-byte chunk returns true.
          auto n = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), size - got);
          got += n;
          progress.Add(n);
          return got < size || static_cast<std::int64_t>(chunk.size()) == n;
        };
      } else {
        body = std::make_shared<RandomReader>(size, duration, clock);
        req.contentLength = -1;
        req.bodySource = [body, &progress](char* buf, std::size_t cap) -> vyn::Result<std::size_t> {
          std::size_t n = body->Read(buf, cap);
          progress.Add(static_cast<std::int64_t>(n));
          return n;
        };
        req.onHeaders = [&](const httpclient::Response& r) {
          if (StatusOK(r.status)) NotePoP(r.headers);
          return true;
        };
      }
      httpclient::Response resp;
      auto st = client_->Perform(jctx, req, &resp);
      progress.Close();
      cancel();
      // An HTTP status failure takes precedence over any transport error, but only once headers
      // arrived.
      if (resp.timing.headersReceived && !StatusOK(resp.status)) {
        return Failf("{} failed with HTTP status {}", download ? "download" : "upload", resp.status);
      }
      if (!st) {
        // Reaching the job's own duration limit is the normal end of a timed transfer, so it
        // counts as success.
        if (IsDeadline(st.error())) return Ok();
        if (!download) return Fail(Error::Wrap("upload request failed", st.error()));
        // For downloads, a failure after headers arrived is reported as a body read error; before
        // headers the raw error passes through.
        if (resp.timing.headersReceived) return Fail(Error::Wrap("error reading response body", st.error()));
        return Fail(st.error());
      }
      return Ok();
    });
  }
  Status jobsDone = async::WithConcurrency(connections, std::move(jobs));
  // done is closed only after every job returned, so the monitor's final TakeAll sees the last
  // counts; Join must come before out is read.
  done->Close();
  monitor->Join();
  Result r = out->result;
  r.Direction = std::string(direction);
  // The monitor's time-out error wins over a job error; the Result is returned with either.
  if (out->err) return {r, out->err};
  if (!jobsDone) return {r, jobsDone.error()};
  return {r, Error()};
}

}  // namespace vyn::bandwidth
