#include "sensor/pkg/logging/encode.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/utf8.h"

namespace vyn::logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points that print nothing or look like white space: quoting them keeps
// a text record readable and stops tricks such as bidi overrides or line
// separators from disguising where a value ends.
bool HiddenOrSpace(int32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xE000 && cp <= 0xF8FF) ||
         (cp >= 0xE0000 && cp <= 0xE007F) || cp >= 0xF0000;
}

void AppendUnicodeEscape(std::string& out, int32_t cp) {
  if (cp > 0xFFFF) {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    return;
  }
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

struct BrokenDown {
  std::tm tm{};
  long gmtoff = 0;
};

BrokenDown Break(time_t sec, bool utc) {
  BrokenDown b;
  if (utc) {
    gmtime_r(&sec, &b.tm);
  } else {
    localtime_r(&sec, &b.tm);
    b.gmtoff = b.tm.tm_gmtoff;
  }
  return b;
}

// Converting a second to local time takes the time-zone lock inside the C
// library; records of the same second reuse the previous answer.
const BrokenDown& CachedBreak(time_t sec, bool utc) {
  struct Entry {
    time_t sec = 0;
    bool valid = false;
    BrokenDown value;
  };
  thread_local Entry cache[2];
  Entry& e = cache[utc ? 1 : 0];
  if (!e.valid || e.sec != sec) {
    e.value = Break(sec, utc);
    e.sec = sec;
    e.valid = true;
  }
  return e.value;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes that need no escaping
  auto flush = [&](size_t end) { out.append(s.data() + run, end - run); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    if (b < 0x80) {
      flush(i);
      switch (b) {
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
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      run = ++i;
      continue;
    }
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      AppendUnicodeEscape(out, cp);
      i += n;
      run = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

bool TextNeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0 || HiddenOrSpace(cp)) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    if (HiddenOrSpace(cp)) {
      AppendUnicodeEscape(out, cp);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (TextNeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

void AppendRFC3339Millis(std::string& out, WallTime t, bool utc) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto ms = duration_cast<milliseconds>(t - secs).count();
  const BrokenDown& b = CachedBreak(static_cast<time_t>(secs.time_since_epoch().count()), utc);
  const int year = b.tm.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    out += static_cast<char>('0' + year / 1000);
    out += static_cast<char>('0' + year / 100 % 10);
    Append2(out, year % 100);
  } else {
    out += std::to_string(year);
  }
  out += '-';
  Append2(out, b.tm.tm_mon + 1);
  out += '-';
  Append2(out, b.tm.tm_mday);
  out += 'T';
  Append2(out, b.tm.tm_hour);
  out += ':';
  Append2(out, b.tm.tm_min);
  out += ':';
  Append2(out, b.tm.tm_sec);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  Append2(out, static_cast<int>(ms % 100));
  if (b.gmtoff == 0) {
    out += 'Z';
    return;
  }
  long off = b.gmtoff / 60;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  Append2(out, static_cast<int>(off / 60));
  out += ':';
  Append2(out, static_cast<int>(off % 60));
}

std::string FormatRFC3339Millis(WallTime t, bool utc) {
  std::string out;
  AppendRFC3339Millis(out, t, utc);
  return out;
}

std::string LocalDate(WallTime t) {
  using namespace std::chrono;
  const BrokenDown b = Break(static_cast<time_t>(floor<seconds>(t).time_since_epoch().count()), false);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday);
  return buf;
}

namespace {
WallTime LocalMidnight(WallTime t, int add_days) {
  using namespace std::chrono;
  BrokenDown b = Break(static_cast<time_t>(floor<seconds>(t).time_since_epoch().count()), false);
  b.tm.tm_mday += add_days;
  b.tm.tm_hour = b.tm.tm_min = b.tm.tm_sec = 0;
  b.tm.tm_isdst = -1;
  const time_t at = mktime(&b.tm);
  return WallTime(seconds(at));
}
}  // namespace

WallTime LocalDayStart(WallTime t) { return LocalMidnight(t, 0); }
WallTime NextLocalMidnight(WallTime t) { return LocalMidnight(t, 1); }

bool MaskURLCredentials(std::string_view s, std::string& out) {
  size_t pos = s.find("://");
  if (pos == std::string_view::npos) return false;
  bool masked = false;
  size_t copied = 0;
  while (pos != std::string_view::npos) {
    const size_t start = pos + 3;
    size_t end = start;
    while (end < s.size()) {
      const char c = s[end];
      if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
          static_cast<unsigned char>(c) <= ' ') {
        break;
      }
      ++end;
    }
    const std::string_view authority = s.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos && at > 0) {
      if (!masked) out.clear();
      masked = true;
      out.append(s.data() + copied, start - copied);
      out += log::kRedactedText;
      copied = start + at;  // continue with the '@'
    }
    pos = end < s.size() ? s.find("://", end) : std::string_view::npos;
  }
  if (masked) out.append(s.data() + copied, s.size() - copied);
  return masked;
}

void AppendFloat(std::string& out, double v, bool json) {
  if (!std::isfinite(v)) {
    // JSON has no NaN or infinity.
    if (json) {
      out += "null";
    } else {
      out += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    }
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", v);
}

}  // namespace vyn::logging
