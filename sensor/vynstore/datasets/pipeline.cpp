/*
 * Holds the machinery that datasets share. Subscriber lists are copy-on-write snapshots in an
 * atomic shared_ptr, so Publish reads them without taking mu_. A worker context is created once
 * per start and cancelled by Stop or the destructor. Records are stamped and fanned out to every
 * sink. The router sorts datasets by the recorder interfaces they implement, once, at
 * construction.
 */
#include "sensor/vynstore/datasets/pipeline.h"

#include <algorithm>

#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/datasets/combine.h"
#include "sensor/vynstore/datasets/ticker.h"

namespace vyn::datasets {

// Every QueueSink wrapping q is removed, including duplicates from subscribing the same queue
// twice.
void Dataset::Unsubscribe(const BatchQueuePtr& q) {
  for (const auto& sink : SinksOf(q)) Unsubscribe(sink);
}

// The clock comes from the options first, then from the builder, then from the system. The outputs
// list starts empty rather than null, so every load can be dereferenced.
BaseDataset::BaseDataset(DatasetOptions opts)
    : type_(opts.type),
      interval_(opts.interval),
      key_(DatasetKeyFor(opts.type, opts.interval)),
      interned_key_(InternDatasetKey(key_)),
      seed_sources_(std::move(opts.seed_sources)),
      skip_persist_(opts.skip_persist),
      builder_(std::move(opts.builder)),
      clock_(opts.clock ? std::move(opts.clock) : (builder_ ? builder_->GetClock() : SystemClock())) {
  outputs_.store(std::make_shared<const std::vector<std::shared_ptr<RecordSink>>>());
}

BaseDataset::~BaseDataset() { cancel_(); }

RecordCombinerFunc BaseDataset::Combiner() const { return RecordCombiner(type_, clock_); }

// Writers serialize on mu_ and store a fresh copy. A Publish already holding the old snapshot does
// not see the new sink; only later batches reach it. Duplicates are kept.
void BaseDataset::Subscribe(std::shared_ptr<RecordSink> sink) {
  if (!sink) return;
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<std::shared_ptr<RecordSink>>>(*outputs_.load());
  next->push_back(std::move(sink));
  outputs_.store(std::move(next));
}

void BaseDataset::Unsubscribe(const std::shared_ptr<RecordSink>& sink) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<std::shared_ptr<RecordSink>>>(*outputs_.load());
  // std::erase removes every equal pointer. A sink that is not present leaves the copied list
  // unchanged.
  std::erase(*next, sink);
  outputs_.store(std::move(next));
}

std::vector<std::shared_ptr<RecordSink>> BaseDataset::Outputs() const { return *outputs_.load(); }

// Only QueueSinks qualify, matched by the identity of the queue pointer.
std::vector<std::shared_ptr<RecordSink>> BaseDataset::SinksOf(const BatchQueuePtr& q) const {
  std::vector<std::shared_ptr<RecordSink>> out;
  for (const auto& s : *outputs_.load()) {
    auto* qs = dynamic_cast<QueueSink*>(s.get());
    if (qs != nullptr && qs->queue() == q) out.push_back(s);
  }
  return out;
}

// A second call returns false until Stop resets worker_ctx_.
bool BaseDataset::InitWorkerContext(const Context& parent) {
  std::lock_guard lock(worker_mu_);
  if (worker_ctx_) return false;
  auto [ctx, cancel] = WithCancel(parent);
  worker_ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  return true;
}

bool BaseDataset::IsStarted() const {
  std::lock_guard lock(worker_mu_);
  return worker_ctx_.has_value();
}

Context BaseDataset::WorkerContext() const {
  std::lock_guard lock(worker_mu_);
  return worker_ctx_ ? *worker_ctx_ : Context();
}

// The cancel function is taken out under worker_mu_ and called after the lock is released. Stop
// also drops every subscriber, so after a restart sinks must subscribe again.
void BaseDataset::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lock(worker_mu_);
    cancel = std::move(cancel_);
    cancel_ = CancelFunc();
    worker_ctx_.reset();
  }
  cancel();
  std::lock_guard lock(mu_);
  outputs_.store(std::make_shared<const std::vector<std::shared_ptr<RecordSink>>>());
}

// Floors to whole milliseconds, for example 12.3456 s becomes 12.345 s.
Time BaseDataset::NowMs() const { return std::chrono::floor<std::chrono::milliseconds>(clock_->Now()); }

RecordMetadata BaseDataset::MetadataAt(Time t) const {
  RecordMetadata md;
  md.Timestamp = t;
  md.IntervalMs = IntervalMs();
  md.Dataset = type_;
  md.CreationTS = clock_->Now();
  md.DatasetKey = interned_key_;
  return md;
}

