// The dataset pipeline: the dataset contract, the common dataset base with
// subscribe/publish, the recorder interfaces measures arrive through, and
// the router that hands each measure to every dataset taking it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/queue.h"
#include "sensor/vynstore/datasets/combine.h"
#include "sensor/vynstore/datasets/dimension_builder.h"
#include "sensor/vynstore/datasets/record.h"
#include "sensor/vynstore/types/measures.h"

namespace vyn::datasets {

// Records travel in batches: one record from a base dataset, one per
// dimensions key from an aggregate window.
using RecordBatch = std::vector<RecordPtr>;
using BatchQueue = Queue<RecordBatch>;
using BatchQueuePtr = std::shared_ptr<BatchQueue>;

// Where a dataset delivers its batches. Offer never waits; false means the
// batch was dropped for this subscriber.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual bool Offer(const RecordBatch& batch) = 0;
};

// A sink that queues batches for a consumer task.
class QueueSink : public RecordSink {
 public:
  explicit QueueSink(BatchQueuePtr q) : q_(std::move(q)) {}
  bool Offer(const RecordBatch& batch) override { return q_->TrySend(batch); }
  const BatchQueuePtr& queue() const { return q_; }

 private:
  BatchQueuePtr q_;
};

class Dataset {
 public:
  virtual ~Dataset() = default;
  virtual RecordCombinerFunc Combiner() const = 0;
  virtual Duration Interval() const = 0;
  virtual const std::string& Key() const = 0;
  virtual void Seed(std::span<const RecordPtr> records) = 0;
  virtual std::vector<std::string> SeedSources() const = 0;
  virtual bool SkipPersist() const = 0;
  virtual void Start(const Context& ctx) = 0;
  virtual void Stop() = 0;
  virtual void Subscribe(std::shared_ptr<RecordSink> sink) = 0;
  virtual DatasetType Type() const = 0;
  virtual void Unsubscribe(const std::shared_ptr<RecordSink>& sink) = 0;

  // Queue forms of Subscribe/Unsubscribe.
  void Subscribe(BatchQueuePtr q) { Subscribe(std::make_shared<QueueSink>(std::move(q))); }
  void Unsubscribe(const BatchQueuePtr& q);

 protected:
  virtual std::vector<std::shared_ptr<RecordSink>> SinksOf(const BatchQueuePtr& q) const = 0;
};

struct DatasetOptions {
  DatasetType type = DatasetType::kResponsiveness;
  Duration interval{0};  // 0: one record per measurement
  std::vector<std::string> seed_sources;
  bool skip_persist = false;
  std::shared_ptr<DimensionBuilder> builder;  // may be null (aggregates)
  std::shared_ptr<Clock> clock;               // defaults to the builder's or the system clock
};

// The state and operations every dataset shares.
class BaseDataset : public Dataset, public std::enable_shared_from_this<BaseDataset> {
 public:
  explicit BaseDataset(DatasetOptions opts);
  // Ends the worker (its ticker) if the dataset goes away without Stop.
  ~BaseDataset() override;

  RecordCombinerFunc Combiner() const override;
  Duration Interval() const override { return interval_; }
  const std::string& Key() const override { return key_; }
  void Seed(std::span<const RecordPtr>) override {}
  std::vector<std::string> SeedSources() const override { return seed_sources_; }
  bool SkipPersist() const override { return skip_persist_; }
  DatasetType Type() const override { return type_; }
  // Per-measurement datasets publish from the recording call: nothing to
  // start.
  void Start(const Context&) override {}
  void Stop() override;

  using Dataset::Subscribe;
  using Dataset::Unsubscribe;
  void Subscribe(std::shared_ptr<RecordSink> sink) override;
  // Removes every occurrence of the sink.
  void Unsubscribe(const std::shared_ptr<RecordSink>& sink) override;
  std::vector<std::shared_ptr<RecordSink>> Outputs() const;

  // Creates the worker context as a child of parent, once; false when one
  // exists already.
  bool InitWorkerContext(const Context& parent);
  bool IsStarted() const;

  // Stamps the record (timestamp t, this dataset's interval, type and key,
  // creation time now) and offers it to every subscriber.
  void Publish(Time t, MutableRecordPtr record);

  const std::shared_ptr<Clock>& GetClock() const { return clock_; }
  const std::shared_ptr<DimensionBuilder>& Builder() const { return builder_; }

 protected:
  std::vector<std::shared_ptr<RecordSink>> SinksOf(const BatchQueuePtr& q) const override;
  // The worker context (only meaningful while IsStarted()).
  Context WorkerContext() const;
  // The clock's now, truncated to milliseconds (the record time unit).
  Time NowMs() const;
  DimensionsPtr CurrentDimensions() const { return SnapshotOf(builder_.get()); }
  // This dataset's metadata for a record stamped t, created now.
  RecordMetadata MetadataAt(Time t) const;
  std::int64_t IntervalMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count(); }

  // Guards the dataset's accumulation state.
  mutable std::mutex mu_;

 private:
  const DatasetType type_;
  const Duration interval_;
  const std::string key_;
  const std::string_view interned_key_;
  const std::vector<std::string> seed_sources_;
  const bool skip_persist_;
  const std::shared_ptr<DimensionBuilder> builder_;
  const std::shared_ptr<Clock> clock_;

  std::mutex publish_mu_;
  std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<RecordSink>>>> outputs_;
  mutable std::mutex worker_mu_;
  std::optional<Context> worker_ctx_;
  CancelFunc cancel_;
};

