/*
 * Exercises Monitor against a scripted collector that a container registry builds on demand, with
 * a real notification bus and a fake clock that drives both the scheduler and the delay timers.
 * The shared Script records what each collector instance read and how many ran at once. Tests
 * publish to the bus or advance the clock, then wait a bounded real time on the script's seen
 * queue for the collector thread to report. The dispatch and collector tasks hand work across
 * threads, so assertions on counters and subscriptions poll with Eventually. A final test checks
 * the built-in collector table and that its wrapped factories pass the monitor's typed lookup.
 */
#include "sensor/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "sensor/collector_registry.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/random.h"
#include "sensor/pkg/base/task.h"

using namespace std::chrono_literals;

namespace vyn::sensor {
namespace {

using events::Event;
using events::EventType;

// What a scripted collector does and what it saw; shared between the test
// and every instance the registry builds.
struct Script {
  // Collect copies every trigger it reads into this queue with TrySend, so a full queue drops an
  // event rather than blocking the collector thread.
  std::shared_ptr<Queue<Event>> seen = MakeQueue<Event>(4096);  // trigger events it read
  bool read_queue = true;
  Error configure_error;
  bool throw_in_configure = false;
  bool throw_in_collect = false;
  bool return_at_once = false;
  Error collect_error;
  std::chrono::milliseconds slow_stop{0};  // real time spent tearing down after the context ends
  // Atomics because the collector tasks write them while the test thread reads them.
  std::atomic<int> instances{0};
  std::atomic<int> configures{0};
  std::atomic<int> collects{0};  // Collect calls so far
  std::atomic<int> collecting{0};
  // Peak of collecting, used to prove two Collect calls never overlap across a restart.
  std::atomic<int> max_collecting{0};
  // Written before the configure_error check, so a refused Configure still records the options it
  // was given.
  config::CollectorOptionsPtr options;
};

class ScriptedCollector : public collectors::Collector {
 public:
  // Runs once per registry build, so instances counts how many collectors the monitor created.
  explicit ScriptedCollector(std::shared_ptr<Script> s) : s_(std::move(s)) { ++s_->instances; }

  Status Configure(config::CollectorOptionsPtr options) override {
    ++s_->configures;
    // Throws before the options are stored, to drive the monitor's catch that reports "failed to
    // configure collector scripted: bad options".
    if (s_->throw_in_configure) throw std::runtime_error("bad options");
    s_->options = std::move(options);
    if (s_->configure_error) return Fail(s_->configure_error);
    return Ok();
  }

  std::string Version() const override { return "1.0"; }

  Status Collect(const Context& ctx, std::shared_ptr<collectors::TriggerQueue> triggers,
                 std::shared_ptr<collectors::Output> output) override {
    ++s_->collects;
    // Raises max_collecting to now with a CAS loop: on failure compare_exchange_weak reloads prev,
    // and the loop stops once prev >= now (prev 0, now 1 stores 1).
    int now = ++s_->collecting;
    int prev = s_->max_collecting.load();
    while (now > prev && !s_->max_collecting.compare_exchange_weak(prev, now)) {
    }
    // Decrements collecting on every exit, the throw below included, so tests waiting for
    // collecting == 0 see the end of Collect.
    struct Leave {
      Script* s;
      ~Leave() { --s->collecting; }
    } leave{s_.get()};
    if (s_->throw_in_collect) throw std::runtime_error("collector crashed");
    // Returns before publishing "started" or reading triggers; with collect_error set the result
    // is a failed Status for the monitor's error callback.
    if (s_->return_at_once) return s_->collect_error ? Status(Fail(s_->collect_error)) : Ok();
    // Output prefixes the recipe key, so this reaches the bus as "test.started".
    output->Event("started", events::Result{{"ok", true}});
    if (s_->read_queue) {
      while (auto ev = triggers->Recv(ctx)) s_->seen->TrySend(*ev);
    } else {
      // Leaves the trigger queue unread so it fills; the overflow test relies on this.
      ctx.Wait();
    }
    // Real time spent after the context ends, which is what the monitor's bounded Join waits for.
    if (s_->slow_stop > 0ms) std::this_thread::sleep_for(s_->slow_stop);
    return Ok();
  }

