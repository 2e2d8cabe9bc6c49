/*
 * Derives integer and duration draws from a single Float64 source. Provides a system-seeded
 * engine, a fixed-sequence source for tests and two process-wide singletons: the default source
 * and one block of random bytes filled on first use.
 */
#include "sensor/pkg/base/random.h"

#include <sys/random.h>

#include <string>

namespace vyn {

std::int64_t Random::Int63n(std::int64_t n) {
  if (n <= 0) return 0;
  // Scales a fraction in [0, 1) to [0, n). For large n the product can round up to n, so that case
  // is pulled back to n - 1.
  auto v = static_cast<std::int64_t>(Float64() * static_cast<double>(n));
  return v >= n ? n - 1 : v;
}

// A max of zero or less reaches Int63n's n <= 0 case and yields no jitter.
Duration Random::Jitter(Duration max) { return Duration(Int63n(max.count())); }

SeededRandom::SeededRandom() {
  std::uint64_t seed = 0;
  // A failed or short getrandom falls back to the monotonic clock's count as the seed.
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
  // Once next_ passes the end, the last value repeats: {0.2, 0.7} yields 0.2, 0.7, 0.7 and so on.
  double v = values_[std::min(next_, values_.size() - 1)];
  ++next_;
  return v;
}

std::shared_ptr<Random> DefaultRandom() {
  // The shared pointer is heap-allocated and never deleted, so it stays valid for callers during
  // static destruction at exit.
  static auto* r = new std::shared_ptr<Random>(std::make_shared<SeededRandom>());
  return *r;
}

std::string_view SharedRandomBlock() {
  static const std::string* block = [] {
    auto* b = new std::string(kSharedRandomBlockSize, '\0');
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so it loops. A zero or negative return stops
    // the loop, and the remainder is then filled from mt19937_64.
    while (filled < b->size()) {
      const ssize_t k = ::getrandom(b->data() + filled, b->size() - filled, 0);
      if (k <= 0) break;
      filled += static_cast<std::size_t>(k);
    }
    if (filled < b->size()) {
      std::mt19937_64 prng(std::random_device{}() ^
                           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
      for (std::size_t i = filled; i < b->size(); ++i) (*b)[i] = static_cast<char>(prng());
    }
    return b;
  }();
  return *block;
}

}  // namespace vyn
