#include "shared/config/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "sensor/pkg/base/log.h"

namespace vyn::config {
namespace {

// The errors read like the standard number parsers' so that messages name
// both the text and the problem.
Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (digits.empty() || (digits[0] == '-' && text[0] == '+')) {
    return Failf("strconv.ParseInt: parsing {:?}: invalid syntax", std::string(text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Failf("strconv.ParseInt: parsing {:?}: value out of range", std::string(text));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Failf("strconv.ParseInt: parsing {:?}: invalid syntax", std::string(text));
  }
  return v;
}

Result<double> ParseFloat64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (digits[0] == '-' && text[0] == '+') || ec == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    return Failf("strconv.ParseFloat: parsing {:?}: invalid syntax", std::string(text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Failf("strconv.ParseFloat: parsing {:?}: value out of range", std::string(text));
  }
  return v;
}

}  // namespace

int IdentifiableLevelType::Rank() const {
  if (value == kIdentifiableNone) return 0;
  if (value == kIdentifiableFull) return 2;
  return 1;
}

std::string IdentifiableLevelType::String() const { return value.empty() ? std::string(kIdentifiableMinimal) : value; }

std::optional<bool> tryBoolean(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  log::Warn("Invalid boolean value", {{"value", value}});
  return std::nullopt;
}

std::optional<std::int64_t> tryInt(std::string_view value, std::int64_t min, std::int64_t max) {
  auto v = ParseInt64(value);
  if (!v) {
    log::Warn("Invalid integer value", {{"value", value}, {"error", v.error()}});
    return std::nullopt;
  }
  if (*v < min || *v > max) {
    log::Warn("integer out of bounds", {{"value", value}, {"min", min}, {"max", max}});
    return std::nullopt;
  }
  return *v;
}

std::optional<Duration> tryTime(std::string_view value, Duration min, Duration max) {
  auto d = ParseDuration(value);
  if (!d) {
    log::Warn("Invalid time duration", {{"value", value}, {"error", d.error()}});
    return std::nullopt;
  }
  if (*d < min || *d > max) {
    log::Warn("Time duration out of bounds", {{"value", value}, {"min", min}, {"max", max}});
    return std::nullopt;
  }
  return *d;
}

std::optional<double> tryPercent(std::string_view value) {
  auto v = ParseFloat64(value);
  if (!v) {
    log::Warn("Invalid percent", {{"value", value}, {"error", v.error()}});
    return std::nullopt;
  }
  if (!(*v >= 0 && *v <= 100)) {
    log::Warn("percent out of bounds", {{"value", value}});
    return std::nullopt;
  }
  return *v;
}

IdentifiableLevelType tryIdentifiableLevel(std::string_view value) {
  if (value == kIdentifiableMinimal || value == kIdentifiableFull || value == kIdentifiableNone) {
    return {std::string(value)};
  }
  if (!value.empty()) log::Warn("Invalid identifiable level value, forcing minimal", {{"value", value}});
  return {std::string(kIdentifiableMinimal)};
}

Result<bool> ParseEnvBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Failf("strconv.ParseBool: parsing {:?}: invalid syntax", std::string(text));
}

Result<int> ParseEnvInt(std::string_view text) {
  auto v = ParseInt64(text);
  if (!v) return Fail(v.error());
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return Failf("strconv.ParseInt: parsing {:?}: value out of range", std::string(text));
  }
  return static_cast<int>(*v);
}

}  // namespace vyn::config