 private:
  std::shared_ptr<Script> s_;
};

// Typed options whose type survives Configure and the options.changed event.
struct Options : config::CollectorOptions {
  std::string_view CollectorName() const override { return "scripted"; }
  nlohmann::ordered_json ToJson() const override { return {{"poll_interval", "1s"}}; }
};

// Empty delay and period strings mean none: the monitor parses them only when non-empty.
config::Trigger T(std::string event, std::vector<std::string> on, std::string delay = "", std::string every = "") {
  config::Trigger t;
  t.event = std::move(event);
  t.on = std::move(on);
  t.delay = std::move(delay);
  t.atLeastEvery = std::move(every);
  return t;
}

// Key "test" makes schedule keys "test.<event>", collector output "test.<key>" and the built-in
// trigger's prefix "test.options.changed".
config::Recipe MakeRecipe(std::vector<config::Trigger> triggers, std::string collector = "scripted") {
  config::Recipe r;
  r.key = "test";
  r.name = "Test";
  r.collector.name = std::move(collector);
  r.collector.triggers = std::move(triggers);
  return r;
}

// Waits (bounded, real time) for the dispatch or collector thread to hand
// something over. Timers never need this: the fake clock runs them.
template <typename T>
std::optional<T> Next(Queue<T>& q, Duration limit = 5s) {
  // The timeout context bounds the wait; Recv yields empty once the limit passes, which the
  // callers' ASSERT_TRUE reports.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  return q.Recv(ctx);
}

// Polls every 1 ms of real time for state that another thread reaches asynchronously.
bool Eventually(const std::function<bool()>& cond, Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class MonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures this and reads script at build time, so a test that replaces script gets
    // new instances wired to the new one.
    registry->Register<collectors::Collector>(
        "scripted", [this](container::Container&) { return std::make_shared<ScriptedCollector>(script); });
    // Registered like the platform layer: a name whose instance is not a collector.
    registry->Register<std::string>("hardware",
                                    [](container::Container&) { return std::make_shared<std::string>("hw"); });
    // Without Initialize, StartLocked refuses with "monitor is not initialized".
    monitor.Initialize(bus, sched, registry);
  }

  void Publish(std::string key, events::Payload data = {}) {
    // Stamped with the fake clock, so the times match clock->Now().
    bus->Publish(events::NewEvent(std::move(key), std::move(data), clock->Now()));
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::Background(clock);
  std::shared_ptr<events::NotificationBus> bus = events::NewNotificationBus();
  std::shared_ptr<scheduler::Scheduler> sched =
      scheduler::NewScheduler(clock, std::make_shared<FixedRandom>(std::vector<double>{0.5}));
  std::shared_ptr<container::Container> registry = container::New();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Monitor monitor;
};

TEST_F(MonitorTest, MatchingBusEventsReachTheCollectorAsTriggers) {
  // Subscribed before Apply so the collector's "started" event cannot be published unseen.
  auto out = bus->SubscribeWithFilter(Context::Background(), events::KeyPrefixFilter({"test.started"}));
  auto recipe = MakeRecipe({T("refresh", {"network.changed", "runtime."})});
  recipe.collector.options = std::make_shared<const Options>();
  ASSERT_TRUE(monitor.Apply(ctx, recipe));
  // Subscribed before Apply returned: nothing published now is missed.
  Publish("network.changedSoon", events::Result{{"n", 1}});
  Publish("other.event");
  Publish("runtime.paused");

  // Triggers match by plain prefix: "network.changedSoon" matches "network.changed", "other.event"
  // matches nothing, so the second delivery is "runtime.paused".
  auto first = Next(*script->seen);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Key, "refresh");
  EXPECT_EQ(first->Type, EventType::kTrigger);
  // OnBusEvent sets only key, type, data and ID, so the trigger carries no metadata and a zero
  // time.
  EXPECT_FALSE(first->Metadata);
  EXPECT_TRUE(first->Time.IsZero());
  auto origin = events::GetOriginatingEvent(*first);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->Key, "network.changedSoon");
  EXPECT_EQ(first->ID, origin->ID);
  auto second = Next(*script->seen);
  ASSERT_TRUE(second);
  EXPECT_EQ(events::GetOriginatingEvent(*second)->Key, "runtime.paused");

