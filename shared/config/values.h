// Value parsers shared by every override key, and the environment's
// lenient forms.
//
// The override parsers are strict ("true"/"false" only) and log each
// rejection at warn level with the offending "value"; they yield no value
// then. The environment parsers are the lenient ones people expect from
// shell variables (1/t/TRUE/...), and report errors instead of logging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/error.h"

namespace vyn::config {

// The privacy level: "none" (rank 0), "minimal" (rank 1), "full" (rank 2).
// Any other text, the empty one included, ranks and prints like "minimal".
struct IdentifiableLevelType {
  std::string value;

  int Rank() const;
  std::string String() const;
  bool operator==(const IdentifiableLevelType&) const = default;
};
inline constexpr std::string_view kIdentifiableNone = "none";
inline constexpr std::string_view kIdentifiableMinimal = "minimal";
inline constexpr std::string_view kIdentifiableFull = "full";

// Exactly "true" or "false"; else logs "Invalid boolean value".
std::optional<bool> tryBoolean(std::string_view value);
// A base-10 signed 64-bit integer in [min, max]; else logs "Invalid integer
// value" (with "error") or "integer out of bounds" (with "min", "max").
std::optional<std::int64_t> tryInt(std::string_view value, std::int64_t min, std::int64_t max);
// A duration text in [min, max]; else logs "Invalid time duration" (with
// "error") or "Time duration out of bounds" (with "min", "max").
std::optional<Duration> tryTime(std::string_view value, Duration min, Duration max);
// A number in [0, 100]; else logs "Invalid percent" (with "error") or
// "percent out of bounds". NaN is out of bounds.
std::optional<double> tryPercent(std::string_view value);
// "minimal", "full" or "none". The empty text gives "minimal" silently; any
// other text logs "Invalid identifiable level value, forcing minimal".
IdentifiableLevelType tryIdentifiableLevel(std::string_view value);

// Environment booleans: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseEnvBool(std::string_view text);
// Environment integers: base 10, optional sign, fitting the int range.
Result<int> ParseEnvInt(std::string_view text);

}  // namespace vyn::config
