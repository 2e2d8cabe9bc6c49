// Randomness behind an interface, so staggers and jitters are reproducible
// in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/clock.h"

namespace vyn {

class Random {
 public:
  virtual ~Random() = default;
  // Uniform in [0, 1).
  virtual double Float64() = 0;
  // Uniform in [0, n); 0 when n <= 0.
  std::int64_t Int63n(std::int64_t n);
  // Uniform in [0, max); zero when max <= 0.
  Duration Jitter(Duration max);
};

// A mutex-guarded engine; seeded from the system's randomness, or from the
// given seed for repeatable runs.
class SeededRandom : public Random {
 public:
  SeededRandom();
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
  double Float64() override;

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

// Returns fixed fractions in turn (then repeats the last), for tests.
class FixedRandom : public Random {
 public:
  explicit FixedRandom(std::vector<double> values) : values_(std::move(values)) {}
  double Float64() override;

 private:
  std::mutex mu_;
  std::vector<double> values_;
  std::size_t next_ = 0;
};

std::shared_ptr<Random> DefaultRandom();

// The one block of kSharedRandomBlockSize random bytes of this process,
// made on first use from the system's cryptographic source (a seeded
// generator when that fails) and only read afterwards. Speed-test uploads
// and the measure server's downloads cycle through it, so no random numbers
// are drawn per transfer and the process holds one such block, not one per
// user.
inline constexpr std::size_t kSharedRandomBlockSize = 1'000'000;
std::string_view SharedRandomBlock();

}  // namespace vyn