  // Options reach Configure once, typed; a later options change arrives as
  // the built-in trigger carrying the same type.
  EXPECT_EQ(script->configures, 1);
  ASSERT_NE(config::OptionsAs<Options>(script->options), nullptr);
  // "test.options.changed" is matched by the trigger the monitor adds to every recipe.
  Publish(events::OptionsChangedKey("test"), config::CollectorOptionsPtr(std::make_shared<const Options>()));
  auto changed = Next(*script->seen);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Key, "options.changed");
  EXPECT_TRUE(events::GetOriginatingEvent(*changed)->Data.holds<config::CollectorOptionsPtr>());

  // The collector's own output is namespaced and stamped.
  auto published = Next(*out);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->Key, "test.started");
  EXPECT_EQ(published->Type, EventType::kEvent);
  ASSERT_TRUE(published->Metadata.holds<events::CollectorMetadata>());
  EXPECT_EQ(*published->Metadata.get<events::CollectorMetadata>(), (events::CollectorMetadata{"scripted", "1.0"}));
  EXPECT_EQ(published->Time.Wall(), clock->Now());
  EXPECT_FALSE(published->ID.IsZero());
  EXPECT_EQ(events::EventToJson(*published)["metadata"],
            (nlohmann::ordered_json{{"collectorId", "scripted"}, {"collectorVersion", "1.0"}}));
}

TEST_F(MonitorTest, PeriodicTicksGiveWayToMatchingEvents) {
  ASSERT_TRUE(monitor.Apply(ctx, MakeRecipe({T("cycle", {"runtime.resumed"}, "", "1m")})));
  // Schedule key is recipe key, a dot and trigger event.
  EXPECT_EQ(monitor.SchedulerKeys(), std::vector<std::string>{"test.cycle"});

  // No events: one schedule event per minute.
  for (int i = 0; i < 2; ++i) {
    clock->Advance(1min);
    auto tick = Next(*script->seen);
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->Key, "cycle");
    EXPECT_EQ(tick->Type, EventType::kSchedule);
    EXPECT_FALSE(tick->Data);
    EXPECT_FALSE(tick->ID.IsZero());
  }
  // A matching event every 30 s pushes the tick out each time.
  for (int i = 0; i < 5; ++i) {
    // Each delivery calls ResetInterval, and 30 s is under the 1 min period, so no tick fires
    // across these rounds.
    clock->Advance(30s);
    Publish("runtime.resumed");
    auto ev = Next(*script->seen);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, EventType::kTrigger) << "round " << i;
  }
  // Quiet again: the tick comes a full minute after the last event.
  clock->Advance(59s);
  EXPECT_EQ(script->seen->Len(), 0u);
  clock->Advance(1s);
  auto tick = Next(*script->seen);
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->Type, EventType::kSchedule);
}

TEST_F(MonitorTest, PeriodsBelowTheFloorAreRaisedWithAWarning) {
  log::Capture logs;
  // "1ms" is raised to kMinPeriod (10 ms) with one warning; "0" is not positive, so it is neither
  // raised nor warned about.
  ASSERT_TRUE(monitor.Apply(ctx, MakeRecipe({T("fast", {}, "", "1ms"), T("off", {}, "", "0")})));
  EXPECT_EQ(logs.Count("trigger period below the minimum"), 1u);
  EXPECT_EQ(logs.AttrOf("trigger period below the minimum", "trigger"), "fast");
  // At 9 ms the raised 10 ms period has not elapsed; at 10 ms it ticks.
  clock->Advance(9ms);
  EXPECT_EQ(script->seen->Len(), 0u);
  clock->Advance(1ms);
  auto tick = Next(*script->seen);
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->Key, "fast");
  // "0" keeps its (stopped) schedule, so a later period update can start it.
  EXPECT_EQ(monitor.SchedulerKeys(), (std::vector<std::string>{"test.fast", "test.off"}));
  EXPECT_EQ(sched->IsRunning("test.off"), false);
}

