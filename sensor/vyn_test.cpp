/*
 * Drives the sensor object end to end with fakes in place of its outside world. A fake collector
 * records each start and trigger, a recording cloud client keeps its callbacks and what was sent,
 * an edit layer replaces the recipe map as a local override, and a bus recorder snapshots
 * published events. Each test builds a Vyn through the fixture, pushes it through configuration
 * changes, commands or power events, then checks store discretes, bus events and the collector log
 * before stopping it. Several tests compare LiveTasks with the count taken in SetUp, so a task
 * left running fails them.
 */
#include "sensor/vyn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/hardware/fake_hardware.h"
#include "shared/config/options.h"

namespace vyn::sensor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- fakes -----------------------------------------------------------------

// Records what reached the collector: configurations, starts and triggers.
struct CollectorLog {
  // Guards every field below. Each writer notifies cv after a change so that WaitFor wakes and
  // re-checks its predicate.
  std::mutex mu;
  std::condition_variable cv;
  int starts = 0;
  std::vector<std::string> triggers;  // "<type>:<key>"
  std::vector<config::CollectorOptionsPtr> configured;

  // The predicate runs with mu held, so it may read the fields directly but must not lock mu
  // itself. Returns false when the limit passes first.
  template <typename Pred>
  bool WaitFor(Pred p, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return p(); });
  }
  // For reads outside WaitFor, where mu is not already held.
  int Starts() {
    std::lock_guard l(mu);
    return starts;
  }
};

// Collect runs once per monitor start, so starts also counts restarts caused by recipe changes.
class FakeCollector : public collectors::Collector {
 public:
  explicit FakeCollector(std::shared_ptr<CollectorLog> log) : log_(std::move(log)) {}
  Status Collect(const Context& ctx, std::shared_ptr<collectors::TriggerQueue> triggers,
                 std::shared_ptr<collectors::Output>) override {
    {
      std::lock_guard l(log_->mu);
      ++log_->starts;
    }
    log_->cv.notify_all();
    // Drains triggers until Recv yields nothing and records each as type and key, for example
    // "schedule:tick" for a timer trigger keyed tick.
    while (auto e = triggers->Recv(ctx)) {
      std::lock_guard l(log_->mu);
      log_->triggers.push_back(std::string(events::ToString(e->Type)) + ":" + e->Key);
      log_->cv.notify_all();
    }
    return Ok();
  }
  // Keeps the options pointer itself, so a test can compare identity with what it set in the
  // recipe.
  Status Configure(config::CollectorOptionsPtr options) override {
    std::lock_guard l(log_->mu);
    log_->configured.push_back(std::move(options));
    return Ok();
  }
  std::string Version() const override { return "test"; }

 private:
  std::shared_ptr<CollectorLog> log_;
};

// A cloud client that records what the sensor asks of it.
class RecordingCloud : public vyncloud::NoOpClient {
 public:
  // RecordingCloud stores both callbacks so a test can later call them as the cloud would. It
  // takes mu because the sensor installs them from its own start-up.
  void SetCommandCallback(vyncloud::CommandCallback cb) override {
    std::lock_guard l(mu);
    command = std::move(cb);
  }
  void SetStatusChangeCallback(vyncloud::StatusChangeCallback cb) override {
    std::lock_guard l(mu);
    status = std::move(cb);
  }
  // The attempt is recorded as status@interface before the failure check, so a failed send still
  // shows in sent. fail_internet forces an error so the resend path can be tested.
  vyn::Status SetInternetStatus(std::string_view s, std::string_view iface) override {
    std::lock_guard l(mu);
    sent.push_back(std::string(s) + "@" + std::string(iface));
    cv.notify_all();
    if (fail_internet) return Fail(Error::New("MQTT client is not connected"));
    return Ok();
  }
  // Counts and notifies before blocking, so a test can see the call is in flight while block_info
  // holds it. Whoever clears block_info must notify cv, because the wait only re-checks on a
  // wake-up.
  Result<vyncloud::VynInfo> GetVynInfo(std::string_view) override {
    std::unique_lock l(mu);
    ++info_calls;
    cv.notify_all();
    cv.wait(l, [&] { return !block_info; });
    vyncloud::VynInfo v;
    v.VynID = "abcdef123";
    v.Name = "desk";
    v.BandwidthTier = "community";
    v.BandwidthGroup = "default";
    return v;
  }
  // Tests expect exactly one stop however many times Stop or SetViewOnly is called.
  void Stop() override {
    std::lock_guard l(mu);
    ++stops;
  }

