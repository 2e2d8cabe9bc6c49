/*
 * Measures bandwidth for a fixed test duration with parallel connections that each repeat HTTP
 * requests until the test ends. ExecuteDirectionalTest starts a ConnectionManager with two
 * connections and a monitor task, waits for the test context to end, then cancels and joins the
 * connections before closing done and joining the monitor. Connections report bytes through
 * bytesRead_. Monitor groups them into WaveBuckets, publishes each closed bucket into summary_ and
 * partialSummary_, drives WaveStageController on a re-armed tick, and for uploads resizes later
 * requests through the shared atomic size_. RunTest reports the 75th percentile of the published
 * results.
 */
#include <map>

#include "sensor/pkg/bandwidth/testers.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"

namespace vyn::bandwidth {

namespace {
bool StatusOK(int status) { return status >= 200 && status <= 299; }
bool IsDeadline(const Error& err) { return Is(err, ErrDeadlineExceeded()) || Is(err, httpclient::ErrTimeout()); }
// Passed to SetupHTTPClient for peakClient_, the client every wave request uses; client_ is built
// with 0.
constexpr long kPeakBufferSize = 128 * 1024;
}  // namespace

// The parallel connections of one wave test. Each connection repeats
// requests until its own context ends; the first real error of any
// connection is kept and ends the whole test.
class WaveBandwidthTester::ConnectionManager final : public WaveConnections {
 public:
  using RunFunc = std::function<Error(const Context&)>;
  ConnectionManager(Context testCtx, CancelFunc cancelTest, RunFunc run)
      : testCtx_(std::move(testCtx)), cancelTest_(std::move(cancelTest)), run_(std::move(run)) {}

  // Returns no ids once CancelAll has run. Each connection gets its own child context of testCtx,
  // so it can be cancelled alone while ending testCtx stops them all.
  std::vector<int> Start(int n) override {
    std::vector<int> ids;
    std::lock_guard lock(mu_);
    if (closed_) return ids;
    for (int i = 0; i < n; ++i) {
      const int id = nextID_++;
      auto [cctx, ccancel] = WithCancel(testCtx_);
      auto state = std::make_shared<ConnectionState>();
      state->id = id;
      state->ctx = cctx;
      state->cancel = ccancel;
      state->started = true;
      state->active = true;
      connections_[id] = state;
      tasks_.push_back(Go("bw-wave-conn", [this, state] {
        // run_ returns when the connection's context ends or on an error.
        Error err = run_(state->ctx);
        {
          std::lock_guard l(mu_);
          state->active = false;
        }
        // Errors that arrive after the connection was cancelled are ignored; the first other error
        // is kept once and cancels the whole test, which ends ExecuteDirectionalTest's wait.
        if (err && !state->ctx.Done()) {
          std::call_once(errOnce_, [&] { firstErr_ = err; });
          cancelTest_();
        }
      }));
      ids.push_back(id);
    }
    return ids;
  }

  void Cancel(const std::vector<int>& ids) override {
    // Cancel functions are collected under mu_ and called after it is released, so mu_ is not held
    // while contexts are cancelled. Unknown ids are skipped, and a connection counts as inactive
    // from here, before its task has ended.
    std::vector<CancelFunc> cancels;
    {
      std::lock_guard lock(mu_);
      for (int id : ids) {
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        it->second->active = false;
        cancels.push_back(it->second->cancel);
      }
    }
    for (auto& c : cancels) c();
  }

  int Active() const override {
    std::lock_guard lock(mu_);
    int n = 0;
    // Counts the active flag, which Cancel clears at once and the task clears when run_ returns.
    for (const auto& [id, s] : connections_) n += s->active ? 1 : 0;
    return n;
  }

  // Cancels every connection and refuses new ones.
  void CancelAll() {
    std::vector<int> ids;
    {
      std::lock_guard lock(mu_);
      // closed_ is set in the same lock as the id snapshot, so no connection started afterwards
      // escapes cancellation.
      closed_ = true;
      for (const auto& [id, s] : connections_) ids.push_back(id);
    }
    Cancel(ids);
  }

  void Wait() {
    std::vector<std::shared_ptr<Task>> tasks;
    {
      std::lock_guard lock(mu_);
      // Tasks are copied so joining happens without mu_, which finishing tasks take to clear
      // active.
      tasks = tasks_;
    }
    for (auto& t : tasks) t->Join();
  }

  Error FirstErr() {
    std::lock_guard lock(mu_);
    return firstErr_;
  }

 private:
  struct ConnectionState {
    int id = 0;
    Context ctx;
    CancelFunc cancel;
    bool started = false;
    bool active = false;
  };

