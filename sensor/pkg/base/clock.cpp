/*
 * Implements the clocks declared in clock.h. A TimerQueue keeps pending callbacks ordered by
 * deadline and then id, and both the real and fake clocks pop due entries from it and run them
 * outside their lock. RealClock runs them on one background thread that sleeps until the next
 * deadline or a wake-up; FakeClock runs them inside Advance on the calling thread. Both record the
 * running callback's id so CancelTimer from another thread can wait for it to finish. Timer wraps
 * AfterFunc and CancelTimer in an owning, move-only handle.
 */
#include "sensor/pkg/base/clock.h"

#include <pthread.h>
#include <time.h>

#include "sensor/pkg/base/log.h"

namespace vyn {

std::int64_t Clock::NowUnixMilli() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

TimerId TimerQueue::Add(SteadyTime when, std::function<void()> fn) {
  // Ids start at 1, so 0 is free to mean no timer in Timer and no running callback in the clocks.
  TimerId id = next_id_++;
  // Keying by (deadline, id) keeps equal deadlines in the order they were added; by_id_ lets
  // Remove rebuild that key.
  by_time_.emplace(Key{when, id}, std::move(fn));
  by_id_.emplace(id, when);
  return id;
}

bool TimerQueue::Remove(TimerId id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  by_time_.erase(Key{it->second, id});
  by_id_.erase(it);
  return true;
}

bool TimerQueue::PopDue(SteadyTime now, Due* out) {
  if (by_time_.empty()) return false;
  auto it = by_time_.begin();
  // Only the first entry is checked, since the map is ordered and no later entry is due sooner.
  if (it->first.first > now) return false;
  out->when = it->first.first;
  out->id = it->first.second;
  // The callback is moved out so the caller can run it after dropping its lock.
  out->fn = std::move(it->second);
  by_id_.erase(out->id);
  by_time_.erase(it);
  return true;
}

bool TimerQueue::Next(SteadyTime* when) const {
  if (by_time_.empty()) return false;
  *when = by_time_.begin()->first.first;
  return true;
}

namespace {

// Runs a timer callback so that nothing escapes onto the timer thread.
void RunTimerCallback(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Error("timer callback failed", {{"error", e.what()}});
  } catch (...) {
    log::Error("timer callback failed", {{"error", "unknown exception"}});
  }
}

class RealClock : public Clock, public std::enable_shared_from_this<RealClock> {
 public:
  // thread_ is declared last, so mu_, the condition variables and timers_ exist before Loop first
  // touches them.
  RealClock() : thread_([this] { Loop(); }) {}
  ~RealClock() override {
    {
      std::lock_guard lock(mu_);
      // Loop exits on stopping_ without running the timers still pending; join waits for a
      // callback already running.
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  Duration SinceBoot() const override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  TimerId AfterFunc(Duration d, std::function<void()> fn) override {
    TimerId id;
    {
      std::lock_guard lock(mu_);
      // Negative durations are clamped to zero so the timer is due at once; the notify wakes Loop
      // to recompute its wait.
      id = timers_.Add(SteadyNow() + std::max(d, Duration::zero()), std::move(fn));
    }
    wake_.notify_all();
    return id;
  }

  bool CancelTimer(TimerId id) override {
    std::unique_lock lock(mu_);
    if (timers_.Remove(id)) return true;
    // Waits only when another thread cancels; the timer thread waiting for its own callback would
    // never wake.
    if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
      done_.wait(lock, [&] { return running_ != id; });
    }
    return false;
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "vyn-timers");
    std::unique_lock lock(mu_);
    while (!stopping_) {
      TimerQueue::Due due;
      if (timers_.PopDue(SteadyNow(), &due)) {
        // running_ lets CancelTimer wait for this callback, and the lock is released so callbacks
        // can add or cancel timers.
        running_ = due.id;
        lock.unlock();
        RunTimerCallback(due.fn);
        // The callback is destroyed before relocking, so its captured state is released outside
        // mu_.
        due.fn = nullptr;
        lock.lock();
        running_ = 0;
        done_.notify_all();
        continue;
      }
      SteadyTime next;
      if (timers_.Next(&next)) {
        // Wakes at the next deadline or when AfterFunc or the destructor notifies; the loop then
        // re-checks everything.
        wake_.wait_until(lock, next);
      } else {
        wake_.wait(lock);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  TimerQueue timers_;
  TimerId running_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Never destroyed: timers may be cancelled from static destructors.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

Timer::Timer(std::shared_ptr<Clock> clock, Duration d, std::function<void()> fn)
    : clock_(std::move(clock)), id_(clock_->AfterFunc(d, std::move(fn))) {}

// The moved-from id is zeroed so its destructor does not cancel the timer now owned here.
Timer::Timer(Timer&& other) noexcept : clock_(std::move(other.clock_)), id_(other.id_) { other.id_ = 0; }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // The timer currently held is cancelled before taking over the other one.
    Stop();
    clock_ = std::move(other.clock_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (!clock_ || id_ == 0) return false;
  bool pending = clock_->CancelTimer(id_);
  // id_ is cleared so a second Stop returns false without calling the clock.
  id_ = 0;
  return pending;
}

WallTime FakeClock::DefaultStart() {
  // 2026-01-01T00:00:00Z
  return WallTime(std::chrono::seconds(1767225600));
}

FakeClock::FakeClock(WallTime start)
    : wall_(start), steady_(SteadyTime(std::chrono::hours(1000))), boot_(SteadyTime(std::chrono::hours(1))) {}

WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

Duration FakeClock::SinceBoot() const {
  std::lock_guard lock(mu_);
  return steady_ - boot_;
}

TimerId FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = timers_.Add(steady_ + std::max(d, Duration::zero()), std::move(fn));
  }
  changed_.notify_all();
  return id;
}

bool FakeClock::CancelTimer(TimerId id) {
  std::unique_lock lock(mu_);
  bool removed = timers_.Remove(id);
  // runner_ is the thread running Advance; a cancel from inside a callback does not wait for
  // itself.
  if (!removed && running_ == id && std::this_thread::get_id() != runner_) {
    changed_.wait(lock, [&] { return running_ != id; });
  }
  // Notifies so AwaitTimers re-checks the timer count.
  changed_.notify_all();
  return removed;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const SteadyTime target = steady_ + d;
  TimerQueue::Due due;
  // Popping again each round picks up timers that callbacks add within the span.
  while (timers_.PopDue(target, &due)) {
    // Time only moves forward: a timer already due, e.g. one added with zero delay, runs at the
    // current time.
    if (due.when > steady_) {
      wall_ += due.when - steady_;
      steady_ = due.when;
    }
    running_ = due.id;
    runner_ = std::this_thread::get_id();
    lock.unlock();
    RunTimerCallback(due.fn);
    due.fn = nullptr;
    lock.lock();
    running_ = 0;
    changed_.notify_all();
  }
  // Wall time moves by the same amount as steady time, keeping their offset unless SetWall changed
  // it.
  wall_ += target - steady_;
  steady_ = target;
  changed_.notify_all();
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.Size();
}

bool FakeClock::AwaitTimers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // AfterFunc and CancelTimer notify changed_, so the predicate is re-checked whenever timers
  // change.
  return changed_.wait_for(lock, limit, [&] { return timers_.Size() >= n; });
}

}  // namespace vyn
