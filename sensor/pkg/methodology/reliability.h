// Reliability tracks one path (internet or first hop): a short window of
// per-second lags and a longer window of probe outcomes, judged into a
// debounced lag status and loss status.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/collections/circular_slice.h"
#include "sensor/pkg/debouncer/debouncer.h"

namespace vyn::methodology {

// "responsive", "laggy", "unresponsive", or empty (no status yet, or the
// tracker is deactivated).
using ReliabilityLagStatus = std::string;
// "none", "minimal", "high", "measuring", or empty.
using ReliabilityLossStatus = std::string;

inline constexpr std::string_view kLagResponsive = "responsive";
inline constexpr std::string_view kLagLaggy = "laggy";
inline constexpr std::string_view kLagUnresponsive = "unresponsive";
inline constexpr std::string_view kLossNone = "none";
inline constexpr std::string_view kLossMinimal = "minimal";
inline constexpr std::string_view kLossHigh = "high";
inline constexpr std::string_view kLossMeasuring = "measuring";

// Limits of the judgement.
inline constexpr std::int64_t kResponsiveMaxMs = 300;       // at or below: responsive
inline constexpr std::int64_t kUnresponsiveAboveMs = 2245;  // above: unresponsive
inline constexpr double kLossMinimalAbove = 0.01;
inline constexpr double kLossHighAbove = 0.054;
inline constexpr int kHighNeedsConsecutiveLosses = 5;  // while the window fills
inline constexpr Duration kOutageLag = std::chrono::seconds(5);

class Reliability {
 public:
  // Window sizes below 1 are raised to 1 (a zero-sized window could never
  // hold an outcome and would report "measuring" forever).
  Reliability(int debounce_count, std::size_t lag_window_size, std::size_t loss_window_size,
              std::shared_ptr<Clock> clock = SystemClock());

  void AddLag(Duration d);
  void AddLoss();
  // Also clears an outage.
  void AddSuccess();

  // The largest lag in the window; 5 s during an outage.
  Duration MaxLag() const;

  // Each call is one debounce update: with count 2 a new status is reported
  // on the second consecutive call that yields it.
  ReliabilityLagStatus LagStatus();
  ReliabilityLossStatus LossStatus();

  void SetOutage();
  void ClearOutage();
  void Activate();
  void Deactivate();
  // Empties both windows and forgets pending candidates; the stable
  // statuses are kept until a new one is confirmed.
  void Reset();

 private:
  double PacketLossLocked() const;

  mutable std::mutex mu_;
  debouncer::DebouncedValue<std::string> lag_status_;
  debouncer::DebouncedValue<std::string> loss_status_;
  collections::CircularSlice<Duration> lag_window_;
  collections::CircularSlice<bool> loss_window_;
  int loss_recovery_threshold_;
  int consecutive_losses_ = 0;
  bool outage_set_ = false;
  bool is_deactivated_ = false;
};

std::unique_ptr<Reliability> NewReliability(int debounce_count, std::size_t lag_window_size,
                                            std::size_t loss_window_size, std::shared_ptr<Clock> clock = SystemClock());

}  // namespace vyn::methodology
