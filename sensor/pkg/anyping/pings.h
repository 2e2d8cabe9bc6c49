// Statistics over a series of round trips.
#pragma once

#include <mutex>
#include <vector>

#include "sensor/pkg/base/clock.h"

namespace vyn::anyping {

class Pings {
 public:
  void Add(Duration rtt);
  void AddLost();
  // Smallest, largest, mean (truncated to whole nanoseconds) of the
  // received values; 0 when there are none.
  Duration Min() const;
  Duration Max() const;
  Duration Avg() const;
  // Mean absolute difference of consecutive values; 0 with fewer than two.
  Duration Jitter() const;
  int Lost() const;
  std::vector<Duration> Received() const;

 private:
  mutable std::mutex mu_;
  std::vector<Duration> received_;
  int lost_ = 0;
};

struct Stats {
  Pings Rtt;
  Pings Lag;
};

}  // namespace vyn::anyping
