/*
 * Runs datasets in dependency order and routes what they publish. Start gives each dataset a
 * RecordBuffer, filled from saved history after any aggregate catch-up, and a PushSink shared by
 * all datasets. A single worker drains the push queue, saving each batch unless its dataset skips
 * persistence, then passing it to the pushers. Pushers live in pushers_ under mu_. Each change
 * publishes a fresh list in active_, so the worker and Pause/Resume read pushers without the lock.
 * Stop drains queued batches before pushers flush, and a self-rearming timer drops expired
 * pushers.
 */
#include "sensor/vynstore/manager/manager.h"

#include <algorithm>
#include <deque>
#include <thread>

#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/datasets/ticker.h"

namespace vyn::datasets {
namespace {

// Floors, so a time with a sub-millisecond part before 1970 rounds down rather than toward zero.
std::int64_t Millis(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// Offers batches to the push queue without waiting.
class PushSink : public RecordSink {
 public:
  explicit PushSink(std::shared_ptr<BatchQueue> q) : q_(std::move(q)) {}
  // Never blocks the dataset; a false result from a full or closed queue goes back to it.
  bool Offer(const RecordBatch& batch) override { return q_->TrySend(batch); }

 private:
  std::shared_ptr<BatchQueue> q_;
};

// Kahn's algorithm. Each aggregate source and each seed source is an edge to the dataset that uses
// it, and pending counts those edges. For [agg(source raw), raw], only raw starts ready, so the
// output is raw then agg. The FIFO keeps input order among datasets that are ready together.
Result<std::vector<std::shared_ptr<Dataset>>> TopoSort(const std::vector<std::shared_ptr<Dataset>>& datasets) {
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < datasets.size(); ++i) index.emplace(datasets[i]->Key(), i);
  std::vector<std::vector<std::size_t>> dependents(datasets.size());
  std::vector<std::size_t> pending(datasets.size(), 0);
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    const auto& ds = datasets[i];
    if (auto* agg = dynamic_cast<const Aggregate*>(ds.get())) {
      auto it = index.find(agg->SourceKey());
      if (it == index.end()) {
        // An unknown reference fails before any sorting.
        return Failf("datasets: aggregate {} references unknown source {}", ds->Key(), agg->SourceKey());
      }
      dependents[it->second].push_back(i);
      ++pending[i];
    }
    for (const auto& seed : ds->SeedSources()) {
      auto it = index.find(seed);
      if (it == index.end()) return Failf("datasets: {} references unknown seed source {}", ds->Key(), seed);
      dependents[it->second].push_back(i);
      ++pending[i];
    }
  }
  std::deque<std::size_t> ready;
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    if (pending[i] == 0) ready.push_back(i);
  }
  std::vector<std::shared_ptr<Dataset>> out;
  while (!ready.empty()) {
    std::size_t i = ready.front();
    ready.pop_front();
    out.push_back(datasets[i]);
    for (std::size_t d : dependents[i]) {
      if (--pending[d] == 0) ready.push_back(d);
    }
  }
  // Only datasets in a cycle keep a pending count above zero, so they never reach out.
  if (out.size() != datasets.size()) return Failf("datasets: circular dependency detected among datasets");
  return out;
}

}  // namespace

Result<std::shared_ptr<Manager>> Manager::New(std::vector<std::shared_ptr<datasets::Dataset>> datasets,
                                              std::shared_ptr<RecordSaver> saver, ManagerConfig config,
                                              std::shared_ptr<Clock> clock) {
  auto ordered = TopoSort(datasets);
  if (!ordered) return Fail(ordered.error());
  return std::shared_ptr<Manager>(
      new Manager(std::move(*ordered), std::move(saver), std::move(config), clock ? clock : SystemClock()));
}

namespace {
std::map<std::string, std::shared_ptr<Dataset>, std::less<>> IndexByKey(
    const std::vector<std::shared_ptr<Dataset>>& v) {
  std::map<std::string, std::shared_ptr<Dataset>, std::less<>> out;
  for (const auto& ds : v) out.emplace(ds->Key(), ds);
  return out;
}
}  // namespace

Manager::Manager(std::vector<std::shared_ptr<datasets::Dataset>> ordered, std::shared_ptr<RecordSaver> saver,
                 ManagerConfig config, std::shared_ptr<Clock> clock)
    : ordered_(std::move(ordered)),
      by_key_(IndexByKey(ordered_)),
      saver_(std::move(saver)),
      config_(std::move(config)),
      clock_(std::move(clock)) {
  for (const auto& ds : ordered_) {
    if (ds->SkipPersist()) not_persisted_.insert(ds->Key());
  }
  // Starts as an empty list, so readers of active_ never see null.
  active_.store(std::make_shared<const PusherList>());
}

