// Test helpers for the pipeline: a sink that keeps what it is offered and a
// fixture clock/builder pair.
#pragma once

#include <mutex>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/vynstore/datasets/pipeline.h"
#include "sensor/vynstore/datasets/records.h"

namespace vyn::datasets::testing_pipeline {

class CollectSink : public RecordSink {
 public:
  bool Offer(const RecordBatch& batch) override {
    std::lock_guard lock(mu_);
    batches_.push_back(batch);
    return accept_;
  }
  // Batches so far, oldest first; clears them.
  std::vector<RecordBatch> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(batches_, {});
  }
  // All records of all batches so far; clears them.
  std::vector<RecordPtr> TakeRecords() {
    std::vector<RecordPtr> out;
    for (auto& b : Take()) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  void SetAccept(bool accept) {
    std::lock_guard lock(mu_);
    accept_ = accept;
  }

 private:
  std::mutex mu_;
  std::vector<RecordBatch> batches_;
  bool accept_ = true;
};

template <class R>
const R& Rec(const RecordPtr& r) {
  const R* t = As<R>(*r);
  if (t == nullptr) throw std::runtime_error("unexpected record type");
  return *t;
}

inline Time At(std::int64_t unix_ms) { return Time(std::chrono::milliseconds(unix_ms)); }
inline std::int64_t Ms(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace vyn::datasets::testing_pipeline
