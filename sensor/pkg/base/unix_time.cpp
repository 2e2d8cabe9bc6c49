/*
 * Converts Unix milliseconds to a nanosecond WallTime, clamping inputs whose nanosecond value
 * would overflow.
 */
#include "sensor/pkg/base/unix_time.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace vyn {

WallTime WallTimeFromUnixMilli(std::int64_t ms) {
  static_assert(std::is_same_v<WallTime::duration, std::chrono::nanoseconds>);
  // kLimit is the largest millisecond count whose nanosecond value still fits in rep; anything
  // beyond it is clamped so the conversion cannot overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<WallTime::rep>::max() / 1'000'000;
  return WallTime(std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit)));
}

}  // namespace vyn
