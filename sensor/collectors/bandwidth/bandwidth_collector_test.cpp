/*
 * Tests the bandwidth collector with fakes for the store, the cloud and the speed testers, a
 * scripted pinger race, and two tests that run against a local speed server. Each fixture test
 * builds the deps and configures the collector, then runs Collect on its own task fed by a trigger
 * queue. It sends events and polls with Eventually until reports, store records or the idle
 * network state appear. FakeTesters logs every tester it makes and every leg it runs, and its
 * script decides for each (server url, direction) whether a leg fails, blocks until cancelled or
 * released, or returns a rate. TearDown cancels the run context and joins the task, and tests that
 * restart the collector call it themselves.
 */
#include "sensor/collectors/bandwidth/bandwidth_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "sensor/collectors/bandwidth/test_server.h"
#include "sensor/pkg/base/task.h"

namespace vyn::collectors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// --- fakes --------------------------------------------------------------------

class FakeStore : public BandwidthStore {
 public:
  // Each Record method appends under mu, because the collector writes from its worker task while
  // the test thread reads. Each one returns Ok, so a store failure never shapes an outcome here.
  Status RecordContentBandwidth(const types::BandwidthMeasures& m) override {
    std::lock_guard l(mu);
    content.push_back(m);
    return Ok();
  }
  Status RecordPeakBandwidth(const types::BandwidthMeasures& m) override {
    std::lock_guard l(mu);
    peak.push_back(m);
    return Ok();
  }
  Status RecordBandwidthProgress(const types::SpeedProgressMeasure& m) override {
    std::lock_guard l(mu);
    progress.push_back(m);
    return Ok();
  }
  Status RecordWebContent(const types::WebContentMeasures& m) override {
    std::lock_guard l(mu);
    web.push_back(m);
    return Ok();
  }
  // Map and string writes go into one ordered list. That lets Values and Last see the writes under
  // one key in the order they were made, such as the network_utilization_state steps.
  Status SetDiscreteMap(std::string_view key, types::Json value) override {
    std::lock_guard l(mu);
    discrete.emplace_back(std::string(key), std::move(value));
    return Ok();
  }
  Status SetDiscreteString(std::string_view key, std::string value) override {
    std::lock_guard l(mu);
    discrete.emplace_back(std::string(key), types::Json(std::move(value)));
    return Ok();
  }
  // The content test expects this tier to come back as the report's BandwidthTier.
  types::Json VynInfo() const override { return {{"bandwidth_tier", "pro"}}; }
  // Atomic, because the collector may read it from its worker. It starts as true and no test here
  // changes it.
  bool IsNetworkInterfaceConnected() const override { return connected.load(); }

  // The values written under key, in order.
  std::vector<types::Json> Values(std::string_view key) const {
    std::lock_guard l(mu);
    std::vector<types::Json> out;
    for (const auto& [k, v] : discrete)
      if (k == key) out.push_back(v);
    return out;
  }
  // Gives a null Json when nothing was written under key, so a comparison such as Idle() is false
  // until the first write.
  types::Json Last(std::string_view key) const {
    auto v = Values(key);
    return v.empty() ? types::Json() : v.back();
  }

  // Guards every vector below. Tests lock it directly when they read the content, peak, progress
  // or discrete fields.
  mutable std::mutex mu;
  std::vector<types::BandwidthMeasures> content, peak;
  std::vector<types::SpeedProgressMeasure> progress;
  std::vector<types::WebContentMeasures> web;
  std::vector<std::pair<std::string, types::Json>> discrete;
  std::atomic<bool> connected{true};
};

// Keeps each submitted report and each acknowledgement. Ack payloads are parsed as JSON so that
// tests can index fields such as test_uuid.
class FakeCloud : public BandwidthCloud {
 public:
  Status SubmitBandwidthReport(const Context&, const bandwidth::Report& r) override {
    std::lock_guard l(mu);
    reports.push_back(r);
    return Ok();
  }
  Status SendCommandAck(const Context&, const std::string& id, const std::string& payload) override {
    std::lock_guard l(mu);
    acks.emplace_back(id, nlohmann::json::parse(payload));
    return Ok();
  }
  // A fixed id, which the content test checks as the report's DeviceID.
  std::string GetClientVynID() const override { return "device-1"; }

  // Returns a copy taken under the lock, so callers can iterate while the collector keeps
  // appending.
  std::vector<bandwidth::Report> Reports() const {
    std::lock_guard l(mu);
    return reports;
  }
  mutable std::mutex mu;
  std::vector<bandwidth::Report> reports;
  // Has no accessor of its own; tests lock mu before they read it.
  std::vector<std::pair<std::string, nlohmann::json>> acks;
};

// What a scripted test does: fail, block until cancelled (or released), or
// return a rate.
struct Behavior {
  // An empty err means the leg succeeds.
  Error err;
  bool block = false;
  // The default rate and byte count for a leg the script does not change.
  double bps = 8'000'000;
  std::int64_t bytes = 1'000'000;
  std::string pop;
};

class FakeTesters {
 public:
  // by (server url, direction): what that leg does; success by default.
  std::map<std::pair<std::string, std::string>, Behavior> script;

