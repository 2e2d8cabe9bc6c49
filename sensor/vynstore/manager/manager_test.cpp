/*
 * Tests the dataset manager against a real file store in a scratch directory, driven by a fake
 * clock that starts at 10:00 and moves only when a test sets or advances it. Reload windows,
 * aggregate catch-up and the pusher cleanup timer are therefore deterministic. Tests write records
 * straight into the store to stand for what an earlier run saved, then start a manager and inspect
 * its buffers, the store and the fake pushers. The teardown stops the manager before the store,
 * because Manager::Stop still saves the batches that are waiting.
 */
#include "sensor/vynstore/manager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/datasets/datasets.h"
#include "sensor/vynstore/filestore/file_store.h"
#include "sensor/vynstore/filestore/store_testing.h"

namespace vyn::datasets {
namespace {
using vynstore::testing::At;
using vynstore::testing::T;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

// Gives milliseconds since the epoch, so record timestamps compare directly with the millisecond
// values returned by T.
std::int64_t Ms(Time t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// Keeps the input order, so ElementsAre checks the manager's start order.
std::vector<std::string> Keys(const std::vector<std::shared_ptr<Dataset>>& v) {
  std::vector<std::string> out;
  for (const auto& d : v) out.push_back(d->Key());
  return out;
}

// A pusher that records what reaches it and when it was stopped.
class FakePusher : public DataPusher {
 public:
  Status Push(const RecordBatch& batch) override {
    std::lock_guard l(mu);
    // Counts pushes that arrive after Stop. The drain test requires zero, which shows the push
    // queue was emptied before the pushers were stopped.
    if (stopped) ++after_stop;
    for (const auto& r : batch) pushed.emplace_back(r->DatasetKey());
    return Ok();
  }
  void Start(const Context&) override { started = true; }
  Status Stop() override {
    std::lock_guard l(mu);
    stopped = true;
    return Ok();
  }
  void Pause() override {}
  void Resume() override {}
  // Read by the manager's periodic cleanup. A test flips expired to make the manager drop this
  // pusher on the next tick.
  bool IsExpired() const override { return expired.load(); }

  std::mutex mu;
  std::vector<std::string> pushed;
  int after_stop = 0;
  bool stopped = false;
  std::atomic<bool> started{false}, expired{false};
};

// Saves through the file store, slowly, so batches wait in the push queue.
class SlowSaver : public RecordSaver {
 public:
  explicit SlowSaver(std::shared_ptr<RecordSaver> inner) : inner_(std::move(inner)) {}
  Result<Time> LastRecordTime(std::string_view key) override { return inner_->LastRecordTime(key); }
  Result<std::vector<RecordPtr>> RecordsSince(std::string_view key, Time since) override {
    return inner_->RecordsSince(key, since);
  }
  Status SaveRecords(std::string_view key, std::span<const RecordPtr> records) override {
    // Each save takes 30 ms, so batches are still waiting in the push queue when Stop is called,
    // and the test checks draining rather than an empty queue.
    std::this_thread::sleep_for(30ms);
    return inner_->SaveRecords(key, records);
  }

 private:
  std::shared_ptr<RecordSaver> inner_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vynstore::testing::ScratchDir("manager");
    clock_ = std::make_shared<FakeClock>(At(T(10, 0)));
    builder_ = std::make_shared<DimensionBuilder>(clock_, [](types::Time) { return 0; });
    OpenStore();
  }
  void TearDown() override {
    if (manager_) manager_->Stop();
    manager_.reset();
    if (store_) (void)store_->Stop();
    fs::remove_all(dir_);
  }
  void OpenStore() {
    // The store uses the fake clock too, so its notion of "now" matches the manager's.
    auto s = vynstore::FileStore::Open(dir_ / "store", vynstore::Format{vynstore::FormatType::kJSONLines, true},
                                       vynstore::FileStoreOptions{.clock = clock_});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::shared_ptr<vynstore::FileStore>(std::move(*s));
  }
  // Writes records as if an earlier run had saved them.
  void Store(std::string_view key, std::vector<RecordPtr> recs) { ASSERT_TRUE(store_->SaveRecords(key, recs)) << key; }
  // Each record has one lag sample and one latency sample, so an aggregate's LagCount equals the
  // number of seconds folded into it. The interval picks the dataset key (1000 for
  // responsiveness_1s, 60000 for responsiveness_1m), and the network name picks the dimensions
  // key.
  RecordPtr Resp(std::int64_t ts, std::int64_t interval_ms = 1000, std::string_view net = "A") {
    auto r = std::make_shared<ResponsivenessRecord>();
    auto d = std::make_shared<Dimensions>();
    d->Network.NetworkName = std::string(net);
    r->SetDims(d);
    r->LagAvgUs = 1000;
    r->LagCount = 1;
    r->LatencyAvgUs = 2000;
    r->LatencyCount = 1;
    RecordMetadata md;
    md.Timestamp = At(ts);
    md.IntervalMs = interval_ms;
    md.Dataset = DatasetType::kResponsiveness;
    md.DatasetKey = InternDatasetKey(DatasetKeyFor(DatasetType::kResponsiveness, milliseconds(interval_ms)));
    r->Finalize(&md);
    return r;
  }
  void StartManager(std::vector<std::shared_ptr<Dataset>> ds, ManagerConfig cfg = {},
                    std::shared_ptr<RecordSaver> saver = nullptr) {
    // With no saver given, the manager saves to and loads from the shared file store.
    auto m = Manager::New(std::move(ds), saver ? saver : store_, std::move(cfg), clock_);
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = *m;
    manager_->Start(Context::Background(clock_));
  }

  fs::path dir_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<DimensionBuilder> builder_;
  std::shared_ptr<vynstore::FileStore> store_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(ManagerTest, TopologyOrdersDependenciesFirstAndRejectsBadReferences) {
  // The input lists dependents before their sources. The expected order puts speed and the
  // per-second dataset first, then scores, whose seed source is speed_results, then the 1m
  // aggregate, then the 30m aggregate built from the minutes.
  auto speed = std::make_shared<Speed>(builder_, clock_);
  auto resp = std::make_shared<Responsiveness>(builder_, clock_);
  auto scores = std::make_shared<Scores>(builder_, clock_);
  auto aggs = BuildAggregateDatasets(resp, {1min, 30min}, clock_);
  ASSERT_TRUE(aggs);
  auto m = Manager::New({scores, (*aggs)[1], (*aggs)[0], speed, resp}, nullptr, {}, clock_);
  ASSERT_TRUE(m);
  EXPECT_THAT(Keys((*m)->Datasets()), ElementsAre("speed_results", "responsiveness_1s", "scores_1s",
                                                  "responsiveness_1m", "responsiveness_30m"));

  // The first case has an aggregate without its source, and the second has scores without its seed
  // source. In the third, two base datasets name each other as seed sources, which forms a cycle.
  struct Case {
    std::vector<std::shared_ptr<Dataset>> datasets;
    std::string error;
  } cases[] = {
      {{(*aggs)[0]}, "datasets: aggregate responsiveness_1m references unknown source responsiveness_1s"},
      {{scores, resp}, "datasets: scores_1s references unknown seed source speed_results"},
      {{std::make_shared<BaseDataset>(
            DatasetOptions{.type = DatasetType::kVynit, .seed_sources = {"web_responsiveness_results"}}),
        std::make_shared<BaseDataset>(
            DatasetOptions{.type = DatasetType::kWebResponsiveness, .seed_sources = {"vynit_results"}})},
       "datasets: circular dependency detected among datasets"},
  };
  for (auto& c : cases) {
    auto bad = Manager::New(c.datasets, nullptr, {}, clock_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), c.error);
  }
}

TEST_F(ManagerTest, RefillLoadsTheLastBufferfulGroupedByTimestamp) {
  // Ten minutes of per-second records, and one aggregate window stored
  // under two dimensions keys.
  std::vector<RecordPtr> secs;
  // 600 per-second records, from 10:00:00 to 10:09:59.
  for (int i = 0; i < 600; ++i) secs.push_back(Resp(T(10, 0) + i * 1000LL));
  Store("responsiveness_1s", secs);
  Store("responsiveness_1m", {Resp(T(10, 8), 60000, "A"), Resp(T(10, 8), 60000, "B")});
  // Now is 10:10:00.5. With the default 300 buckets, only the newest 300 seconds are reloaded:
  // 10:05:00 through 10:09:59.
  clock_->SetWall(At(T(10, 10) + 500));

  auto resp = std::make_shared<Responsiveness>(builder_, clock_);
  auto agg = NewDatasetAggregate(resp, 1min, clock_);
  ASSERT_TRUE(agg);
  StartManager({resp, *agg});

  auto buf = manager_->RecordBuffer("responsiveness_1s");
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->Capacity(), 300u);
  auto all = buf->All();
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(Ms(all.front()->Metadata().Timestamp), T(10, 5));  // (now - 300 s) to the second
  EXPECT_EQ(Ms(all.back()->Metadata().Timestamp), T(10, 9, 59));
  EXPECT_EQ(all.front()->DatasetKey(), "responsiveness_1s");
  // Since is inclusive, so it returns the records at 10:09:58 and 10:09:59.
  EXPECT_EQ(buf->Since(At(T(10, 9, 58))).size(), 2u);
  EXPECT_EQ(buf->LastBuckets(3).size(), 3u);

