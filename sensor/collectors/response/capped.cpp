/*
 * Pairs each second's first-hop metrics with the internet metrics of the same second and saves one
 * record per first-hop second. Unmatched seconds wait in two maps under mu_. An internet second is
 * dropped once it is kMaxCapRetention older than a second just added, and a waiting first-hop
 * second is saved uncapped as soon as another first-hop second arrives. Records are built under
 * the lock, but save_ runs after the lock is released. lastRtt_ keeps the mean RTT of the last
 * uncapped second between calls.
 */
#include "sensor/collectors/response/capped.h"

#include <vector>

namespace vyn::collectors {
namespace {

// A zero count gives zero instead of dividing by zero.
Duration Mean(Duration total, int count) { return count > 0 ? total / count : Duration::zero(); }

}  // namespace

void CappedLagTracker::AddCap(WallTime second, const anyping::PingMetrics& internet) {
  std::optional<Save> out;
  {
    std::lock_guard lock(mu_);
    if (auto it = primaries_.find(second); it != primaries_.end()) {
      out = cappedSaveLocked(second, it->second, &internet);
      primaries_.erase(it);
    } else {
      caps_[second] = internet;
    }
    pruneLocked(second);
  }
  // Saving reaches the store; never under our lock.
  if (out) save_(out->first, out->second);
}

void CappedLagTracker::AddPrimary(WallTime second, const anyping::PingMetrics& firstHop) {
  std::vector<Save> out;
  {
    std::lock_guard lock(mu_);
    // A newer first-hop second means the internet's counterparts of the
    // waiting ones are not coming: save those uncapped.
    for (const auto& [s, p] : primaries_) out.push_back(cappedSaveLocked(s, p, nullptr));
    primaries_.clear();
    if (auto it = caps_.find(second); it != caps_.end()) {
      out.push_back(cappedSaveLocked(second, firstHop, &it->second));
      caps_.erase(it);
    } else {
      primaries_[second] = firstHop;
    }
    pruneLocked(second);
  }
  for (const auto& [s, m] : out) save_(s, m);
}

std::size_t CappedLagTracker::PendingCaps() const {
  std::lock_guard lock(mu_);
  return caps_.size();
}

std::size_t CappedLagTracker::PendingPrimaries() const {
  std::lock_guard lock(mu_);
  return primaries_.size();
}

void CappedLagTracker::pruneLocked(WallTime second) {
  // Caps at or after second minus 3 s are kept. For second 10 these are 7 through 10, so at most 4
  // remain when seconds come in order.
  const WallTime oldest = second - kMaxCapRetention;
  caps_.erase(caps_.begin(), caps_.lower_bound(oldest));
}

CappedLagTracker::Save CappedLagTracker::cappedSaveLocked(WallTime second, const anyping::PingMetrics& p,
                                                          const anyping::PingMetrics* c) {
  // Capping needs lag samples on both sides; otherwise the first-hop second is saved as it is.
  if (c != nullptr && p.LagCount > 0 && c->LagCount > 0) {
    const Duration pLag = Mean(p.LagTotal, p.LagCount);
    const Duration cLag = Mean(c->LagTotal, c->LagCount);
    // For example, a first-hop lag of 40 ms against 25 ms is capped. A first-hop lag of 3 s is at
    // or above the threshold and is kept.
    if (pLag < kCappingThreshold && cLag < pLag) {
      anyping::PingMetrics m;
      m.LagTotal = cLag;
      m.LagCount = 1;
      if (c->RttCount > 0) {
        // Keeps the first hop's sample count at the internet's mean. Internet 20 ms times 3
        // first-hop RTTs gives 60 ms over 3. With no internet RTTs, the RTT fields stay zero.
        m.RttTotal = Mean(c->RttTotal, c->RttCount) * p.RttCount;
        m.RttCount = p.RttCount;
      }
      if (c->InterArrivalCount > 0) {
        m.InterArrivalTotal = Mean(c->InterArrivalTotal, c->InterArrivalCount);
        m.InterArrivalCount = 1;
      }
      // Losses stay the first hop's. Capped seconds leave lastRtt_ untouched.
      m.LossCount = p.LossCount;
      return {second, m};
    }
  }
  return savePrimaryLocked(second, p);
}

CappedLagTracker::Save CappedLagTracker::savePrimaryLocked(WallTime second, const anyping::PingMetrics& p) {
  anyping::PingMetrics m = p;
  // A router's answers arrive at the pace of our pings, so their spacing
  // says nothing; the change of the mean RTT between seconds stands in.
  m.InterArrivalTotal = Duration::zero();
  m.InterArrivalCount = 0;
  if (p.RttCount > 0) {
    const Duration mean = Mean(p.RttTotal, p.RttCount);
    // A baseline of zero counts as none, so the first second with RTTs sets the baseline and
    // reports no jitter. Seconds without RTTs keep the old baseline.
    if (lastRtt_ > Duration::zero()) {
      // Absolute change: 14 ms after 10 ms gives 4 ms, and 11 ms after 14 ms gives 3 ms.
      m.InterArrivalTotal = mean > lastRtt_ ? mean - lastRtt_ : lastRtt_ - mean;
      m.InterArrivalCount = 1;
    }
    lastRtt_ = mean;
  }
  return {second, m};
}

}  // namespace vyn::collectors