  // Records the parameters of each tester in made before building it. The remote-override test
  // reads the capped values from there.
  TesterFactory Factory() {
    return [this](const TesterParams& p) -> vyn::Result<std::shared_ptr<bandwidth::BandwidthTester>> {
      {
        std::lock_guard l(mu_);
        made.push_back(p);
      }
      // Each Tester holds a raw pointer back to this object. The fixture declares testers_ before
      // collector_, so testers_ is destroyed after the collector that uses them.
      return std::make_shared<Tester>(this, p);
    };
  }
  // Runs so far: "<url> <direction> <basic|peak>".
  std::vector<std::string> Runs() const {
    std::lock_guard l(mu_);
    return runs_;
  }
  // The number of legs waiting in a blocking behavior right now. Tests poll it to know a test is
  // running before they send more events.
  int Blocked() const {
    std::lock_guard l(mu_);
    return blocked_;
  }
  // Stays set for good: every blocked leg passes, including legs that start later, since nothing
  // resets released_.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<TesterParams> made;

 private:
  class Tester : public bandwidth::BandwidthTester {
   public:
    Tester(FakeTesters* f, TesterParams p) : f_(f), p_(std::move(p)) {}
    vyn::Result<bandwidth::Summary> MeasureBasicDownload(const Context& c) override {
      return Run(c, "download", "basic");
    }
    vyn::Result<bandwidth::Summary> MeasureBasicUpload(const Context& c) override { return Run(c, "upload", "basic"); }
    vyn::Result<bandwidth::Summary> MeasurePeakDownload(const Context& c) override {
      return Run(c, "download", "peak");
    }
    vyn::Result<bandwidth::Summary> MeasurePeakUpload(const Context& c) override { return Run(c, "upload", "peak"); }
    BandwidthTester& WithProgressCallback(bandwidth::ResultCallback cb) override {
      cb_ = std::move(cb);
      return *this;
    }
    BandwidthTester& WithTCPSlowStartThreshold(double) override { return *this; }

