// Wire pieces of the HTTP/3 pinger that need no QUIC stack: the QUIC
// variable-length integer and the hand-encoded HEAD request header block.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/error.h"

namespace vyn::anyping {

// The variable-length integer of QUIC: 1, 2, 4 or 8 bytes, big-endian,
// the two top bits giving the length. Values above 2^62-1 do not fit and
// are refused.
Result<std::vector<std::uint8_t>> encodeVarInt(std::uint64_t n);

// A QPACK field section without dynamic-table references: ":method" HEAD,
// ":scheme", ":authority", ":path", "user-agent", each a literal field
// line with a literal name and no Huffman coding.
Result<std::vector<std::uint8_t>> qpackEncodeHEADRequest(std::string_view authority, std::string_view path,
                                                         std::string_view scheme);

}  // namespace vyn::anyping
