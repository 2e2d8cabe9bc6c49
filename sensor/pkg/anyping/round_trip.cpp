/*
 * Implements the round-trip pinger. A single ping delegates to the RoundTripper and turns
 * measurement losses into ErrPingerTimeout. The continuous loop starts one ping task at once and
 * one per ticker tick, and each task reports its first non-loss error through a one-slot queue.
 * The loop waits on stop, the context, that queue and the ticker together. It joins every started
 * task before returning, so no callback runs after PingN returns.
 */
#include "sensor/pkg/anyping/round_trip.h"

#include <vector>

#include "sensor/pkg/anyping/ticker.h"
#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/queue.h"
#include "sensor/pkg/base/task.h"

namespace vyn::anyping {

RoundTripPinger::RoundTripPinger(std::shared_ptr<RoundTripper> rt, PingerOptions options)
    : rt_(std::move(rt)), options_(std::move(options)) {}

Result<Duration> RoundTripPinger::pingWithCallbacks(RoundTripper& rt, const Context& ctx, Duration timeout,
                                                    const OnPingRecvType& onRecv, const OnPingLostType& onLost) {
  if (timeout <= Duration::zero()) return Failf("invalid ping timeout {}: must be positive", FormatDuration(timeout));
  auto rtt = rt.Ping(ctx, timeout);
  if (!rtt) {
    if (isMeasurementLoss(ctx, rtt.error())) {
      if (onLost) onLost(timeout);
      return Fail(ErrPingerTimeout());
    }
    return rtt;
  }
  if (onRecv) onRecv(*rtt);
  // Callbacks see the raw RTT, but the result is capped: a 900 ms answer with a 500 ms timeout
  // reports 500 ms.
  return std::min(*rtt, timeout);
}

Result<Duration> RoundTripPinger::Ping(const Context& ctx, Duration timeout) {
  return pingWithCallbacks(*rt_, ctx, timeout, nullptr, nullptr);
}

Status RoundTripPinger::PingN(const Context& ctx, const Stopper& stop, int count, OnPingRecvType onRecv,
                              OnPingLostType onLost) {
  if (options_.pingInterval <= Duration::zero()) {
    return Failf("invalid ping interval {}: must be positive", FormatDuration(options_.pingInterval));
  }
  if (options_.maxTimeout <= Duration::zero()) {
    return Failf("invalid ping timeout {}: must be positive", FormatDuration(options_.maxTimeout));
  }
  // A negative count means no limit, because the exit check below applies only when count > 0,
  // while zero starts nothing.
  if (count == 0) return Ok();

  auto [loop_ctx, cancel] = WithCancel(ctx);
  auto failures = MakeQueue<Error>(1);  // first non-loss error wins
  std::vector<std::shared_ptr<Task>> tasks;
  const Duration timeout = options_.maxTimeout;
  auto launch = [&, loop_ctx = loop_ctx] {
    // The task holds rt_ through its shared_ptr and copies the callbacks, the context and the
    // queue, so it does not depend on this frame's locals.
    tasks.push_back(Go("anyping.ping", [rt = rt_, loop_ctx, timeout, onRecv, onLost, failures] {
      auto r = pingWithCallbacks(*rt, loop_ctx, timeout, onRecv, onLost);
      // Lost pings come back as ErrPingerTimeout and keep the loop going.
      if (!r && !loop_ctx.Done() && !Is(r.error(), ErrPingerTimeout())) failures->TrySend(r.error());
    }));
  };
  auto finish = [&](Status result) {
    for (auto& t : tasks) t->Join();
    return result;
  };

  Ticker ticker(ctx.GetClock(), options_.pingInterval);
  int started = 0;
  launch();
  ++started;
  for (;;) {
    // Reaching the count stops the ticker but cancels nothing, so the pings in flight complete and
    // finish waits for them.
    if (count > 0 && started >= count) {
      ticker.Stop();
      return finish(Ok());
    }
    int which = WaitAny({&stop.Signal(), &ctx, failures.get(), &ticker.C()});
    switch (which) {
      case 0:
      case 1:
        ticker.Stop();
        // Cancelling loop_ctx aborts the pings in flight, and because loop_ctx is then done their
        // errors are not queued.
        cancel();
        return finish(Ok());
      case 2: {
        ticker.Stop();
        auto err = failures->TryRecv();
        cancel();
        return finish(err ? Fail(*err) : Ok());
      }
      default:
        // Consumes the tick that woke WaitAny before starting the next ping.
        ticker.C().TryRecv();
        launch();
        ++started;
        break;
    }
  }
}

}  // namespace vyn::anyping