   private:
    // Logs the run, looks up its behavior, optionally blocks, then returns an error or a
    // one-result summary built from the behavior.
    vyn::Result<bandwidth::Summary> Run(const Context& ctx, std::string dir, std::string kind) {
      Behavior b;
      {
        std::unique_lock l(f_->mu_);
        // Logged before the script lookup, so failing and blocked legs show in Runs too, as "<url>
        // <direction> <basic|peak>".
        f_->runs_.push_back(p_.serverURL + " " + dir + " " + kind);
        // A leg with no script entry keeps the default Behavior and succeeds.
        if (auto it = f_->script.find({p_.serverURL, dir}); it != f_->script.end()) b = it->second;
        if (b.block) {
          ++f_->blocked_;
          while (!ctx.Done() && !f_->released_) f_->cv_.wait_for(l, 5ms);
          --f_->blocked_;
          // When cancellation and release both hold, cancellation wins. The error wraps ctx.Err(),
          // which is why the network test finds "canceled" in the report.
          if (ctx.Done()) return Fail(Error::Wrap("bandwidth test timed out or was canceled", ctx.Err()));
        }
      }
      // A scripted error ends the leg without calling the progress callback.
      if (b.err) return Fail(b.err);
      // Transferred and attempted bytes both equal b.bytes. The content test shows the collector
      // stores the configured transferBytes as the attempted bytes instead.
      bandwidth::Result r{.Direction = dir,
                          .Connections = 1,
                          .BytesAttempted = b.bytes,
                          .BytesTransferred = b.bytes,
                          .TestDuration = 1s,
                          .Bandwidth = b.bps};
      // The fake calls the registered progress callback once, with its final result.
      if (cb_) cb_(r);
      bandwidth::Summary s;
      s.Add(r);
      // ServerPoP is empty unless scripted; the content test relies on an empty download PoP.
      s.ReportedBandwidth = b.bps;
      s.ServerPoP = b.pop;
      return s;
    }
    FakeTesters* f_;
    TesterParams p_;
    bandwidth::ResultCallback cb_;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> runs_;
  int blocked_ = 0;
  bool released_ = false;
};

// Checks cond every 2 ms and gives false once limit (10 s by default) has passed. That lets
// ASSERT_TRUE fail instead of the test hanging.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// "wave" is the default engine. The content test expects a wave server to show as engine 2 in both
// the report and the measure.
config::SpeedServer Server(std::string url, std::string engine = "wave") {
  config::SpeedServer s;
  s.engine = std::move(engine);
  s.url = std::move(url);
  return s;
}

// Three servers, two wave and one vyn, with "first" selection. Both engine lists accept vyn and
// wave, so all three servers are candidates for either test type. Only the content legs carry a
// byte count (10 MB down, 5 MB up); the top legs have none.
std::shared_ptr<config::BandwidthCollectorConfig> BaseConfig() {
  auto c = std::make_shared<config::BandwidthCollectorConfig>();
  c->servers = {Server("https://a.test"), Server("https://b.test"), Server("https://c.test", "vyn")};
  c->selectionMethod = "first";
  c->fileEngines = {"vyn", "wave"};
  c->topEngines = {"vyn", "wave"};
  c->fileSpeedDown = {.maxDuration = 10s, .threadCount = 1, .runCount = 1, .transferBytes = 10'000'000};
  c->fileSpeedUp = {.maxDuration = 10s, .threadCount = 1, .runCount = 1, .transferBytes = 5'000'000};
  c->topSpeedDown = {.maxDuration = 15s, .threadCount = 4, .runCount = 1};
  c->topSpeedUp = {.maxDuration = 15s, .threadCount = 4, .runCount = 1};
  c->web.timeout = 5s;
  return c;
}

// The key names what to run ("content", "ttfb"). The fresh ID becomes the report's SessionID and
// the measure's TestUUID.
events::Event Schedule(std::string key) {
  events::Event e;
  e.Key = std::move(key);
  e.Type = events::EventType::kSchedule;
  e.ID = events::UUID();
  return e;
}

// The trigger a monitor hands over for a bus event.
events::Event Trigger(std::string name, std::string originKey, events::Payload data = {}) {
  // The trigger takes the origin event's ID and carries the whole origin as its data. Tests
  // compare report session ids with the trigger's ID for that reason.
  events::Event origin = events::NewEvent(std::move(originKey), std::move(data));
  events::Event t;
  t.Key = std::move(name);
  t.Type = events::EventType::kTrigger;
  t.ID = origin.ID;
  t.Data = origin;
  return t;
}

// A "top" trigger from a "bandwidth.top.refresh" origin. The optional cfg carries the top-leg
// overrides that BoundedOverrideLeg limits.
events::Event TopRequest(std::string commandID, std::shared_ptr<const config::BandwidthCollectorConfig> cfg = nullptr) {
  return Trigger("top", "bandwidth.top.refresh", BandwidthEventData{std::move(commandID), std::move(cfg)});
}

class BandwidthCollectorTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<const config::BandwidthCollectorConfig> cfg) {
    BandwidthDeps d;
    d.store = store_;
    d.cloud = cloud_;
    d.testers = testers_.Factory();
    // Records the raced URLs under race_mu_ and always picks the last index. With BaseConfig's
    // three candidates that is c.test.
    d.race = [this](const Context&, const std::vector<std::string>& urls, const std::string&) -> Result<std::size_t> {
      std::lock_guard l(race_mu_);
      raced_ = urls;
      return urls.size() - 1;  // the last one is "fastest"
    };
    collector_ = NewBandwidth(std::move(d));
    ASSERT_TRUE(collector_->Configure(std::move(cfg)).has_value());
    // Collect gets a cancellable context so that TearDown can end it with cancel_.
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    task_ = Go("collect", [this, c = c] { (void)collector_->Collect(c, triggers_, nullptr); });
  }
  // Cancels before joining, because Collect only returns once its context is done. Tests call this
  // in the middle to restart with a new config, and it uses the cancel_ and task_ of the last
  // Start.
  void TearDown() override {
    cancel_();
    if (task_) task_->Join();
  }
  // The queue has kTriggerQueueCapacity slots, and a full queue fails the assertion instead of
  // dropping the event.
  void Send(events::Event e) { ASSERT_TRUE(triggers_->TrySend(std::move(e))); }
  std::size_t Reports() const { return cloud_->Reports().size(); }
  // The collector writes idle at start as well as at the end of a test. Tests therefore pair this
  // check with a report count to mean that a test has finished.
  bool Idle() const { return store_->Last("network_utilization_state") == types::Json{{"status", "idle"}}; }

  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  FakeTesters testers_;
  std::shared_ptr<TriggerQueue> triggers_ = MakeQueue<events::Event>(kTriggerQueueCapacity);
  std::shared_ptr<Collector> collector_;
  CancelFunc cancel_;
  std::shared_ptr<Task> task_;
  // Guards raced_, which the race stub writes on the worker and the best-selection case reads.
  std::mutex race_mu_;
  std::vector<std::string> raced_;
};

// --- tests -----------------------------------------------------------------------

