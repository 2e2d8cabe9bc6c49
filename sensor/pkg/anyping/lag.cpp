/*
 * Implements the lag meter. Start drives a ticker that launches one pooled MeasureLag per
 * interval. Each MeasureLag runs a worker that either hands the whole measurement to a
 * PingerWithResend or resends probes itself in pingWithRetry, and races that worker's outcome
 * against a cap timeout. The pinger, callbacks, running flag and Stopper live under mu_ and are
 * copied out before use, so a measurement keeps what it started with. The retry delay is shared by
 * all measurements under retryMu_: each unanswered round multiplies it, and each successful probe
 * resets it from the largest RTT in the recent window.
 */
#include "sensor/pkg/anyping/lag.h"

#include <algorithm>
#include <cmath>

#include "sensor/pkg/anyping/ticker.h"
#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/queue.h"
#include "sensor/pkg/base/task.h"

namespace vyn::anyping {
namespace {

// Minimum spacing between ReportError warnings, measured on the context's steady clock.
constexpr Duration kWarnEvery = std::chrono::seconds(30);

// Multiplies in floating point and returns kMaxRetryDelay for any product at or above it, and also
// for NaN, which fails the comparison. This keeps the cast back to the integer rep from
// overflowing. Example: 10 ms x 1.5 = 15 ms.
Duration Scale(Duration d, double f) {
  double v = static_cast<double>(d.count()) * f;
  if (!(v < static_cast<double>(LagMeter::kMaxRetryDelay.count()))) return LagMeter::kMaxRetryDelay;
  return Duration(static_cast<Duration::rep>(v));
}

// Shared by Start and MeasureLag, so a zero or negative cap fails before any timer or probe is
// created.
Status CheckCap(Duration maxLag) {
  if (maxLag <= Duration::zero()) {
    return Failf("invalid lag settings: ping timeout {} must be positive", FormatDuration(maxLag));
  }
  return Ok();
}

}  // namespace

// Returns the same sentinel object on every call.
const Error& ErrLagMeterRunning() {
  static const Error e = Error::Sentinel("lag meter is already running");
  return e;
}

// Any multiplier that is NaN, infinite or at most 1 becomes 1, so increaseRetryDelay can never
// shrink the delay. A window size below 1 becomes 1.
LagMeter::LagMeter(Duration maxLag, double resendMultiplier, int windowSize)
    : maxLagDuration_(maxLag),
      resendMultiplier_(std::isfinite(resendMultiplier) && resendMultiplier > 1 ? resendMultiplier : 1.0),
      highwaterWindow_(static_cast<std::size_t>(std::max(windowSize, 1))) {}

// Built with new because the constructor is private. The meter must be owned by a shared_ptr,
// since Start, MeasureLag and Subscribe use shared_from_this and weak_from_this.
std::shared_ptr<LagMeter> LagMeter::NewLagMeter(Duration maxLag, double resendMultiplier, int windowSize) {
  return std::shared_ptr<LagMeter>(new LagMeter(maxLag, resendMultiplier, windowSize));
}

// The pinger is read under mu_, but Subscribe runs after the lock is released, so the pinger's
// subscription call never happens while mu_ is held.
void LagMeter::SetCallbacks(LagCallbacks callbacks) {
  std::shared_ptr<anyping::Pinger> p;
  {
    std::lock_guard lock(mu_);
    callbacks_ = std::move(callbacks);
    p = pinger_;
  }
  Subscribe(p);
}

LagCallbacks LagMeter::Callbacks() const {
  std::lock_guard lock(mu_);
  return callbacks_;
}

// Only a PingerWithResend reports packet events; any other pinger, including null, is ignored.
void LagMeter::Subscribe(const std::shared_ptr<anyping::Pinger>& p) {
  auto* resend = dynamic_cast<PingerWithResend*>(p.get());
  if (!resend) return;
  // The pinger reports packets for as long as it lives; weak links keep it
  // from holding the meter alive, and each event reads the meter's current
  // callbacks.
  std::weak_ptr<LagMeter> weak = weak_from_this();
  resend->SubscribePacketEvents(
      [weak](Duration rtt) {
        if (auto m = weak.lock()) m->Callbacks().OnPingRecv(rtt);
      },
      [weak](Duration timeout) {
        if (auto m = weak.lock()) m->Callbacks().OnPingLost(timeout);
      });
}

// The old pinger is unsubscribed only when it differs from the new one; setting the same pinger
// again just subscribes it again. Null is accepted and clears the pinger.
void LagMeter::SetPinger(std::shared_ptr<anyping::Pinger> pinger) {
  std::shared_ptr<anyping::Pinger> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(pinger_, pinger);
  }
  if (old && old != pinger) {
    if (auto* resend = dynamic_cast<PingerWithResend*>(old.get())) resend->UnsubscribePacketEvents();
  }
  Subscribe(pinger);
}