  std::mutex mu;
  std::condition_variable cv;
  vyncloud::CommandCallback command;
  vyncloud::StatusChangeCallback status;
  std::vector<std::string> sent;
  bool fail_internet = false;
  bool block_info = false;
  int info_calls = 0;
  int stops = 0;
};

// A local override layer that edits the configuration directly.
class EditLayer : public config::OverrideLayer {
 public:
  // Only ApplyToConfig does work: it runs the edit on the merged data. Every other member returns
  // a fixed empty value.
  explicit EditLayer(std::function<void(config::ConfigData&)> edit) : edit_(std::move(edit)) {}
  std::string ConfigUUID() const override { return "test"; }
  std::string ConfigSource() const override { return "test"; }
  vyntime::Time LastUpdated() const override { return vyntime::Time(); }
  std::optional<std::vector<std::string>> Get(std::string_view) const override { return std::nullopt; }
  config::FlatOverrides AsMap() const override { return {}; }
  void ApplyToConfig(config::ConfigData& data, const Env&) const override { edit_(data); }

 private:
  std::function<void(config::ConfigData&)> edit_;
};

// Polls pred until it holds or the limit passes (for state that no
// condition variable announces).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  // Checks pred every 5ms. The last check can fall up to one sleep before the deadline, after
  // which it returns false.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The name is copied from key before key is moved into r.key; the other order would leave the name
// empty.
config::Recipe MakeRecipe(std::string key, std::string collector, std::vector<config::Trigger> triggers) {
  config::Recipe r;
  r.name = key;
  r.key = std::move(key);
  r.version = "1";
  r.collector.name = std::move(collector);
  r.collector.triggers = std::move(triggers);
  return r;
}

// The pid and a per-process counter keep concurrent test processes and several TempDirs in one
// test apart.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() /
           ("vyn_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)));
    fs::create_directories(path);
  }
  ~TempDir() {
    // remove_all with an error code, so a failed cleanup never throws from the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
  static inline std::atomic<int> counter{0};
};

// Events as the bus carries them, with the scheduler's paused flag at the
// moment each was published (the filter runs inside Publish).
struct BusRecorder {
  // schedulerPaused is read inside the filter, which runs during Publish. It therefore shows the
  // scheduler state at the moment of publishing, not when the test looks.
  struct Seen {
    std::string key;
    bool schedulerPaused;
    events::Payload data;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  broadcast::Subscription<events::Event> sub;

  // The filter captures this, so the recorder must outlive the subscription it holds. An event is
  // recorded once even if several prefixes match, because of the break.
  void Attach(Vyn& v, std::vector<std::string> prefixes) {
    auto sched = v.GetScheduler();
    sub = v.Bus()->SubscribeWithFilter(Context::Background(), [this, sched, prefixes](const events::Event& e) {
      for (const auto& p : prefixes) {
        if (e.Key.starts_with(p)) {
          std::lock_guard l(mu);
          seen.push_back({e.Key, sched->IsPaused(), e.Data});
          cv.notify_all();
          break;
        }
      }
      return false;
    });
  }
  // True once at least n events have been seen; more may have arrived.
  bool WaitCount(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return seen.size() >= n; });
  }
  // Returns a copy so callers can index it without holding mu.
  std::vector<Seen> Get() {
    std::lock_guard l(mu);
    return seen;
  }
};