TEST_F(MonitorTest, DelayedDeliveriesAreTimersAndEndWithTheMonitor) {
  ASSERT_TRUE(monitor.Apply(ctx, MakeRecipe({T("network", {"network.changed"}, "10s")})));
  const auto baseline_tasks = LiveTasks();
  for (int i = 0; i < 3; ++i) {
    Publish("network.changed", events::Result{{"i", i}});
    // Waits until the dispatch task has armed the timer, so the 10 s delay counts from the publish
    // and not from a later clock advance.
    ASSERT_TRUE(clock->AwaitTimers(i + 1));
    clock->Advance(400ms);
  }
  EXPECT_EQ(LiveTasks(), baseline_tasks);  // no thread per delivery
  // Events at 0, 0.4 and 0.8 s fall due at 10, 10.4 and 10.8 s; after 1.2 + 8 = 9.2 s none has,
  // after 2 s more (11.2 s) all three have.
  clock->Advance(8s);                      // t = 9.2 s: nothing due yet
  EXPECT_EQ(script->seen->Len(), 0u);
  clock->Advance(2s);  // each one 10 s after its event
  for (int i = 0; i < 3; ++i) {
    auto ev = Next(*script->seen);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Key, "network");
    EXPECT_EQ(events::AnyToResult(events::GetOriginatingEvent(*ev)->Data), (events::Result{{"i", i}}));
  }

  // Deliveries still pending when the monitor stops never happen.
  Publish("network.changed");
  ASSERT_TRUE(clock->AwaitTimers(1));
  // Stopping runs CancelDelayed, which cancels every armed timer, so none is left pending.
  ASSERT_TRUE(monitor.Apply(ctx, std::nullopt));
  EXPECT_EQ(clock->PendingTimers(), 0u);
  clock->Advance(1min);
  EXPECT_EQ(script->seen->Len(), 0u);
}

TEST_F(MonitorTest, FullTriggerQueueDropsWithAWarning) {
  log::Capture logs;
  script->read_queue = false;
  ASSERT_TRUE(monitor.Apply(ctx, MakeRecipe({T("refresh", {"runtime.resumed"})})));
  // Every event the full trigger queue refuses logs one warning, so the expected count is 70 minus
  // what the queue accepts.
  for (int i = 0; i < 70; ++i) Publish("runtime.resumed");
  ASSERT_TRUE(Eventually([&] { return logs.Count("collector event overflow") == 6; }));
  EXPECT_EQ(logs.AttrOf("collector event overflow", "collector"), "test");
  EXPECT_EQ(logs.AttrOf("collector event overflow", "trigger"), "refresh");
  EXPECT_THAT(logs.AttrOf("collector event overflow", "event"), testing::HasSubstr("runtime.resumed"));
}