bool LagMeter::HasPinger() const {
  std::lock_guard lock(mu_);
  return pinger_ != nullptr;
}

std::shared_ptr<Pinger> LagMeter::Pinger() const {
  std::lock_guard lock(mu_);
  return pinger_;
}

bool LagMeter::IsRunning() const {
  std::lock_guard lock(mu_);
  return isRunning_;
}

void LagMeter::SetStartOffset(Duration d) {
  std::lock_guard lock(mu_);
  startOffset_ = d;
}

std::optional<PingerInfo> LagMeter::PingerInfo() const {
  auto p = Pinger();
  if (!p) return std::nullopt;
  return p->Info();
}

std::string LagMeter::URL() const {
  auto p = Pinger();
  return p ? p->URL() : std::string();
}

Duration LagMeter::CurrentRetryDelay() const {
  std::shared_lock lock(retryMu_);
  return currentRetryDelay_;
}

// Example: a window of {20 ms, 5 ms} with multiplier 1.5 gives 30 ms. An empty window gives 0,
// which the clamp raises to the 10 ms minimum.
Duration LagMeter::retryDelay() const {
  Duration largest{};
  for (auto d : highwaterWindow_.Snapshot()) largest = std::max(largest, d);
  return std::clamp(Scale(largest, resendMultiplier_), minRetryDelay_, kMaxRetryDelay);
}

// Called once per unanswered resend round. With multiplier 1.5 the delay goes 10, 15, 22.5 ms and
// so on, and stops at 1 s.
void LagMeter::increaseRetryDelay() {
  std::unique_lock lock(retryMu_);
  currentRetryDelay_ = std::clamp(Scale(currentRetryDelay_, resendMultiplier_), minRetryDelay_, kMaxRetryDelay);
}

// The target is computed before taking retryMu_, because retryDelay reads only the window.
void LagMeter::resetRetryDelay() {
  Duration d = retryDelay();
  std::unique_lock lock(retryMu_);
  currentRetryDelay_ = d;
}

void LagMeter::RecordRTT(Duration rtt) { highwaterWindow_.Add(rtt); }

Status LagMeter::Start(const Context& ctx, Duration interval) {
  if (interval <= Duration::zero()) {
    return Failf("invalid lag settings: ping interval {} must be positive", FormatDuration(interval));
  }
  if (auto st = CheckCap(maxLagDuration_); !st) return st;
  // done is a copy of the Stopper that Stop signals through done_; the alignment wait and the tick
  // loop wait on this copy.
  Duration offset;
  Stopper done;
  {
    std::lock_guard lock(mu_);
    if (isRunning_) return Fail(ErrLagMeterRunning());
    isRunning_ = true;
    offset = startOffset_;
    // A fresh Stopper for each run, so a Stop from an earlier run does not end this one.
    done_ = Stopper();
    done = done_;
  }
  // Clears the running flag on every return path after this point, so Start can be called again.
  auto stopped = [this] {
    std::lock_guard lock(mu_);
    isRunning_ = false;
  };
  auto clock = ctx.GetClock();
  if (offset > Duration::zero()) {
    // Align to the wall-clock second so that every meter's samples land in
    // the second they belong to.
    auto now = clock->Now();
    // Example: now = 00.300 with offset 20 ms gives target 01.020, a 720 ms wait. A zero offset
    // skips alignment entirely.
    auto target = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1) + offset;
    auto [wait, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Duration>(target - now));
    WaitAny({&wait, &done.Signal()});
    cancel();
    // The context ending during alignment is returned as an error; Stop during alignment is a
    // normal return.
    if (ctx.Done()) {
      stopped();
      return Fail(ctx.Err());
    }
    if (done.Stopped()) {
      stopped();
      return Ok();
    }
  }

  auto self = shared_from_this();
  // Each measurement runs on the pool and is not awaited, so a slow one can overlap the next tick.
  // Errors go to ReportError because no caller is waiting for them.
  auto launch = [&] {
    GoPooled("anyping.lag", [self, ctx] {
      auto r = self->MeasureLag(ctx);
      if (!r) self->ReportError(ctx, r.error());
    });
  };
  Ticker ticker(clock, interval);
  launch();
  for (;;) {
    // Index 0 is Stop, 1 is the context and 2 is a tick. Only a tick continues the loop; the other
    // two end the run with success.
    int which = WaitAny({&done.Signal(), &ctx, &ticker.C()});
    if (which != 2) break;
    // Takes the tick that woke the wait before launching again.
    ticker.C().TryRecv();
    launch();
  }
  ticker.Stop();
  stopped();
  return Ok();
}