TEST_F(BandwidthCollectorTest, ContentTestRecordsReportsAndLeavesTheNetworkIdle) {
  // The download has no PoP and the upload has "lhr", so the measure shows the upload's PoP being
  // used.
  testers_.script[{"https://a.test", "download"}] = {.bps = 123'456'789, .bytes = 9'000'000, .pop = ""};
  testers_.script[{"https://a.test", "upload"}] = {.bps = 4'999'999, .bytes = 4'000'000, .pop = "lhr"};
  Start(BaseConfig());
  EXPECT_EQ(collector_->Version(), "0.1.0");
  const auto e = Schedule("content");
  Send(e);
  // Waits for both the report and the final idle write; the report alone does not mean the state
  // has gone back to idle.
  ASSERT_TRUE(Eventually([&] { return Reports() == 1 && Idle(); }));

  const auto r = cloud_->Reports().at(0);
  EXPECT_EQ(r.SessionID, e.ID.String());
  EXPECT_EQ(r.DeviceID, "device-1");
  EXPECT_EQ(r.TestType, "content");
  EXPECT_EQ(r.Engine, "2");
  EXPECT_EQ(r.ServerURL, "https://a.test");
  EXPECT_EQ(r.BandwidthTier, "pro");
  EXPECT_EQ(r.BandwidthGroup, "default");
  EXPECT_TRUE(r.Error.empty());
  ASSERT_TRUE(r.Download && r.Upload);

  std::lock_guard l(store_->mu);
  ASSERT_EQ(store_->content.size(), 1u);
  const auto& m = store_->content[0];
  EXPECT_EQ(m.TestUUID, e.ID.String());
  // 123,456,789 bps divided by 1000 is 123,456.789, stored as 123456 kbps. Likewise 4,999,999
  // becomes 4999.
  EXPECT_EQ(m.DownloadKbps, 123456u);  // truncated
  EXPECT_EQ(m.UploadKbps, 4999u);
  EXPECT_EQ(m.DownloadStatus, types::BandwidthStatus::kCompleted);
  EXPECT_EQ(m.UploadStatus, types::BandwidthStatus::kCompleted);
  EXPECT_EQ(m.DownloadBytes, 9'000'000u);
  // The attempted bytes are the configured transferBytes (10,000,000), not the 9,000,000 the
  // tester moved.
  EXPECT_EQ(m.DownloadAttemptedBytes, 10'000'000u);
  EXPECT_EQ(m.UploadAttemptedBytes, 5'000'000u);
  EXPECT_EQ(m.ServerPoP, "lhr");  // the download had none
  EXPECT_EQ(m.SpeedEngine, 2);    // wave
  EXPECT_TRUE(store_->peak.empty());

  std::vector<std::string> states;
  for (const auto& [k, v] : store_->discrete)
    if (k == "network_utilization_state") states.push_back(v.dump());
  // The idle write from start, then one state for each leg, then idle again.
  EXPECT_THAT(states, ElementsAre(R"({"status":"idle"})", R"({"status":"download","type":"content"})",
                                  R"({"status":"upload","type":"content"})", R"({"status":"idle"})"));
  std::vector<std::string> phases;
  for (const auto& p : store_->progress) phases.push_back(p.Direction + ":" + p.TestPhase);
  // Three phases per direction, with the download's phases all before the upload's.
  EXPECT_THAT(phases, ElementsAre("download:started", "download:running", "download:complete", "upload:started",
                                  "upload:running", "upload:complete"));
}

