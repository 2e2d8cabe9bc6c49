/*
 * Rolls a source dataset's records up into fixed time windows. Each record goes into a bucket
 * keyed by its truncated timestamp and, inside that bucket, into a list per dimensions key. Start
 * subscribes a BucketSink to the source and runs a wall-clock ticker. Each tick arms a delayed
 * flush that combines the window just finished with the source's combiner and offers one batch to
 * every output. mu_ guards the buckets, and timer_mu_ guards flush_timer_ and stopped_. CatchUp
 * and CatchUpStream replay stored records before Start, and BuildAggregateDatasets chains
 * aggregates so each one reads the previous one.
 */
#include "sensor/vynstore/datasets/aggregate.h"

#include <algorithm>

#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/datasets/ticker.h"

namespace vyn::datasets {
namespace {

// Caps how long a flush waits for a slow source; see DelayFor.
constexpr Duration kMaxSourceDelay = std::chrono::seconds(5);

// Reuses the source's clock so ticks and record timestamps agree; a source that is not a
// BaseDataset falls back to the system clock.
std::shared_ptr<Clock> ClockOf(const std::shared_ptr<Dataset>& d) {
  if (auto* b = dynamic_cast<BaseDataset*>(d.get())) return b->GetClock();
  return SystemClock();
}

DatasetOptions AggregateOptions(const std::shared_ptr<Dataset>& source, Duration interval,
                                std::shared_ptr<Clock> clock) {
  DatasetOptions o;
  o.type = source->Type();
  o.interval = interval;
  o.skip_persist = source->SkipPersist();
  // An explicitly passed clock wins over the source's.
  o.clock = clock ? std::move(clock) : ClockOf(source);
  return o;
}

// Example: a 1s source under a 1m aggregate waits 1s; a 1h aggregate fed by that 1m one waits
// min(1m, 5s) + 1s = 6s, so each level flushes after the level below it has flushed.
Duration DelayFor(const std::shared_ptr<Dataset>& source) {
  Duration d = std::min(source->Interval(), kMaxSourceDelay);
  if (auto* agg = dynamic_cast<Aggregate*>(source.get())) d += agg->FlushDelay();
  return d;
}

// Delivers the source's batches straight into the buckets: an O(1) append
// under the aggregate's lock, so nothing is dropped on the way.
class BucketSink : public RecordSink {
 public:
  // Holds a weak pointer so the subscription does not keep the aggregate alive; once the aggregate
  // is gone, batches are discarded.
  explicit BucketSink(std::weak_ptr<Aggregate> agg) : agg_(std::move(agg)) {}
  bool Offer(const RecordBatch& batch) override {
    if (auto a = agg_.lock()) a->AddRecords(batch);
    // Always reports acceptance, so the source never sees these batches as dropped.
    return true;
  }