void LagMeter::Stop() {
  std::lock_guard lock(mu_);
  // Stopping twice, or while not running, does nothing.
  if (isRunning_ && !done_.Stopped()) done_.Stop();
}

void LagMeter::ReportError(const Context& ctx, const Error& err) {
  // Cancellation comes from Stop or the end of the context and is not logged.
  if (Is(err, ErrCanceled())) return;
  auto now = ctx.GetClock()->SteadyNow();
  {
    std::lock_guard lock(warnMu_);
    // The first failure always logs, because lastWarn_ starts empty.
    if (lastWarn_ && now - *lastWarn_ < kWarnEvery) return;
    lastWarn_ = now;
  }
  log::Warn("lag measurement failed", {{"url", URL()}, {"error", err}});
}

Result<LagResult> LagMeter::MeasureLag(const Context& ctx) {
  if (auto st = CheckCap(maxLagDuration_); !st) return Fail(st.error());
  std::shared_ptr<anyping::Pinger> pinger;
  LagCallbacks callbacks;
  Stopper done;
  {
    std::lock_guard lock(mu_);
    pinger = pinger_;
    callbacks = callbacks_;
    done = done_;
  }
  if (!pinger) return Fail(Error::New("lag meter has no pinger"));
  if (ctx.Done()) return Fail(ctx.Err());

  // Measurement IDs start at 1 and rise by one per measurement across the meter.
  const std::uint32_t lagID = lagCounter_.fetch_add(1) + 1;
  const WallTime start = ctx.GetClock()->Now();
  const Duration cap = maxLagDuration_;
  // capCtx is a child of ctx and also ends when ctx does, so the checks below test ctx first to
  // tell the two apart.
  auto [capCtx, capCancel] = WithTimeout(ctx, cap);
  auto results = MakeQueue<Outcome>(1);
  auto self = shared_from_this();
  // OnLagStart fires before the worker launches, so it precedes any OnLagEnd or OnLagError for
  // this ID.
  callbacks.OnLagStart(lagID);
  GoPooled("anyping.measure", [self, capCtx, lagID, start, cap, pinger, callbacks, done, results] {
    Outcome out;
    if (auto* resend = dynamic_cast<PingerWithResend*>(pinger.get())) {
      out.result = resend->PingWithResend(capCtx, lagID, start, cap, callbacks);
    } else {
      out = self->pingWithRetry(capCtx, lagID, start, pinger, callbacks, done);
    }
    // A probe that failed because the measurement's own context ended did
    // not measure anything.
    const Error& err = out.result.Err;
    if (err && capCtx.Done() && (Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded()))) out.cut = true;
    results->TrySend(std::move(out));  // dropped when the cap already answered
  });

  auto capped = [&] {
    LagResult r;
    r.LagID = lagID;
    r.StartTS = start;
    r.Lag = cap;
    r.Err = ErrPingerTimeout();
    callbacks.OnLagEnd(r);
    return r;
  };
  // Index 0 is the worker's outcome, 1 is the cap and 2 is the caller's context.
  int which = WaitAny({results.get(), &capCtx, &ctx});
  Result<LagResult> ret = Fail(Error());
  if (which == 0) {
    auto out = results->TryRecv();
    if (!out->cut) {
      const Error& err = out->result.Err;
      // Timeouts and inconclusive results are treated as samples and take the OnLagEnd path. Any
      // other error goes to OnLagError and fails the call.
      if (err && !Is(err, ErrPingerTimeout()) && !Is(err, ErrInconclusive())) {
        callbacks.OnLagError(out->result);
        ret = Fail(err);
      } else {
        callbacks.OnLagEnd(out->result);
        ret = out->result;
      }
    } else if (ctx.Done()) {
      ret = Fail(ctx.Err());
    } else if (capCtx.Done()) {
      ret = capped();
    } else {
      ret = Fail(ErrCanceled());  // stopped
    }
  } else if (ctx.Done()) {
    ret = Fail(ctx.Err());
  } else {
    // The cap fired before the worker answered, so the result is lag = cap with ErrPingerTimeout,
    // reported through OnLagEnd.
    ret = capped();
  }
  // Probes still out belong to a finished measurement.
  capCancel();
  return ret;
}

