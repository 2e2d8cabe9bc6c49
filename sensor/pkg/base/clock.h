// Time as an injected dependency.
//
// Everything that reads the time or waits for it goes through a Clock: wall
// time for stamps, steady time for timers and deadlines, boot time for
// uptime readings. Timers run their callback once on the clock's timer
// thread (keep callbacks short: offer into a queue, flip a flag). The
// FakeClock runs the same callbacks from Advance(), so tests step through
// minutes of schedules in microseconds and never sleep to wait for a timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vyn {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using TimerId = std::uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // Time since the machine booted (suspend included).
  virtual Duration SinceBoot() const = 0;

  // Runs fn once, d from now (d <= 0: as soon as possible). Never runs fn
  // inline.
  virtual TimerId AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Cancels a timer. On return the callback is not running (unless Cancel is
  // called from that very callback) and will not run. True when the timer
  // was still pending, false when it had already fired or was unknown.
  virtual bool CancelTimer(TimerId id) = 0;

  // Unix milliseconds of Now(), the instant form used in JSON.
  std::int64_t NowUnixMilli() const;
};

// The process clock: system and steady clocks plus one timer thread.
std::shared_ptr<Clock> SystemClock();

// A cancellable one-shot timer owned by its holder: destroying or stopping it
// guarantees the callback will not run afterwards.
class Timer {
 public:
  Timer() = default;
  Timer(std::shared_ptr<Clock> clock, Duration d, std::function<void()> fn);
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();
  // True when the timer was pending (and so will now never fire).
  bool Stop();

 private:
  std::shared_ptr<Clock> clock_;
  TimerId id_ = 0;
};

// The ordered set of pending timers shared by the real and fake clocks.
class TimerQueue {
 public:
  struct Due {
    TimerId id;
    SteadyTime when;
    std::function<void()> fn;
  };
  TimerId Add(SteadyTime when, std::function<void()> fn);
  bool Remove(TimerId id);
  // The earliest timer due at or before now, removed from the queue.
  bool PopDue(SteadyTime now, Due* out);
  // The earliest deadline, if any.
  bool Next(SteadyTime* when) const;
  std::size_t Size() const { return by_id_.size(); }

 private:
  using Key = std::pair<SteadyTime, TimerId>;
  std::map<Key, std::function<void()>> by_time_;
  std::unordered_map<TimerId, SteadyTime> by_id_;
  TimerId next_id_ = 1;
};

// A clock for tests. Time stands still until Advance() moves it; due timers
// then run in the advancing thread, in deadline order, each seeing Now() at
// its own deadline.
class FakeClock : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  explicit FakeClock(WallTime start = DefaultStart());
  static WallTime DefaultStart();

  WallTime Now() const override;
  SteadyTime SteadyNow() const override;
  Duration SinceBoot() const override;
  TimerId AfterFunc(Duration d, std::function<void()> fn) override;
  bool CancelTimer(TimerId id) override;

  // Moves time forward by d, running every timer that falls due on the way
  // (including timers those callbacks add within the span).
  void Advance(Duration d);
  // Moves the wall clock only (a clock jump); steady time is unchanged.
  void SetWall(WallTime t);
  std::size_t PendingTimers() const;
  // Blocks (in real time, up to the given limit) until at least n timers are
  // pending. Lets a test wait for a background thread to arm its timer
  // before advancing. False on time-out.
  bool AwaitTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  WallTime wall_;
  SteadyTime steady_;
  SteadyTime boot_;
  TimerQueue timers_;
  TimerId running_ = 0;
  std::thread::id runner_;
};

}  // namespace vyn