class VynTest : public ::testing::Test {
 protected:
  // Fresh fakes for every test. The default recipe runtime has a 10-minute tick and a start
  // trigger fired by runtime.started.
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>();
    hal_ = std::make_shared<hardware::FakeHardware>();
    cloud_ = std::make_shared<RecordingCloud>();
    collector_log_ = std::make_shared<CollectorLog>();
    recipes_ = {{"runtime", MakeRecipe("runtime", "runtime",
                                       {{.event = "tick", .atLeastEvery = "10m"},
                                        {.event = "start", .on = {"runtime.started"}}})}};
    // Counted before any Vyn exists, so leak checks compare against tasks from earlier tests only.
    tasks_before_ = LiveTasks();
  }

  // The no-op logger setup keeps log::Capture receiving records. Registering runtime here makes
  // that recipe use FakeCollector. Other collector names fall back to the table, as in the
  // missing-collector test.
  VynOptions Options(const fs::path& dir) {
    VynOptions o;
    o.cloud = cloud_;
    o.sensor_port = 7443;
    o.hal = hal_;
    o.clock = clock_;
    o.env = &env_;
    o.data_dir = dir;
    o.configure_loggers = [](auto, auto, const config::Logging&) { return Ok(); };
    o.join_timeout = 5000ms;
    auto log = collector_log_;
    o.collectors["runtime"] =
        CollectorFactory([log](const CollectorDeps&) { return std::make_shared<FakeCollector>(log); });
    return o;
  }

  // The configuration directory sits beside the store's data directory under the same temporary
  // root, so both are removed together.
  std::shared_ptr<config::Config> MakeConfig() {
    config::Config::Options co;
    co.clientType = "cli";
    co.env = &env_;
    co.configDir = dir_.path / "config";
    co.clock = clock_;
    auto cfg = config::Config::Create(co);
    EXPECT_TRUE(cfg.has_value());
    SetRecipes(**cfg, recipes_);
    return *cfg;
  }

  // Replaces the whole recipe map, drops service discovery and turns off remote logging through
  // one local layer. On a config already given to a running Vyn, this goes through its change
  // handling, which the recipe-change test relies on.
  static void SetRecipes(config::Config& cfg, std::map<std::string, config::Recipe> recipes) {
    auto layer = std::make_shared<EditLayer>([recipes](config::ConfigData& d) {
      d.recipes = recipes;
      d.serviceDiscovery.reset();
      d.logging.remoteLogging.enabled = false;
    });
    // Returning true reports the layers as updated.
    auto st = cfg.UpdateOverrideLayers([layer](config::OverrideLayers& layers, std::string_view) -> Result<bool> {
      layers.local = layer;
      return true;
    });
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  // Keeps the configuration in cfg_ so later SetRecipes calls and restart attempts reach the same
  // object the sensor holds.
  std::shared_ptr<Vyn> StartVyn() {
    auto v = NewVyn(Options(dir_.path / "data"));
    EXPECT_TRUE(v.has_value());
    cfg_ = MakeConfig();
    auto st = (*v)->Start(Context::Background(clock_), cfg_);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return *v;
  }

  // Values are JSON dumps, so a string discrete comes back quoted, for example "\"wake\"". The
  // sentinel covers a failed read, no entry and an empty value alike.
  std::string Discrete(Vyn& v, const std::string& key) {
    auto d = v.Store()->Discrete({key});
    if (!d || d->empty() || !(*d)[0].Value) return "<none>";
    return (*d)[0].Value->Value().dump();
  }

  MapEnv env_;
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<hardware::FakeHardware> hal_;
  std::shared_ptr<RecordingCloud> cloud_;
  std::shared_ptr<CollectorLog> collector_log_;
  std::map<std::string, config::Recipe> recipes_;
  std::shared_ptr<config::Config> cfg_;
  std::size_t tasks_before_ = 0;
};

// --- life cycle ---------------------------------------------------------------

TEST_F(VynTest, StartRunsRecipesAndWritesDiscretes) {
  auto v = StartVyn();
  EXPECT_EQ(v->GetState(), Vyn::State::kRunning);
  EXPECT_THAT(v->MonitorKeys(), ::testing::ElementsAre("runtime"));
  // Collect runs on the monitor's own task, so its first start is awaited instead of assumed.
  ASSERT_TRUE(collector_log_->WaitFor([&] { return collector_log_->starts == 1; }));
  EXPECT_EQ(Discrete(*v, "runtime_power_state"), "\"wake\"");
  EXPECT_EQ(Discrete(*v, "vyncloud_status"), "\"offline\"");
  EXPECT_NE(Discrete(*v, "config_summary"), "<none>");
  EXPECT_TRUE(v->Uptime() >= Duration::zero());
  // The start-up identity refresh stores the cloud's record.
  ASSERT_TRUE(Eventually([&] { return Discrete(*v, "vyn_info") != "<none>"; }));
  EXPECT_EQ(nlohmann::json::parse(Discrete(*v, "vyn_info")), (nlohmann::json{{"vyn_id", "abcdef123"},
                                                                             {"vyn_name", "desk"},
                                                                             {"bandwidth_tier", "community"},
                                                                             {"bandwidth_group", "default"}}));
  EXPECT_EQ(v->GetVynInfo().Name, "desk");
  ASSERT_TRUE(v->Stop().has_value());
}

