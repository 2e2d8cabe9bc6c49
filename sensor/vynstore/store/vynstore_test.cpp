/*
 * Drives a started store end to end against fakes: a cloud client that counts summary submissions
 * and can fail or block them, a pusher factory that records each push setup, a hand-advanced clock
 * and an environment map. The fixture points the options at a scratch directory, then makes and
 * starts the store. It feeds the store a network interface and one responsiveness report per
 * simulated second. The tests then check datasets on disk, the summary JSON, retry timing of the
 * gzipped submission, push configuration and the in-memory engine.
 */
#include "sensor/vynstore/store/vynstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/filestore/gzip.h"
#include "sensor/vynstore/filestore/store_testing.h"

namespace vyn::vynstore {
namespace {
using testing::At;
using testing::T;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using ::testing::ElementsAre;


// Keeps every summary body. It can fail a set number of submissions and can block submissions
// until released.
class FakeCloud : public VynCloudClient {
 public:
  Status SendDatasetRecords(const Context&, std::string_view, std::string_view) override { return Ok(); }
  // Order matters here. calls is counted and waiters are woken before blocking on hold, so
  // WaitCalls sees a held call as started. The body is stored only after release. Each of the
  // first `failures` calls returns an error: failures = 2 makes calls 1 and 2 fail and call 3
  // succeed.
  Status SubmitSummary(const Context&, std::string_view body) override {
    std::unique_lock l(mu);
    ++calls;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    bodies.emplace_back(body);
    if (failures > 0) {
      --failures;
      return Fail(Error::New("cloud unavailable"));
    }
    return Ok();
  }
  // Waits up to 10 s of real time for at least n calls to have begun. It returns false on timeout,
  // so an ASSERT fails instead of the test hanging.
  bool WaitCalls(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return calls >= n; });
  }
  // Changing hold under mu and then notifying means a blocked SubmitSummary cannot miss the
  // release.
  void Release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }

  // mu guards calls, failures, hold and bodies. cv signals both a new call and a release.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int failures = 0;
  bool hold = false;
  std::vector<std::string> bodies;
};

// Accepts every setup and keeps key, config and TTL in call order, so tests can inspect what the
// store requested.
class FakePushers : public PusherFactory {
 public:
  Status UpdateOrAddPusher(datasets::Manager&, const std::string& key, const config::DataPush& push,
                           Duration ttl) override {
    calls.push_back({key, push, ttl});
    return Ok();
  }
  struct Call {
    std::string key;
    config::DataPush push;
    Duration ttl;
  };
  std::vector<Call> calls;
};

class VynStoreTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory, so planted legacy files and the filestore lock never carry
  // over between tests.
  void SetUp() override { dir_ = testing::ScratchDir("vynstore"); }
  // Stops and drops the store before deleting its directory. Stop's status is discarded because
  // teardown cannot act on it.
  void TearDown() override {
    if (store_) (void)store_->Stop();
    store_.reset();
    fs::remove_all(dir_);
  }
  // Wires in all the fakes and turns on both wifi and nearby-AP support. Tests adjust fields such
  // as engine before passing the options on.
  VynStoreOptions Options() {
    VynStoreOptions o;
    o.data_dir = dir_;
    o.wifi_supported = true;
    o.nearby_ap_supported = true;
    o.cloud = cloud_;
    o.clock = clock_;
    o.pushers = pushers_;
    o.env = &env_;
    return o;
  }
  // Aborts the binary if construction fails, because every caller dereferences the result. store_
  // keeps the store alive so TearDown can stop it.
  VynStore& Make(VynStoreOptions o) {
    auto s = NewVynStore(std::move(o));
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      std::abort();
    }
    store_ = *s;
    return *store_;
  }
  // Starts with a background context on the fake clock, so store timing follows clock_->Advance
  // rather than wall time.
  VynStore& StartStore(VynStoreOptions o) {
    auto& s = Make(std::move(o));
    EXPECT_TRUE(s.Start(Context::Background(clock_)));
    return s;
  }
  // Reports a wifi interface. The summary test expects it back with model_name renamed to model,
  // and the submission test needs it for the store to count as connected.
  void Connect(const std::string& name = "HomeNet") {
    ASSERT_TRUE(store_->SetDiscreteMap(
        "network_interface",
        {{"type", "wifi"}, {"name", name}, {"local_ip", "192.168.1.2"}, {"driver", "iwlwifi"}, {"model_name", "AX200"}},
        clock_->Now()));
  }
  // One responsiveness report per second for n seconds.
  void Measure(int n, std::uint32_t lag_us = 20000) {
    // Each pass records one report, advances the clock 1 s, then waits up to about 1 s of real
    // time for the push queue to drain. So Measure(n) spans n simulated seconds; Measure(30)
    // crosses the first summary tick the submission test waits for.
    for (int i = 0; i < n; ++i) {
      types::ResponsivenessMeasures m;
      m.RTT = 30000;
      m.RTTCount = 1;
      m.Lag = lag_us;
      m.LagCount = 1;
      m.LagStatus = "responsive";
      ASSERT_TRUE(store_->RecordInternetResponsiveness(m));
      clock_->Advance(1s);
      // Let the push worker keep up with a clock that runs this fast.
      for (int w = 0; w < 1000 && store_->Manager()->PushQueueLength() > 0; ++w) std::this_thread::sleep_for(1ms);
    }
  }

  fs::path dir_;
  // Starts 200 units before T(10, 0), which the stream calls use as their lower bound.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(At(T(10, 0) - 200));
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<FakePushers> pushers_ = std::make_shared<FakePushers>();
  MapEnv env_;
  std::shared_ptr<VynStore> store_;
};

// Legacy database files are planted first. Starting must delete all three and create the filestore
// lock.
TEST_F(VynStoreTest, ConstructionRemovesTheLegacyDatabaseAndSetsUpTheDatasets) {
  for (const char* f : {"vynstore.db", "vynstore.db-wal", "vynstore.db-shm"}) std::ofstream(dir_ / f) << "old";
  auto& s = StartStore(Options());
  for (const char* f : {"vynstore.db", "vynstore.db-wal", "vynstore.db-shm"}) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  EXPECT_TRUE(fs::exists(dir_ / "vynstore" / "filestore" / "filestore.lock"));

  // Expected buffer size and retention in hours for each dataset. Hours are compared as ms, so 24
  // becomes 86,400,000.
  struct Case {
    const char* key;
    std::size_t buffer;
    std::int64_t retention_h;
  } cases[] = {
      {"responsiveness_1s", 300, 24},
      {"digest_1s", 300, 24},
      {"wifi_link_1s", 300, 24},
      {"responsiveness_1m", 1440, 48},
      {"scores_1m", 1440, 48},
      {"wifi_link_1m", 1440, 48},
      {"web_responsiveness_1m", 1440, 48},
      {"speed_1m", 48, 48},
      {"digest_1m", 60, 48},
      {"digest_30m", 48, 48},
      {"speed_results", 25, 48},
      {"nearby_ap_results", 25, 48},
      {"vynit_30m", 48, 48},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.BufferCapacity(c.key), c.buffer) << c.key;
    auto e = s.Catalog()->Dataset(c.key);
    ASSERT_TRUE(e) << c.key;
    EXPECT_EQ(e->RetentionMS, c.retention_h * 3600000) << c.key;
  }
  // An unknown key still gets a 300-entry buffer. Reading or streaming it fails, though.
  EXPECT_EQ(s.BufferCapacity("no_such_dataset"), 300u);
  EXPECT_EQ(s.Manager()->Datasets().size(), 11u + 16u);  // base datasets and aggregates

  // A path-like key gets the same "dataset not found" error as any other unknown name.
  for (const char* key : {"no_such_dataset", "../../etc/passwd"}) {
    auto r = s.RecordsSince(key, At(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("dataset not found: ") + key);
    EXPECT_FALSE(s.StreamRecords(key, At(1), {}, FormatType::kJSONLines, false));
  }
}

