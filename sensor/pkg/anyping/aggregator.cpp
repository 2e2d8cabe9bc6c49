/*
 * Collects ping samples into per-endpoint buckets keyed by wall time floored to the sample
 * interval, and hands finished buckets to the callback. The Add methods write into metrics_ under
 * mu_. A task launched by Start wakes on each tick and calls handleMetrics, which moves finished
 * buckets out under mu_ and then, outside that lock, merges each with processMetrics.
 * processMetrics keeps per-endpoint health state under the separate healthMu_, which the health
 * queries read. The aggregator must be owned by a shared_ptr before Start, because the task takes
 * a reference through shared_from_this.
 */
#include "sensor/pkg/anyping/aggregator.h"

#include <vector>

#include "sensor/pkg/anyping/ticker.h"

namespace vyn::anyping {
namespace {

// Floors t to a multiple of d, rounding toward negative infinity rather than toward zero. For
// example, -1500 ms with d = 1 s first gives n = -1, then -2, so the result is -2000 ms; 2300 ms
// gives 2000 ms.
WallTime Truncate(WallTime t, Duration d) {
  auto since = std::chrono::duration_cast<Duration>(t.time_since_epoch());
  auto n = since.count() / d.count();
  if (since.count() < 0 && since.count() % d.count() != 0) --n;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(Duration(n * d.count())));
}

}  // namespace

MetricsAggregator::MetricsAggregator(Duration sampleInterval, MetricsCallback callback, std::shared_ptr<Clock> clock)
    : sampleInterval_(sampleInterval > Duration::zero() ? sampleInterval : std::chrono::seconds(1)),
      callback_(std::move(callback)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

Result<std::shared_ptr<MetricsAggregator>> MetricsAggregator::NewMetricsAggregator(Duration sampleInterval,
                                                                                   MetricsCallback callback,
                                                                                   std::shared_ptr<Clock> clock) {
  if (!callback) return Fail(Error::New("callback is required for metrics aggregator"));
  // Built with new because the constructor is private; a shared_ptr is returned so that Start can
  // call shared_from_this.
  return std::shared_ptr<MetricsAggregator>(
      new MetricsAggregator(sampleInterval, std::move(callback), std::move(clock)));
}

template <typename F>
Status MetricsAggregator::Update(std::string_view endpoint, F f) {
  // The time is read before mu_ is taken. operator[] creates the bucket and the endpoint's zeroed
  // entry on first use, so adding a sample always returns Ok.
  const WallTime now = clock_->Now();
  std::lock_guard lock(mu_);
  f(metrics_[Truncate(now, sampleInterval_)][std::string(endpoint)], now);
  return Ok();
}

Status MetricsAggregator::AddLag(std::string_view endpoint, Duration lag) {
  return Update(endpoint, [&](PingMetrics& m, WallTime) {
    m.LagTotal += lag;
    ++m.LagCount;
  });
}

Status MetricsAggregator::AddRTT(std::string_view endpoint, Duration rtt) {
  return Update(endpoint, [&](PingMetrics& m, WallTime now) {
    m.RttTotal += rtt;
    ++m.RttCount;
    lastRttTime_ = now;
  });
}

Status MetricsAggregator::AddInterArrival(std::string_view endpoint, Duration delta) {
  return Update(endpoint, [&](PingMetrics& m, WallTime) {
    // Only the magnitude is summed, so -3 ms and +3 ms each add 3 ms.
    m.InterArrivalTotal += delta < Duration::zero() ? -delta : delta;
    ++m.InterArrivalCount;
  });
}

Status MetricsAggregator::AddLoss(std::string_view endpoint, int count) {
  return Update(endpoint, [&](PingMetrics& m, WallTime) { m.LossCount += count; });
}

WallTime MetricsAggregator::LastRttTime() const {
  std::lock_guard lock(mu_);
  return lastRttTime_;
}

bool MetricsAggregator::IsRunning() const {
  std::lock_guard lock(mu_);
  return isRunning_;
}

Status MetricsAggregator::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (isRunning_) return Fail(Error::New("response metrics handler already running"));
  isRunning_ = true;
  stopCh_ = Stopper();
  // Each Start gets a fresh Stopper and a new run number. The task captures both, plus a
  // shared_ptr to self that keeps the aggregator alive until the task ends.
  const std::uint64_t run = ++run_;
  auto self = shared_from_this();
  task_ = Go("anyping.metrics", [self, ctx, stop = stopCh_, run] {
    Ticker ticker(self->clock_, self->sampleInterval_);
    for (;;) {
      // WaitAny returns the index of the ready source: 0 for Stop, 1 for the context, 2 for the
      // ticker.
      int which = WaitAny({&stop.Signal(), &ctx, &ticker.C()});
      if (which == 0) {
        ticker.Stop();
        self->handleMetrics(true);
        break;
      }
      if (which == 1) break;  // ended with the context: nothing flushed
      ticker.C().TryRecv();
      self->handleMetrics(false);
    }
    // Ended by the context: the aggregator can be started again.
    std::lock_guard lock(self->mu_);
    // Clears the flag only if no later Start has claimed it. After Stop a new run may already be
    // going, and this older task must not mark that run as stopped.
    if (self->run_ == run) self->isRunning_ = false;
  });
  return Ok();
}

Status MetricsAggregator::Stop() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    if (!isRunning_) return Fail(Error::New("response metrics handler not running"));
    stopCh_.Stop();
    isRunning_ = false;
    task = std::move(task_);
  }
  // The join happens outside mu_ because the task's final flush and its exit both lock mu_;
  // joining under the lock would deadlock.
  if (task) task->Join();  // the final flush has run (a no-op when called from the callback)
  return Ok();
}

