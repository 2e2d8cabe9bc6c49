/*
 * Hand-encodes the QUIC variable-length integer and a QPACK header block for an HTTP/3 HEAD
 * request. qpackEncodeHEADRequest writes a two-byte prefix and then five literal field lines
 * through LiteralField, which writes each length with PrefixInt.
 */
#include "sensor/pkg/anyping/h3_wire.h"

#include "sensor/pkg/anyping/pinger.h"

namespace vyn::anyping {
namespace {

// An integer with an n-bit prefix (the HPACK/QPACK integer); flags holds
// the bits above the prefix in the first byte.
void PrefixInt(std::vector<std::uint8_t>& out, std::uint8_t flags, int prefix_bits, std::uint64_t v) {
  // For example, prefix_bits 3 gives max 7: v=10 writes flags|7 then 3, and v=7 writes flags|7
  // then 0, because only values below max fit in the prefix.
  const std::uint64_t max = (1u << prefix_bits) - 1;
  if (v < max) {
    out.push_back(static_cast<std::uint8_t>(flags | v));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(flags | max));
  v -= max;
  // The remainder follows in 7-bit groups, lowest first, with 0x80 marking that another byte
  // follows.
  while (v >= 128) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void LiteralField(std::vector<std::uint8_t>& out, std::string_view name, std::string_view value) {
  // For example, ":method" (7 bytes) encodes its length as 0x27 0x00, because 7 does not fit below
  // the 3-bit maximum.
  PrefixInt(out, 0x20, 3, name.size());  // 001 N=0 H=0, name length
  out.insert(out.end(), name.begin(), name.end());
  PrefixInt(out, 0x00, 7, value.size());  // H=0, value length
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

Result<std::vector<std::uint8_t>> encodeVarInt(std::uint64_t n) {
  // For example, 37 is the single byte 0x25, and 15293 (0x3bbd) is 0x7b 0xbd, where 0x40 marks the
  // two-byte form.
  if (n < (1ull << 6)) return std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)};
  if (n < (1ull << 14))
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x40 | (n >> 8)), static_cast<std::uint8_t>(n)};
  if (n < (1ull << 30)) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x80 | (n >> 24)), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  }
  // Below 2^62 the top two bits of the first byte are free for the 0xc0 length mark.
  if (n >= (1ull << 62)) return Failf("varint value {} too large", n);
  std::vector<std::uint8_t> out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  out[0] |= 0xc0;
  return out;
}

Result<std::vector<std::uint8_t>> qpackEncodeHEADRequest(std::string_view authority, std::string_view path,
                                                         std::string_view scheme) {
  if (authority.empty() || path.empty() || scheme.empty()) {
    return Fail(Error::New("authority, path, and scheme must be non-empty"));
  }
  // Both zero, so the block refers to no dynamic table entry.
  std::vector<std::uint8_t> out = {0x00, 0x00};  // required insert count 0, base 0
  // Pseudo-header fields go first and user-agent goes last, since HTTP/3 needs pseudo-headers
  // before regular fields.
  LiteralField(out, ":method", "HEAD");
  LiteralField(out, ":scheme", scheme);
  LiteralField(out, ":authority", authority);
  LiteralField(out, ":path", path);
  LiteralField(out, "user-agent", HTTPUserAgent());
  return out;
}

}  // namespace vyn::anyping
