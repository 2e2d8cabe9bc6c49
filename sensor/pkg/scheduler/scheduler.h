// Named periodic ticks.
//
// A Schedule delivers empty signals on a tick queue of capacity 1: one tick
// every interval, dropped while the consumer has not taken the previous one,
// so a slow consumer finds at most one stored tick and never a burst. A
// schedule may start after a random offset (the stagger) so that sensors
// started together do not all run their periodic work at the same moment.
//
// No thread waits for a tick: a schedule is one pending timer of the
// injected Clock whose callback offers into the queue and re-arms itself.
// Every stop (Pause, Close, Reset, a new interval) bumps the schedule's
// generation under its mutex, and a timer callback acts only when the
// generation it was armed with is still current. So a timer that fires while
// a Pause or Close holds the mutex does nothing, and a cancelled timer never
// starts the ticker. Timers are cancelled after the schedule's mutex is
// released, because cancelling waits for a running callback, which may be
// waiting for that mutex.
//
// Lock order: the scheduler's mutex, then a schedule's mutex. Timer callbacks
// take only the schedule's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/queue.h"
#include "sensor/pkg/base/random.h"

namespace vyn::scheduler {

// The empty signal a schedule delivers.
struct Tick {};
using TickQueue = Queue<Tick>;

inline constexpr std::size_t kTickQueueCapacity = 1;

class Schedule : public std::enable_shared_from_this<Schedule> {
 public:
  // A stopped schedule. stagger_percent in (0, 100] delays each start by a
  // random part of that share of the interval; anything else starts at once.
  static std::shared_ptr<Schedule> NewSchedule(std::shared_ptr<Clock> clock, std::shared_ptr<Random> random,
                                               Duration interval, double stagger_percent);
  ~Schedule();
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // Starts ticking (after a fresh stagger, if the schedule has one); the
  // first tick comes one full interval after the ticker starts. Does nothing
  // while running, while a staggered start is pending, when closed or when
  // the interval is not positive.
  void Start();
  void Resume() { Start(); }
  // Stops ticking and drops a pending staggered start. A tick already in the
  // queue stays there.
  void Pause();
  // Stops for good and closes the tick queue; consumers see it end.
  void Close();
  // Pushes the next tick a full interval out from now (only while ticking).
  void Reset();
  // Stores the interval. While ticking, a positive interval restarts the
  // ticker (phase reset); a non-positive one stops it.
  void UpdateInterval(Duration interval);
  // True while the ticker runs (false during a staggered start).
  bool IsRunning() const;
  bool IsClosed() const;
  Duration Interval() const;

  // The consumer's end; the same queue for the schedule's whole life.
  const std::shared_ptr<TickQueue>& Trigger() const { return trigger_; }

 private:
  Schedule(std::shared_ptr<Clock> clock, std::shared_ptr<Random> random, Duration interval, double stagger_percent);

  // Each returns the timers to cancel once the mutex is released.
  struct Stale {
    TimerId ids[2] = {0, 0};
  };
  void CancelStale(const Stale& s);
  Stale StopLocked();
  Stale StartTickerLocked();
  void ArmTickLocked();
  void OnStartTimer(std::uint64_t gen);
  void OnTick(std::uint64_t gen);

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Random> random_;
  const std::shared_ptr<TickQueue> trigger_;
  mutable std::mutex mu_;
  Duration interval_;
  const double stagger_percent_;
  bool running_ = false;
  bool closed_ = false;
  std::uint64_t gen_ = 0;
  TimerId tick_timer_ = 0;
  TimerId start_timer_ = 0;
  SteadyTime next_tick_{};
};

class Scheduler {
 public:
  // The system clock and randomness unless given.
  explicit Scheduler(std::shared_ptr<Clock> clock = nullptr, std::shared_ptr<Random> random = nullptr);
  // Closes every schedule.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ScheduleWithStaggeredStart(key, interval, 0).
  std::shared_ptr<TickQueue> Schedule(const std::string& key, Duration interval);
  // Closes a schedule already under key (its consumers see their queue end)
  // and starts a new one, returning its tick queue. While the scheduler is
  // paused the new schedule is created stopped and ResumeAll starts it.
  std::shared_ptr<TickQueue> ScheduleWithStaggeredStart(const std::string& key, Duration interval,
                                                        double stagger_percent);
  // Restarts the period of the schedule from now; unknown keys are ignored.
  void ResetInterval(const std::string& key);
  // A non-positive interval pauses the schedule; a positive one re-times it
  // and, unless the scheduler is paused, starts it. Unknown keys are ignored.
  void UpdateInterval(const std::string& key, Duration interval);
  void Close(const std::string& key);
  void CloseAll();
  // Pauses one schedule; the scheduler's paused flag is left alone.
  void Pause(const std::string& key);
  // Starts one schedule, unless the scheduler is paused.
  void Resume(const std::string& key);
  void PauseAll();
  void ResumeAll();
  bool IsPaused() const;
  // "schedule <key> is not found" for an unknown key.
  Result<bool> IsRunning(const std::string& key) const;
  std::size_t Len() const;

 private:
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Random> random_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<scheduler::Schedule>> schedules_;
  bool paused_ = false;
};

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<Clock> clock = nullptr,
                                        std::shared_ptr<Random> random = nullptr);

}  // namespace vyn::scheduler