Manager::~Manager() { Stop(); }

bool Manager::Running() const {
  std::shared_lock l(mu_);
  return running_;
}

void Manager::Start(const Context& ctx) {
  std::unique_lock l(mu_);
  if (running_) return;
  running_ = true;
  // Capacity is two per dataset, at least 4; five datasets give 10.
  push_q_ = MakeQueue<RecordBatch>(std::max<std::size_t>(4, 2 * ordered_.size()));
  push_sink_ = std::make_shared<PushSink>(push_q_);
  auto [run, cancel] = WithCancel(ctx);
  run_ctx_ = run;
  cancel_ = cancel;

  // In dependency order, so a dataset's seed sources already have buffers here. Seeds with no
  // buffer are skipped.
  for (const auto& ds : ordered_) {
    const std::string& key = ds->Key();
    auto sized = config_.RecordBufferSizes.find(key);
    const std::size_t size = sized != config_.RecordBufferSizes.end() ? sized->second : config_.DefaultRecordBufferSize;
    auto initial = LoadInitialBuckets(*ds, size);
    auto buffer = std::make_shared<datasets::RecordBuffer>(size);
    buffer->AddBuckets(initial);
    for (const auto& seed : ds->SeedSources()) {
      auto it = buffers_.find(seed);
      if (it != buffers_.end()) {
        auto recs = it->second->All();
        ds->Seed(recs);
      }
    }
    // The buffer first: once a batch reaches the pushers it is also in
    // memory, which is what a backfill relies on.
    ds->Subscribe(std::static_pointer_cast<RecordSink>(buffer));
    ds->Subscribe(push_sink_);
    subscriptions_.emplace_back(ds, buffer);
    subscriptions_.emplace_back(ds, push_sink_);
    ds->Start(run);
    buffers_.emplace(key, std::move(buffer));
  }

  // The worker holds its own copy of the queue, so it keeps draining after Stop moves push_q_ out.
  worker_ = Go("datasets-push", [this, run, q = push_q_] { RunPushWorker(run, q); });
  RebuildActiveLocked();
  // Pushers added before Start are started here with the run context.
  for (const auto& [_, p] : pushers_) p->Start(run);
  ArmCleanup();
}

// Interval datasets load size intervals back, truncated to the interval: a 1 s interval and size
// 300 give 300 s. Per-measurement datasets load MaxFetchDuration instead. Any saver error leaves
// the buffer empty.
std::vector<RecordBatch> Manager::LoadInitialBuckets(datasets::Dataset& ds, std::size_t size) {
  if (ds.SkipPersist() || !saver_) return {};
  const std::string& key = ds.Key();
  const Time now = clock_->Now();
  const Duration interval = ds.Interval();
  Time since;
  Duration fetch;
  if (interval <= Duration::zero()) {
    fetch = config_.MaxFetchDuration;
    since = now - std::chrono::duration_cast<Time::duration>(fetch);
  } else {
    fetch = interval * static_cast<std::int64_t>(size);
    since = TruncateTime(now - std::chrono::duration_cast<Time::duration>(fetch), interval);
  }
  if (auto* agg = dynamic_cast<Aggregate*>(&ds)) {
    auto last = saver_->LastRecordTime(key);
    if (!last) {
      log::Warn("failed to read last record time", {{"dataset", key}, {"error", last.error()}});
      return {};
    }
    // Catch-up first, so the load below sees what it saved.
    SavePendingWindows(*agg, *last);
  }
  auto recs = saver_->RecordsSince(key, since);
  if (!recs) {
    log::Warn("failed to load records into buffer", {{"dataset", key}, {"error", recs.error()}});
    return {};
  }
  // A stable sort keeps the saver's order among records with equal timestamps.
  std::stable_sort(recs->begin(), recs->end(), [](const RecordPtr& a, const RecordPtr& b) {
    return a->Metadata().Timestamp < b->Metadata().Timestamp;
  });
  // One bucket per distinct millisecond: an aggregate window's records
  // (one per dimensions key) share their timestamp.
  std::vector<RecordBatch> buckets;
  // The start value does not matter, since the first record always opens a bucket. Timestamps
  // 1000, 1000 and 2000 give two buckets.
  std::int64_t current = 0;
  for (auto& r : *recs) {
    std::int64_t ms = Millis(r->Metadata().Timestamp);
    if (buckets.empty() || ms != current) {
      buckets.emplace_back();
      current = ms;
    }
    buckets.back().push_back(std::move(r));
  }
  log::Debug("loaded records into buffer", {{"dataset", key},
                                            {"records", recs->size()},
                                            {"buckets", buckets.size()},
                                            {"buffer_size", size},
                                            {"fetch_duration", fetch}});
  return buckets;
}

