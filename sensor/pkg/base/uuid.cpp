/*
 * Builds version-7 UUIDs. The millisecond timestamp goes big-endian into the first six bytes and
 * the random bytes fill the rest. Version and variant bits then overwrite the top of bytes 6 and
 * 8, and FormatUUID writes the 8-4-4-4-12 hex text.
 */
#include "sensor/pkg/base/uuid.h"

#include <sys/random.h>

namespace vyn {

std::array<std::uint8_t, 16> UUIDv7Bytes(std::int64_t unix_ms, const std::array<std::uint8_t, 10>& rand) {
  std::array<std::uint8_t, 16> b{};
  auto ms = static_cast<std::uint64_t>(unix_ms);
  // Shifts of 40, 32 and so on down to 0 take the low 48 bits, most significant byte first; any
  // higher bits of ms are dropped.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  for (int i = 0; i < 10; ++i) b[6 + i] = rand[i];
  // Byte 6 keeps 4 random bits and byte 8 keeps 6, so 80 random bits minus 4 minus 2 leaves the 74
  // used.
  b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0f));  // version 7
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3f));  // variant 10
  return b;
}

std::string FormatUUID(const std::array<std::uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

std::string NewUUIDv7(WallTime now) {
  std::array<std::uint8_t, 10> rand{};
  // A failed or short read returns kZeroUUID instead of an ID built from unfilled random bytes.
  if (getrandom(rand.data(), rand.size(), 0) != static_cast<ssize_t>(rand.size())) return kZeroUUID;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return FormatUUID(UUIDv7Bytes(ms, rand));
}

}  // namespace vyn
