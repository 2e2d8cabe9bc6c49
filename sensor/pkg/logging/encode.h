// Low-level pieces of the record formats: JSON string escaping, the text
// format's quoting, RFC 3339 times with milliseconds, local dates and the
// masking of credentials carried in URLs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sensor/pkg/base/clock.h"

namespace vyn::logging {

// Appends s as a quoted JSON string. Control characters, quotes and
// backslashes are escaped, invalid UTF-8 becomes U+FFFD, and U+2028/U+2029
// are escaped so a record stays one line for every JSON reader.
void AppendJSONString(std::string& out, std::string_view s);

// True when a text-format key or value must be quoted: it is empty, or holds
// a space, '=', '"', a control character, invalid UTF-8 or a non-printing
// or space-like code point (line and paragraph separators, bidi controls).
bool TextNeedsQuoting(std::string_view s);
// Appends s as a double-quoted, escaped text; the result never contains a raw
// control character, so a value can not start a forged record.
void AppendQuoted(std::string& out, std::string_view s);
// Appends s as a text-format key or value, quoted only when needed.
void AppendTextValue(std::string& out, std::string_view s);

// "2006-01-02T15:04:05.000-07:00" in local time, or "...Z" with utc.
void AppendRFC3339Millis(std::string& out, WallTime t, bool utc);
std::string FormatRFC3339Millis(WallTime t, bool utc);

// The local date "YYYY-MM-DD" of t.
std::string LocalDate(WallTime t);
// The first instant of the local day of t, and of the day after it.
WallTime LocalDayStart(WallTime t);
WallTime NextLocalMidnight(WallTime t);

// Masks the user-info of every URL inside s ("scheme://user:pass@host"
// becomes "scheme://[REDACTED]@host", as log::RedactURL writes it).
// Returns false, leaving out untouched, when s has none. Records pass every
// message and text value through this, so a URL that slipped into an error
// text does not carry its password into a log line.
bool MaskURLCredentials(std::string_view s, std::string& out);

// Shortest text that reads back as the same double. In JSON a NaN or an
// infinity is written as null.
void AppendFloat(std::string& out, double v, bool json);

}  // namespace vyn::logging