  auto minutes = manager_->RecordBuffer("responsiveness_1m");
  ASSERT_TRUE(minutes);
  // One bucket holding both keys' 10:08 records, then the 10:09 window
  // caught up from the stored seconds.
  auto buckets = minutes->Buckets();
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0]->size(), 2u);
  EXPECT_EQ(Ms(buckets[1]->front()->Metadata().Timestamp), T(10, 9));

  manager_->Stop();
  // Stop releases the buffers.
  EXPECT_EQ(manager_->RecordBuffer("responsiveness_1s"), nullptr);
}

// Aggregates catch up on windows whose source records are stored, before
// their own buffers load, and in chain order.
TEST_F(ManagerTest, CatchUpIsStoredBeforeBuffersLoad) {
  std::vector<RecordPtr> secs;
  // Seconds from 10:00:00 through 10:31:05 inclusive, so the 10:31 minute is still incomplete.
  for (std::int64_t t = T(10, 0); t <= T(10, 31, 5); t += 1000) secs.push_back(Resp(t));
  Store("responsiveness_1s", secs);
  Store("responsiveness_1m", {Resp(T(9, 59), 60000)});
  Store("responsiveness_30m", {Resp(T(9, 30), 1800000)});
  // At 10:31:10 the complete minute windows are 10:00 through 10:30, giving 31 caught up plus the
  // stored 09:59. The only complete new 30-minute window is 10:00, because 10:30 ends at 11:00.
  clock_->SetWall(At(T(10, 31, 10)));

  auto resp = std::make_shared<Responsiveness>(builder_, clock_);
  auto aggs = BuildAggregateDatasets(resp, {1min, 30min}, clock_);
  ASSERT_TRUE(aggs);
  ManagerConfig cfg;
  // These per-key capacities replace the default of 300 for the two aggregates.
  cfg.RecordBufferSizes = {{"responsiveness_1m", 1440}, {"responsiveness_30m", 48}};
  StartManager({resp, (*aggs)[0], (*aggs)[1]}, cfg);

  auto minutes = manager_->RecordBuffer("responsiveness_1m")->All();
  ASSERT_EQ(minutes.size(), 32u);  // 09:59 plus the windows 10:00 .. 10:30
  EXPECT_EQ(Ms(minutes[1]->Metadata().Timestamp), T(10, 0));
  EXPECT_EQ(Ms(minutes.back()->Metadata().Timestamp), T(10, 30));
  auto halves = manager_->RecordBuffer("responsiveness_30m")->All();
  ASSERT_EQ(halves.size(), 2u);  // 09:30 plus 10:00, built from the minutes caught up just before
  EXPECT_EQ(Ms(halves[1]->Metadata().Timestamp), T(10, 0));
  // 30 minutes × 60 seconds × one lag sample each = 1800.
  EXPECT_EQ(As<ResponsivenessRecord>(*halves[1])->LagCount, 1800u);  // 30 minutes of seconds
  // Caught-up windows are written to the store, not only buffered.
  EXPECT_EQ(Ms(store_->LastRecordTime("responsiveness_30m").value()), T(10, 0));
}