// Catches up from one interval after the last saved aggregate record; with a 60 s interval and
// last at t, that is t+60 s. With nothing saved it starts at the current interval, so no history
// is rebuilt.
void Manager::SavePendingWindows(Aggregate& agg, Time last) {
  const std::string& key = agg.Key();
  const Duration interval = agg.Interval();
  const Time since = last != Time{} ? last + std::chrono::duration_cast<Time::duration>(interval)
                                    : TruncateTime(clock_->Now(), interval);
  auto source = saver_->RecordsSince(agg.SourceKey(), since);
  if (!source) {
    log::Warn("failed to fetch source records for aggregate seed",
              {{"dataset", key}, {"source", agg.SourceKey()}, {"error", source.error()}});
    return;
  }
  if (!source->empty()) {
    auto combined = agg.CatchUp(*source);
    if (!combined) {
      log::Warn("failed to catch up aggregate", {{"dataset", key}, {"error", combined.error()}});
    } else if (!combined->empty()) {
      // In time order, so each stored window receives its records in one
      // piece and no earlier window is reopened.
      std::vector<RecordPtr> recs(combined->begin(), combined->end());
      std::stable_sort(recs.begin(), recs.end(), [](const RecordPtr& a, const RecordPtr& b) {
        return a->Metadata().Timestamp < b->Metadata().Timestamp;
      });
      if (auto st = saver_->SaveRecords(key, recs); !st) {
        log::Error("failed to save catch-up aggregate records", {{"dataset", key}, {"error", st.error()}});
      }
    }
  }
  log::Debug("aggregate seed complete",
             {{"dataset", key}, {"source", agg.SourceKey()}, {"records", source->size()}, {"since", Millis(since)}});
}

void Manager::RunPushWorker(const Context& ctx, std::shared_ptr<BatchQueue> q) {
  // Ends when the queue is closed and drained (Stop) or the context ends.
  while (auto batch = q->Recv(ctx)) HandleBatch(*batch);
}

// The batch is keyed by its first record, and empty batches are ignored. A failed save is logged,
// and the batch is still pushed; push results are discarded.
void Manager::HandleBatch(const RecordBatch& batch) {
  if (batch.empty() || !batch.front()) return;
  const std::string_view key = batch.front()->DatasetKey();
  if (saver_ && !not_persisted_.contains(key)) {
    if (auto st = saver_->SaveRecords(key, batch); !st) {
      log::Error("failed to save records", {{"error", st.error()}, {"dataset", key}, {"count", batch.size()}});
    }
  }
  auto pushers = active_.load();
  for (const auto& p : *pushers) (void)p->Push(batch);
}

// Moves all running state out under the lock and does the slow steps outside it. The order is:
// stop the datasets, stop the timer, unsubscribe, then close and join the queue, so every
// published batch is saved and pushed. Only then do the pushers stop, in parallel. The context is
// cancelled last, so their final flush runs under a live context. A second call, including from
// the destructor, returns at once.
void Manager::Stop() {
  std::shared_ptr<Task> worker;
  std::shared_ptr<BatchQueue> q;
  CancelFunc cancel;
  std::map<std::string, std::shared_ptr<DataPusher>, std::less<>> pushers;
  std::vector<std::pair<std::shared_ptr<datasets::Dataset>, std::shared_ptr<RecordSink>>> subscriptions;
  Timer cleanup;
  {
    std::unique_lock l(mu_);
    if (!running_) return;
    log::Info("datasets manager stop");
    running_ = false;
    for (const auto& ds : ordered_) ds->Stop();
    cleanup = std::move(cleanup_);
    worker = std::move(worker_);
    q = std::move(push_q_);
    push_sink_.reset();
    cancel = cancel_;
    pushers.swap(pushers_);
    subscriptions.swap(subscriptions_);
    buffers_.clear();
    run_ctx_.reset();
  }
  // Outside the lock: a cleanup run waiting for it sees the manager stopped.
  cleanup.Stop();
  for (const auto& [ds, sink] : subscriptions) ds->Unsubscribe(sink);
  // What the datasets published before they stopped is still saved and
  // pushed, before the pushers' final flush.
  if (q) q->Close();
  if (worker) worker->Join();
  // Cleared only after the worker has finished, so no pusher receives a batch after its Stop
  // begins.
  active_.store(std::make_shared<const PusherList>());

  std::vector<std::shared_ptr<Task>> stops;
  std::mutex errs_mu;
  std::vector<Error> errs;
  for (auto& [key, p] : pushers) {
    // The locals are captured by reference because every task is joined before they go out of
    // scope.
    stops.push_back(Go("pusher-stop", [p, &errs_mu, &errs] {
      if (auto st = p->Stop(); !st) {
        std::lock_guard l(errs_mu);
        errs.push_back(st.error());
      }
    }));
  }
  for (auto& t : stops) t->Join();
  if (!errs.empty()) log::Error("failed to stop data pushers", {{"error", Error::Join(errs)}});
  cancel();
  log::Info("datasets manager finished stopping");
}

