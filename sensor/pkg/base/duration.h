// Durations and their text form.
//
// Periods travel as unit-suffixed text ("1h0m0s", "30s", "500ms", "1.5µs"):
// FormatDuration writes the canonical form and ParseDuration reads it back
// exactly, along with the looser forms people write ("5m", "1h30m",
// "-1.5s", "0"). In JSON a duration is that text, or a number of
// nanoseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/error.h"

namespace vyn {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Errors: `time: invalid duration "<text>"`, `time: missing unit in duration
// "<text>"`, `time: unknown unit "<unit>" in duration "<text>"`.
Result<Duration> ParseDuration(std::string_view text);

// A JSON string in the text form, or a number of nanoseconds (fraction
// dropped); anything else fails with "invalid duration".
Result<Duration> DurationFromJson(const nlohmann::ordered_json& j);
Result<Duration> DurationFromJson(const nlohmann::json& j);
inline nlohmann::ordered_json DurationToJson(Duration d) { return FormatDuration(d); }

}  // namespace vyn