TEST_F(ManagerTest, SeedsComeFromTheSourceBuffer) {
  {
    auto speed = std::make_shared<Speed>(builder_, clock_);
    StartManager({speed});
    types::BandwidthMeasures m;
    m.DownloadKbps = 90000;
    m.UploadKbps = 20000;
    m.DownloadStatus = types::BandwidthStatus::kCompleted;
    speed->RecordContentBandwidth(m);
    manager_->Stop();
  }
  // The second run uses fresh dataset objects, so anything they hold must come from the store. Its
  // input lists speed last, but the manager starts it first.
  clock_->Advance(10s);
  auto speed = std::make_shared<Speed>(builder_, clock_);
  auto scores = std::make_shared<Scores>(builder_, clock_);
  auto digest = std::make_shared<DigestDataset>(builder_, clock_);
  StartManager({scores, digest, speed});
  EXPECT_EQ(manager_->RecordBuffer("speed_results")->Len(), 1u);
  // Scores and digest were both seeded from the one reloaded speed record.
  EXPECT_EQ(scores->Cache().Size(), 1u);
  EXPECT_EQ(digest->Cache().Size(), 1u);
}

// Stop saves and pushes what the datasets already handed over before the
// pushers make their final flush; records of datasets that are not kept on
// disk are pushed but never saved.
TEST_F(ManagerTest, StopDrainsThePushQueueBeforeThePushersFlush) {
  auto speed = std::make_shared<Speed>(builder_, clock_);
  auto progress = std::make_shared<SpeedProgress>(builder_, clock_);
  auto pusher = std::make_shared<FakePusher>();
  // The pusher is added after Start, and adding it starts it immediately.
  StartManager({speed, progress}, {}, std::make_shared<SlowSaver>(store_));
  ASSERT_TRUE(manager_->AddDataPusher("remote", pusher));
  EXPECT_TRUE(pusher->started);

  types::BandwidthMeasures m;
  m.DownloadKbps = 50000;
  // Two speed results and one progress result. The pusher must see them in publish order.
  for (int i = 0; i < 2; ++i) speed->RecordContentBandwidth(m);
  progress->RecordBandwidthProgress(types::SpeedProgressMeasure{.TestUUID = "t"});
  manager_->Stop();

  {
    std::lock_guard l(pusher->mu);
    EXPECT_THAT(pusher->pushed, ElementsAre("speed_results", "speed_results", "speed_progress_results"));
    EXPECT_EQ(pusher->after_stop, 0);
    EXPECT_TRUE(pusher->stopped);
  }
  // Both speed results were saved before Stop returned.
  EXPECT_EQ(store_->RecordsSince("speed_results", At(1))->size(), 2u);
  // The progress dataset is pushed but never persisted, so the store has no catalog entry for it.
  EXPECT_FALSE(store_->Catalog()->Dataset("speed_progress_results"));
}