TEST_F(BandwidthCollectorTest, LegOutcomesBecomeStatuses) {
  struct Case {
    const char* name;
    bool downDisabled;
    Error downErr;
    types::BandwidthStatus down, up;
    const char* downStatus;
    bool error;
  };
  // A disabled download still lets the upload complete and leaves the report without an error. A
  // failing download also marks the upload failed and puts an error on the report.
  const Case cases[] = {
      {"download disabled",
       true,
       {},
       types::BandwidthStatus::kFailed,
       types::BandwidthStatus::kCompleted,
       "completed",
       false},
      {"download fails", false, Errorf("boom"), types::BandwidthStatus::kFailed, types::BandwidthStatus::kFailed,
       "failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the collector of the previous case. Fresh store_ and cloud_ objects make each case's
    // counts start at zero.
    TearDown();
    store_ = std::make_shared<FakeStore>();
    cloud_ = std::make_shared<FakeCloud>();
    testers_.script.clear();
    if (c.downErr) testers_.script[{"https://a.test", "download"}] = {.err = c.downErr};
    auto cfg = BaseConfig();
    // A single server, so a failing download has nothing to fall back to.
    cfg->servers = {Server("https://a.test")};
    cfg->fileSpeedDown.isDisabled = c.downDisabled;
    Start(cfg);
    Send(Schedule("content"));
    ASSERT_TRUE(Eventually([&] { return Reports() == 1 && Idle(); }));
    std::lock_guard l(store_->mu);
    ASSERT_EQ(store_->content.size(), 1u);
    EXPECT_EQ(store_->content[0].DownloadStatus, c.down);
    EXPECT_EQ(store_->content[0].UploadStatus, c.up);
    EXPECT_FALSE(store_->content[0].DownloadKbps.has_value());
    EXPECT_EQ(cloud_->reports[0].Error.empty(), !c.error);
    bool found = false;
    for (const auto& [k, v] : store_->discrete)
      if (k == "download_bandwidth_kbps_status") found = v == c.downStatus;
    EXPECT_TRUE(found);
  }
}

TEST_F(BandwidthCollectorTest, FallbackAndSelectionMethods) {
  // A failing first server is followed by the next one; the report names
  // the server that worked and carries no error.
  testers_.script[{"https://a.test", "download"}] = {.err = Errorf("connection refused")};
  auto cfg = BaseConfig();
  Start(cfg);
  Send(Schedule("content"));
  ASSERT_TRUE(Eventually([&] { return Reports() == 1 && Idle(); }));
  EXPECT_EQ(cloud_->Reports()[0].ServerURL, "https://b.test");
  EXPECT_EQ(cloud_->Reports()[0].Error, "");
  // The failed download on a.test is not followed by an upload there. Both legs then run on
  // b.test.
  EXPECT_THAT(testers_.Runs(), ElementsAre("https://a.test download basic", "https://b.test download basic",
                                           "https://b.test upload basic"));
  TearDown();

  // With fallback disabled the failure is the outcome.
  cloud_ = std::make_shared<FakeCloud>();
  auto nofb = BaseConfig();
  // The script still fails a.test's download.
  nofb->disableFallback = true;
  Start(nofb);
  Send(Schedule("content"));
  ASSERT_TRUE(Eventually([&] { return Reports() == 1 && Idle(); }));
  EXPECT_EQ(cloud_->Reports()[0].ServerURL, "https://a.test");
  EXPECT_THAT(cloud_->Reports()[0].Error, HasSubstr("connection refused"));
  TearDown();

  // Round robin moves on across tests: first, second, third, first.
  cloud_ = std::make_shared<FakeCloud>();
  // Clears the script so that every leg on every server succeeds.
  testers_.script.clear();
  auto rr = BaseConfig();
  rr->selectionMethod = "round_robin";
  Start(rr);
  for (int i = 1; i <= 4; ++i) {
    Send(Schedule("content"));
    // Each request is sent only after the previous report arrives. Otherwise a newer request would
    // replace a waiting one, and round robin would advance fewer times.
    ASSERT_TRUE(Eventually([&] { return Reports() == static_cast<std::size_t>(i); }));
  }
  std::vector<std::string> used;
  for (const auto& r : cloud_->Reports()) used.push_back(r.ServerURL);
  // Three servers, so the fourth test wraps back to the first.
  EXPECT_THAT(used, ElementsAre("https://a.test", "https://b.test", "https://c.test", "https://a.test"));
  TearDown();

  // "best" races the candidates' pingers (here the last one wins).
  cloud_ = std::make_shared<FakeCloud>();
  auto best = BaseConfig();
  best->selectionMethod = "best";
  Start(best);
  // Every candidate's pinger URL carries the same byte size, built as SelectionPingerURL does for
  // wave and vyn servers.
  Send(TopRequest(""));
  ASSERT_TRUE(Eventually([&] { return Reports() == 1; }));
  // The stub returned index 2, which is c.test.
  EXPECT_EQ(cloud_->Reports()[0].ServerURL, "https://c.test");
  std::lock_guard l(race_mu_);
  EXPECT_THAT(raced_, ElementsAre("https://a.test/__down?bytes=25000000", "https://b.test/__down?bytes=25000000",
                                  "https://c.test/__down?bytes=25000000"));
}

TEST_F(BandwidthCollectorTest, OneTestAtATimeNewerRequestReplacesTheWaitingOne) {
  // Any a.test download leg, basic or peak, blocks until released or cancelled.
  testers_.script[{"https://a.test", "download"}] = {.block = true};
  Start(BaseConfig());
  const auto content = Schedule("content");
  Send(content);
  // Waiting until the leg blocks makes sure the content test is running before the top requests
  // arrive.
  ASSERT_TRUE(Eventually([&] { return testers_.Blocked() == 1; }));

  const auto first = TopRequest("cmd-1");
  const auto second = TopRequest("cmd-2");
  Send(first);
  Send(second);
  // Both requests are acknowledged at once, naming the running test.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(cloud_->mu);
    return cloud_->acks.size() == 2;
  }));
  {
    std::lock_guard l(cloud_->mu);
    EXPECT_EQ(cloud_->acks[0].first, "cmd-1");
    EXPECT_EQ(cloud_->acks[0].second["test_uuid"], first.ID.String());
    EXPECT_EQ(cloud_->acks[0].second["in_progress_test_uuid"], content.ID.String());
    EXPECT_EQ(cloud_->acks[0].second["in_progress_test_type"], "content");
  }
  // The first request is replaced and reported so.
  ASSERT_TRUE(Eventually([&] { return Reports() == 1; }));
  EXPECT_EQ(cloud_->Reports()[0].SessionID, first.ID.String());
  EXPECT_EQ(cloud_->Reports()[0].TestType, "top");
  EXPECT_EQ(cloud_->Reports()[0].Error, "test canceled due to new event");
  // An options change runs nothing, so it must not replace the waiting test.
  events::Event opts =
      Trigger("options.changed", "bandwidth.options.changed", config::CollectorOptionsPtr(BaseConfig()));
  Send(opts);

  // Release holds for later legs too, so the second top test's peak download on a.test does not
  // block either.
  testers_.Release();
  // Three reports: the replaced request, the content test and the second top test.
  ASSERT_TRUE(Eventually([&] { return Reports() == 3 && Idle(); }));
  const auto reports = cloud_->Reports();
  EXPECT_EQ(reports[1].SessionID, content.ID.String());
  EXPECT_EQ(reports[2].SessionID, second.ID.String());
  EXPECT_EQ(reports[2].TestType, "top");
  EXPECT_EQ(reports[2].Error, "");
  std::lock_guard l(store_->mu);
  // Only the second top request ran, so there is one peak record.
  EXPECT_EQ(store_->peak.size(), 1u);
  EXPECT_EQ(store_->content.size(), 1u);
}

TEST_F(BandwidthCollectorTest, NetworkChangeAbortsTheRunningTestWhichIsReportedOnce) {
  // The top test's peak download on a.test blocks until released or cancelled.
  testers_.script[{"https://a.test", "download"}] = {.block = true};
  auto cfg = BaseConfig();
  Start(cfg);
  const auto top = TopRequest("");
  Send(top);
  ASSERT_TRUE(Eventually([&] { return testers_.Blocked() == 1; }));
  // The state names both the direction and the test type.
  EXPECT_EQ(store_->Last("network_utilization_state"), (types::Json{{"status", "download"}, {"type", "top"}}));
  // The network trigger cancels the run context, which ends the blocked leg.
  Send(Trigger("network", "network.changed"));
  // The aborted top test is reported with its error, and not tried against
  // the other servers; then the network change runs its own content test.
  ASSERT_TRUE(Eventually([&] { return Reports() == 1; }));
  // Release is needed because the network change's own content test downloads from a.test, which
  // is still scripted to block.
  testers_.Release();
  ASSERT_TRUE(Eventually([&] { return Reports() == 2 && Idle(); }));
  const auto reports = cloud_->Reports();
  EXPECT_EQ(reports[0].SessionID, top.ID.String());
  EXPECT_THAT(reports[0].Error, HasSubstr("canceled"));
  EXPECT_EQ(reports[1].TestType, "content");
  EXPECT_THAT(testers_.Runs()[0], "https://a.test download peak");
  // The second run is the content test's basic download on a.test, not the top test retried on
  // b.test.
  EXPECT_EQ(testers_.Runs()[1], "https://a.test download basic");
}

