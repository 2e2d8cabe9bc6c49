// The dataset manager: owns every dataset, starts them in dependency order,
// keeps their recent records in memory (refilled from the store at start),
// lets aggregates catch up on windows missed while the sensor was off, and
// hands every published batch to the store and then to the data pushers.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/queue.h"
#include "sensor/pkg/base/task.h"
#include "sensor/vynstore/datasets/aggregate.h"
#include "sensor/vynstore/datasets/pipeline.h"
#include "sensor/vynstore/manager/data_pusher.h"
#include "sensor/vynstore/manager/record_buffer.h"
#include "sensor/vynstore/manager/record_saver.h"

namespace vyn::datasets {

struct ManagerConfig {
  std::size_t DefaultRecordBufferSize = 300;  // buckets
  std::map<std::string, std::size_t, std::less<>> RecordBufferSizes;
  // How far back per-measurement datasets are reloaded at start.
  Duration MaxFetchDuration = std::chrono::hours(24);
};

class Manager {
 public:
  static constexpr std::size_t kMaxPushers = 5;
  static constexpr Duration kCleanupEvery = std::chrono::minutes(1);

  // Orders the datasets (aggregates after their source, datasets after
  // their seed sources); fails on an unknown reference or a cycle. The saver
  // may be null (nothing is loaded or saved).
  static Result<std::shared_ptr<Manager>> New(std::vector<std::shared_ptr<datasets::Dataset>> datasets,
                                              std::shared_ptr<RecordSaver> saver, ManagerConfig config,
                                              std::shared_ptr<Clock> clock = nullptr);
  ~Manager();

  // Loads the buffers, catches aggregates up, subscribes and starts every
  // dataset, then the push worker, the pushers and the cleanup. A second
  // call while running does nothing.
  void Start(const Context& ctx);
  // Stops the datasets, saves and pushes what they already published, stops
  // the pushers (final flush) and ends every task.
  void Stop();
  bool Running() const;

  // The buffer of a dataset; null when unknown or not running.
  std::shared_ptr<datasets::RecordBuffer> RecordBuffer(std::string_view key) const;
  std::shared_ptr<datasets::Dataset> Dataset(std::string_view key) const;
  // Every dataset in start order.
  std::vector<std::shared_ptr<datasets::Dataset>> Datasets() const { return ordered_; }

  // Batches waiting for the push worker.
  std::size_t PushQueueLength() const;

  Status AddDataPusher(const std::string& key, std::shared_ptr<DataPusher> pusher);
  std::shared_ptr<DataPusher> GetDataPusher(std::string_view key) const;
  bool RemoveDataPusher(std::string_view key);
  void PausePush();
  void ResumePush();

 private:
  using PusherList = std::vector<std::shared_ptr<DataPusher>>;

  Manager(std::vector<std::shared_ptr<datasets::Dataset>> ordered, std::shared_ptr<RecordSaver> saver,
          ManagerConfig config, std::shared_ptr<Clock> clock);
  std::vector<RecordBatch> LoadInitialBuckets(datasets::Dataset& ds, std::size_t size);
  void SavePendingWindows(Aggregate& agg, Time last);
  void RunPushWorker(const Context& ctx, std::shared_ptr<BatchQueue> q);
  void HandleBatch(const RecordBatch& batch);
  void RebuildActiveLocked();
  bool RemoveExpiredLocked();
  void ArmCleanup();

  const std::vector<std::shared_ptr<datasets::Dataset>> ordered_;
  const std::map<std::string, std::shared_ptr<datasets::Dataset>, std::less<>> by_key_;
  const std::shared_ptr<RecordSaver> saver_;
  const ManagerConfig config_;
  const std::shared_ptr<Clock> clock_;
  std::set<std::string, std::less<>> not_persisted_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<datasets::RecordBuffer>, std::less<>> buffers_;
  std::map<std::string, std::shared_ptr<DataPusher>, std::less<>> pushers_;
  std::atomic<std::shared_ptr<const PusherList>> active_;
  std::shared_ptr<BatchQueue> push_q_;
  std::shared_ptr<RecordSink> push_sink_;
  std::vector<std::pair<std::shared_ptr<datasets::Dataset>, std::shared_ptr<RecordSink>>> subscriptions_;
  std::shared_ptr<Task> worker_;
  std::optional<Context> run_ctx_;
  CancelFunc cancel_;
  Timer cleanup_;
  bool running_ = false;
};

}  // namespace vyn::datasets
