// Decoding UTF-8 one code point at a time, for code that has to tell valid
// text from stray bytes (quoting, log encoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace vyn {

// Decodes the UTF-8 sequence at s[i] (i < s.size()). Returns the code point
// and its length; an invalid sequence (overlong, surrogate, truncated, above
// U+10FFFF, a stray continuation byte) gives {-1, 1} so the caller can treat
// the byte on its own.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

}  // namespace vyn