TEST_F(BandwidthCollectorTest, StoppedCollectorIgnoresRequestsUntilResumed) {
  Start(BaseConfig());
  // While stopped, the content schedule that follows is ignored.
  Send(Trigger("stop", "runtime.paused"));
  Send(Schedule("content"));
  Send(Trigger("resume", "runtime.resumed"));
  Send(Schedule("content"));
  ASSERT_TRUE(Eventually([&] { return Reports() == 1; }));
  // Gives a second test time to start, if the ignored request had been kept.
  std::this_thread::sleep_for(50ms);  // a second test would have started by now
  EXPECT_EQ(Reports(), 1u);
}

TEST_F(BandwidthCollectorTest, RemoteOverridesAreBounded) {
  auto huge = BaseConfig();
  // Each value is over its limit: 24 h becomes 5 min, 10,000 connections become 64, 1,000 runs
  // become 10 and 2^40 bytes become 1,000,000,000.
  huge->topSpeedDown = {.maxDuration = 24h, .threadCount = 10'000, .runCount = 1'000, .transferBytes = 1LL << 40};
  auto negative = BaseConfig();
  // A negative value is refused, not capped.
  negative->topSpeedUp.threadCount = -1;
  Start(BaseConfig());
  Send(TopRequest("", huge));
  ASSERT_TRUE(Eventually([&] { return Reports() == 1; }));
  ASSERT_FALSE(testers_.made.empty());
  EXPECT_EQ(testers_.made[0].connections, 64);
  EXPECT_EQ(testers_.made[0].iterations, 10);
  EXPECT_EQ(testers_.made[0].maxDuration, Duration(5min));
  EXPECT_EQ(testers_.made[0].maxBytes, 1'000'000'000);

  // The number of testers made so far, used to show that the refused request made none.
  const auto made = testers_.made.size();
  Send(TopRequest("", negative));
  ASSERT_TRUE(Eventually([&] { return Reports() == 2 && Idle(); }));
  // The refusal ends the request before any tester is made, and its report carries the error.
  EXPECT_THAT(cloud_->Reports()[1].Error, HasSubstr("negative"));
  EXPECT_EQ(testers_.made.size(), made);  // nothing ran
}

TEST_F(BandwidthCollectorTest, ConfigurationAndEarlyErrors) {
  // A collector with only a store. Configure refuses a null config before Collect ever runs.
  auto c = NewBandwidth({.store = store_});
  EXPECT_EQ(c->Configure(nullptr).error().Message(), "invalid config type");

  // No candidate for the engines: reported once, from the event loop.
  auto cfg = BaseConfig();
  // The servers are only wave and vyn, so no server matches the top engines.
  cfg->topEngines = {"tr471"};
  cfg->fileSpeedDown.isDisabled = true;
  cfg->fileSpeedUp.isDisabled = true;
  Start(cfg);
  // The config is written to the store under bandwidth_config once the collector is configured.
  EXPECT_EQ(store_->Last("bandwidth_config")["content_down"]["is_disabled"], true);
  Send(TopRequest(""));
  ASSERT_TRUE(Eventually([&] { return Reports() == 1; }));
  // With both content legs disabled, the schedule ends quietly and sends no report.
  Send(Schedule("content"));  // disabled: ends quietly, no report
  std::this_thread::sleep_for(50ms);
  const auto reports = cloud_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Error, "no candidate servers match the specified engines");
  // The engine check fails before any tester is built.
  EXPECT_TRUE(testers_.made.empty());
}

TEST_F(BandwidthCollectorTest, OptionsChangedReplacesTheConfigOnlyWithCollectorOptions) {
  Start(BaseConfig());
  Send(Schedule("content"));
  ASSERT_TRUE(Eventually([&] { return Reports() == 1; }));

  // Something that is not the collector's options changes nothing.
  Send(Trigger("options.changed", "bandwidth.options.changed", events::Result{{"servers", "nope"}}));
  auto next = BaseConfig();
  next->servers = {Server("https://z.test")};
  next->fileSpeedUp.isDisabled = true;
  Send(Trigger("options.changed", "bandwidth.options.changed", config::CollectorOptionsPtr(next)));
  Send(Schedule("content"));
  ASSERT_TRUE(Eventually([&] { return Reports() == 2; }));
  EXPECT_EQ(cloud_->Reports()[1].ServerURL, "https://z.test");
  // The new config is written to bandwidth_config too.
  EXPECT_EQ(store_->Last("bandwidth_config")["content_up"]["is_disabled"], true);
  // The first test ran both legs on a.test. After the change only z.test's download runs, because
  // its upload is disabled.
  EXPECT_THAT(testers_.Runs(), ElementsAre("https://a.test download basic", "https://a.test upload basic",
                                           "https://z.test download basic"));
}

