// Per-second merging of the samples of several endpoints, and endpoint
// health.
//
// Samples land in buckets of sampleInterval (by wall-clock time). Each
// finished bucket is merged into one PingMetrics, leaving out endpoints
// whose mean lag is clearly worse than the best one's, and handed to the
// callback. Every merge also updates each endpoint's health score (0
// healthy .. 10 unhealthy), from which the collector decides which pinger
// to replace.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sensor/pkg/anyping/pinger.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/task.h"

namespace vyn::anyping {

struct PingMetrics {
  Duration LagTotal{};
  int LagCount = 0;
  Duration RttTotal{};
  int RttCount = 0;
  Duration InterArrivalTotal{};
  int InterArrivalCount = 0;
  int LossCount = 0;

  bool Empty() const { return LagCount == 0 && RttCount == 0 && InterArrivalCount == 0 && LossCount == 0; }
  friend bool operator==(const PingMetrics&, const PingMetrics&) = default;
};

using MetricsCallback = std::function<void(WallTime bucket, const PingMetrics& merged)>;

class MetricsAggregator : public std::enable_shared_from_this<MetricsAggregator> {
 public:
  static constexpr int kUnhealthyScore = 10;
  static constexpr int kFlappingCount = 4;
  static constexpr int kUnresponsiveBuckets = 10;

  // A non-positive interval becomes 1 s. A missing callback fails with
  // "callback is required for metrics aggregator".
  static Result<std::shared_ptr<MetricsAggregator>> NewMetricsAggregator(Duration sampleInterval,
                                                                         MetricsCallback callback,
                                                                         std::shared_ptr<Clock> clock = nullptr);

  Status AddLag(std::string_view endpoint, Duration lag);
  Status AddRTT(std::string_view endpoint, Duration rtt);
  Status AddInterArrival(std::string_view endpoint, Duration delta);
  Status AddLoss(std::string_view endpoint, int count);

  // Flushes finished buckets every interval until Stop (which flushes
  // every bucket and waits for that) or the end of ctx (which flushes
  // nothing). "response metrics handler already running" when started.
  Status Start(const Context& ctx);
  // "response metrics handler not running" when not started.
  Status Stop();
  bool IsRunning() const;

  WallTime LastRttTime() const;

  // No score yet, or below 10.
  bool EndpointIsHealthy(std::string_view endpoint) const;
  // 10 or more consecutive buckets with losses and no RTT.
  bool EndpointIsUnresponsive(std::string_view endpoint) const;
  // The lowest score, ties to the smallest URL; empty without scores.
  std::string BestEndpoint() const;
  // Clears scores, flapping and unresponsiveness (not failedLastCheck).
  void ResetHealth();
  int HealthScore(std::string_view endpoint) const;

  // Merges one bucket and updates health; exposed for tests.
  PingMetrics processMetrics(const std::map<std::string, PingMetrics>& bucket);

 private:
  MetricsAggregator(Duration sampleInterval, MetricsCallback callback, std::shared_ptr<Clock> clock);
  template <typename F>
  Status Update(std::string_view endpoint, F f);
  void handleMetrics(bool final);

  const Duration sampleInterval_;
  const MetricsCallback callback_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  std::map<WallTime, std::map<std::string, PingMetrics>> metrics_;
  WallTime lastRttTime_{};
  bool isRunning_ = false;
  std::uint64_t run_ = 0;  // which Start the running task belongs to
  Stopper stopCh_;
  std::shared_ptr<Task> task_;

  mutable std::mutex healthMu_;
  std::map<std::string, int, std::less<>> healthScore_;
  std::map<std::string, int, std::less<>> flappingEndpoints_;
  std::map<std::string, bool, std::less<>> failedLastCheck_;
  std::map<std::string, int, std::less<>> unresponsive_;
};

}  // namespace vyn::anyping
