#include "sensor/vynstore/datasets/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vyn::datasets {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that leave the fast path: controls, quote, backslash, the
// HTML-sensitive characters and everything non-ASCII.
constexpr bool NeedsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

struct CareTable {
  bool v[256];
  constexpr CareTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = NeedsCare(static_cast<unsigned char>(i));
  }
};
constexpr CareTable kCare;

char* PutU(char* p, unsigned code) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(code >> 12) & 0xf];
  p[3] = kHex[(code >> 8) & 0xf];
  p[4] = kHex[(code >> 4) & 0xf];
  p[5] = kHex[code & 0xf];
  return p + 6;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not form one (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t ValidSequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  unsigned c = b(i);
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (c == 0xe0) return cont(i + 1, 0xa0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xed) return cont(i + 1, 0x80, 0x9f) && cont(i + 2) ? 3 : 0;
  if (c == 0xf0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xf4) return cont(i + 1, 0x80, 0x8f) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// The end of the run of bytes from i on that need no escaping.
std::size_t PlainRun(const char* in, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: controls and non-ASCII bytes are the ones below
  // 0x20 as signed chars; the rest are compared one by one.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i m = _mm_cmplt_epi8(v, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(m);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && !kCare.v[static_cast<unsigned char>(in[i])]) ++i;
  return i;
}

// Writes the quoted, escaped text at p, which has room for 6 bytes per
// input byte plus the quotes; returns the new end.
char* PutString(char* p, std::string_view s) {
  *p++ = '"';
  const char* in = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the run of bytes that need nothing.
    std::size_t j = PlainRun(in, i, n);
    std::memcpy(p, in + i, j - i);
    p += j - i;
    i = j;
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      const std::size_t len = ValidSequence(s, i);
      if (len == 3 && c == 0xe2 && static_cast<unsigned char>(in[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(in[i + 2]) == 0xa8 || static_cast<unsigned char>(in[i + 2]) == 0xa9)) {
        // U+2028 and U+2029 end lines in JavaScript.
        p = PutU(p, static_cast<unsigned char>(in[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
        i += 3;
      } else if (len > 0) {
        std::memcpy(p, in + i, len);
        p += len;
        i += len;
      } else {
        p = PutU(p, 0xfffd);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        *p++ = '\\';
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        *p++ = '\\';
        break;
      case '\n':
        *p++ = '\\';
        *p++ = 'n';
        break;
      case '\r':
        *p++ = '\\';
        *p++ = 'r';
        break;
      case '\t':
        *p++ = '\\';
        *p++ = 't';
        break;
      default:
        p = PutU(p, c);
        break;
    }
    ++i;
  }
  *p++ = '"';
  return p;
}

// Room for any double: the fixed form of values below 1e21 and every
// exponent form are far shorter.
constexpr std::size_t kDoubleRoom = 64;

std::size_t DoubleChars(double v, char* buf) {
  if (!std::isfinite(v)) {
    buf[0] = '0';
    return 1;
  }
  const double a = std::fabs(v);
  if (a < 1e15 && v == std::trunc(v)) {
    // Whole numbers (most counts and rates) print as integers; the
    // shortest-digits search is not needed for them.
    if (v == 0) {
      if (!std::signbit(v)) {
        buf[0] = '0';
        return 1;
      }
      std::memcpy(buf, "-0", 2);
      return 2;
    }
    return static_cast<std::size_t>(std::to_chars(buf, buf + kDoubleRoom, static_cast<std::int64_t>(v)).ptr - buf);
  }
  if (a < 1e-6 || a >= 1e21) {
    auto res = std::to_chars(buf, buf + kDoubleRoom, v, std::chars_format::scientific);
    // to_chars writes at least two exponent digits ("1e-07"); drop the
    // padding zero so the exponent has no leading zeros ("1e-7").
    char* e = static_cast<char*>(std::memchr(buf, 'e', res.ptr - buf));
    if (e != nullptr && res.ptr - e == 4 && e[2] == '0') {
      e[2] = e[3];
      --res.ptr;
    }
    return static_cast<std::size_t>(res.ptr - buf);
  }
  auto res = std::to_chars(buf, buf + kDoubleRoom, v, std::chars_format::fixed);
  return static_cast<std::size_t>(res.ptr - buf);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  JsonWriter w(out);
  w.String(s);
}

void AppendJsonDouble(std::string& out, double v) {
  JsonWriter w(out);
  w.Double(v);
}

JsonWriter::JsonWriter(std::string& out) : out_(out) {
  p_ = out_.data() + out_.size();
  end_ = p_;
}

void JsonWriter::Grow(std::size_t n) {
  const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
  std::size_t size = std::max<std::size_t>(out_.size() * 2, 1024);
  if (size < used + n) size = used + n + 256;
  out_.resize(size);
  p_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void JsonWriter::Finish() {
  const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
  if (used != out_.size()) out_.resize(used);
  p_ = out_.data() + used;
  end_ = p_;
}

void JsonWriter::Open(char c) {
  char* p = Room(2);
  if (NeedComma()) *p++ = ',';
  *p++ = c;
  p_ = p;
  ++depth_;
  if (depth_ < 64) has_member_ &= ~(std::uint64_t{1} << depth_);
}

void JsonWriter::Close(char c) {
  *Room(1) = c;
  ++p_;
  if (depth_ > 0) --depth_;
}

void JsonWriter::EscapedKey(std::string_view key) {
  char* p = Room(key.size() * 6 + 4);
  if (NeedComma()) *p++ = ',';
  p = PutString(p, key);
  *p++ = ':';
  p_ = p;
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  char* p = Room(s.size() * 6 + 3);
  if (NeedComma()) *p++ = ',';
  p_ = PutString(p, s);
}

void JsonWriter::Int(std::int64_t v) {
  char* p = Room(24);
  if (NeedComma()) *p++ = ',';
  p_ = std::to_chars(p, p + 22, v).ptr;
}

void JsonWriter::Uint(std::uint64_t v) {
  char* p = Room(24);
  if (NeedComma()) *p++ = ',';
  p_ = std::to_chars(p, p + 22, v).ptr;
}

void JsonWriter::Double(double v) {
  char* p = Room(kDoubleRoom + 1);
  if (NeedComma()) *p++ = ',';
  p_ = p + DoubleChars(v, p);
}

void JsonWriter::Bool(bool v) {
  char* p = Room(6);
  if (NeedComma()) *p++ = ',';
  const std::string_view t = v ? "true" : "false";
  std::memcpy(p, t.data(), t.size());
  p_ = p + t.size();
}

void JsonWriter::Null() {
  char* p = Room(5);
  if (NeedComma()) *p++ = ',';
  std::memcpy(p, "null", 4);
  p_ = p + 4;
}

void JsonWriter::Raw(std::string_view json) {
  char* p = Room(json.size() + 1);
  if (NeedComma()) *p++ = ',';
  std::memcpy(p, json.data(), json.size());
  p_ = p + json.size();
}

}  // namespace vyn::datasets