  Context testCtx_;
  CancelFunc cancelTest_;
  RunFunc run_;
  mutable std::mutex mu_;
  int nextID_ = 0;
  bool closed_ = false;
  std::map<int, std::shared_ptr<ConnectionState>> connections_;
  std::vector<std::shared_ptr<Task>> tasks_;
  std::once_flag errOnce_;
  Error firstErr_;
};

vyn::Result<std::shared_ptr<WaveBandwidthTester>> WaveBandwidthTester::New(Config config, Timing timing) {
  auto client = SetupHTTPClient(config, 0);
  if (!client) return Fail(client.error());
  // Two clients are built, but RunTest checks and uses only peakClient_.
  auto peak = SetupHTTPClient(config, kPeakBufferSize);
  if (!peak) return Fail(peak.error());
  std::shared_ptr<WaveBandwidthTester> t(new WaveBandwidthTester(std::move(config), std::move(timing), *client));
  t->peakClient_ = *peak;
  // Connections batch their progress at the wave report interval.
  t->batchingInterval_ = t->timing_.waveReportInterval;
  return t;
}

vyn::Result<Summary> WaveBandwidthTester::MeasurePeakDownload(const Context& ctx) { return RunTest(ctx, kDownload); }
vyn::Result<Summary> WaveBandwidthTester::MeasurePeakUpload(const Context& ctx) { return RunTest(ctx, kUpload); }

vyn::Result<Summary> WaveBandwidthTester::RunTest(const Context& ctx, std::string_view direction) {
  if (!peakClient_) return Fail(Error::New(std::string(kErrHTTPClientNil)));
  auto clock = ctx.GetClock();
  const bool download = direction == kDownload;
  // size_ is atomic because Monitor may change it while connection tasks read it before each
  // request.
  size_.store(download ? timing_.waveDownloadSize : timing_.waveUploadSize);
  // Both summaries are reset so a second run on the same tester starts empty.
  summary_ = Summary{};
  partialSummary_ = Summary{};
  if (download && config_.PrimeCache) {
    PrimeCache(ctx, *peakClient_, BuildTestURL(config_.ServerURL, kDownload, size_.load()));
  }
  summary_.StartTime = clock->Now();
  // Runs for MaxTestDuration with two connections.
  Error err = ExecuteDirectionalTest(ctx, config_.MaxTestDuration, direction, 2);
  summary_.EndTime = clock->Now();
  // Monitor always ends with ErrBandwidthTestTimedOut, so that error is the normal outcome and is
  // not a failure.
  if (err && !Is(err, ErrBandwidthTestTimedOut())) return Fail(err);
  if (Error e = CanceledError(ctx)) return Fail(e);
  // The 75th percentile of the published results is reported, not the maximum.
  summary_.ReportedBandwidth = summary_.Percentile(75);
  summary_.ServerPoP = ServerPoP();
  return summary_;
}

Error WaveBandwidthTester::ExecuteDirectionalTest(const Context& ctx, Duration duration, std::string_view direction,
                                                  int connections) {
  // testCtx ends on the duration, on the parent's end, or when a connection error calls
  // cancelTest.
  auto [testCtx, cancelTest] = WithTimeout(ctx, duration);
  bytesRead_.DrainStale();
  ConnectionManager cm(testCtx, cancelTest,
                       [this, direction](const Context& c) { return RunConnection(c, direction); });
  auto done = MakeQueue<int>(1);
  auto monitorErr = std::make_shared<Error>();
  Context tctx = testCtx;
  // The monitor captures cm by reference, so it must be joined before cm goes out of scope here.
  auto monitor = Go("bw-wave-monitor", [this, tctx, direction, &cm, done, monitorErr] {
    *monitorErr = Monitor(tctx, direction, cm, done);
  });
  cm.Start(connections);
  testCtx.Wait();
  // Connections are cancelled and joined before done closes, so every byte they counted is in
  // bytesRead_ when the monitor takes the rest and closes the last bucket.
  cm.CancelAll();
  cm.Wait();
  done->Close();
  monitor->Join();
  // Called on every path, including normal ends, so the derived context is always cancelled.
  cancelTest();
  // A connection's error takes precedence over the monitor's time-out error.
  if (Error first = cm.FirstErr()) return first;
  return *monitorErr;
}

Error WaveBandwidthTester::RunConnection(const Context& ctx, std::string_view direction) {
  auto clock = ctx.GetClock();
  const bool download = direction == kDownload;
  while (!ctx.Done()) {
    // size_ is re-read for each request, so an upload size change applies from the next request
    // on.
    const std::int64_t size = size_.load();
    ProgressReader progress(&bytesRead_, batchingInterval_, clock);
    httpclient::Request req = NewRequest(download ? "GET" : "POST", BuildTestURL(config_.ServerURL, direction, size));
    req.onHeaders = [&](const httpclient::Response& r) {
      if (!StatusOK(r.status)) return false;
      NotePoP(r.headers);
      return true;
    };
    if (download) {
      // Downloads count every chunk and never stop on size; the request runs until it completes or
      // ctx ends.
      req.onBody = [&](std::string_view chunk) {
        progress.Add(static_cast<std::int64_t>(chunk.size()));
        return true;
      };
    } else {
      auto body = std::make_shared<RandomReader>(size, Duration::zero(), clock);
      // Uploads declare the full size as their content length.
      req.contentLength = size;
      req.bodySource = [body, &progress](char* buf, std::size_t cap) -> vyn::Result<std::size_t> {
        std::size_t n = body->Read(buf, cap);
        progress.Add(static_cast<std::int64_t>(n));
        return n;
      };
    }
    httpclient::Response resp;
    auto st = peakClient_->Perform(ctx, req, &resp);
    progress.Close();
    // A cancelled connection ends without an error, whatever Perform returned.
    if (ctx.Done()) return Error();
    if (resp.timing.headersReceived && !StatusOK(resp.status)) {
      return Errorf("{} failed with HTTP status {}", download ? "download" : "upload", resp.status);
    }
    if (!st) {
      // A deadline error also ends the loop without an error.
      if (IsDeadline(st.error())) return Error();
      return st.error();
    }
  }
  return Error();
}

void WaveBandwidthTester::Publish(const Result& r, bool partial) {
  Report(r);
  // Final results (partial false) go to summary_ only; partialSummary_ holds the per-bucket
  // results handed to WaveStageController on each tick.
  summary_.Add(r);
  if (partial) partialSummary_.Add(r);
}

void WaveBandwidthTester::MaybeAdjustUploadSize(double bytesPerSecond) {
  const std::int64_t current = size_.load();
  // An empty result leaves the size unchanged; e.g. next 2,000,000 against current 1,000,000 logs
  // a ratio of 2.0.
  auto next = AdjustedUploadSize(bytesPerSecond, current, timing_.waveUploadMaxSize);
  if (!next) return;
  log::Debug("Adjusting upload size", {{"newSize", *next},
                                       {"currentSize", current},
                                       {"bandwidth", FormatBandwidth(bytesPerSecond * 8)},
                                       {"ratio", static_cast<double>(*next) / static_cast<double>(current)}});
  size_.store(*next);
}

Error WaveBandwidthTester::Monitor(const Context& testCtx, std::string_view direction, ConnectionManager& cm,
                                   const std::shared_ptr<Queue<int>>& done) {
  auto clock = testCtx.GetClock();
  const bool upload = direction == kUpload;
  const SteadyTime start = clock->SteadyNow();
  WaveBuckets buckets(direction, upload ? timing_.waveUploadBucket : timing_.waveDownloadBucket, start);
  WaveStageController stages(&cm, timing_.waveStageMinAge, start);

  // The ticker: a timer that hands a tick over and is armed again after
  // each tick is handled.
  auto ticks = MakeQueue<int>(1);
  // The queue holds one tick and TrySend is used, so the callback never blocks the clock's timer
  // thread and ticks do not pile up.
  Timer timer(clock, timing_.waveTick, [ticks] { ticks->TrySend(1); });
  bool firstTick = true;
  // Connections in use while the test ran (the last bucket closes after
  // they have all been cancelled).
  int lastActive = cm.Active();
  // After testCtx ends, CancelAll marks every connection inactive, so the count stays at its last
  // value from while the test ran.
  auto active = [&] {
    if (!testCtx.Done()) lastActive = cm.Active();
    return lastActive;
  };

  auto count = [&](std::int64_t n, SteadyTime now) {
    // Add returns a Result only when a bucket closes; e.g. an upload bucket of 5,000,000 bytes
    // over 0.5 s passes 10,000,000 bytes/s to MaybeAdjustUploadSize.
    if (auto r = buckets.Add(n, now)) {
      r->Connections = active();
      Publish(*r, true);
      if (upload)
        MaybeAdjustUploadSize(static_cast<double>(r->BytesTransferred) /
                              std::chrono::duration<double>(r->TestDuration).count());
    }
  };

  for (;;) {
    WaitAny({&bytesRead_.queue, ticks.get(), done.get()});
    while (auto n = bytesRead_.queue.TryRecv()) count(*n, clock->SteadyNow());
    if (done->Closed()) {
      const SteadyTime now = clock->SteadyNow();
      // Leftover counts are added at one timestamp before the final bucket is closed.
      if (std::int64_t rest = bytesRead_.TakeAll(); rest > 0) count(rest, now);
      if (auto r = buckets.Finish(now)) {
        r->Connections = active();
        Publish(*r, false);
      }
      // Returned on every finish, including a run that used its full duration.
      return ErrBandwidthTestTimedOut();
    }
    if (ticks->TryRecv()) {
      const SteadyTime now = clock->SteadyNow();
      // On the first upload tick, total bytes over elapsed time set an early size; the secs > 0
      // check avoids dividing by zero.
      if (upload && firstTick) {
        const double secs = std::chrono::duration<double>(now - start).count();
        if (secs > 0) MaybeAdjustUploadSize(static_cast<double>(buckets.TotalBytes()) / secs);
      }
      firstTick = false;
      // Refreshes lastActive while the test still runs.
      active();
      stages.Tick(now, testCtx.Done(), &partialSummary_);
      // Re-arming only after handling keeps at most one tick outstanding; assigning the new Timer
      // stops the old one, which has already fired.
      timer = Timer(clock, timing_.waveTick, [ticks] { ticks->TrySend(1); });
    }
  }
}

}  // namespace vyn::bandwidth