// Besides idempotence, checks that a second Stop stops neither the platform layer nor the cloud
// again, and that Done ends and StartTime clears.
TEST_F(VynTest, StopIsIdempotentAndJoinsEverything) {
  auto v = StartVyn();
  ASSERT_TRUE(collector_log_->WaitFor([&] { return collector_log_->starts == 1; }));
  ASSERT_TRUE(v->Stop().has_value());
  ASSERT_TRUE(v->Stop().has_value());
  EXPECT_EQ(v->GetState(), Vyn::State::kStopped);
  ASSERT_TRUE(v->Done().has_value());
  EXPECT_TRUE(v->Done()->Done());
  EXPECT_FALSE(v->StartTime().has_value());
  EXPECT_EQ(hal_->StopCalls(), 1);
  EXPECT_EQ(cloud_->stops, 1);
  EXPECT_TRUE(Eventually([&] { return LiveTasks() == tasks_before_; })) << LiveTasks() << " vs " << tasks_before_;
  // Nothing happens after Stop; Start does not come back either.
  ASSERT_TRUE(v->Pause().has_value());
  EXPECT_FALSE(v->GetScheduler()->IsPaused());
  auto again = v->Start(Context::Background(clock_), cfg_);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrAlreadyStarted()));
}

TEST_F(VynTest, StopAfterViewOnlyKeepsReadsAndReleasesTheStore) {
  auto v = StartVyn();
  // Calling SetViewOnly twice must succeed both times, and the state stays view-only.
  ASSERT_TRUE(v->SetViewOnly().has_value());
  EXPECT_EQ(v->GetState(), Vyn::State::kViewOnly);
  ASSERT_TRUE(v->SetViewOnly().has_value());
  // The store keeps serving what it has.
  EXPECT_EQ(Discrete(*v, "runtime_power_state"), "\"wake\"");
  EXPECT_TRUE(Eventually([&] { return LiveTasks() == tasks_before_; })) << LiveTasks() << " vs " << tasks_before_;
  // Stop after view-only must not stop the platform layer or cloud a second time.
  ASSERT_TRUE(v->Stop().has_value());
  ASSERT_TRUE(v->Stop().has_value());
  EXPECT_EQ(hal_->StopCalls(), 1);
  EXPECT_EQ(cloud_->stops, 1);

  // The file lock is free: a new sensor on the same directory starts.
  auto v2 = NewVyn(Options(dir_.path / "data"));
  // Reopening the same data directory only succeeds if the first sensor's store let go of it.
  ASSERT_TRUE(v2.has_value());
  auto st = (*v2)->Start(Context::Background(clock_), MakeConfig());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE((*v2)->Stop().has_value());
}

// Both cases use a recipe whose collector nosuch has no factory. Recovery turned off gives the
// plain collector error; with recovery on, the error names the recipe key odd instead. Each case
// has its own directory so that its second sensor tests only its own lock.
TEST_F(VynTest, FailedStartIsRolledBack) {
  struct Case {
    std::string name;
    bool recovery;
    config::Recipe recipe;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no recovery", false, MakeRecipe("odd", "nosuch", {{.event = "x", .on = {"a."}}}),
       "collector not available: nosuch"},
      {"no embedded twin", true, MakeRecipe("odd", "nosuch", {{.event = "x", .on = {"a."}}}),
       "no odd default config found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Set only for the first case and cleared at the end of each iteration, so the second case
    // runs with recovery on.
    if (!c.recovery) env_.Set("VYN_DISABLE_STARTUP_RECOVERY", "1");
    recipes_["odd"] = c.recipe;
    auto v = NewVyn(Options(dir.path));
    ASSERT_TRUE(v.has_value());
    auto st = (*v)->Start(Context::Background(clock_), MakeConfig());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    // A failed Start leaves the stopped state, not constructed, which is why the retry below is
    // refused.
    EXPECT_EQ((*v)->GetState(), Vyn::State::kStopped);
    EXPECT_TRUE(Eventually([&] { return LiveTasks() == tasks_before_; })) << LiveTasks() << " vs " << tasks_before_;
    auto again = (*v)->Start(Context::Background(clock_), MakeConfig());
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(Is(again.error(), ErrAlreadyStarted()));
    ASSERT_TRUE((*v)->Stop().has_value());

    // The store's lock was released by the rollback.
    recipes_.erase("odd");
    // Cleared by setting it empty rather than removing it.
    env_.Set("VYN_DISABLE_STARTUP_RECOVERY", "");
    auto v2 = NewVyn(Options(dir.path));
    ASSERT_TRUE(v2.has_value());
    auto st2 = (*v2)->Start(Context::Background(clock_), MakeConfig());
    ASSERT_TRUE(st2.has_value()) << st2.error().Message();
    ASSERT_TRUE((*v2)->Stop().has_value());
  }
}