TEST_F(MonitorTest, FailedStartsReportTheCauseAndReleaseTheSubscriptions) {
  struct Case {
    const char* name;
    config::Recipe recipe;
    std::function<void(Script&)> setup;
    std::string error;
  };
  // Cases with an empty error check only that the start fails, since the parse error text comes
  // from ParseDuration.
  std::vector<Case> cases = {
      {"unknown collector", MakeRecipe({T("a", {"x"})}, "nope"), nullptr, "collector not available: nope"},
      {"not a collector", MakeRecipe({T("a", {"x"})}, "hardware"), nullptr, "collector not available: hardware"},
      {"bad delay", MakeRecipe({T("a", {"x"}, "10 parsecs")}), nullptr, ""},
      {"bad period", MakeRecipe({T("a", {"x"}, "", "every hour")}), nullptr, ""},
      {"configure error", MakeRecipe({T("a", {"x"})}),
       [](Script& s) { s.configure_error = Error::New("invalid options"); }, "invalid options"},
      {"configure throws", MakeRecipe({T("a", {"x"})}), [](Script& s) { s.throw_in_configure = true; },
       "failed to configure collector scripted: bad options"},
  };
  // The factory throws inside GetTyped, which the monitor catches and reports with the exception
  // text.
  registry->Register<collectors::Collector>(
      "throwing",
      [](container::Container&) -> std::shared_ptr<ScriptedCollector> { throw std::runtime_error("no device"); });
  cases.push_back({"factory throws", MakeRecipe({T("a", {"x"})}, "throwing"), nullptr,
                   "failed to create collector throwing: no device"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script per case, which the registry lambda picks up when it builds the collector.
    script = std::make_shared<Script>();
    if (c.setup) c.setup(*script);
    Monitor m;
    m.Initialize(bus, sched, registry);
    auto st = m.Apply(ctx, c.recipe);
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // The fail path cancels sub_ctx, which ends every subscription, the built-in options trigger's
    // included.
    EXPECT_EQ(bus->Subscribers(), 0u);
    EXPECT_EQ(script->collecting, 0);
    // A failed start keeps the monitor started: only a re-apply retries.
    EXPECT_TRUE(m.Started());
    EXPECT_EQ(m.Start(ctx).error().Message(), "monitor already started");
  }
  // And re-applying a good recipe works.
  script = std::make_shared<Script>();
  Monitor m;
  m.Initialize(bus, sched, registry);
  ASSERT_FALSE(m.Apply(ctx, MakeRecipe({T("a", {"x"})}, "nope")));
  // Apply stops first, which clears the failed run, so this start can succeed.
  ASSERT_TRUE(m.Apply(ctx, MakeRecipe({T("a", {"x"})})));
  Publish("x");
  EXPECT_TRUE(Next(*script->seen));
}

TEST_F(MonitorTest, ApplyWithoutARecipeOnlyStops) {
  EXPECT_TRUE(monitor.Apply(ctx, std::nullopt));
  EXPECT_FALSE(monitor.Started());
  // Apply without a recipe never touches the stored one; here none was ever stored.
  EXPECT_EQ(monitor.Start(ctx).error().Message(), "monitor has no recipe");

  ASSERT_TRUE(monitor.Apply(ctx, MakeRecipe({T("a", {"x"}, "", "1m")})));
  ASSERT_TRUE(monitor.Apply(ctx, std::nullopt));
  EXPECT_FALSE(monitor.Started());
  EXPECT_EQ(bus->Subscribers(), 0u);
  // Stopping closes every schedule key the run created.
  EXPECT_EQ(sched->Len(), 0u);
  EXPECT_EQ(script->collecting, 0);
}

TEST_F(MonitorTest, RestartWaitsForTheOldCollectorAndBuildsANewOne) {
  // 100 ms stays well under the default stop timeout, so Apply waits for the old Collect to
  // return.
  script->slow_stop = 100ms;
  ASSERT_TRUE(monitor.Apply(ctx, MakeRecipe({T("a", {"x"})})));
  ASSERT_TRUE(Eventually([&] { return script->collecting == 1; }));
  ASSERT_TRUE(monitor.Apply(ctx, MakeRecipe({T("b", {"y"})})));
  // Each start builds and configures a new collector.
  EXPECT_EQ(script->instances, 2);
  EXPECT_EQ(script->configures, 2);
  ASSERT_TRUE(Eventually([&] { return script->collects == 2; }));
  EXPECT_EQ(script->max_collecting, 1);  // never two at once

  // The old triggers are gone, the new ones work.
  Publish("x");
  Publish("y");
  auto ev = Next(*script->seen);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Key, "b");
  // Trigger "b" plus the built-in options trigger; trigger "a"'s subscription ended with the old
  // run.
  EXPECT_EQ(bus->Subscribers(), 2u);  // "b" and the built-in trigger
}

TEST_F(MonitorTest, ACollectorThatDoesNotStopInTimeIsLeftBehind) {
  log::Capture logs;
  script->slow_stop = 500ms;
  // The 20 ms timeout is shorter than the 500 ms teardown, so Join gives up and Apply returns
  // while the old Collect still runs.
  monitor.SetStopTimeout(20ms);
  ASSERT_TRUE(monitor.Apply(ctx, MakeRecipe({T("a", {"x"})})));
  ASSERT_TRUE(Eventually([&] { return script->collecting == 1; }));
  ASSERT_TRUE(monitor.Apply(ctx, std::nullopt));
  EXPECT_TRUE(logs.Has("collector did not stop in time"));
  EXPECT_EQ(logs.AttrOf("collector did not stop in time", "collector"), "test");
  EXPECT_TRUE(Eventually([&] { return script->collecting == 0; }));
}