TEST(SelectionPingerURL, ServersBecomePingerURLs) {
  struct Case {
    config::SpeedServer server;
    std::optional<std::string> want;
  };
  // The trailing slash is not doubled before "__down", and skipVerify adds a "#skipverify=1"
  // fragment.
  config::SpeedServer skip = Server("https://s.test/", "vyn");
  skip.skipVerify = true;
  const Case cases[] = {
      {Server("https://s.test"), "https://s.test/__down?bytes=7"},
      {skip, "https://s.test/__down?bytes=7#skipverify=1"},
      {Server("127.0.0.1:24601", "tr471"), "icmp://127.0.0.1"},
      {Server("speed.example:24601", "tr471"), "icmp://speed.example"},
      {Server("speed.example", "iperf"), "icmp://speed.example"},
      {Server("[::1]:24601", "tr471"), "icmp://[::1]"},
      {Server("iperf://10.0.0.1:5201", "iperf"), "icmp://10.0.0.1"},
      {Server("https://s.test", "carrier-pigeon"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SelectionPingerURL(c.server, 7);
    ASSERT_TRUE(got.has_value()) << c.server.url << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.server.url;
  }
}

TEST(BandwidthEventData, TypedAndJsonRequests) {
  // A typed payload passes through with its command id.
  auto typed = BandwidthEventDataFrom(events::Payload(BandwidthEventData{"c1", nullptr}));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->CommandID, "c1");
  // From the API, as JSON; other request types through their JSON form.
  auto json = BandwidthEventDataFrom(events::Payload(events::Result{
      {"commandId", "c2"}, {"config", {{"top_speed_down", {{"thread_count", 8}, {"max_duration", "20s"}}}}}}));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->CommandID, "c2");
  auto cfg = config::OptionsAs<config::BandwidthCollectorConfig>(json->Config);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->topSpeedDown.threadCount, 8);
  // A payload that is not an object gives nothing.
  EXPECT_FALSE(BandwidthEventDataFrom(events::Payload(42)));
}

class CountingResolver : public Resolver {
 public:
  explicit CountingResolver(bool fail) : fail_(fail) {}
  // Counts each call. A failure carries ErrDNSLookup as a cause, and the retry case expects a
  // failed lookup like this to be retried with the system resolver.
  vyn::Result<Resolution> Resolve(const Context&, std::string_view host, Duration) override {
    ++calls;
    if (fail_) return Fail(Error::WithCauses(fmt::format("lookup {}: no such host", host), {ErrDNSLookup()}));
    Resolution r;
    r.addresses = {"127.0.0.1"};
    r.lookedUp = true;
    // 2 ms of lookup time is stored as DNS 2000.
    r.elapsed = 2ms;
    // The server marked true is stored as DNSResolver, and the one marked false is listed among
    // the failed resolvers.
    r.dials = {{"192.0.2.54", false}, {"192.0.2.53", true}};
    return r;
  }
  std::atomic<int> calls{0};

 private:
  bool fail_;
};

