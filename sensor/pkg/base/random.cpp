#include "sensor/pkg/base/random.h"

#include <sys/random.h>

namespace vyn {

std::int64_t Random::Int63n(std::int64_t n) {
  if (n <= 0) return 0;
  auto v = static_cast<std::int64_t>(Float64() * static_cast<double>(n));
  return v >= n ? n - 1 : v;
}

Duration Random::Jitter(Duration max) { return Duration(Int63n(max.count())); }

SeededRandom::SeededRandom() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != sizeof seed) {
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  engine_.seed(seed);
}

double SeededRandom::Float64() {
  std::lock_guard lock(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
}

double FixedRandom::Float64() {
  std::lock_guard lock(mu_);
  if (values_.empty()) return 0;
  double v = values_[std::min(next_, values_.size() - 1)];
  ++next_;
  return v;
}

std::shared_ptr<Random> DefaultRandom() {
  static auto* r = new std::shared_ptr<Random>(std::make_shared<SeededRandom>());
  return *r;
}

}  // namespace vyn
