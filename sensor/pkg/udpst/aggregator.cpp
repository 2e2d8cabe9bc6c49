/*
 * Collects per-connection reports by sub-interval index under mu_, moving an index from pending_
 * to done_ once conns_ reports arrived. Add wakes the delivery task started in the constructor,
 * and Deliver copies the unseen tail of done_ and runs the callback without the lock. StopDelivery
 * sets stopping_ and joins that task; Finish first flushes pending_, so partial entries are
 * delivered too, then builds the result from done_.
 */
#include "sensor/pkg/udpst/aggregator.h"

#include <algorithm>

namespace vyn::udpst {

Aggregator::Aggregator(int conns, SubIntervalFunc on_sub_interval)
    : conns_(conns), on_sub_interval_(std::move(on_sub_interval)) {
  task_ = Go("udpst-aggr", [this] { Deliver(); });
}

Aggregator::~Aggregator() { StopDelivery(); }

void Aggregator::Add(int index, std::uint64_t datagrams, std::uint64_t bytes, Duration duration, int overhead) {
  // E.g. 1,000,000 bytes plus 1000 datagrams × 28 is 1,028,000 wire bytes; over 1,000,000 µs that
  // is 8.224 Mbps.
  std::uint64_t wire = bytes + datagrams * static_cast<std::uint64_t>(overhead);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  double mbps = us >= 1 ? static_cast<double>(wire) * 8.0 / static_cast<double>(us) : 0.0;
  bool completed = false;
  {
    std::lock_guard lock(mu_);
    // try_emplace default-constructs an entry only on an index's first report, so Index is set
    // once.
    auto [it, inserted] = pending_.try_emplace(index);
    SubInterval& s = it->second;
    if (inserted) s.Index = index;
    s.Connections++;
    s.Datagrams += datagrams;
    s.Bytes += wire;
    s.Duration = std::max(s.Duration, duration);
    s.Mbps += mbps;
    // The rates of connections add up, while the duration keeps the longest one.
    if (s.Connections >= conns_) {
      done_.push_back(s);
      pending_.erase(it);
      completed = true;
    }
  }
  if (completed) ready_.notify_one();
}

void Aggregator::Deliver() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate covers spurious wakeups and notifications sent before the task began waiting.
    ready_.wait(lock, [&] { return stopping_ || delivered_count_ < done_.size(); });
    bool last = stopping_;
    // The copy is taken under the lock so the callback can run unlocked while Add keeps appending.
    std::vector<SubInterval> batch(done_.begin() + static_cast<std::ptrdiff_t>(delivered_count_), done_.end());
    delivered_count_ = done_.size();
    lock.unlock();
    if (on_sub_interval_) {
      for (const auto& s : batch) on_sub_interval_(s);
    }
    lock.lock();
    // One more pass after stopping was seen picks up anything completed
    // while the callback ran.
    if (last && delivered_count_ == done_.size()) return;
  }
}

void Aggregator::StopDelivery() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_one();
  if (task_) {
    task_->Join();
    task_.reset();
  }
}

void Aggregator::Stop() { StopDelivery(); }

udpst::Result Aggregator::Finish() {
  {
    std::lock_guard lock(mu_);
    // Flushed entries land after the ones already complete: if 2 completed first, the result reads
    // 2, 1, 3.
    for (auto& [index, s] : pending_) done_.push_back(s);  // std::map: ascending index
    pending_.clear();
  }
  ready_.notify_one();
  StopDelivery();
  udpst::Result r;
  // After the join nothing delivers any more; an empty done_ leaves MaxMbps at its default.
  std::lock_guard lock(mu_);
  r.SubIntervals = done_;
  for (const auto& s : done_) r.MaxMbps = std::max(r.MaxMbps, s.Mbps);
  return r;
}

}  // namespace vyn::udpst
