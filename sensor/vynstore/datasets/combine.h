// Combining rules: how the records of one window and dimensions key become
// one record, per record type. Used by the aggregates and by the summary
// (which combines digest records of a window).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "sensor/pkg/base/clock.h"
#include "sensor/vynstore/datasets/record.h"

namespace vyn::datasets {

using RecordCombinerFunc = std::function<MutableRecordPtr(std::span<const RecordPtr>)>;

// The combiner of a type, or an empty function for types that cannot be
// aggregated ("speed_progress", "nearby_ap"). The clock gives "now" for
// re-aging cached speeds in scores and digest records. Records of another
// concrete type in the list are ignored; a list without any gives null.
RecordCombinerFunc RecordCombiner(DatasetType t, std::shared_ptr<Clock> clock = SystemClock());

// Running statistics of one measure as digest records keep them: count,
// mean, sum of squared deviations (M2) and of cubed deviations (M3).
struct WelfordStat {
  std::uint64_t Count = 0;
  double Mean = 0;
  double M2 = 0;
  double M3 = 0;

  void Combine(const WelfordStat& other);
  // 0 below three samples or without spread.
  double Skewness() const;
};

// Speed ages at or above this are ignored.
inline constexpr std::uint64_t kMaxSpeedAgeMs = 86400000;

}  // namespace vyn::datasets