 private:
  std::weak_ptr<Aggregate> agg_;
};

}  // namespace

Aggregate::Aggregate(std::shared_ptr<Dataset> source, Duration interval, RecordCombinerFunc combiner,
                     std::shared_ptr<Clock> clock)
    : BaseDataset(AggregateOptions(source, interval, std::move(clock))),
      source_(std::move(source)),
      combiner_(std::move(combiner)),
      flush_delay_(DelayFor(source_)) {}

// Drops any armed flush timer from the clock.
Aggregate::~Aggregate() { CancelPendingFlush(); }

void Aggregate::AddRecords(const RecordBatch& batch) {
  std::lock_guard lock(mu_);
  for (const auto& r : batch) {
    if (r) AddLocked(r);
  }
}

void Aggregate::AddLocked(const RecordPtr& r) { AddTo(buckets_, r); }

void Aggregate::AddTo(std::map<Time, Bucket>& buckets, const RecordPtr& r) const {
  // The bucket is created on first use; its key is the record's timestamp truncated to this
  // aggregate's interval.
  Bucket& b = buckets[TruncateTime(r->Metadata().Timestamp, Interval())];
  std::string key = r->DimensionsKey();
  auto it = b.index.find(key);
  if (it == b.index.end()) {
    // index maps a dimensions key to its slot in lists, so lists keeps the order in which keys
    // first appeared.
    it = b.index.emplace(std::move(key), b.lists.size()).first;
    b.lists.emplace_back();
  }
  b.lists[it->second].push_back(r);
}

std::size_t Aggregate::BucketCount() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void Aggregate::Start(const Context& ctx) {
  // Returns without subscribing or ticking when InitWorkerContext reports false.
  if (!InitWorkerContext(ctx)) return;
  std::weak_ptr<Aggregate> weak = std::static_pointer_cast<Aggregate>(shared_from_this());
  {
    std::lock_guard lock(timer_mu_);
    // Cleared so that ticks after an earlier Stop or cancel can arm flushes again.
    stopped_ = false;
  }
  source_sink_ = std::make_shared<BucketSink>(weak);
  source_->Subscribe(source_sink_);
  const Context worker = WorkerContext();
  StartWallClockTicker(worker, GetClock(), Interval(), [weak](Time boundary) {
    if (auto self = weak.lock()) self->OnTick(boundary);
  });
  // Cancelling the worker context also cancels a pending flush and sets stopped_, so later ticks
  // do nothing.
  auto reg = worker.OnCancel([weak] {
    if (auto self = weak.lock()) self->CancelPendingFlush();
  });
  std::lock_guard lock(timer_mu_);
  on_cancel_ = std::move(reg);
}

void Aggregate::Stop() {
  // Unsubscribing first stops new records from arriving before the pending flush is cancelled.
  if (IsStarted() && source_sink_) source_->Unsubscribe(source_sink_);
  CancelPendingFlush();
  BaseDataset::Stop();
}

void Aggregate::CancelPendingFlush() {
  TimerId id;
  {
    std::lock_guard lock(timer_mu_);
    stopped_ = true;
    // The id is taken and cleared under the lock but cancelled outside it; 0 means no timer is
    // armed.
    id = std::exchange(flush_timer_, 0);
  }
  if (id != 0) GetClock()->CancelTimer(id);
}

void Aggregate::OnTick(Time boundary) {
  std::weak_ptr<Aggregate> weak = std::static_pointer_cast<Aggregate>(shared_from_this());
  TimerId previous;
  {
    std::lock_guard lock(timer_mu_);
    if (stopped_) return;
    previous = std::exchange(flush_timer_, 0);
  }
  // A flush still pending from the previous tick is abandoned; its window
  // goes with the stale buckets at the next flush.
  if (previous != 0) GetClock()->CancelTimer(previous);
  // The flush runs flush_delay_ after the boundary so the source's records for the closing window
  // can still arrive.
  TimerId id = GetClock()->AfterFunc(flush_delay_, [weak, boundary] {
    if (auto self = weak.lock()) self->FlushWindow(boundary);
  });
  std::lock_guard lock(timer_mu_);
  // A Stop or cancel may have run while the timer was being armed; cancelling here keeps the timer
  // from firing after the stop.
  if (stopped_) {
    GetClock()->CancelTimer(id);
    return;
  }
  flush_timer_ = id;
}

std::vector<MutableRecordPtr> Aggregate::CombineBucket(Bucket& bucket, Time window_start) const {
  std::vector<MutableRecordPtr> out;
  out.reserve(bucket.lists.size());
  for (auto& list : bucket.lists) {
    if (list.empty()) continue;
    auto rec = combiner_(list);
    if (!rec) continue;
    // Every combined record is stamped with the window start, not with its inputs' timestamps.
    const RecordMetadata md = MetadataAt(window_start);
    rec->Finalize(&md);
    out.push_back(std::move(rec));
  }
  return out;
}

void Aggregate::FlushWindow(Time boundary) {
  const auto outputs = Outputs();
  // The window that just ended starts one interval before the boundary the tick reported.
  const Time start = boundary - Interval();
  Bucket taken;
  bool have = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = buckets_.find(start); it != buckets_.end()) {
      taken = std::move(it->second);
      buckets_.erase(it);
      have = true;
    }
    // Besides the taken window, only the bucket starting at boundary, which is the window now
    // filling, is kept; older leftovers, such as those from an abandoned flush, are discarded.
    if (buckets_.size() > 1) {
      log::Warn("dropping stale aggregate buckets",
                {{"key", Key()}, {"count", static_cast<std::int64_t>(buckets_.size() - 1)}});
      auto current = buckets_.extract(boundary);
      buckets_.clear();
      if (!current.empty()) buckets_.insert(std::move(current));
    }
  }
  {
    std::lock_guard lock(timer_mu_);
    // This timer has already fired, so there is nothing left to cancel.
    flush_timer_ = 0;
  }
  if (!have) return;
  auto records = CombineBucket(taken, start);
  if (records.empty()) return;
  const RecordBatch batch(records.begin(), records.end());
  for (const auto& sink : outputs) {
    // A sink that refuses the batch loses it; the loss is only logged.
    if (!sink->Offer(batch)) {
      log::Warn("output channel full, dropping aggregated records",
                {{"key", Key()}, {"count", static_cast<std::int64_t>(batch.size())}});
    }
  }
}

