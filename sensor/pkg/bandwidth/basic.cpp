/*
 * Runs the single-connection "basic" HTTP tests of BasicTester: a GET of MaxBytesPerTest bytes for
 * download, and for upload an adaptive pre-test followed by at most one sized main POST. Both
 * directions loop TestIterations times. Each Result must pass a minimum-bandwidth check, then is
 * added to the Summary and handed to the progress callback. The Summary reports the maximum
 * bandwidth. Headers of 2xx responses update a mutex-guarded server PoP, which is copied into the
 * Summary at the end. A deadline that cuts a started transfer short keeps the bytes counted; other
 * failures return the error alone.
 */
#include "sensor/pkg/bandwidth/testers.h"
#include "sensor/pkg/base/log.h"

namespace vyn::bandwidth {

namespace {

// Only 2xx counts as success, so redirects and every other status fail the exchange.
bool StatusOK(int status) { return status >= 200 && status <= 299; }

// A deadline (the test's or the transport's) that cut the exchange short.
bool IsDeadline(const Error& err) { return Is(err, ErrDeadlineExceeded()) || Is(err, httpclient::ErrTimeout()); }

// A reset connection during upload becomes ErrConnectionResetSlowUpload under the step text; any
// other error is wrapped unchanged.
Error WrapUploadErr(std::string_view step, const Error& err) {
  if (Is(err, httpclient::ErrConnectionReset())) return Error::Wrap(std::string(step), ErrConnectionResetSlowUpload());
  return Error::Wrap(std::string(step), err);
}

}  // namespace

// The client may be null: the Measure methods check for it, not the constructor.
BasicTester::BasicTester(Config config, Timing timing, std::shared_ptr<httpclient::Client> client)
    : config_(std::move(config)), timing_(std::move(timing)), client_(std::move(client)) {}

// Starts from the speed-test client options. A bufferSize of 0 or less keeps their default read
// and write buffer sizes.
vyn::Result<std::shared_ptr<httpclient::Client>> BasicTester::SetupHTTPClient(const Config& config, long bufferSize) {
  httpclient::Options o = httpclient::Options::SpeedTest();
  o.skipVerify = config.SkipVerification;
  o.rootCAs = config.AdditionalRootCAs;
  if (bufferSize > 0) {
    o.readBufferSize = bufferSize;
    o.writeBufferSize = bufferSize;
  }
  return httpclient::Client::New(std::move(o));
}

BandwidthTester& BasicTester::WithProgressCallback(ResultCallback cb) {
  onTestProgress_ = std::move(cb);
  return *this;
}

std::string BasicTester::ServerPoP() const {
  std::lock_guard lock(popMu_);
  return serverPoP_;
}

// A response without a recognizable PoP leaves the earlier value, so the Summary carries the last
// non-empty PoP seen. popMu_ guards the write against ServerPoP's read.
void BasicTester::NotePoP(const httpclient::Headers& h) {
  std::string pop = ServerPoPFromHeader(h);
  if (pop.empty()) return;
  std::lock_guard lock(popMu_);
  serverPoP_ = std::move(pop);
}

// The callback is optional and runs synchronously in the measuring loop.
void BasicTester::Report(const Result& r) {
  if (onTestProgress_) onTestProgress_(r);
}

// Every request, GET and HEAD included, carries an octet-stream content type.
httpclient::Request BasicTester::NewRequest(std::string method, std::string url) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.Add("Content-Type", "application/octet-stream");
  return req;
}

// Returns an empty Error unless ctx is done by cancellation. Otherwise the message is "bandwidth
// test timed out or was canceled: <ctx error>", and both errors are causes, so Is matches either
// one.
Error BasicTester::CanceledError(const Context& ctx) {
  if (!ctx.Done() || !Is(ctx.Err(), ErrCanceled())) return Error();
  return Error::WithCauses(fmt::format("{}: {}", ErrBandwidthTestTimedOut().Message(), ctx.Err().Message()),
                           {ErrBandwidthTestTimedOut(), ctx.Err()});
}

// The HEAD request is bounded by MaxTestDuration, or by 10 s when that is zero or less, and its
// failure is only logged. The pause after it runs in every case, even for an invalid URL.
void BasicTester::PrimeCache(const Context& ctx, httpclient::Client& client, const std::string& url) {
  log::Debug("Warming cache", {{"url", log::RedactURL(url)}});
  if (auto v = httpclient::ValidateURL(url); !v) {
    log::Error("warm cache error", {{"err", Error::Wrap("error creating HEAD request", v.error())}});
  } else {
    auto [hctx, cancel] = WithTimeout(
        ctx, config_.MaxTestDuration > Duration::zero() ? config_.MaxTestDuration : std::chrono::seconds(10));
    auto req = NewRequest("HEAD", url);
    httpclient::Response resp;
    if (auto st = client.Perform(hctx, req, &resp); !st) {
      log::Debug("warm cache request failed", {{"err", st.error()}});
    }
    cancel();
  }
  SleepFor(ctx, timing_.primeCacheSleep);
}

// --- Download ------------------------------------------------------------