// A dataset that publishes on every wall-clock boundary of its interval.
class TickingDataset : public BaseDataset {
 public:
  using BaseDataset::BaseDataset;
  // Runs the ticker until ctx ends or Stop; starting twice does nothing.
  void Start(const Context& ctx) override;
  // Publishes what accumulated in the interval that ended at boundary.
  virtual void Flush(Time boundary) = 0;
};

// Recorder interfaces: a dataset takes a kind of measure by implementing
// the matching one.
class ResponsivenessRecorder {
 public:
  virtual ~ResponsivenessRecorder() = default;
  virtual void RecordFirstHopResponsiveness(const types::ResponsivenessMeasures& m) = 0;
  virtual void RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) = 0;
};
class VynitRecorder {
 public:
  virtual ~VynitRecorder() = default;
  // m may be null (no measures).
  virtual void RecordVynitResponsiveness(std::string_view endpoint, const types::ResponsivenessMeasures* m) = 0;
};
class BandwidthRecorder {
 public:
  virtual ~BandwidthRecorder() = default;
  virtual void RecordContentBandwidth(const types::BandwidthMeasures& m) = 0;
  virtual void RecordPeakBandwidth(const types::BandwidthMeasures& m) = 0;
};
class BandwidthProgressRecorder {
 public:
  virtual ~BandwidthProgressRecorder() = default;
  virtual void RecordBandwidthProgress(const types::SpeedProgressMeasure& m) = 0;
};
class WiFiRecorder {
 public:
  virtual ~WiFiRecorder() = default;
  virtual void RecordWiFiMeasures(const types::WiFiMeasures& m) = 0;
};
class WebRecorder {
 public:
  virtual ~WebRecorder() = default;
  virtual void RecordWebContent(const types::WebContentMeasures& m) = 0;
};
class SystemTelemetryRecorder {
 public:
  virtual ~SystemTelemetryRecorder() = default;
  virtual void RecordSystemMeasures(const types::SystemMeasures& m) = 0;
};
class NearbyAPRecorder {
 public:
  virtual ~NearbyAPRecorder() = default;
  virtual void RecordNearbyAPs(const std::vector<types::NearbyAPMeasure>& aps) = 0;
};

// Hands each measure, synchronously and in dataset order, to every dataset
// that implements the matching recorder. The lists are fixed at
// construction.
class MeasureRouter {
 public:
  explicit MeasureRouter(const std::vector<std::shared_ptr<Dataset>>& datasets);

  void RecordFirstHopResponsiveness(const types::ResponsivenessMeasures& m) const;
  void RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) const;
  void RecordVynitResponsiveness(std::string_view endpoint, const types::ResponsivenessMeasures* m) const;
  void RecordContentBandwidth(const types::BandwidthMeasures& m) const;
  void RecordPeakBandwidth(const types::BandwidthMeasures& m) const;
  void RecordBandwidthProgress(const types::SpeedProgressMeasure& m) const;
  void RecordWiFiMeasures(const types::WiFiMeasures& m) const;
  void RecordWebContent(const types::WebContentMeasures& m) const;
  void RecordSystemMeasures(const types::SystemMeasures& m) const;
  void RecordNearbyAPs(const std::vector<types::NearbyAPMeasure>& aps) const;

 private:
  // The datasets stay alive as long as the router.
  std::vector<std::shared_ptr<Dataset>> datasets_;
  std::vector<ResponsivenessRecorder*> responsiveness_;
  std::vector<VynitRecorder*> vynit_;
  std::vector<BandwidthRecorder*> bandwidth_;
  std::vector<BandwidthProgressRecorder*> bandwidth_progress_;
  std::vector<WiFiRecorder*> wifi_;
  std::vector<WebRecorder*> web_;
  std::vector<SystemTelemetryRecorder*> system_;
  std::vector<NearbyAPRecorder*> nearby_ap_;
};

std::shared_ptr<MeasureRouter> NewMeasureRouter(const std::vector<std::shared_ptr<Dataset>>& datasets);

// Running weighted average: a double total of value × weight and the total
// weight. Avg converts to T, truncating toward zero for integer types; 0
// without weight.
template <class T>
class WeightedAvg {
 public:
  void Add(T value, std::uint64_t weight) {
    total_ += static_cast<double>(value) * static_cast<double>(weight);
    weight_ += weight;
  }
  void Add(double value, std::uint64_t weight) requires(!std::is_same_v<T, double>) {
    total_ += value * static_cast<double>(weight);
    weight_ += weight;
  }
  T Avg() const {
    if (weight_ == 0) return T{};
    return static_cast<T>(total_ / static_cast<double>(weight_));
  }
  std::uint64_t TotalCount() const { return weight_; }
  void Reset() {
    total_ = 0;
    weight_ = 0;
  }

 private:
  double total_ = 0;
  std::uint64_t weight_ = 0;
};

}  // namespace vyn::datasets
