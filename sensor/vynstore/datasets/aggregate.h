// Aggregates turn the records of a source dataset into one record per
// window (1 minute or 30 minutes) and dimensions key. An aggregate is a
// dataset itself, so aggregates chain (30 minutes built on 1 minute), and
// it catches up at start on the windows missed while the sensor was not
// running.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sensor/vynstore/datasets/pipeline.h"

namespace vyn::datasets {

class Aggregate : public BaseDataset {
 public:
  // Use NewDatasetAggregate.
  Aggregate(std::shared_ptr<Dataset> source, Duration interval, RecordCombinerFunc combiner,
            std::shared_ptr<Clock> clock);
  ~Aggregate() override;

  // Once: subscribes to the source and flushes each window FlushDelay after
  // its end, until ctx ends or Stop. A window still pending then is not
  // flushed; the next start's catch-up rebuilds it.
  void Start(const Context& ctx) override;
  void Stop() override;

  RecordCombinerFunc Combiner() const override { return combiner_; }
  std::vector<std::string> SeedSources() const override { return {}; }
  bool SkipPersist() const override { return source_->SkipPersist(); }
  const std::string& SourceKey() const { return source_->Key(); }
  // The source's interval capped at 5 s, plus the source's own flush delay
  // when the source is an aggregate.
  Duration FlushDelay() const { return flush_delay_; }

  // Combines the complete windows (those before the current one) of the
  // given source records, before Start. The current window's records stay
  // for the live flush. The result is ordered by window.
  Result<std::vector<MutableRecordPtr>> CatchUp(std::span<const RecordPtr> records);

  // The streaming form for long downtimes: pulls source records from next
  // (in time order, as stored) until it returns false, and hands the
  // combined records of each complete window to on_window as soon as a
  // later window starts, so only about one window is held at a time.
  // Records arriving for a window already handed over are dropped.
  Status CatchUpStream(const std::function<bool(RecordPtr&)>& next,
                       const std::function<void(std::vector<MutableRecordPtr>&&)>& on_window);

  // Buckets a batch (what the source delivers).
  void AddRecords(const RecordBatch& batch);
  // Windows currently held (for tests and the stale-bucket rule).
  std::size_t BucketCount() const;

 private:
  struct Bucket {
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::vector<RecordPtr>> lists;  // per dimensions key, first arrival first
  };

  void AddLocked(const RecordPtr& r);
  void AddTo(std::map<Time, Bucket>& buckets, const RecordPtr& r) const;
  void OnTick(Time boundary);
  void FlushWindow(Time boundary);
  std::vector<MutableRecordPtr> CombineBucket(Bucket& bucket, Time window_start) const;
  void CancelPendingFlush();

  const std::shared_ptr<Dataset> source_;
  const RecordCombinerFunc combiner_;
  const Duration flush_delay_;
  std::shared_ptr<RecordSink> source_sink_;

  // Guarded by mu_ (BaseDataset).
  std::map<Time, Bucket> buckets_;

  std::mutex timer_mu_;
  TimerId flush_timer_ = 0;
  bool stopped_ = false;
  CancelRegistration on_cancel_;
};

// An aggregate of the source at the interval; fails when the source's type
// has no combiner (a topology error).
Result<std::shared_ptr<Aggregate>> NewDatasetAggregate(std::shared_ptr<Dataset> source, Duration interval,
                                                       std::shared_ptr<Clock> clock = nullptr);

// The chain: the first aggregate on the source, each further one on the
// previous aggregate.
Result<std::vector<std::shared_ptr<Aggregate>>> BuildAggregateDatasets(std::shared_ptr<Dataset> source,
                                                                       const std::vector<Duration>& intervals,
                                                                       std::shared_ptr<Clock> clock = nullptr);

}  // namespace vyn::datasets