TEST_F(VynTest, CollectorsMissingFromTheBuildDoNotStopTheStart) {
  // "network" is a known collector without a factory in this test.
  recipes_["network"] = MakeRecipe("network", "network", {{.event = "poll", .atLeastEvery = "5s"}});
  log::Capture logs;
  auto v = StartVyn();
  EXPECT_EQ(v->GetState(), Vyn::State::kRunning);
  // The idle recipe still gets a monitor; only its collector is absent.
  EXPECT_THAT(v->MonitorKeys(), ::testing::ElementsAre("network", "runtime"));
  // Exactly one message, for network alone; runtime has a factory.
  EXPECT_EQ(logs.Count("collector not available in this build, recipe idle"), 1u);
  ASSERT_TRUE(v->Stop().has_value());
}

// --- pause and resume -----------------------------------------------------------

TEST_F(VynTest, PauseAndResumeOrderEventsAroundTheSchedules) {
  auto v = StartVyn();
  BusRecorder rec;
  // Attached after Start, so the start-up events are not recorded.
  rec.Attach(*v, {"runtime.paused", "runtime.resumed"});
  ASSERT_TRUE(v->Pause().has_value());
  EXPECT_TRUE(v->GetScheduler()->IsPaused());
  EXPECT_TRUE(hal_->Muted());
  // Pausing again is not a no-op on the bus, giving three events in all.
  ASSERT_TRUE(v->Pause().has_value());  // published again
  ASSERT_TRUE(v->Resume().has_value());
  EXPECT_FALSE(v->GetScheduler()->IsPaused());
  EXPECT_FALSE(hal_->Muted());
  ASSERT_TRUE(rec.WaitCount(3));
  auto seen = rec.Get();
  ASSERT_EQ(seen.size(), 3u);
  // paused goes out while the schedules still run; resumed once they run again.
  EXPECT_EQ(seen[0].key, "runtime.paused");
  // Pause publishes before pausing the scheduler; Resume publishes after resuming it.
  EXPECT_FALSE(seen[0].schedulerPaused);
  EXPECT_EQ(seen[1].key, "runtime.paused");
  EXPECT_EQ(seen[2].key, "runtime.resumed");
  EXPECT_FALSE(seen[2].schedulerPaused);
  ASSERT_TRUE(v->Stop().has_value());
}

TEST_F(VynTest, SleepAndWakeThroughThePlatformLayer) {
  auto v = StartVyn();
  BusRecorder rec;
  rec.Attach(*v, {"runtime.paused", "runtime.resumed"});
  // Power events arrive asynchronously from the fake platform layer, so the checks that follow
  // poll or wait.
  ASSERT_TRUE(hal_->NotifyPowerEvent(hardware::PowerStateType::kSleep).has_value());
  ASSERT_TRUE(rec.WaitCount(1));
  ASSERT_TRUE(Eventually([&] { return Discrete(*v, "runtime_power_state") == "\"sleep\""; }));
  // runtime.paused goes out just before the schedules pause.
  EXPECT_TRUE(Eventually([&] { return v->GetScheduler()->IsPaused(); }));
  ASSERT_TRUE(hal_->NotifyPowerEvent(hardware::PowerStateType::kWake).has_value());
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_FALSE(v->GetScheduler()->IsPaused());
  // As with Resume, runtime.resumed is published only after the schedules run again.
  EXPECT_FALSE(rec.Get()[1].schedulerPaused);
  EXPECT_EQ(Discrete(*v, "runtime_power_state"), "\"wake\"");
  auto seen = rec.Get();
  EXPECT_EQ(seen[0].key, "runtime.paused");
  EXPECT_EQ(seen[1].key, "runtime.resumed");
  ASSERT_TRUE(v->Stop().has_value());
}