LagMeter::Outcome LagMeter::pingWithRetry(const Context& ctx, std::uint32_t lagID, WallTime start,
                                          const std::shared_ptr<anyping::Pinger>& pinger, const LagCallbacks& callbacks,
                                          const Stopper& done) {
  const bool resend = pinger->Protocol() != kProtocolHTTPS;  // HTTPS requests are never repeated
  const Duration cap = maxLagDuration_;
  auto clock = ctx.GetClock();
  auto probes = MakeQueue<ActionPingResult>(1);
  auto self = shared_from_this();
  int retries = 0;
  Duration accumulated{};
  std::optional<ActionPingResult> winner;
  while (!winner) {
    // Read before sending, so the delay this round waits for is the same one added to accumulated
    // if it expires.
    const Duration delay = CurrentRetryDelay();
    const std::uint32_t pingID = pingCounter_.fetch_add(1) + 1;
    // accumulated is copied at launch and holds the retry delays waited before this probe went
    // out, so its RTT plus that value is the lag from the start of the measurement.
    GoPooled("anyping.probe", [self, pinger, ctx, clock, pingID, lagID, accumulated, callbacks, probes, cap] {
      callbacks.OnActionPingStart(pingID, lagID);
      ActionPingResult res;
      res.PingID = pingID;
      res.LagID = lagID;
      res.StartTS = clock->Now();
      res.AccumulatedDelay = accumulated;
      auto rtt = pinger->Ping(ctx, cap);
      if (rtt) {
        res.RTT = *rtt;
      } else {
        res.Error = rtt.error();
      }
      // Only the first result to reach the queue is taken by the loop below.
      probes->TrySend(res);
      // Runs for every answered probe, winner or not, so late answers still feed the window and
      // reset the shared retry delay.
      if (rtt) {
        self->RecordRTT(*rtt);
        self->resetRetryDelay();
        callbacks.OnPingRecv(*rtt);
      } else if (isMeasurementLoss(ctx, rtt.error())) {
        callbacks.OnPingLost(cap);
      }
      callbacks.OnActionPingEnd(res);
    });
    // Without resend the timer slot passed to WaitAny is null, so only indices 0 to 2 can return
    // and the single probe waits until it answers or the context ends.
    Context retryTimer = Context::Background();
    CancelFunc stopTimer;
    if (resend) std::tie(retryTimer, stopTimer) = WithTimeout(ctx, delay);
    int which = WaitAny({probes.get(), &done.Signal(), &ctx, resend ? &retryTimer : nullptr});
    stopTimer();
    switch (which) {
      case 0:
        winner = probes->TryRecv();
        break;
      // Stop, or the end of ctx (here the cap context), ends the measurement as cut, and
      // MeasureLag decides how to report it.
      case 1:
      case 2:
        return Outcome{LagResult{}, true};
      // The retry timer fired: raise the shared delay and send another probe while the earlier
      // ones stay outstanding.
      default:
        increaseRetryDelay();
        ++retries;
        accumulated += delay;
        break;
    }
  }

  // The winner may be an error. A non-loss error ends the measurement with lag 0 instead of
  // waiting for another probe.
  const ActionPingResult& res = *winner;
  Duration lag;
  Error err = res.Error;
  if (err && isMeasurementLoss(ctx, err)) {
    lag = cap;
  } else if (err) {
    lag = Duration::zero();
  } else {
    lag = res.RTT + res.AccumulatedDelay;
  }
  // Example: probe 2, sent after 10 ms, answers in 12 ms, giving lag 22 ms. A 7 s answer against a
  // 5 s cap becomes ErrPingerTimeout with lag clamped to 5 s.
  if (lag >= cap) err = ErrPingerTimeout();
  LagResult out;
  out.LagID = lagID;
  out.StartTS = start;
  out.Lag = std::min(lag, cap);
  // SuccessfulPingID stays unset for any error, including a timeout.
  if (!err) out.SuccessfulPingID = res.PingID;
  out.RetryCount = retries;
  out.Err = err;
  return Outcome{out, false};
}

}  // namespace vyn::anyping
