/*
 * Implements the Schedule timer chain and the keyed Scheduler that owns schedules. A Schedule's
 * public calls take its mutex, change state through StopLocked or StartTickerLocked (which bump
 * gen_ and return the old timer ids), and cancel those ids only after unlocking. Timer callbacks
 * hold a weak pointer and the generation they were armed with, so a callback for a destroyed
 * schedule or an older generation does nothing. Ticking is one timer at a time: OnTick offers a
 * tick, moves next_tick_ forward by whole intervals and arms the next timer. Scheduler keeps
 * schedules by key under its own mutex and holds a paused flag that stops it from starting
 * schedules.
 */
#include "sensor/pkg/scheduler/scheduler.h"

#include <cstdint>

#include "sensor/pkg/base/log.h"

namespace vyn::scheduler {
namespace {

// t + d without overflow for absurdly long intervals.
SteadyTime AddSaturated(SteadyTime t, Duration d) {
  // room is how far t can advance before SteadyTime::max; any d at least that large would
  // overflow, so the result saturates at max.
  const auto room = SteadyTime::max() - t;
  return d >= room ? SteadyTime::max() : t + d;
}

}  // namespace

std::shared_ptr<Schedule> Schedule::NewSchedule(std::shared_ptr<Clock> clock, std::shared_ptr<Random> random,
                                                Duration interval, double stagger_percent) {
  // Uses plain new because the constructor is private; the schedule must be owned by a shared_ptr
  // for weak_from_this in the timer callbacks to work.
  return std::shared_ptr<Schedule>(new Schedule(std::move(clock), std::move(random), interval, stagger_percent));
}

Schedule::Schedule(std::shared_ptr<Clock> clock, std::shared_ptr<Random> random, Duration interval,
                   double stagger_percent)
    : clock_(clock ? std::move(clock) : SystemClock()),
      random_(random ? std::move(random) : DefaultRandom()),
      trigger_(MakeQueue<Tick>(kTickQueueCapacity)),
      interval_(interval),
      stagger_percent_(stagger_percent) {}

Schedule::~Schedule() {
  // Timer callbacks hold only weak references, so nothing else can be using
  // the schedule now; the callback that dropped the last reference may be
  // the caller, which CancelTimer allows.
  if (tick_timer_) clock_->CancelTimer(tick_timer_);
  if (start_timer_) clock_->CancelTimer(start_timer_);
  // Closing the queue here ends consumers' waits even for a schedule dropped without a Close call.
  trigger_->Close();
}

void Schedule::CancelStale(const Stale& s) {
  for (TimerId id : s.ids) {
    // A zero id marks a slot with no timer.
    if (id) clock_->CancelTimer(id);
  }
}

Schedule::Stale Schedule::StopLocked() {
  Stale s{{tick_timer_, start_timer_}};
  // The new generation makes any callback already on its way for the old timers return without
  // acting.
  ++gen_;
  tick_timer_ = 0;
  start_timer_ = 0;
  running_ = false;
  return s;
}

Schedule::Stale Schedule::StartTickerLocked() {
  // Stops whatever ticked before, so one schedule never has two tickers.
  Stale s = StopLocked();
  running_ = true;
  // The first tick comes a full interval after now, not right away.
  next_tick_ = AddSaturated(clock_->SteadyNow(), interval_);
  ArmTickLocked();
  return s;
}

void Schedule::ArmTickLocked() {
  std::weak_ptr<Schedule> weak = weak_from_this();
  const std::uint64_t gen = gen_;
  // The delay is counted from next_tick_, not from the callback's own time, so the phase holds
  // even when a callback runs late.
  tick_timer_ = clock_->AfterFunc(next_tick_ - clock_->SteadyNow(), [weak, gen] {
    if (auto self = weak.lock()) self->OnTick(gen);
  });
}

void Schedule::OnTick(std::uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen != gen_ || !running_ || closed_) return;
  // Dropped when the consumer has not taken the previous tick yet.
  trigger_->TrySend(Tick{});
  // Keep the phase; when the clock ran late, skip the missed ticks rather
  // than firing them in a burst.
  const SteadyTime now = clock_->SteadyNow();
  next_tick_ = AddSaturated(next_tick_, interval_);
  if (next_tick_ <= now) {
    // Worked example: with a 10 s interval, a tick due at 100 and now at 125, next_tick_ becomes
    // 110, behind = 15/10 + 1 = 2, and the next tick lands at 130, skipping 110 and 120.
    const auto behind = (now - next_tick_) / interval_ + 1;
    next_tick_ = AddSaturated(next_tick_, behind * interval_);
  }
  ArmTickLocked();
}

