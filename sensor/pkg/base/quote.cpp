/*
 * Builds a double-quoted copy of s one byte or one sequence at a time. Bytes from 0x80 up are
 * first tried as UTF-8 and copied whole when valid; otherwise they fall through to the escape
 * switch like any other byte.
 */
#include "sensor/pkg/base/quote.h"

#include "sensor/pkg/base/utf8.h"

namespace vyn {

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // When the decode fails, the byte reaches the switch, where c >= 0x7F turns it into \xNN. For
    // example 0xFF becomes \xff, and only that one byte is consumed.
    if (c >= 0x80) {
      if (auto [cp, n] = DecodeRune(s, i); cp >= 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          // The high nibble comes first: 0x1b gives '1' then 'b'.
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace vyn