vyn::Result<Result> BasicTester::DownloadOnce(const Context& ctx, const std::string& url) {
  if (auto v = httpclient::ValidateURL(url); !v) return Fail(Error::Wrap("error creating GET request", v.error()));
  auto clock = ctx.GetClock();
  // The whole exchange, headers included, is bounded by MaxTestDuration.
  auto [rctx, cancel] = WithTimeout(ctx, config_.MaxTestDuration);
  const std::int64_t want = config_.MaxBytesPerTest;
  std::int64_t got = 0;
  std::optional<SteadyTime> began;
  auto req = NewRequest("GET", url);
  // began is set only on 2xx headers, so the duration covers the body transfer alone. Returning
  // false for other statuses stops the exchange.
  req.onHeaders = [&](const httpclient::Response& r) {
    if (!StatusOK(r.status)) return false;
    began = clock->SteadyNow();
    NotePoP(r.headers);
    return true;
  };
  // Counts at most the bytes still wanted. With want 1000, got 900 and a 300-byte chunk, n is 100
  // and got reaches 1000; false stops the transfer because the chunk was cut. A chunk that exactly
  // fills want returns true. A want of 0 or less counts every byte.
  req.onBody = [&](std::string_view chunk) {
    auto n = static_cast<std::int64_t>(chunk.size());
    if (want > 0) n = std::min(n, want - got);
    got += n;
    return want <= 0 || got < want || static_cast<std::int64_t>(chunk.size()) == n;
  };
  httpclient::Response resp;
  auto st = client_->Perform(rctx, req, &resp);
  const SteadyTime ended = clock->SteadyNow();
  cancel();
  // A non-2xx status fails even when Perform itself succeeded.
  if (resp.timing.headersReceived && !StatusOK(resp.status)) {
    return Failf("download failed with HTTP status {}", resp.status);
  }
  // An error before 2xx headers is returned as is; after them, only a deadline is tolerated. A
  // clean end with fewer than want bytes, not stopped by onBody, is reported as a premature EOF.
  if (!st) {
    if (!began) return Fail(st.error());
    if (!IsDeadline(st.error())) return Fail(Error::Wrap("error reading response body", st.error()));
    // The deadline ended the transfer: what arrived so far counts.
  } else if (want > 0 && got < want && !resp.stopped) {
    return Fail(Error::Wrap("error reading response body", Error::New("EOF")));
  }
  Result r;
  r.Direction = std::string(kDownload);
  r.Connections = 1;
  r.BytesAttempted = want;
  r.BytesTransferred = got;
  r.TestDuration = began ? ended - *began : Duration::zero();
  r.Bandwidth = BitsPerSecond(got, r.TestDuration);
  return r;
}

// Cache priming runs once, before the loop. The first failing or too-slow iteration discards the
// whole summary.
vyn::Result<Summary> BasicTester::MeasureBasicDownload(const Context& ctx) {
  if (!client_) return Fail(Error::New(std::string(kErrHTTPClientNil)));
  auto clock = ctx.GetClock();
  const std::string url = BuildTestURL(config_.ServerURL, kDownload, config_.MaxBytesPerTest);
  if (config_.PrimeCache) PrimeCache(ctx, *client_, url);
  Summary s;
  s.StartTime = clock->Now();
  for (int i = 0; i < config_.TestIterations; ++i) {
    auto r = DownloadOnce(ctx, url);
    if (!r) return Fail(r.error());
    // A result below minBasicBandwidth (10,000 bps by default) fails the test instead of being
    // skipped.
    if (r->Bandwidth < timing_.minBasicBandwidth) return Failf("download result is invalid");
    s.Add(*r);
    Report(*r);
  }
  s.EndTime = clock->Now();
  s.ReportedBandwidth = s.MaxBandwidth;
  s.ServerPoP = ServerPoP();
  return s;
}

// --- Upload ----------------------------------------------------------------

vyn::Result<BasicTester::UploadTiming> BasicTester::TimeUpload(const Context& ctx, const std::string& url,
                                                               std::int64_t size) {
  if (auto v = httpclient::ValidateURL(url); !v) return Fail(Error::Wrap("error creating POST request", v.error()));
  auto clock = ctx.GetClock();
  // The random body sits in a shared_ptr captured by the body source, so it lives as long as the
  // request holds that lambda.
  auto body = std::make_shared<RandomReader>(size, Duration::zero(), clock);
  auto req = NewRequest("POST", url);
  req.contentLength = size;
  req.bodySource = [body](char* buf, std::size_t cap) -> vyn::Result<std::size_t> { return body->Read(buf, cap); };
  req.onHeaders = [&](const httpclient::Response& r) {
    if (StatusOK(r.status)) NotePoP(r.headers);
    return true;
  };
  httpclient::Response resp;
  auto st = client_->Perform(ctx, req, &resp);
  if (!st) {
    // Any deadline, the test's or the transport's, becomes ErrUploadAttemptTimedOut. This lets the
    // pre-test and the main attempt treat it apart from real failures.
    if (IsDeadline(st.error())) return Fail(ErrUploadAttemptTimedOut());
    return Fail(st.error());
  }
  if (!StatusOK(resp.status)) return Failf("upload failed with HTTP status {}", resp.status);
  // The time runs from the request being fully written to the headers arriving, falling back to
  // the exchange's start and end when a mark is missing. It is clamped to at least one tick, so
  // the bandwidth division never sees zero. sent is what the reader produced, not the requested
  // size.
  const SteadyTime from = resp.timing.requestWritten.value_or(resp.timing.start);
  const SteadyTime to = resp.timing.headersReceived.value_or(resp.timing.end);
  UploadTiming t;
  t.sent = body->Bytes();
  t.duration = std::max(to - from, Duration(1));
  return t;
}

