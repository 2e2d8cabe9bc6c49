// The two record formats.
//
// JSON, one object per line:
//   {"time":"2026-01-01T10:00:00.123+01:00","level":"INFO","msg":"Started","port":7443}
// Text, one line of key=value pairs, values quoted when they need it:
//   time=2026-01-01T10:00:00.123+01:00 level=INFO msg=Started port=7443
//
// "time" has milliseconds and the local zone offset ("Z" in UTC), attributes
// follow in call order. Secrets never reach a line: Redacted values print
// log::kRedactedText and credentials inside URLs in the message or a text
// value are masked. Values that could break a line are escaped, so one
// record is always one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sensor/pkg/base/log.h"

namespace vyn::logging {

enum class Format { kJSON, kText };

// Appends the whole line, newline included.
void AppendRecord(std::string& out, const log::Record& r, Format format, bool utc);
std::string FormatRecord(const log::Record& r, Format format, bool utc);

// One record's lines, each built on first use and shared by every output
// that wants the same format and time zone. The part after "time" is built
// once per format, so the UTC copy for the remote buffer costs only a time.
class FormattedRecord {
 public:
  explicit FormattedRecord(const log::Record& r) : r_(r) {}
  const std::string& Line(Format format, bool utc);

 private:
  const log::Record& r_;
  std::optional<std::string> body_[2];
  std::optional<std::string> line_[2][2];
};

}  // namespace vyn::logging
