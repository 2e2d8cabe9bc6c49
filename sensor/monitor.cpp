#include "sensor/monitor.h"

#include <exception>
#include <set>

#include "sensor/pkg/async/async.h"
#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"

namespace vyn::sensor {

namespace {

std::string ExceptionText(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Everything one start of a monitor owns. The dispatch and collector tasks
// and the delay timers hold it by shared (or weak) pointer, so a stopped run
// can finish safely while the monitor already runs its successor.
struct Monitor::Run : std::enable_shared_from_this<Monitor::Run> {
  struct TriggerSource {
    config::Trigger trigger;
    std::string schedule_key;
    Duration delay{0};
    broadcast::Subscription<events::Event> sub;   // null when the trigger has no prefixes
    std::shared_ptr<scheduler::TickQueue> ticks;  // null without a period
    std::size_t pending_delayed = 0;              // guarded by timers_mu
  };
  // A delayed delivery that fell due; handled on the dispatch task.
  struct Due {
    std::size_t trigger;
    events::Event event;
  };

  std::string key;
  std::string collector_name;
  Context ctx;
  CancelFunc stop;
  // Ends the subscriptions and the dispatch task; a child of ctx, also
  // cancelled when Collect returns or when the start fails.
  Context sub_ctx;
  CancelFunc sub_cancel;
  std::shared_ptr<collectors::TriggerQueue> queue;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<Clock> clock;
  std::vector<TriggerSource> triggers;
  std::shared_ptr<Queue<Due>> due;

  std::mutex timers_mu;
  std::map<std::uint64_t, TimerId> timers;  // by token
  std::uint64_t next_token = 1;
  bool timers_closed = false;

  std::shared_ptr<Task> dispatch;
  std::shared_ptr<Task> collect;

  void Dispatch();
  void OnBusEvent(std::size_t i, const events::Event& ev);
  void OnTick(std::size_t i);
  void Deliver(std::size_t i, const events::Event& ev);
  void ArmDelayed(std::size_t i, events::Event ev);
  void OnDelayFired(std::uint64_t token, std::size_t i, events::Event ev);
  void CancelDelayed();
};

void Monitor::Run::Dispatch() {
  // Slot 0: the end of the run; 1: due delayed deliveries; then per trigger
  // its bus subscription and its tick queue. A source that is closed and
  // drained is cleared, so it drops out of the wait instead of waking it
  // forever (a schedule replaced under the same key closes its old queue).
  std::vector<const Selectable*> sources{&sub_ctx, due.get()};
  for (const auto& t : triggers) {
    sources.push_back(t.sub.get());
    sources.push_back(t.ticks.get());
  }
  while (WaitAny(sources) >= 0 && !sub_ctx.Done()) {
    // Take everything that is there, trigger by trigger, so a busy trigger
    // cannot starve the others.
    while (auto d = due->TryRecv()) {
      if (sub_ctx.Done()) break;
      Deliver(d->trigger, d->event);
    }
    for (std::size_t i = 0; i < triggers.size() && !sub_ctx.Done(); ++i) {
      auto& t = triggers[i];
      if (sources[2 + 2 * i]) {
        while (auto ev = t.sub->TryRecv()) {
          if (sub_ctx.Done()) break;
          OnBusEvent(i, *ev);
        }
        if (t.sub->Drained()) sources[2 + 2 * i] = nullptr;
      }
      if (sources[3 + 2 * i]) {
        while (t.ticks->TryRecv()) {
          if (sub_ctx.Done()) break;
          OnTick(i);
        }
        if (t.ticks->Drained()) sources[3 + 2 * i] = nullptr;
      }
    }
  }
  CancelDelayed();
}

namespace {
void Offer(collectors::TriggerQueue& queue, const events::Event& ev, const std::string& collector,
           const std::string& trigger) {
  if (queue.TrySend(ev)) return;
  log::Warn("collector event overflow",
            {{"event", events::EventToJson(ev)}, {"collector", collector}, {"trigger", trigger}});
}
}  // namespace

void Monitor::Run::OnTick(std::size_t i) {
  events::Event ev;
  ev.Key = triggers[i].trigger.event;
  ev.Type = events::EventType::kSchedule;
  ev.ID = events::UUID(clock->Now());
  Offer(*queue, ev, key, triggers[i].trigger.event);
}

void Monitor::Run::OnBusEvent(std::size_t i, const events::Event& origin) {
  events::Event ev;
  ev.Key = triggers[i].trigger.event;
  ev.Type = events::EventType::kTrigger;
  ev.Data = origin;
  ev.ID = origin.ID;
  if (triggers[i].delay > Duration::zero()) {
    ArmDelayed(i, std::move(ev));
  } else {
    Deliver(i, ev);
  }
}

void Monitor::Run::Deliver(std::size_t i, const events::Event& ev) {
  // The next periodic tick comes a full period after an event-driven one.
  scheduler->ResetInterval(triggers[i].schedule_key);
  Offer(*queue, ev, key, triggers[i].trigger.event);
}

void Monitor::Run::ArmDelayed(std::size_t i, events::Event ev) {
  std::uint64_t token;
  {
    std::lock_guard lock(timers_mu);
    if (timers_closed) return;
    if (triggers[i].pending_delayed >= kMaxPendingDelayed) {
      token = 0;
    } else {
      token = next_token++;
      timers.emplace(token, 0);
      ++triggers[i].pending_delayed;
    }
  }
  if (token == 0) {
    log::Warn("collector event overflow",
              {{"event", events::EventToJson(ev)}, {"collector", key}, {"trigger", triggers[i].trigger.event}});
    return;
  }
  std::weak_ptr<Run> weak = weak_from_this();
  TimerId id = clock->AfterFunc(triggers[i].delay, [weak, token, i, ev = std::move(ev)]() mutable {
    if (auto self = weak.lock()) self->OnDelayFired(token, i, std::move(ev));
  });
  std::lock_guard lock(timers_mu);
  // The timer may already have fired (and removed its token).
  if (auto it = timers.find(token); it != timers.end()) it->second = id;
}

void Monitor::Run::OnDelayFired(std::uint64_t token, std::size_t i, events::Event ev) {
  {
    std::lock_guard lock(timers_mu);
    timers.erase(token);
    --triggers[i].pending_delayed;
    if (timers_closed) return;
  }
  // Runs on the clock's timer thread: hand the delivery to the dispatch
  // task. The queue is sized for every pending delivery, so this only fails
  // once the run has ended.
  due->TrySend(Due{i, std::move(ev)});
}

void Monitor::Run::CancelDelayed() {
  std::vector<TimerId> ids;
  {
    std::lock_guard lock(timers_mu);
    timers_closed = true;
    for (const auto& [token, id] : timers) {
      if (id != 0) ids.push_back(id);
    }
  }
  // No lock held: cancelling waits for a callback that is running, and the
  // callback takes timers_mu.
  for (TimerId id : ids) clock->CancelTimer(id);
}

// --- Monitor ----------------------------------------------------------------

Monitor::~Monitor() {
  std::lock_guard lock(mu_);
  StopLocked();
}

void Monitor::Initialize(std::shared_ptr<events::NotificationBus> bus, std::shared_ptr<scheduler::Scheduler> scheduler,
                         std::shared_ptr<container::Container> container) {
  std::lock_guard lock(mu_);
  bus_ = std::move(bus);
  scheduler_ = std::move(scheduler);
  container_ = std::move(container);
}

Status Monitor::Apply(const Context& ctx, std::optional<config::Recipe> recipe) {
  std::lock_guard lock(mu_);
  StopLocked();
  if (!recipe) return Ok();
  recipe_ = std::move(recipe);
  return StartLocked(ctx);
}

Status Monitor::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  return StartLocked(ctx);
}

std::optional<config::Recipe> Monitor::GetRecipe() const {
  std::lock_guard lock(mu_);
  return recipe_;
}

bool Monitor::Started() const {
  std::lock_guard lock(mu_);
  return run_ != nullptr;
}

std::vector<std::string> Monitor::SchedulerKeys() const {
  std::lock_guard lock(mu_);
  return scheduler_keys_;
}

void Monitor::SetStopTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  stop_timeout_ = timeout;
}

void Monitor::StopLocked() {
  if (!run_) return;
  auto run = std::move(run_);
  run->stop();
  for (const auto& k : scheduler_keys_) scheduler_->Close(k);
  scheduler_keys_.clear();
  if (run->dispatch) run->dispatch->Join(stop_timeout_);
  run->CancelDelayed();
  if (run->collect && !run->collect->Join(stop_timeout_)) {
    log::Warn("collector did not stop in time", {{"collector", run->key}});
  }
}

Status Monitor::StartLocked(const Context& parent) {
  if (run_) return Failf("monitor already started");
  if (!recipe_) return Failf("monitor has no recipe");
  if (!bus_ || !scheduler_ || !container_) return Failf("monitor is not initialized");

  auto run = std::make_shared<Run>();
  run_ = run;  // stays set when the start fails: the monitor must be re-applied
  std::tie(run->ctx, run->stop) = WithCancel(parent);
  run->key = recipe_->key;
  run->collector_name = recipe_->collector.name;
  run->queue = MakeQueue<events::Event>(collectors::kTriggerQueueCapacity);
  std::tie(run->sub_ctx, run->sub_cancel) = WithCancel(run->ctx);
  run->scheduler = scheduler_;
  run->clock = parent.GetClock();
  auto fail = [&](Error err) -> Status {
    run->sub_cancel();
    return Fail(std::move(err));
  };

  std::vector<config::Trigger> triggers = recipe_->collector.triggers;
  config::Trigger options_changed;
  options_changed.event = std::string(events::kOptionsChangedTrigger);
  options_changed.on = {events::OptionsChangedKey(run->key)};
  triggers.push_back(std::move(options_changed));

  std::set<std::string> names;
  for (auto& trigger : triggers) {
    if (!names.insert(trigger.event).second) {
      // Same schedule key: the later trigger's schedule replaces the
      // earlier one's, whose ticks then stop.
      log::Warn("duplicate trigger event in recipe", {{"collector", run->key}, {"trigger", trigger.event}});
    }
    Run::TriggerSource src;
    src.schedule_key = run->key + "." + trigger.event;
    if (!trigger.on.empty()) src.sub = bus_->SubscribeWithFilter(run->sub_ctx, events::KeyPrefixFilter(trigger.on));
    if (!trigger.delay.empty()) {
      auto delay = ParseDuration(trigger.delay);
      if (!delay) return fail(delay.error());
      src.delay = *delay;
    }
    if (!trigger.atLeastEvery.empty()) {
      auto period = ParseDuration(trigger.atLeastEvery);
      if (!period) return fail(period.error());
      if (*period > Duration::zero() && *period < kMinPeriod) {
        log::Warn("trigger period below the minimum",
                  {{"collector", run->key}, {"trigger", trigger.event}, {"period", *period}, {"minimum", kMinPeriod}});
        *period = kMinPeriod;
      }
      src.ticks = scheduler_->ScheduleWithStaggeredStart(src.schedule_key, *period, trigger.staggerPercent);
      scheduler_keys_.push_back(src.schedule_key);
    }
    src.trigger = std::move(trigger);
    run->triggers.push_back(std::move(src));
  }
  run->due = MakeQueue<Run::Due>(run->triggers.size() * kMaxPendingDelayed);

  // Typed lookup: a name the registry lacks and an instance that is not a
  // collector are refused alike. Factories and Configure are third-party
  // code as far as the monitor is concerned: exceptions stop here.
  const std::string& name = run->collector_name;
  if (!container_->IsAvailable(name)) return fail(Errorf("collector not available: {}", name));
  std::shared_ptr<collectors::Collector> collector;
  try {
    collector = container_->GetTyped<collectors::Collector>(name);
  } catch (...) {
    return fail(Errorf("failed to create collector {}: {}", name, ExceptionText(std::current_exception())));
  }
  if (!collector) return fail(Errorf("collector not available: {}", name));
  std::string version;
  try {
    if (auto st = collector->Configure(recipe_->collector.options); !st) return fail(st.error());
    version = collector->Version();
  } catch (...) {
    return fail(Errorf("failed to configure collector {}: {}", name, ExceptionText(std::current_exception())));
  }
  auto output = std::make_shared<collectors::OutputPublisher>(events::CollectorMetadata{name, version}, run->key, bus_,
                                                              run->clock);

  run->dispatch = async::Run(
      [run] {
        run->Dispatch();
        return Ok();
      },
      nullptr, "mon:" + run->key);
  const std::string key = run->key;
  run->collect = async::Run(
      [run, collector, output]() -> Status {
        // However Collect ends (error, exception), the triggers end with it.
        struct EndTriggers {
          Run* run;
          ~EndTriggers() { run->sub_cancel(); }
        } end{run.get()};
        Status st = collector->Collect(run->ctx, run->queue, output);
        if (st && !run->ctx.Done()) log::Debug("collector stopped", {{"collector", run->key}});
        return st;
      },
      [key](const Error& err) {
        log::Error("collector stopped on error", {{"collector", key}, {"error", err}});
      },
      "col:" + run->key);
  return Ok();
}

}  // namespace vyn::sensor