TEST_F(ManagerTest, PusherRegistryLimitsAndCleanup) {
  StartManager({std::make_shared<Speed>(builder_, clock_)});
  // A null pusher is refused before the limit is checked.
  EXPECT_EQ(manager_->AddDataPusher("x", nullptr).error().Message(), "pusher cannot be nil");
  std::vector<std::shared_ptr<FakePusher>> ps;
  for (int i = 0; i < 5; ++i) {
    ps.push_back(std::make_shared<FakePusher>());
    ASSERT_TRUE(manager_->AddDataPusher("p" + std::to_string(i), ps.back()));
  }
  auto sixth = std::make_shared<FakePusher>();
  // Five pushers fill the kMaxPushers limit, so a new key is refused.
  EXPECT_EQ(manager_->AddDataPusher("p5", sixth).error().Message(), "cannot configure more than 5 data pushers");
  // Re-adding a known key succeeds but keeps the pusher already registered.
  EXPECT_TRUE(manager_->AddDataPusher("p0", sixth));  // existing key: unchanged
  EXPECT_EQ(manager_->GetDataPusher("p0"), ps[0]);

  ps[1]->expired = true;
  // Advancing the fake clock by one cleanup period fires the cleanup timer, which removes the
  // expired pusher.
  clock_->Advance(Manager::kCleanupEvery);
  EXPECT_EQ(manager_->GetDataPusher("p1"), nullptr);
  EXPECT_FALSE(ps[1]->stopped);  // expired pushers are dropped, not stopped again
  EXPECT_TRUE(manager_->RemoveDataPusher("p2"));
  // Explicit removal stops the pusher. A second removal of the same key finds nothing and returns
  // false.
  EXPECT_TRUE(ps[2]->stopped);
  EXPECT_FALSE(manager_->RemoveDataPusher("p2"));
}

}  // namespace
}  // namespace vyn::datasets