// With no data, the summary has only version, creation time and empty tags. After 90 reported
// seconds it also carries a one-minute score, a row of longer-window scores and the tags.
TEST_F(VynStoreTest, MeasuresBecomeStoredRecordsAndASummary) {
  auto& s = StartStore(Options());
  auto empty = s.GetVynSummary();
  ASSERT_TRUE(empty);
  // This is an exact string compare, so key order and the absence of vyn_score on an empty store
  // are both checked.
  EXPECT_EQ(ToJson(*empty),
            R"({"version":"2.0.0","created_ts":)" + std::to_string(clock_->NowUnixMilli()) + R"(,"tags":{}})");

  Connect();
  ASSERT_TRUE(s.SetDiscreteMap("geoip", {{"city", "<Berlin>"}}, clock_->Now()));
  // 90 s of 20 ms lag fill the 60 s window whose digest mean is checked below as 20000 us.
  Measure(90);

  auto sum = s.GetVynSummary();
  ASSERT_TRUE(sum) << sum.error().Message();
  ASSERT_TRUE(sum->vyn_score);
  auto json = nlohmann::json::parse(ToJson(*sum));
  EXPECT_EQ(json["vyn_score"]["duration_ms"], 60000);
  std::vector<std::int64_t> durations;
  for (const auto& v : json["vyn_scores"]) {
    durations.push_back(v["duration_ms"]);
    EXPECT_TRUE(v.contains("included"));
  }
  // Windows of 1 min, 5 min, 1 h and 1 day appear in this order, each with an included flag.
  EXPECT_THAT(durations, ElementsAre(60000, 300000, 3600000, 86400000));
  EXPECT_EQ(json["tags"]["network_interface"],
            nlohmann::json::parse(
                R"({"type":"wifi","name":"HomeNet","local_ip":"192.168.1.2","driver":"iwlwifi","model":"AX200"})"));
  EXPECT_EQ(json["tags"]["geoip"]["city"], "<Berlin>");
  EXPECT_NE(ToJson(*sum).find(R"("city":"\u003cBerlin\u003e")"), std::string::npos);
  EXPECT_GT(json["vyn_score"]["display"].get<int>(), 0);
  EXPECT_EQ(json["vyn_score"]["digest"]["lag_mean_us"], 20000);

  // The per-second records went to disk as well.
  ASSERT_TRUE(s.Data().RecordsSince("responsiveness_1s", At(1)).has_value());
  // Disk writes trail the reports, so this polls up to about 2 s of real time for at least 80 of
  // the 90 per-second digests.
  for (int i = 0; i < 200 && s.Data().RecordsSince("digest_1s", At(1))->size() < 80; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(s.Data().RecordsSince("digest_1s", At(1))->size(), 80u);
  auto stream = s.StreamRecords("digest_1s", At(T(10, 0)), {}, FormatType::kJSONLines, false);
  ASSERT_TRUE(stream);
  EXPECT_GT(ReadAll(**stream).value_or("").size(), 0u);
  EXPECT_FALSE(s.LastRecords("digest_1s", 2).value().empty());
}

// A failing submission is retried with growing waits. Its body is gzipped summary JSON. A running
// submission is not doubled at the next tick. Ticks are skipped without a connected interface or
// while network dependencies are paused.
TEST_F(VynStoreTest, SummaryIsSubmittedGzippedWithRetriesOneAtATime) {
  auto& s = StartStore(Options());
  Connect();
  // The first two attempts fail, so a third is needed.
  cloud_->failures = 2;
  // Until the failed attempt has armed its back-off timer.
  auto await_retry = [&] {
    for (int i = 0; i < 1000; ++i) {
      auto sub = s.Submission();
      if (sub && sub->Waiting()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  Measure(30);
  ASSERT_TRUE(cloud_->WaitCalls(1));
  ASSERT_TRUE(await_retry());
  Measure(1);  // retry after 1 s
  ASSERT_TRUE(cloud_->WaitCalls(2));
  ASSERT_TRUE(await_retry());
  Measure(1);
  EXPECT_EQ(cloud_->calls, 2);  // the second wait is 2 s
  Measure(1);
  ASSERT_TRUE(cloud_->WaitCalls(3));
  // The third attempt succeeds, ending the back-off with kSucceeded.
  ASSERT_TRUE(s.Submission()->Wait());
  EXPECT_EQ(s.Submission()->GetOutcome(), async::Backoff::Outcome::kSucceeded);
  {
    std::lock_guard l(cloud_->mu);
    // Decompressed, the body is the summary JSON followed by a newline.
    auto plain = GzipDecompress(cloud_->bodies.back());
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->ends_with("}\n"));
    auto json = nlohmann::json::parse(*plain);
    EXPECT_EQ(json["version"], "2.0.0");
    EXPECT_TRUE(json.contains("vyn_score"));
  }

  // A submission still in flight at the next tick is not joined by another.
  {
    std::lock_guard l(cloud_->mu);
    // Setting hold under the lock makes the next SubmitSummary count itself and then block.
    cloud_->hold = true;
  }
  Measure(27);  // the tick at 60 s
  ASSERT_TRUE(cloud_->WaitCalls(4));
  // Call 4 is still blocked when this tick arrives. The count staying at 4 shows the tick did not
  // start a second submission.
  Measure(30);  // the tick at 90 s finds it still running
  {
    std::lock_guard l(cloud_->mu);
    EXPECT_EQ(cloud_->calls, 4);
  }
  // Releasing lets the held call finish, so later phases and teardown do not hang.
  cloud_->Release();

  // Without a connected interface nothing is sent.
  log::Capture logs;
  // Interface type None makes the store report disconnected, so the next tick logs a skip instead
  // of submitting.
  ASSERT_TRUE(s.SetDiscreteMap("network_interface", {{"type", "None"}}, clock_->Now()));
  EXPECT_FALSE(s.IsNetworkInterfaceConnected());
  Measure(31);
  EXPECT_TRUE(logs.Has("skipping summary - network interface is not connected"));

  // Paused network dependencies stop the task.
  Connect();
  s.PauseNetworkDependencies();
  EXPECT_TRUE(logs.Has("stopped cloud summary"));
  const int before = cloud_->calls;
  Measure(31);
  EXPECT_EQ(cloud_->calls, before);
  // After resume, a tick within 31 simulated seconds submits again.
  s.ResumeNetworkDependencies();
  Measure(31);
  EXPECT_TRUE(cloud_->WaitCalls(before + 1));
}

// The local API port comes from config unless VYN_LOCAL_API_PORT holds a valid number. A cloud
// push drops history_ms with a log. Temp pushes are validated before reaching the factory.
TEST_F(VynStoreTest, PushConfiguration) {
  auto& s = StartStore(Options());
  int port = -1;
  s.SetOnLocalAPIConfig([&](int p) { port = p; });

  config::Datasets cfg;
  cfg.api.enabled = true;
  cfg.api.port = 8080;
  cfg.cloudPush.datasets = {"digest_1m"};
  cfg.cloudPush.historyMs = {{"digest_1m", 1000}};
  log::Capture logs;
  ASSERT_TRUE(s.ConfigureDatasets(cfg));
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(logs.Has("history_ms is only supported for temp pushes, ignoring"));
  ASSERT_EQ(pushers_->calls.size(), 1u);
  EXPECT_EQ(pushers_->calls[0].key, "cloud");
  EXPECT_TRUE(pushers_->calls[0].push.historyMs.empty());
  EXPECT_EQ(pushers_->calls[0].ttl, Duration::zero());

  // A valid env value overrides the configured 8080. A malformed one such as 90x is logged, and
  // the config port applies again.
  env_.Set("VYN_LOCAL_API_PORT", "9090");
  ASSERT_TRUE(s.ConfigureDatasets(cfg));
  EXPECT_EQ(port, 9090);
  env_.Set("VYN_LOCAL_API_PORT", "90x");
  ASSERT_TRUE(s.ConfigureDatasets(cfg));
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(logs.Has("invalid VYN_LOCAL_API_PORT"));

  // Each case breaks one rule: a zero TTL, no datasets, a non-positive history window, or a
  // history key outside datasets. Only the last case is accepted, and it becomes the factory's
  // final call.
  struct Case {
    std::vector<std::string> datasets;
    std::map<std::string, std::int64_t> history;
    Duration ttl;
    std::string error;
  } cases[] = {
      {{"digest_1s"}, {}, Duration::zero(), "temp datasets push TTL must be > 0"},
      {{}, {}, 1min, "temp datasets push must include a dataset"},
      {{"digest_1s"}, {{"digest_1s", 0}}, 1min, R"(history_ms for "digest_1s" must be > 0)"},
      {{"digest_1s"}, {{"scores_1s", 60000}}, 1min, R"(history_ms dataset "scores_1s" is not in datasets)"},
      {{"digest_1s"}, {{"digest_1s", 60000}}, 1min, ""},
  };
  for (const auto& c : cases) {
    config::DataPush p;
    p.url = "https://127.0.0.1:9/x?token=secret";
    p.datasets = c.datasets;
    p.historyMs = c.history;
    auto st = s.AddTempDatasetPush(p, c.ttl);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
  // A temp push is keyed by its URL with a temp: prefix, and the TTL passes through unchanged.
  EXPECT_EQ(pushers_->calls.back().key, "temp:https://127.0.0.1:9/x?token=secret");
  EXPECT_EQ(pushers_->calls.back().ttl, Duration(1min));

  // Removing a URL with no running temp push only logs. The logged url attribute must not contain
  // the token value.
  s.RemoveTempDatasetPush("https://127.0.0.1:9/x?token=secret");
  EXPECT_TRUE(logs.Has("no temp datasets push to stop"));
  EXPECT_EQ(logs.AttrOf("no temp datasets push to stop", "url").find("secret"), std::string::npos);
}

// "1" selects the ephemeral engine while "true" leaves filestore. VYN_STORE_PUSH_FAILURES turns
// spooling on separately.
TEST_F(VynStoreTest, EphemeralEngineKeepsRecordsInMemoryOnly) {
  MapEnv env{{"VYN_EPHEMERAL_MODE", "1"}};
  auto mode = StoreModeFromEnv(env);
  EXPECT_EQ(mode.engine, "ephemeral");
  EXPECT_FALSE(mode.spool);
  env.Set("VYN_STORE_PUSH_FAILURES", "1");
  EXPECT_TRUE(StoreModeFromEnv(env).spool);
  EXPECT_EQ(StoreModeFromEnv(MapEnv{{"VYN_EPHEMERAL_MODE", "true"}}).engine, "filestore");

  auto o = Options();
  o.engine = mode.engine;
  auto& s = StartStore(std::move(o));
  Connect();
  Measure(5);
  // In memory, records are readable, yet streaming yields an empty body and no vynstore directory
  // is created.
  EXPECT_FALSE(s.RecordsSince("digest_1s", At(1)).value().empty());
  auto stream = s.StreamRecords("digest_1s", At(T(10, 0)), {}, FormatType::kJSONLines, false);
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadAll(**stream).value_or("x"), "");
  EXPECT_FALSE(fs::exists(dir_ / "vynstore"));
}

}  // namespace
}  // namespace vyn::vynstore
