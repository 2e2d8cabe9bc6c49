// DimensionBuilder turns discrete values into immutable dimension
// snapshots. One builder exists per store; every dataset reads its current
// snapshot, the statuses and the last speed failure from it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "sensor/pkg/base/clock.h"
#include "sensor/vynstore/datasets/dimensions.h"
#include "sensor/vynstore/types/discrete.h"

namespace vyn::datasets {

class DimensionBuilder {
 public:
  // Minutes east of UTC of the local zone at the given instant.
  using UtcOffsetFunc = std::function<std::int32_t(types::Time)>;

  // The offset defaults to the system's local zone (re-read on every
  // update so a zone or daylight-saving change is noticed).
  explicit DimensionBuilder(std::shared_ptr<Clock> clock = SystemClock(), UtcOffsetFunc utc_offset = nullptr);

  // Applies one changed discrete value; publishes a new snapshot when a
  // dimension field or the UTC offset changed.
  void Update(const types::DiscreteValue& v);

  // The current snapshot (never null).
  DimensionsPtr Snapshot() const { return snapshot_.load(); }
  HardwareInfo Hardware() const;
  std::string InternetLagStatus() const { return *lag_status_.load(); }
  std::string InternetLossStatus() const { return *loss_status_.load(); }
  // Zero when no speed test failed yet.
  types::Time SpeedFailureTime() const { return types::Time(types::Time::duration(speed_failure_.load())); }

  const std::shared_ptr<Clock>& GetClock() const { return clock_; }

 private:
  // Each returns whether a dimension field changed.
  bool ApplyLocked(const std::string& key, const types::Comparable& value);
  void PublishLocked();

  std::shared_ptr<Clock> clock_;
  UtcOffsetFunc utc_offset_;
  mutable std::shared_mutex mu_;
  Dimensions working_;
  HardwareInfo hardware_;
  std::atomic<DimensionsPtr> snapshot_;
  std::atomic<std::shared_ptr<const std::string>> lag_status_;
  std::atomic<std::shared_ptr<const std::string>> loss_status_;
  std::atomic<types::Time::rep> speed_failure_{0};
};

// The snapshot of a builder, or fresh empty dimensions without one.
DimensionsPtr SnapshotOf(const DimensionBuilder* b);

// Minutes east of UTC of the system's local zone at t.
std::int32_t LocalUtcOffsetMinutes(types::Time t);

}  // namespace vyn::datasets
