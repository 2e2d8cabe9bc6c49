/*
 * Runs a self-rearming timer on the given clock that fires at whole multiples of the interval.
 * TickerState keeps the next boundary, the current timer id and a stop flag under one mutex. Each
 * armed timer holds a shared pointer to the state, while the cancel callback holds only a weak
 * one, so a pending timer keeps the state alive. on_tick and on_stop are called outside the lock.
 */
#include "sensor/vynstore/datasets/ticker.h"

#include <mutex>

namespace vyn::datasets {
namespace {

class TickerState : public std::enable_shared_from_this<TickerState> {
 public:
  TickerState(std::shared_ptr<Clock> clock, Duration interval, std::function<void(Time)> on_tick,
              std::function<void()> on_stop)
      : clock_(std::move(clock)), interval_(interval), on_tick_(std::move(on_tick)), on_stop_(std::move(on_stop)) {}

  void Begin(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      // The first boundary is strictly after now. With a 1 s interval, 12.3 s gives 13 s and
      // exactly 12 s also gives 13 s.
      next_ = TruncateTime(clock_->Now(), interval_) + interval_;
      ArmLocked();
    }
    // Registered last: on an ended context the callback runs right here.
    auto reg = ctx.OnCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->End();
    });
    std::lock_guard lock(mu_);
    registration_ = std::move(reg);
  }

 private:
  void ArmLocked() {
    auto self = shared_from_this();
    Duration wait = next_ - clock_->Now();
    timer_ = clock_->AfterFunc(wait, [self] { self->Fire(); });
  }

  void Fire() {
    bool deliver = false;
    Time boundary;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      const Time now = clock_->Now();
      if (now < next_) {
        // Woke early (the wall clock was set back): wait for the boundary.
        ArmLocked();
        return;
      }
      // Only a boundary at most one interval late is delivered. The schedule still advances either
      // way.
      if (now - next_ <= interval_) {
        deliver = true;
        boundary = next_;
      }
      next_ += interval_;
      // After a sleep the missed boundaries are skipped. With next 13 s and now 17.4 s, nothing is
      // delivered, 14 s is still not after now, so next becomes 18 s.
      if (next_ <= now) next_ = TruncateTime(now, interval_) + interval_;
      ArmLocked();
    }
    if (deliver) on_tick_(boundary);
  }

  void End() {
    TimerId id;
    std::function<void()> on_stop;
    {
      std::lock_guard lock(mu_);
      // The stop flag makes End run once. on_stop is moved out so it cannot be called again.
      if (stopped_) return;
      stopped_ = true;
      id = timer_;
      on_stop = std::move(on_stop_);
    }
    clock_->CancelTimer(id);
    if (on_stop) on_stop();
  }

  const std::shared_ptr<Clock> clock_;
  const Duration interval_;
  std::function<void(Time)> on_tick_;
  std::function<void()> on_stop_;
  std::mutex mu_;
  Time next_{};
  TimerId timer_ = 0;
  bool stopped_ = false;
  CancelRegistration registration_;
};

}  // namespace

Time TruncateTime(Time t, Duration d) {
  // A non-positive duration leaves t as it is.
  if (d <= Duration::zero()) return t;
  auto since = std::chrono::duration_cast<Duration>(t.time_since_epoch());
  auto rem = since % d;
  // Before the epoch, % yields a negative remainder; adding d floors instead. For example, -1500
  // ms with 1 s gives -500, then 500, so the result is -2000 ms.
  if (rem < Duration::zero()) rem += d;
  return Time(std::chrono::duration_cast<Time::duration>(since - rem));
}

void StartWallClockTicker(const Context& ctx, std::shared_ptr<Clock> clock, Duration interval,
                          std::function<void(Time)> on_tick, std::function<void()> on_stop) {
  if (interval <= Duration::zero()) {
    if (on_stop) on_stop();
    return;
  }
  auto state = std::make_shared<TickerState>(std::move(clock), interval, std::move(on_tick), std::move(on_stop));
  state->Begin(ctx);
}

std::shared_ptr<Queue<Time>> WallClockTicker(const Context& ctx, Duration interval, std::shared_ptr<Clock> clock) {
  auto q = MakeQueue<Time>(1);
  StartWallClockTicker(
      ctx, std::move(clock), interval, [q](Time t) { q->TrySend(t); }, [q] { q->Close(); });
  return q;
}

}  // namespace vyn::datasets