void Schedule::OnStartTimer(std::uint64_t gen) {
  Stale stale;
  {
    std::lock_guard lock(mu_);
    // A Pause, Close or restart since the timer was armed made it stale.
    if (gen != gen_ || closed_ || running_ || start_timer_ == 0 || interval_ <= Duration::zero()) return;
    // StartTickerLocked stops first, which clears start_timer_ and bumps gen_ again.
    stale = StartTickerLocked();
  }
  // The stale ids are this very timer (already fired); nothing else pends.
  CancelStale(stale);
}

void Schedule::Start() {
  Stale stale;
  {
    std::lock_guard lock(mu_);
    if (closed_ || running_ || interval_ <= Duration::zero()) return;
    // A pending staggered start already will start the ticker.
    if (start_timer_ != 0) return;
    // A stagger outside (0, 100] falls through to an immediate start.
    if (stagger_percent_ > 0 && stagger_percent_ <= 100) {
      // The span is that share of the interval in clock ticks. For example, a 60 s interval with
      // stagger 10 gives a 6 s span, and the offset is the random draw scaled to it.
      const double span = stagger_percent_ * static_cast<double>(interval_.count()) / 100.0;
      const auto span_ns = static_cast<std::int64_t>(span);
      const Duration offset(static_cast<std::int64_t>(random_->Float64() * static_cast<double>(span_ns)));
      // The new generation ties the start timer to this start, so any later stop or restart makes
      // it stale.
      ++gen_;
      const std::uint64_t gen = gen_;
      std::weak_ptr<Schedule> weak = weak_from_this();
      start_timer_ = clock_->AfterFunc(offset, [weak, gen] {
        if (auto self = weak.lock()) self->OnStartTimer(gen);
      });
      // running_ stays false until the start timer fires, which is why IsRunning is false during a
      // stagger.
      return;
    }
    stale = StartTickerLocked();
  }
  CancelStale(stale);
}

void Schedule::Pause() {
  Stale stale;
  {
    std::lock_guard lock(mu_);
    stale = StopLocked();
  }
  CancelStale(stale);
}

void Schedule::Close() {
  Stale stale;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    stale = StopLocked();
    // closed_ is set under the mutex with the new generation, so a timer that then fires sees
    // closed_ and does nothing.
    closed_ = true;
    trigger_->Close();
  }
  CancelStale(stale);
}

void Schedule::Reset() {
  Stale stale;
  {
    std::lock_guard lock(mu_);
    // Reset acts only on a ticking schedule; a pending staggered start is left alone.
    if (!running_ || closed_) return;
    stale = StartTickerLocked();
  }
  CancelStale(stale);
}

void Schedule::UpdateInterval(Duration interval) {
  Stale stale;
  {
    std::lock_guard lock(mu_);
    // The interval is stored even when stopped or closed, so a later Start uses it.
    interval_ = interval;
    if (closed_ || !running_) return;
    stale = interval > Duration::zero() ? StartTickerLocked() : StopLocked();
  }
  CancelStale(stale);
}

bool Schedule::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool Schedule::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Duration Schedule::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