TEST_F(MonitorTest, ACollectorThatEndsTakesItsTriggersWithIt) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    const char* message;
  };
  // EndTriggers cancels sub_ctx on every exit from Collect; the test expects the thrown case to
  // reach the same error log as a failing Status.
  for (const auto& c : std::vector<Case>{
           {"returns", [](Script& s) { s.return_at_once = true; }, "collector stopped"},
           {"fails",
            [](Script& s) {
              s.return_at_once = true;
              s.collect_error = Error::New("disk full");
            },
            "collector stopped on error"},
           {"throws", [](Script& s) { s.throw_in_collect = true; }, "collector stopped on error"},
       }) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    script = std::make_shared<Script>();
    c.setup(*script);
    Monitor m;
    m.Initialize(bus, sched, registry);
    ASSERT_TRUE(m.Apply(ctx, MakeRecipe({T("a", {"x"})})));
    ASSERT_TRUE(Eventually([&] { return logs.Has(c.message) && bus->Subscribers() == 0; }));
    EXPECT_EQ(logs.AttrOf(c.message, "collector"), "test");
    // Only run_ decides Started, and nothing clears it when Collect ends.
    EXPECT_TRUE(m.Started());  // not restarted until re-applied
  }
}

// Two triggers with the same name share a schedule key, so the second
// schedule closes the first one's tick queue. The closed queue must drop out
// of the wait rather than wake the dispatcher forever.
TEST_F(MonitorTest, DuplicateTriggerNamesWarnAndDoNotFlood) {
  log::Capture logs;
  // Both triggers get schedule key "test.cycle", so the second schedule replaces the first.
  ASSERT_TRUE(monitor.Apply(ctx, MakeRecipe({T("cycle", {"a"}, "", "1m"), T("cycle", {"b"}, "", "1m")})));
  EXPECT_TRUE(logs.Has("duplicate trigger event in recipe"));
  for (int i = 0; i < 3; ++i) {
    clock->Advance(1min);
    auto tick = Next(*script->seen);
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->Type, EventType::kSchedule);
  }
  Publish("a");
  Publish("b");
  // Each bus event reaches the collector exactly once.
  EXPECT_TRUE(Next(*script->seen));
  EXPECT_TRUE(Next(*script->seen));
  EXPECT_EQ(script->seen->Len(), 0u);
  EXPECT_FALSE(logs.Has("collector event overflow"));

  // Idle now: a dispatcher woken by its closed source would burn a core.
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  std::this_thread::sleep_for(200ms);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  const double cpu_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 20.0);
}

TEST_F(MonitorTest, ApplyCyclesLeaveNothingBehind) {
  const auto tasks = LiveTasks();
  // Trigger "a" combines a 5 s delay with a 1 min period, so cycles exercise timers and schedules
  // together.
  const auto recipe = MakeRecipe({T("a", {"x"}, "5s", "1m"), T("b", {"y"}, "", "30s")});
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(monitor.Apply(ctx, recipe));
    // Each publish arms a 5 s timer that the next Apply's stop must cancel.
    if (i % 100 == 0) Publish("x");  // leaves a delayed delivery pending
  }
  ASSERT_TRUE(monitor.Apply(ctx, std::nullopt));
  EXPECT_EQ(bus->Subscribers(), 0u);
  EXPECT_EQ(sched->Len(), 0u);
  EXPECT_EQ(clock->PendingTimers(), 0u);
  // Stopped tasks may end just after Apply returns, so the task count is polled.
  EXPECT_TRUE(Eventually([&] { return LiveTasks() == tasks; }));
}

TEST(CollectorRegistry, TableOrderAndTypedEntries) {
  std::vector<std::string> names;
  for (const auto& e : DefaultCollectors()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"geoip", "network", "runtime", "system_telemetry", "bandwidth", "hardware",
                                             "response", "network_link", "vynit", "nearby_ap"}));
  container::Container registry;
  ASSERT_TRUE(AddDefaultCollectors(registry, CollectorDeps{}));
  // A factory wrapped for the table is found by the monitor's typed lookup.
  auto make = CollectorFactory(
      [](const CollectorDeps&) { return std::make_shared<ScriptedCollector>(std::make_shared<Script>()); });
  ASSERT_TRUE(registry.Register("scripted", [make](container::Container&) { return make(CollectorDeps{}); }));
  EXPECT_NE(registry.GetTyped<collectors::Collector>("scripted"), nullptr);
}

}  // namespace
}  // namespace vyn::sensor
