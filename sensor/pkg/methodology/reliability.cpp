/*
 * Collects per-second lags and probe outcomes into bounded circular windows, and judges them on
 * each status call into debounced lag and loss statuses. Deactivation and outage short-cut the
 * judgement without touching the debouncers. Deactivation yields empty statuses. An outage yields
 * "unresponsive", "high" and a 5 s maximum lag until a success or ClearOutage ends it. Each status
 * call is one debounce update, so callers that ask twice advance the debounce twice.
 */
#include "sensor/pkg/methodology/reliability.h"

#include <algorithm>

#include "sensor/pkg/base/log.h"

namespace vyn::methodology {

// Windows are raised to at least 1. The recovery threshold is half the raised loss window, with
// integer division: 100 gives 50, and 1 gives 0, which turns off the recovery rule in
// PacketLossLocked.
Reliability::Reliability(int debounce_count, std::size_t lag_window_size, std::size_t loss_window_size,
                         std::shared_ptr<Clock> clock)
    : lag_status_(std::string(), clock),
      loss_status_(std::string(), clock),
      lag_window_(std::max<std::size_t>(lag_window_size, 1)),
      loss_window_(std::max<std::size_t>(loss_window_size, 1)),
      loss_recovery_threshold_(static_cast<int>(std::max<std::size_t>(loss_window_size, 1) / 2)) {
  lag_status_.WithCount(debounce_count);
  loss_status_.WithCount(debounce_count);
}

std::unique_ptr<Reliability> NewReliability(int debounce_count, std::size_t lag_window_size,
                                            std::size_t loss_window_size, std::shared_ptr<Clock> clock) {
  return std::make_unique<Reliability>(debounce_count, lag_window_size, loss_window_size, std::move(clock));
}

void Reliability::AddLag(Duration d) { lag_window_.Add(d); }

// Lengthens the current run of losses, which LossStatus consults only while the window is filling.
void Reliability::AddLoss() {
  std::lock_guard lock(mu_);
  ++consecutive_losses_;
  loss_window_.Add(true);
}

// Ends the run of losses and any outage, so the next status call judges the windows again.
void Reliability::AddSuccess() {
  std::lock_guard lock(mu_);
  consecutive_losses_ = 0;
  outage_set_ = false;
  loss_window_.Add(false);
}

// An empty lag window gives zero.
Duration Reliability::MaxLag() const {
  {
    std::lock_guard lock(mu_);
    if (outage_set_) {
      log::Debug("max lag - in outage");
      return kOutageLag;
    }
  }
  Duration max{0};
  for (const auto& d : lag_window_.Snapshot()) max = std::max(max, d);
  return max;
}

// Deactivation and outage return at once without updating lag_status_, so an outage is reported
// immediately and any pending candidate stays untouched. The largest lag is truncated to whole
// milliseconds: 2245.9 ms becomes 2245, which is not above 2245, so it is laggy; 300 ms is still
// responsive.
ReliabilityLagStatus Reliability::LagStatus() {
  std::lock_guard lock(mu_);
  if (is_deactivated_) return "";
  if (outage_set_) return std::string(kLagUnresponsive);

  Duration max{0};
  for (const auto& d : lag_window_.Snapshot()) max = std::max(max, d);
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(max).count();
  std::string_view candidate = kLagLaggy;
  if (ms > kUnresponsiveAboveMs) {
    candidate = kLagUnresponsive;
  } else if (ms <= kResponsiveMaxMs) {
    candidate = kLagResponsive;
  }
  if (lag_status_.Update(std::string(candidate))) {
    log::Debug("reliability lag status changed", {{"status", candidate}, {"lag", ms}});
  }
  return lag_status_.Value();
}

// Expects mu_ held. trailing_successes ends as the run of successes after the last loss. If that
// run reaches the threshold, older losses no longer count: in a window of 100, 50 closing
// successes give 0. Otherwise the result is the lost share: 6 of 100 gives 0.06.
double Reliability::PacketLossLocked() const {
  if (outage_set_) return 1.0;
  const auto outcomes = loss_window_.Snapshot();
  if (outcomes.empty()) return 0;
  int lost = 0;
  int trailing_successes = 0;
  for (bool was_lost : outcomes) {
    if (was_lost) {
      ++lost;
      trailing_successes = 0;
    } else {
      ++trailing_successes;
    }
  }
  if (loss_recovery_threshold_ > 0 && trailing_successes >= loss_recovery_threshold_) return 0;
  return static_cast<double>(lost) / static_cast<double>(outcomes.size());
}

ReliabilityLossStatus Reliability::LossStatus() {
  std::lock_guard lock(mu_);
  if (is_deactivated_) return "";
  if (outage_set_) return std::string(kLossHigh);
  if (loss_window_.Len() == 0) return std::string(kLossMeasuring);

  const double loss = PacketLossLocked();
  std::string_view candidate = kLossNone;
  if (loss > kLossHighAbove) {
    candidate = kLossHigh;
  } else if (loss > kLossMinimalAbove) {
    candidate = kLossMinimal;
  }
  // A short burst while the window is still filling is not yet "high".
  if (candidate == kLossHigh && loss_window_.Len() < loss_window_.Capacity() &&
      consecutive_losses_ < kHighNeedsConsecutiveLosses) {
    candidate = kLossMinimal;
  }
  if (loss_status_.Update(std::string(candidate))) {
    log::Debug("reliability loss status changed", {{"status", candidate}, {"loss", loss}});
  }
  return loss_status_.Value();
}

void Reliability::SetOutage() {
  std::lock_guard lock(mu_);
  outage_set_ = true;
}

void Reliability::ClearOutage() {
  std::lock_guard lock(mu_);
  outage_set_ = false;
}

void Reliability::Activate() {
  std::lock_guard lock(mu_);
  is_deactivated_ = false;
}

void Reliability::Deactivate() {
  std::lock_guard lock(mu_);
  is_deactivated_ = true;
}

// Also clears outage and deactivation, so a deactivated tracker becomes active again.
void Reliability::Reset() {
  std::lock_guard lock(mu_);
  lag_window_.Reset();
  loss_window_.Reset();
  lag_status_.Reset();
  loss_status_.Reset();
  consecutive_losses_ = 0;
  outage_set_ = false;
  is_deactivated_ = false;
}

}  // namespace vyn::methodology