TEST_F(VynTest, ConcurrentPauseResumeAndStopLeaveAConsistentState) {
  auto v = StartVyn();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread alternates, starting with Pause for odd i and Resume for even i. Results are
    // discarded because only the final state is checked.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) (void)(((i + k) % 2) ? v->Pause() : v->Resume());
    });
  }
  for (auto& t : threads) t.join();
  // Whatever order the threads ended in, one Resume must leave the scheduler running and the
  // platform layer unmuted.
  ASSERT_TRUE(v->Resume().has_value());
  EXPECT_FALSE(v->GetScheduler()->IsPaused());
  EXPECT_FALSE(hal_->Muted());
  ASSERT_TRUE(v->Stop().has_value());
}

// --- configuration changes -------------------------------------------------------

TEST_F(VynTest, RecipeChangesRestartOrRetime) {
  auto v = StartVyn();
  // Waits for the first start so later counts measure restarts only.
  ASSERT_TRUE(collector_log_->WaitFor([&] { return collector_log_->starts == 1; }));
  BusRecorder rec;
  rec.Attach(*v, {"runtime.options.changed"});

  // A pure period change re-times the schedule in place.
  auto r = recipes_;
  r["runtime"].collector.triggers[0].atLeastEvery = "1m";
  SetRecipes(*cfg_, r);
  // Still one: a re-timed schedule does not restart the collector.
  EXPECT_EQ(collector_log_->Starts(), 1);
  // Waits until a timer is armed on the fake clock; advancing earlier would fire nothing.
  ASSERT_TRUE(clock_->AwaitTimers(1));
  // 61s passes the new 1-minute period by a margin, so one tick is due.
  clock_->Advance(61s);
  ASSERT_TRUE(collector_log_->WaitFor([&] {
    return std::count(collector_log_->triggers.begin(), collector_log_->triggers.end(), "schedule:tick") >= 1;
  }));

  // An "on" list change restarts the monitor.
  r["runtime"].collector.triggers[1].on = {"runtime.started", "runtime.resumed"};
  // The changed on list restarts the monitor, giving two starts.
  SetRecipes(*cfg_, r);
  ASSERT_TRUE(collector_log_->WaitFor([&] { return collector_log_->starts == 2; }));

  // So does a new trigger, and a period on a trigger that had none.
  r["runtime"].collector.triggers.push_back({.event = "extra", .on = {"x."}});
  // The added trigger restarts it again, three starts.
  SetRecipes(*cfg_, r);
  ASSERT_TRUE(collector_log_->WaitFor([&] { return collector_log_->starts == 3; }));
  r["runtime"].collector.triggers[1].atLeastEvery = "30s";
  // A period on the start trigger, which had none, restarts it a fourth time.
  SetRecipes(*cfg_, r);
  ASSERT_TRUE(collector_log_->WaitFor([&] { return collector_log_->starts == 4; }));

  // Options alone go to the running collector as an event with typed data.
  auto opts = std::make_shared<config::NearbyAPCollectorConfig>();
  r["runtime"].collector.options = opts;
  // With only options changed, the start count stays at four and the change arrives as
  // runtime.options.changed.
  SetRecipes(*cfg_, r);
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_EQ(collector_log_->Starts(), 4);
  auto seen = rec.Get();
  const auto* data = seen[0].data.get<config::CollectorOptionsPtr>();
  ASSERT_NE(data, nullptr);
  // The event carries the same options pointer, not a copy.
  EXPECT_EQ(data->get(), opts.get());
  ASSERT_TRUE(v->Stop().has_value());
}