std::size_t Manager::PushQueueLength() const {
  std::shared_lock l(mu_);
  return push_q_ ? push_q_->Len() : 0;
}

std::shared_ptr<datasets::RecordBuffer> Manager::RecordBuffer(std::string_view key) const {
  std::shared_lock l(mu_);
  auto it = buffers_.find(key);
  return it == buffers_.end() ? nullptr : it->second;
}

std::shared_ptr<datasets::Dataset> Manager::Dataset(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

// A new list every time; readers holding an older snapshot keep a valid list.
void Manager::RebuildActiveLocked() {
  auto list = std::make_shared<PusherList>();
  for (const auto& [_, p] : pushers_) list->push_back(p);
  active_.store(std::move(list));
}

bool Manager::RemoveExpiredLocked() {
  bool removed = false;
  for (auto it = pushers_.begin(); it != pushers_.end();) {
    if (it->second->IsExpired()) {
      log::Debug("removing expired pusher", {{"key", it->first}});
      it = pushers_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

// Expired pushers are pruned first so their keys can be reused. An existing key returns Ok, and
// the new pusher is neither stored nor started. Backfill happens only while running and when
// datasets are wanted. BeginBackfill runs before the pusher joins active_, and buffers are
// gathered under the lock. Backfill runs on an unjoined task after the lock is released.
Status Manager::AddDataPusher(const std::string& key, std::shared_ptr<DataPusher> pusher) {
  if (!pusher) return Failf("pusher cannot be nil");
  std::vector<std::pair<std::string, std::shared_ptr<datasets::RecordBuffer>>> backfill;
  {
    std::unique_lock l(mu_);
    if (RemoveExpiredLocked()) RebuildActiveLocked();
    if (pushers_.contains(key)) return Ok();
    if (pushers_.size() >= kMaxPushers) return Failf("cannot configure more than {} data pushers", kMaxPushers);
    const auto wanted = pusher->BackfillDatasets();
    const bool backfilling = running_ && !wanted.empty();
    if (backfilling) pusher->BeginBackfill();
    pushers_.emplace(key, pusher);
    // When not running, the pusher is started later by Start.
    if (running_) pusher->Start(*run_ctx_);
    RebuildActiveLocked();
    if (backfilling) {
      for (const auto& ds : wanted) {
        auto it = buffers_.find(ds);
        if (it == buffers_.end()) {
          log::Warn("backfill dataset not available, skipping", {{"key", key}, {"dataset", ds}});
          continue;
        }
        backfill.emplace_back(ds, it->second);
      }
    }
    if (!backfilling) return Ok();
  }
  Go("pusher-backfill", [pusher, backfill = std::move(backfill)]() mutable { pusher->Backfill(std::move(backfill)); });
  return Ok();
}

std::shared_ptr<DataPusher> Manager::GetDataPusher(std::string_view key) const {
  std::shared_lock l(mu_);
  auto it = pushers_.find(key);
  return it == pushers_.end() ? nullptr : it->second;
}

bool Manager::RemoveDataPusher(std::string_view key) {
  std::shared_ptr<DataPusher> removed;
  {
    std::unique_lock l(mu_);
    auto it = pushers_.find(key);
    if (it == pushers_.end()) return false;
    removed = it->second;
    pushers_.erase(it);
    RebuildActiveLocked();
  }
  // Stopped outside the lock, so its final flush does not hold mu_.
  if (auto st = removed->Stop(); !st) log::Warn("failed to stop data pusher", {{"key", key}, {"error", st.error()}});
  return true;
}

void Manager::PausePush() {
  // Uses the lock-free snapshot, so it affects only the pushers published at that moment.
  for (const auto& p : *active_.load()) p->Pause();
}

void Manager::ResumePush() {
  for (const auto& p : *active_.load()) p->Resume();
}

void Manager::ArmCleanup() {
  // The callback takes mu_ and re-arms itself while running_. Start calls this with mu_ held, and
  // Stop must stop the timer outside the lock, since a pending callback waits on mu_.
  cleanup_ = Timer(clock_, kCleanupEvery, [this] {
    std::unique_lock l(mu_);
    if (!running_) return;
    if (RemoveExpiredLocked()) RebuildActiveLocked();
    ArmCleanup();
  });
}

}  // namespace vyn::datasets
