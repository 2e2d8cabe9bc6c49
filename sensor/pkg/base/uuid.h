// Version-7 UUIDs: 48 bits of Unix milliseconds, then random bits, so IDs
// sort by creation time.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sensor/pkg/base/clock.h"

namespace vyn {

inline constexpr const char* kZeroUUID = "00000000-0000-0000-0000-000000000000";

// The 36-character lower-case text form. Falls back to kZeroUUID when the
// system has no randomness to give.
std::string NewUUIDv7(WallTime now = std::chrono::system_clock::now());

// The bytes for given inputs (74 random bits are taken from rand).
std::array<std::uint8_t, 16> UUIDv7Bytes(std::int64_t unix_ms, const std::array<std::uint8_t, 10>& rand);
std::string FormatUUID(const std::array<std::uint8_t, 16>& bytes);

}  // namespace vyn