TEST_F(VynTest, MeasureEndpointChangeStoresItAndAsksForASpeedTest) {
  auto v = StartVyn();
  BusRecorder rec;
  rec.Attach(*v, {"bandwidth.content.refresh"});
  // An IPv6 host, so the stored endpoint below shows the bracketed form with its port.
  config::VynEndpoint ep{.host = "::1", .port = 8443, .name = "lab"};
  // Counted before the change so the wait below looks for one more timer than already exist.
  const std::size_t timers = clock_->PendingTimers();
  ASSERT_TRUE(v->HandleVynEndpointChange(std::nullopt, ep).has_value());
  EXPECT_EQ(Discrete(*v, "measure_endpoint"), "\"[::1]:8443\"");
  EXPECT_EQ(Discrete(*v, "measure_endpoint_name"), "\"lab\"");
  ASSERT_TRUE(clock_->AwaitTimers(timers + 1));
  EXPECT_TRUE(rec.Get().empty());
  // Other tasks of the sensor arm timers too, so the one counted above may
  // not be the delay's yet: step the clock until the request goes out.
  for (int i = 0; i < 20 && rec.Get().empty(); ++i) {
    clock_->Advance(1s);
    // Each step waits up to 200ms for the request, over at most 20 one-second steps.
    rec.WaitCount(1, 200ms);
  }
  ASSERT_TRUE(rec.WaitCount(1));
  ASSERT_TRUE(v->Stop().has_value());
}

// --- cloud ----------------------------------------------------------------------