void MetricsAggregator::handleMetrics(bool final) {
  const WallTime now = clock_->Now();
  const WallTime cutoff =
      final ? now + std::chrono::duration_cast<WallTime::duration>(sampleInterval_) : Truncate(now, sampleInterval_);
  std::vector<std::pair<WallTime, std::map<std::string, PingMetrics>>> done;
  {
    std::lock_guard lock(mu_);
    // metrics_ is ordered by time, so taking from the front stops at the first unfinished bucket,
    // and buckets reach the callback oldest first.
    while (!metrics_.empty() && metrics_.begin()->first < cutoff) {
      done.emplace_back(metrics_.begin()->first, std::move(metrics_.begin()->second));
      metrics_.erase(metrics_.begin());
    }
  }
  // The callback runs without mu_, so it may add samples. It is called even when the merge is
  // empty.
  for (const auto& [bucket, endpoints] : done) callback_(bucket, processMetrics(endpoints));
}

PingMetrics MetricsAggregator::processMetrics(const std::map<std::string, PingMetrics>& bucket) {
  std::lock_guard lock(healthMu_);
  // Any RTT resets an endpoint's unresponsive count, and losses without RTT raise it. Endpoints
  // with neither keep their count.
  for (const auto& [ep, m] : bucket) {
    if (m.RttCount > 0) {
      unresponsive_[ep] = 0;
    } else if (m.LossCount > 0) {
      ++unresponsive_[ep];
    }
  }
  bool any = false;
  Duration minLag{};
  int flapping = 0;
  for (const auto& [ep, m] : bucket) {
    if (m.LagCount <= 0) continue;
    Duration mean(m.LagTotal.count() / m.LagCount);
    if (!any || mean < minLag) minLag = mean;
    any = true;
    // This counts flap values left by earlier merges, because this merge updates them only in the
    // loop below.
    if (auto it = flappingEndpoints_.find(ep); it != flappingEndpoints_.end() && it->second > 0) ++flapping;
  }
  // With no lag samples, or a zero minimum, the result is empty and no score, flap or failure
  // state changes. The zero check also keeps the percentage below from dividing by zero.
  if (!any || minLag <= Duration::zero()) return {};

  PingMetrics merged;
  for (const auto& [ep, m] : bucket) {
    if (m.LagCount <= 0) continue;
    Duration mean(m.LagTotal.count() / m.LagCount);
    Duration above = mean - minLag;
    // An outlier is at least 50 % and at least 20 ms above the best mean. With a 20 ms best, 45 ms
    // is 25 ms and 125 % above, so it is an outlier; 35 ms is only 15 ms above, so it is not.
    bool outlier = static_cast<double>(above.count()) / static_cast<double>(minLag.count()) * 100 >= 50 &&
                   above >= std::chrono::milliseconds(20);
    bool& failed = failedLastCheck_[ep];
    // Outliers are still merged when more than one endpoint is flapping. Endpoints without lag
    // were skipped above, so their RTT and losses never reach the merge.
    if (!outlier || flapping > 1) {
      merged.LagTotal += m.LagTotal;
      merged.LagCount += m.LagCount;
      merged.RttTotal += m.RttTotal;
      merged.RttCount += m.RttCount;
      merged.LossCount += m.LossCount;
      // failed still holds the previous merge's verdict here, so an endpoint's inter-arrival is
      // merged again only one merge after it stops being an outlier.
      if (!failed) {
        merged.InterArrivalTotal += m.InterArrivalTotal;
        merged.InterArrivalCount += m.InterArrivalCount;
      }
    }
    int& score = healthScore_[ep];
    int& flap = flappingEndpoints_[ep];
    if (!outlier) {
      score = std::max(score - 1, 0);
      failed = false;
      if (flap > 0) --flap;
    } else {
      score = std::min(score + 1, kUnhealthyScore);
      // The first outlier after a pass starts the flap countdown at kFlappingCount; later
      // consecutive outliers count it down, as passes do.
      if (!failed) {
        flap = kFlappingCount;
      } else if (flap > 0) {
        --flap;
      }
      failed = true;
    }
  }
  return merged;
}

bool MetricsAggregator::EndpointIsHealthy(std::string_view endpoint) const {
  std::lock_guard lock(healthMu_);
  auto it = healthScore_.find(endpoint);
  // The std::less<> comparator allows lookup by string_view. An endpoint never scored counts as
  // healthy.
  return it == healthScore_.end() || it->second < kUnhealthyScore;
}

bool MetricsAggregator::EndpointIsUnresponsive(std::string_view endpoint) const {
  std::lock_guard lock(healthMu_);
  auto it = unresponsive_.find(endpoint);
  return it != unresponsive_.end() && it->second >= kUnresponsiveBuckets;
}

std::string MetricsAggregator::BestEndpoint() const {
  std::lock_guard lock(healthMu_);
  std::string best;
  int bestScore = 0;
  for (const auto& [ep, score] : healthScore_) {  // ordered by URL: ties keep the smallest
    if (best.empty() || score < bestScore) {
      best = ep;
      bestScore = score;
    }
  }
  return best;
}

// failedLastCheck_ survives the reset, so an endpoint that failed the last check still has its
// inter-arrival dropped in the next merge.
void MetricsAggregator::ResetHealth() {
  std::lock_guard lock(healthMu_);
  healthScore_.clear();
  flappingEndpoints_.clear();
  unresponsive_.clear();
}

int MetricsAggregator::HealthScore(std::string_view endpoint) const {
  std::lock_guard lock(healthMu_);
  auto it = healthScore_.find(endpoint);
  return it == healthScore_.end() ? 0 : it->second;
}

}  // namespace vyn::anyping