// publish_mu_ keeps batches reaching each sink in publish order. The record is finalized with the
// metadata before it becomes an immutable RecordPtr. A full sink drops the batch only for itself;
// the remaining sinks still get it.
void BaseDataset::Publish(Time t, MutableRecordPtr record) {
  if (!record) return;
  std::lock_guard lock(publish_mu_);
  const RecordMetadata md = MetadataAt(t);
  record->Finalize(&md);
  const RecordBatch batch{RecordPtr(std::move(record))};
  for (const auto& sink : *outputs_.load()) {
    if (!sink->Offer(batch)) log::Warn("output channel full, dropping dataset records", {{"key", key_}});
  }
}

void TickingDataset::Start(const Context& ctx) {
  if (!InitWorkerContext(ctx)) return;
  // A weak pointer keeps the ticker from holding the dataset alive; once the dataset is gone,
  // ticks do nothing. The static_cast holds because this object is a TickingDataset.
  std::weak_ptr<BaseDataset> weak = weak_from_this();
  StartWallClockTicker(WorkerContext(), GetClock(), Interval(), [weak](Time boundary) {
    if (auto self = weak.lock()) static_cast<TickingDataset*>(self.get())->Flush(boundary);
  });
}

// A dataset implementing several recorder interfaces lands in each matching list. The raw pointers
// stay valid because datasets_ owns the shared_ptrs.
MeasureRouter::MeasureRouter(const std::vector<std::shared_ptr<Dataset>>& datasets) : datasets_(datasets) {
  for (const auto& d : datasets_) {
    Dataset* p = d.get();
    if (auto* r = dynamic_cast<ResponsivenessRecorder*>(p)) responsiveness_.push_back(r);
    if (auto* r = dynamic_cast<VynitRecorder*>(p)) vynit_.push_back(r);
    if (auto* r = dynamic_cast<BandwidthRecorder*>(p)) bandwidth_.push_back(r);
    if (auto* r = dynamic_cast<BandwidthProgressRecorder*>(p)) bandwidth_progress_.push_back(r);
    if (auto* r = dynamic_cast<WiFiRecorder*>(p)) wifi_.push_back(r);
    if (auto* r = dynamic_cast<WebRecorder*>(p)) web_.push_back(r);
    if (auto* r = dynamic_cast<SystemTelemetryRecorder*>(p)) system_.push_back(r);
    if (auto* r = dynamic_cast<NearbyAPRecorder*>(p)) nearby_ap_.push_back(r);
  }
}

std::shared_ptr<MeasureRouter> NewMeasureRouter(const std::vector<std::shared_ptr<Dataset>>& datasets) {
  return std::make_shared<MeasureRouter>(datasets);
}

void MeasureRouter::RecordFirstHopResponsiveness(const types::ResponsivenessMeasures& m) const {
  for (auto* r : responsiveness_) r->RecordFirstHopResponsiveness(m);
}
void MeasureRouter::RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) const {
  for (auto* r : responsiveness_) r->RecordInternetResponsiveness(m);
}
// m is passed through unchanged, including null.
void MeasureRouter::RecordVynitResponsiveness(std::string_view endpoint, const types::ResponsivenessMeasures* m) const {
  for (auto* r : vynit_) r->RecordVynitResponsiveness(endpoint, m);
}
void MeasureRouter::RecordContentBandwidth(const types::BandwidthMeasures& m) const {
  for (auto* r : bandwidth_) r->RecordContentBandwidth(m);
}
void MeasureRouter::RecordPeakBandwidth(const types::BandwidthMeasures& m) const {
  for (auto* r : bandwidth_) r->RecordPeakBandwidth(m);
}
void MeasureRouter::RecordBandwidthProgress(const types::SpeedProgressMeasure& m) const {
  for (auto* r : bandwidth_progress_) r->RecordBandwidthProgress(m);
}
void MeasureRouter::RecordWiFiMeasures(const types::WiFiMeasures& m) const {
  for (auto* r : wifi_) r->RecordWiFiMeasures(m);
}
void MeasureRouter::RecordWebContent(const types::WebContentMeasures& m) const {
  for (auto* r : web_) r->RecordWebContent(m);
}
void MeasureRouter::RecordSystemMeasures(const types::SystemMeasures& m) const {
  for (auto* r : system_) r->RecordSystemMeasures(m);
}
void MeasureRouter::RecordNearbyAPs(const std::vector<types::NearbyAPMeasure>& aps) const {
  for (auto* r : nearby_ap_) r->RecordNearbyAPs(aps);
}

}  // namespace vyn::datasets