// Tries the PretestCandidates sizes in order. Each attempt is limited by what remains of
// MaxTestDuration since start and, for all but the last, by pretestAttemptLimit. For example, with
// 5 s total and 4.5 s used, a non-final attempt gets 0.5 s. Timeouts and resets move on to the
// next size; a success or any other error ends the search. When time runs out, the last timeout or
// reset is returned, or ErrUploadAttemptTimedOut if no attempt failed that way.
vyn::Result<BasicTester::UploadTiming> BasicTester::RunAdaptivePreTest(const Context& ctx, SteadyTime start) {
  auto clock = ctx.GetClock();
  const auto candidates = PretestCandidates(config_.MaxBytesPerTest);
  Error last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Duration remaining = config_.MaxTestDuration - (clock->SteadyNow() - start);
    if (remaining <= Duration::zero()) break;
    Duration limit = remaining;
    if (i + 1 < candidates.size()) limit = std::min(limit, timing_.pretestAttemptLimit);
    auto [actx, cancel] = WithTimeout(ctx, limit);
    auto r = TimeUpload(actx, BuildTestURL(config_.ServerURL, kUpload, candidates[i]), candidates[i]);
    cancel();
    if (r) return r;
    if (Is(r.error(), ErrUploadAttemptTimedOut()) || Is(r.error(), httpclient::ErrConnectionReset())) {
      last = r.error();
      continue;
    }
    return r;
  }
  return Fail(last ? last : ErrUploadAttemptTimedOut());
}

// The pre-test result stands alone when SizeUploadAttempt finds no main attempt due, or when the
// main attempt times out.
vyn::Result<Result> BasicTester::MeasureUploadOnce(const Context& ctx) {
  auto clock = ctx.GetClock();
  const SteadyTime start = clock->SteadyNow();
  auto pre = RunAdaptivePreTest(ctx, start);
  if (!pre) return Fail(WrapUploadErr("upload pretest failed", pre.error()));
  Result preResult;
  preResult.Direction = std::string(kUpload);
  preResult.Connections = 1;
  preResult.BytesAttempted = pre->sent;
  preResult.BytesTransferred = pre->sent;
  preResult.TestDuration = pre->duration;
  preResult.Bandwidth = BitsPerSecond(pre->sent, pre->duration);

  const Duration elapsed = clock->SteadyNow() - start;
  const UploadAttempt attempt =
      SizeUploadAttempt(config_.MaxBytesPerTest, config_.MaxTestDuration, pre->sent, pre->duration, elapsed);
  if (!attempt.due) return preResult;
  // The main attempt gets only what the pre-test left of MaxTestDuration.
  auto [mctx, cancel] = WithTimeout(ctx, config_.MaxTestDuration - elapsed);
  auto main = TimeUpload(mctx, BuildTestURL(config_.ServerURL, kUpload, attempt.size), attempt.size);
  cancel();
  if (!main) {
    if (Is(main.error(), ErrUploadAttemptTimedOut())) return preResult;
    return Fail(WrapUploadErr("upload attempt failed", main.error()));
  }
  Result r;
  r.Direction = std::string(kUpload);
  r.Connections = 1;
  // The byte counts include the pre-test's, but the bandwidth uses the main transfer's bytes and
  // duration alone.
  r.BytesAttempted = attempt.size + pre->sent;
  r.BytesTransferred = main->sent + pre->sent;
  r.TestDuration = main->duration;
  r.Bandwidth = BitsPerSecond(main->sent, main->duration);
  return r;
}

// Unlike the download, the upload primes no cache. It uses the same per-iteration validity check,
// and the maximum bandwidth is reported.
vyn::Result<Summary> BasicTester::MeasureBasicUpload(const Context& ctx) {
  if (!client_) return Fail(Error::New(std::string(kErrHTTPClientNil)));
  auto clock = ctx.GetClock();
  Summary s;
  s.StartTime = clock->Now();
  for (int i = 0; i < config_.TestIterations; ++i) {
    auto r = MeasureUploadOnce(ctx);
    if (!r) return Fail(r.error());
    if (r->Bandwidth < timing_.minBasicBandwidth) return Failf("upload result is invalid");
    s.Add(*r);
    Report(*r);
  }
  s.EndTime = clock->Now();
  s.ReportedBandwidth = s.MaxBandwidth;
  s.ServerPoP = ServerPoP();
  return s;
}

}  // namespace vyn::bandwidth