Result<std::vector<MutableRecordPtr>> Aggregate::CatchUp(std::span<const RecordPtr> records) {
  // Replay is allowed only before Start, because it writes into the live buckets.
  if (IsStarted()) return Failf("CatchUp called on running aggregate {:?}", Key());
  std::vector<std::pair<Time, Bucket>> complete;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : records) {
      if (r) AddLocked(r);
    }
    const Time current = TruncateTime(GetClock()->Now(), Interval());
    // Every bucket older than the window containing now is complete and is combined in time order;
    // the current bucket and any later ones stay for the live run.
    while (!buckets_.empty() && buckets_.begin()->first < current) {
      auto node = buckets_.extract(buckets_.begin());
      complete.emplace_back(node.key(), std::move(node.mapped()));
    }
  }
  std::vector<MutableRecordPtr> out;
  for (auto& [start, bucket] : complete) {
    auto combined = CombineBucket(bucket, start);
    std::move(combined.begin(), combined.end(), std::back_inserter(out));
  }
  return out;
}

Status Aggregate::CatchUpStream(const std::function<bool(RecordPtr&)>& next,
                                const std::function<void(std::vector<MutableRecordPtr>&&)>& on_window) {
  if (IsStarted()) return Failf("CatchUp called on running aggregate {:?}", Key());
  const Time current = TruncateTime(GetClock()->Now(), Interval());
  std::map<Time, Bucket> open;
  std::optional<Time> last_closed;
  std::size_t late = 0;

  // Combines and passes on each open window that starts before limit, or every open window when
  // limit is empty, and remembers the newest start it closed.
  auto close_before = [&](std::optional<Time> limit) {
    while (!open.empty() && (!limit || open.begin()->first < *limit)) {
      auto node = open.extract(open.begin());
      auto combined = CombineBucket(node.mapped(), node.key());
      last_closed = node.key();
      if (!combined.empty()) on_window(std::move(combined));
    }
  };

  RecordPtr r;
  while (next(r)) {
    if (!r) continue;
    const Time w = TruncateTime(r->Metadata().Timestamp, Interval());
    // Records in the current or a later window go to the live buckets for the running aggregate,
    // and they close every older open window.
    if (w >= current) {
      {
        std::lock_guard lock(mu_);
        AddLocked(r);
      }
      close_before(w);
      continue;
    }
    // Input is expected in time order. With a 1m interval, records at 10:00:30, 10:01:10 and
    // 10:00:50 close the 10:00 window on the second record, so the third is counted as late and
    // skipped.
    if (last_closed && w <= *last_closed) {
      ++late;
      continue;
    }
    AddTo(open, r);
    close_before(w);
  }
  // Closes whatever windows are still open at the end of input.
  close_before(std::nullopt);
  if (late > 0) {
    log::Debug("catch-up skipped out-of-order records", {{"key", Key()}, {"count", static_cast<std::int64_t>(late)}});
  }
  return Ok();
}

Result<std::shared_ptr<Aggregate>> NewDatasetAggregate(std::shared_ptr<Dataset> source, Duration interval,
                                                       std::shared_ptr<Clock> clock) {
  // Rejects a null source, a source without a combiner, and a zero or negative interval.
  if (!source) return Failf("cannot construct dataset aggregate without a source");
  auto combiner = source->Combiner();
  if (!combiner) return Failf("cannot construct dataset aggregate with nil combiner: {}", ToString(source->Type()));
  if (interval <= Duration::zero()) {
    return Failf("cannot construct dataset aggregate with interval {}ns: {}", interval.count(),
                 ToString(source->Type()));
  }
  return std::make_shared<Aggregate>(std::move(source), interval, std::move(combiner), std::move(clock));
}

Result<std::vector<std::shared_ptr<Aggregate>>> BuildAggregateDatasets(std::shared_ptr<Dataset> source,
                                                                       const std::vector<Duration>& intervals,
                                                                       std::shared_ptr<Clock> clock) {
  std::vector<std::shared_ptr<Aggregate>> out;
  // Each aggregate reads from the one built before it. The first failure returns its error and
  // drops the aggregates already built, and an empty interval list yields an empty result.
  std::shared_ptr<Dataset> previous = std::move(source);
  for (Duration interval : intervals) {
    auto agg = NewDatasetAggregate(previous, interval, clock);
    if (!agg) return Fail(agg.error());
    out.push_back(*agg);
    previous = *agg;
  }
  return out;
}

}  // namespace vyn::datasets
