// Time arithmetic shared by the receiver and the sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "sensor/pkg/base/clock.h"

namespace vyn::udpst {

// d in whole units of U, rounded half away from zero.
template <typename U>
std::int64_t RoundTo(Duration d) {
  const std::int64_t unit = std::chrono::duration_cast<Duration>(U(1)).count();
  std::int64_t n = d.count();
  std::int64_t q = n / unit, r = n % unit;
  if (r >= 0 ? 2 * r >= unit : -2 * r >= unit) q += (n >= 0 ? 1 : -1);
  return q;
}
inline std::int64_t RoundMs(Duration d) { return RoundTo<std::chrono::milliseconds>(d); }
inline std::int64_t RoundUs(Duration d) { return RoundTo<std::chrono::microseconds>(d); }

// A wall time as carried on the wire: Unix seconds (low 32 bits) and
// nanoseconds.
struct WireStamp {
  std::uint32_t sec = 0;
  std::uint32_t nsec = 0;
  bool operator==(const WireStamp&) const = default;
};

inline WireStamp ToWire(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000, rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return {static_cast<std::uint32_t>(sec), static_cast<std::uint32_t>(rem)};
}

// now - stamp, signed; the seconds are compared modulo 2^32 so the low-32-bit
// field survives its wrap-around. The peer's stamp may lie ahead of now
// (clock offset), which gives a negative span.
inline Duration SinceWire(WallTime now, WireStamp stamp) {
  WireStamp n = ToWire(now);
  auto dsec = static_cast<std::int32_t>(n.sec - stamp.sec);
  return std::chrono::seconds(dsec) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(n.nsec) - static_cast<std::int64_t>(stamp.nsec));
}

}  // namespace vyn::udpst
