// Caps the first hop's seconds by the internet's seconds.
//
// The first router cannot be slower than the internet behind it: when the
// first hop's mean lag of a second exceeds the internet's, the first hop was
// measured badly (routers answer pings at low priority), so its second is
// saved with the internet's figures instead. Both paths' aggregators flush
// independently, so each second waits here (briefly) for its counterpart.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "sensor/pkg/anyping/aggregator.h"
#include "sensor/pkg/base/clock.h"

namespace vyn::collectors {

class CappedLagTracker {
 public:
  using SaveFunc = std::function<void(WallTime second, const anyping::PingMetrics& m)>;
  // How long an internet second waits for its first-hop counterpart.
  static constexpr Duration kMaxCapRetention = std::chrono::seconds(3);
  // A first-hop mean lag at or above this is an outage sample and never
  // capped.
  static constexpr Duration kCappingThreshold = std::chrono::milliseconds(2245);

  explicit CappedLagTracker(SaveFunc save) : save_(std::move(save)) {}

  // An internet second.
  void AddCap(WallTime second, const anyping::PingMetrics& internet);
  // A first-hop second.
  void AddPrimary(WallTime second, const anyping::PingMetrics& firstHop);

  // Waiting seconds, for tests.
  std::size_t PendingCaps() const;
  std::size_t PendingPrimaries() const;

 private:
  using Save = std::pair<WallTime, anyping::PingMetrics>;
  Save cappedSaveLocked(WallTime second, const anyping::PingMetrics& p, const anyping::PingMetrics* c);
  Save savePrimaryLocked(WallTime second, const anyping::PingMetrics& p);
  void pruneLocked(WallTime second);

  const SaveFunc save_;
  mutable std::mutex mu_;
  std::map<WallTime, anyping::PingMetrics> caps_;
  std::map<WallTime, anyping::PingMetrics> primaries_;
  Duration lastRtt_{};
};

}  // namespace vyn::collectors
