// Sums the per-connection sub-interval reports of one test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/task.h"
#include "sensor/pkg/udpst/udpst.h"

namespace vyn::udpst {

// Collects the reports of `conns` connections per sub-interval index. A
// sub-interval is complete once every connection has reported it; complete
// ones are handed to the callback in completion order on the aggregator's
// delivery task, so a slow callback never holds up a connection.
class Aggregator {
 public:
  Aggregator(int conns, SubIntervalFunc on_sub_interval);
  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Adds one connection's report. Wire bytes = bytes + datagrams x overhead;
  // the rate is wire bits per whole microsecond (0 under 1 µs).
  void Add(int index, std::uint64_t datagrams, std::uint64_t bytes, Duration duration, int overhead);

  // Completes the pending (partly reported) entries in ascending index
  // order, delivers everything left and returns the result. Every callback
  // has returned when Finish does.
  udpst::Result Finish();
  // Stops delivery after one last pass over what is complete; the result
  // is discarded.
  void Stop();

 private:
  void Deliver();
  void StopDelivery();

  const int conns_;
  SubIntervalFunc on_sub_interval_;

  std::mutex mu_;
  std::condition_variable ready_;
  std::map<int, SubInterval> pending_;
  std::vector<SubInterval> done_;
  std::size_t delivered_count_ = 0;  // entries of done_ the callback has seen
  bool stopping_ = false;
  std::shared_ptr<Task> task_;
};

}  // namespace vyn::udpst