Scheduler::Scheduler(std::shared_ptr<Clock> clock, std::shared_ptr<Random> random)
    : clock_(clock ? std::move(clock) : SystemClock()), random_(random ? std::move(random) : DefaultRandom()) {}

Scheduler::~Scheduler() { CloseAll(); }

std::shared_ptr<TickQueue> Scheduler::Schedule(const std::string& key, Duration interval) {
  return ScheduleWithStaggeredStart(key, interval, 0);
}

std::shared_ptr<TickQueue> Scheduler::ScheduleWithStaggeredStart(const std::string& key, Duration interval,
                                                                 double stagger_percent) {
  auto s = Schedule::NewSchedule(clock_, random_, interval, stagger_percent);
  std::lock_guard lock(mu_);
  // operator[] inserts an empty slot for a new key.
  auto& slot = schedules_[key];
  // The old schedule is closed while the scheduler's mutex is held, which follows the lock order;
  // its consumers see their queue end.
  if (slot) slot->Close();
  slot = s;
  if (!paused_) s->Start();
  return s->Trigger();
}

void Scheduler::ResetInterval(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = schedules_.find(key); it != schedules_.end()) it->second->Reset();
}

void Scheduler::UpdateInterval(const std::string& key, Duration interval) {
  std::lock_guard lock(mu_);
  auto it = schedules_.find(key);
  if (it == schedules_.end()) return;
  if (interval <= Duration::zero()) {
    log::Info("Pausing Schedule", {{"key", key}});
    // Pausing first means the following UpdateInterval finds the schedule stopped and only records
    // the interval.
    it->second->Pause();
    it->second->UpdateInterval(interval);
    return;
  }
  log::Info("Updating Interval", {{"key", key}, {"interval", interval}});
  it->second->UpdateInterval(interval);
  // If the schedule was already ticking, UpdateInterval restarted it and this Start does nothing;
  // it matters for a schedule that was paused.
  if (!paused_) it->second->Start();
}

void Scheduler::Close(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = schedules_.find(key); it != schedules_.end()) {
    it->second->Close();
    // Erasing drops the map's reference; once no other owner holds the schedule, its destructor
    // cancels any timers left.
    schedules_.erase(it);
  }
}

void Scheduler::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& [key, s] : schedules_) s->Close();
  schedules_.clear();
}

void Scheduler::Pause(const std::string& key) {
  std::lock_guard lock(mu_);
  // Pausing one key leaves paused_ alone, so ResumeAll will start this schedule again.
  if (auto it = schedules_.find(key); it != schedules_.end()) it->second->Pause();
}

void Scheduler::Resume(const std::string& key) {
  std::lock_guard lock(mu_);
  // Individual resumes are refused while the whole scheduler is paused.
  if (paused_) return;
  if (auto it = schedules_.find(key); it != schedules_.end()) it->second->Start();
}

void Scheduler::PauseAll() {
  std::lock_guard lock(mu_);
  paused_ = true;
  for (auto& [key, s] : schedules_) s->Pause();
}

void Scheduler::ResumeAll() {
  std::lock_guard lock(mu_);
  paused_ = false;
  // Start skips closed, running or non-positive-interval schedules and ones with a staggered start
  // pending, so calling it on all of them is harmless.
  for (auto& [key, s] : schedules_) s->Start();
}

bool Scheduler::IsPaused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

Result<bool> Scheduler::IsRunning(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = schedules_.find(key);
  // Unknown keys give an error rather than false, so callers can tell a missing schedule from a
  // stopped one.
  if (it == schedules_.end()) return Failf("schedule {} is not found", key);
  return it->second->IsRunning();
}

std::size_t Scheduler::Len() const {
  std::lock_guard lock(mu_);
  return schedules_.size();
}

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<Clock> clock, std::shared_ptr<Random> random) {
  return std::make_shared<Scheduler>(std::move(clock), std::move(random));
}

}  // namespace vyn::scheduler