// Web probes through the collector: which resolver a URL gets, the retry
// with the system resolver, fallback to the next URL, and what is stored.
TEST(BandwidthCollectorWeb, ResolverChoiceFallbackAndRecording) {
  std::string why;
  auto srv = testing::LocalSpeedServer::Start(&why);
  // The case is skipped when the local server cannot start.
  if (!srv) GTEST_SKIP() << why;
  const std::string port = std::to_string(srv->Port());
  const std::string byName = "https://localhost:" + port + "/slow";
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool ownFails;
    bool policyAllows;
    int ownCalls, sysCalls;
    std::string storedURL;
  };
  // A .local name skips our resolver even when the policy allows it. The fragment stays in the
  // stored URL. A literal IP on a closed port needs no lookup, and its failure moves the probe on
  // to the next URL.
  const Case cases[] = {
      {"names go to our resolver", {byName}, false, true, 1, 0, byName},
      {".local names always go to the system resolver",
       {"https://printer.local:" + port + "/slow#skipverify=1"},
       false,
       true,
       0,
       1,
       "https://printer.local:" + port + "/slow#skipverify=1"},
      {"a failed lookup is retried with the system resolver", {byName}, true, true, 1, 1, byName},
      {"the device policy can forbid our resolver", {byName}, false, false, 0, 1, byName},
      {"a failing URL is followed by the next", {"https://127.0.0.1:1/", byName}, false, true, 1, 0, byName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>();
    auto own = std::make_shared<CountingResolver>(c.ownFails);
    auto sys = std::make_shared<CountingResolver>(false);
    BandwidthDeps d;
    d.store = store;
    d.rootCAs = srv->ca;
    d.ownResolver = own;
    d.systemResolver = sys;
    // The device policy the collector reads for each probe.
    d.ownResolverAllowed = [allow = c.policyAllows] { return allow; };
    auto col = NewBandwidth(std::move(d));
    auto cfg = BaseConfig();
    cfg->web.urls = c.urls;
    cfg->web.selectionMethod = "first";
    ASSERT_TRUE(col->Configure(cfg).has_value());
    auto triggers = MakeQueue<events::Event>(kTriggerQueueCapacity);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The task captures locals by reference, so it is cancelled and joined below before any
    // assertion can return from the loop body.
    auto task = Go("collect", [&, ctx = ctx] { (void)col->Collect(ctx, triggers, nullptr); });
    triggers->TrySend(Schedule("ttfb"));
    const bool done = Eventually([&] {
      std::lock_guard l(store->mu);
      return !store->web.empty();
    });
    cancel();
    task->Join();
    ASSERT_TRUE(done);
    EXPECT_EQ(own->calls.load(), c.ownCalls);
    EXPECT_EQ(sys->calls.load(), c.sysCalls);
    EXPECT_EQ(store->Last("web_responsiveness_url"), c.storedURL);
    std::lock_guard l(store->mu);
    const auto& m = store->web.at(0);
    EXPECT_EQ(m.URL, c.storedURL);
    EXPECT_EQ(m.DNS, 2000u);
    EXPECT_EQ(m.DNSResolver, "192.0.2.53");
    EXPECT_THAT(m.DNSFailedResolvers, ElementsAre("192.0.2.54"));
    // The "/slow" route answers late, so TTFB is at least 150,000.
    EXPECT_GE(m.TTFB, 150'000u);
    // The PoP comes from the local server's response.
    EXPECT_EQ(m.ServerPoP, "fra2");
  }
}

// Against the sensor's own measure routes: real testers, real TLS, the
// default pinger race.
TEST(BandwidthCollectorLoopback, ContentAndTopTestsAgainstTheMeasureRoutes) {
  std::string why;
  auto srv = testing::LocalSpeedServer::Start(&why);
  if (!srv) GTEST_SKIP() << why;
  auto store = std::make_shared<FakeStore>();
  auto cloud = std::make_shared<FakeCloud>();
  BandwidthDeps d;
  d.store = store;
  d.cloud = cloud;
  d.rootCAs = srv->ca;
  auto pki = httpclient::testpeer::SharedPKI();
  ASSERT_TRUE(pki.has_value());
  // The pingers of the best-server race take the same CA as PEM.
  d.pingerRootCAs = std::make_shared<const anyping::CertPool>(anyping::CertPool{(*pki)->caPEM});
  auto c = NewBandwidth(std::move(d));
  auto cfg = std::make_shared<config::BandwidthCollectorConfig>();
  // A closed port first: the race must pick the live server.
  cfg->servers = {Server("https://127.0.0.1:1", "vyn"), Server(srv->URL(), "wave")};
  cfg->selectionMethod = "best";
  cfg->fileEngines = cfg->topEngines = {"vyn", "wave"};
  cfg->fileSpeedDown = {.maxDuration = 5s, .threadCount = 1, .runCount = 1, .transferBytes = 2'000'000};
  cfg->fileSpeedUp = cfg->fileSpeedDown;
  cfg->topSpeedDown = {.maxDuration = 2s, .threadCount = 2, .runCount = 1};
  cfg->topSpeedUp = cfg->topSpeedDown;
  ASSERT_TRUE(c->Configure(cfg).has_value());
  auto triggers = MakeQueue<events::Event>(kTriggerQueueCapacity);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto task = Go("collect", [&, ctx = ctx] { (void)c->Collect(ctx, triggers, nullptr); });
  // Cancels and joins the task on every exit, including an ASSERT that returns early. It is
  // declared after task, so it runs before the locals the task uses are destroyed.
  struct Stop {
    CancelFunc cancel;
    std::shared_ptr<Task> task;
    ~Stop() {
      cancel();
      task->Join();
    }
  } stop{cancel, task};
  triggers->TrySend(Schedule("content"));
  // Progress records show that the content test is running before the top request is sent.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard l(store->mu);
        return !store->progress.empty();
      },
      30s));
  triggers->TrySend(TopRequest(""));  // waits for the running content test
  // The report goes to the cloud just before the record reaches the store.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard l(store->mu);
        // Peak records are checked as well as reports, since the report reaches the cloud just
        // before the record reaches the store.
        return cloud->Reports().size() == 2 && !store->peak.empty();
      },
      60s));
  for (const auto& r : cloud->Reports()) {
    EXPECT_EQ(r.Error, "") << r.TestType;
    EXPECT_EQ(r.ServerURL, srv->URL()) << r.TestType;
  }
  std::lock_guard l(store->mu);
  ASSERT_EQ(store->content.size(), 1u);
  // Each direction moved the configured 2,000,000 bytes.
  EXPECT_EQ(store->content[0].DownloadBytes, 2'000'000u);
  EXPECT_EQ(store->content[0].UploadBytes, 2'000'000u);
  EXPECT_GT(*store->content[0].DownloadKbps, 0u);
  EXPECT_EQ(store->content[0].ServerPoP, "ams1");
  ASSERT_EQ(store->peak.size(), 1u);
  EXPECT_EQ(store->peak[0].DownloadStatus, types::BandwidthStatus::kCompleted);
  EXPECT_EQ(store->peak[0].UploadStatus, types::BandwidthStatus::kCompleted);
  // Top legs set no byte count, so their attempted bytes are zero.
  EXPECT_EQ(store->peak[0].DownloadAttemptedBytes, 0u);  // top tests record none
}

}  // namespace
}  // namespace vyn::collectors