TEST_F(VynTest, CloudCommands) {
  auto v = StartVyn();
  vyncloud::CommandCallback cb;
  {
    std::lock_guard l(cloud_->mu);
    // Copied under the cloud's lock; the call itself happens outside it.
    cb = cloud_->command;
  }
  ASSERT_TRUE(cb);
  BusRecorder rec;
  rec.Attach(*v, {"bandwidth.", "runtime.paused", "runtime.resumed", "vynit.", "nearby_ap."});
  log::Capture logs;

  // Eleven commands; only the top and content speed tests, pause and resume reach the bus, so
  // exactly four events are expected. The other seven show up only in the logs.
  cb({.ID = "c1", .Name = "triggerSpeedtest", .AdditionalData = {{"test_type", "top"}}, .AckRequired = true});
  cb({.ID = "c2", .Name = "triggerSpeedtest", .AdditionalData = {{"test_type", "content"}}});
  cb({.ID = "c3", .Name = "triggerSpeedtest", .AdditionalData = {{"test_type", "peak"}}});
  cb({.ID = "c4", .Name = "triggerSpeedtest"});
  cb({.ID = "c5", .Name = "pauseVyn"});
  cb({.ID = "c6", .Name = "resumeVyn"});
  cb({.ID = "c7", .Name = "noSuchCommand"});
  // Stop without a push section is an invalid config, not a crash.
  cb({.ID = "c8", .Name = "tempDatasets", .AdditionalData = {{"datasets_config", "{}"}, {"stop", "true"}}});
  // Stop with a push URL needs no duration.
  cb({.ID = "c9",
      .Name = "tempDatasets",
      .AdditionalData = {{"datasets_config", R"({"push":{"url":"https://127.0.0.1:9/x"}})"}, {"stop", "true"}}});
  cb({.ID = "c10", .Name = "tempDatasets", .AdditionalData = {{"datasets_config", "not json"}}});
  cb({.ID = "c11", .Name = "tempDatasets", .AdditionalData = {{"datasets_config", "{}"}}});

  ASSERT_TRUE(rec.WaitCount(4));
  auto seen = rec.Get();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].key, "bandwidth.top.refresh");
  const auto* top = seen[0].data.get<BandwidthEventData>();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->CommandID, "c1");
  // The command carries no speed test configuration, so Config is null.
  EXPECT_EQ(top->Config, nullptr);
  EXPECT_EQ(seen[1].key, "bandwidth.content.refresh");
  ASSERT_NE(seen[1].data.get<BandwidthEventData>(), nullptr);
  // c2 sets no ack flag, and its CommandID is empty.
  EXPECT_EQ(seen[1].data.get<BandwidthEventData>()->CommandID, "");
  EXPECT_EQ(seen[2].key, "runtime.paused");
  EXPECT_EQ(seen[3].key, "runtime.resumed");

  EXPECT_EQ(logs.AttrOf("invalid speedtest type", "type"), "peak");
  EXPECT_TRUE(logs.Has("no test_type specified for speedtest command"));
  EXPECT_TRUE(logs.Has("invalid temp datasets config: no push url to stop"));
  // Only c11 lacks a duration; c9 stops without one.
  EXPECT_EQ(logs.Count("missing duration in temp datasets"), 1u);
  EXPECT_TRUE(logs.Has("failed to unmarshal temp datasets config"));
  ASSERT_TRUE(v->Stop().has_value());
}

TEST_F(VynTest, InternetStatusReachesTheCloudAndSurvivesAFailedSend) {
  auto v = StartVyn();
  // The pinned interface is what follows the at sign in each sent status.
  hal_->PinInterface("eth0");
  {
    std::lock_guard l(cloud_->mu);
    cloud_->fail_internet = true;
  }
  // The text unresponsive goes to the cloud as disconnected, as the check below shows.
  v->TriggerEvent("response.internet.unresponsive", std::string("unresponsive"));
  {
    std::unique_lock l(cloud_->mu);
    ASSERT_TRUE(cloud_->cv.wait_for(l, 5s, [&] { return cloud_->sent.size() == 1; }));
    EXPECT_EQ(cloud_->sent[0], "disconnected@eth0");
    // Later sends succeed, but the failed state must still be pending.
    cloud_->fail_internet = false;
  }
  // Data that is not a status text is ignored.
  v->TriggerEvent("response.internet.connected", nlohmann::json{{"status", "connected"}});
  // The link comes back: the state that failed goes out again.
  vyncloud::StatusChangeCallback status;
  {
    std::lock_guard l(cloud_->mu);
    status = cloud_->status;
  }
  ASSERT_TRUE(status);
  // The online change makes the sensor send the pending state again and store the cloud status.
  status("online");
  {
    std::unique_lock l(cloud_->mu);
    ASSERT_TRUE(cloud_->cv.wait_for(l, 5s, [&] { return cloud_->sent.size() == 2; }));
    EXPECT_EQ(cloud_->sent[1], "disconnected@eth0");
  }
  EXPECT_EQ(Discrete(*v, "vyncloud_status"), "\"online\"");
  ASSERT_TRUE(v->Stop().has_value());
}

TEST_F(VynTest, RefreshVynInfoIsSingleFlight) {
  {
    std::lock_guard l(cloud_->mu);
    // Blocked before Start, so the start-up refresh is held inside the cloud call.
    cloud_->block_info = true;
  }
  auto v = StartVyn();
  // The start-up refresh is blocked inside the cloud call.
  {
    std::unique_lock l(cloud_->mu);
    ASSERT_TRUE(cloud_->cv.wait_for(l, 5s, [&] { return cloud_->info_calls == 1; }));
  }
  auto st = v->RefreshVynInfoSync();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrVynRefreshInProgress()));
  // Five commands while the first refresh is in flight must add no cloud calls.
  for (int i = 0; i < 5; ++i) v->HandleCommand({.ID = "r", .Name = "refreshVynInfo"});
  {
    std::lock_guard l(cloud_->mu);
    cloud_->block_info = false;
  }
  // Needed because GetVynInfo waits on cv and rechecks block_info only when woken.
  cloud_->cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return Discrete(*v, "vyn_info") != "<none>"; }));
  ASSERT_TRUE(v->Stop().has_value());
  std::lock_guard l(cloud_->mu);
  // Exactly one call in all: neither the synchronous refresh nor the commands reached the cloud.
  EXPECT_EQ(cloud_->info_calls, 1);
}

// --- helpers ------------------------------------------------------------------------

TEST(DiscoveryNamesTest, Table) {
  // Expected pairs: a .local suffix is dropped but .localdomain is not; the id is cut to five
  // characters; underscores, slashes and dots become dashes in the host name, while the service
  // name keeps the host as given; an empty host becomes unknown.
  struct Case {
    std::string host, id, wantHost, wantService;
  };
  const std::vector<Case> cases = {
      {"box", "abcdef", "box-abcde.local", "box abcde"},
      {"box.local", "abcdef", "box-abcde.local", "box abcde"},
      {"box.localdomain", "", "box-localdomain.local", "box"},
      {"box", "ab", "box-ab.local", "box ab"},
      {"box", "", "box.local", "box"},
      {"my_box", "a/b.c", "my-box-a-b-c.local", "my_box a-b-c"},
      {"", "", "unknown.local", "unknown"},
  };
  for (const auto& c : cases) {
    auto n = MakeDiscoveryNames(c.host, c.id);
    EXPECT_EQ(n.host_name, c.wantHost) << c.host << "/" << c.id;
    EXPECT_EQ(n.service_name, c.wantService) << c.host << "/" << c.id;
  }
}

}  // namespace
}  // namespace vyn::sensor
