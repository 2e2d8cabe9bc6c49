/*
 * Collects round-trip times and a lost count behind one mutex; every reader locks and computes
 * over the values in the order they were added.
 */
#include "sensor/pkg/anyping/pings.h"

#include <algorithm>

namespace vyn::anyping {

void Pings::Add(Duration rtt) {
  std::lock_guard lock(mu_);
  received_.push_back(rtt);
}

void Pings::AddLost() {
  std::lock_guard lock(mu_);
  ++lost_;
}

Duration Pings::Min() const {
  std::lock_guard lock(mu_);
  return received_.empty() ? Duration{} : *std::min_element(received_.begin(), received_.end());
}

Duration Pings::Max() const {
  std::lock_guard lock(mu_);
  return received_.empty() ? Duration{} : *std::max_element(received_.begin(), received_.end());
}

Duration Pings::Avg() const {
  std::lock_guard lock(mu_);
  if (received_.empty()) return Duration{};
  double sum = 0;
  // The sum is taken as double, so many large values cannot overflow the integer count; the mean
  // is then truncated, so 10, 20 and 25 ms give 18.333333 ms.
  for (auto d : received_) sum += static_cast<double>(d.count());
  return Duration(static_cast<Duration::rep>(sum / static_cast<double>(received_.size())));
}

Duration Pings::Jitter() const {
  std::lock_guard lock(mu_);
  if (received_.size() < 2) return Duration{};
  double sum = 0;
  for (std::size_t i = 1; i < received_.size(); ++i) {
    // Differences follow insertion order: 10, 20, 25 ms give (10 + 5) / 2 = 7.5 ms.
    auto diff = received_[i] - received_[i - 1];
    sum += static_cast<double>(diff < Duration::zero() ? -diff.count() : diff.count());
  }
  return Duration(static_cast<Duration::rep>(sum / static_cast<double>(received_.size() - 1)));
}

int Pings::Lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

std::vector<Duration> Pings::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace vyn::anyping
