// Instants as the system exchanges them: JSON integers of Unix milliseconds.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/error.h"

namespace vyn::vyntime {

// A wall-clock instant. JSON form: an integer of Unix milliseconds (sub-
// millisecond parts are dropped when written). The zero value is the Unix
// epoch.
class Time {
 public:
  Time() = default;
  explicit Time(WallTime t) : t_(t) {}

  static Time FromUnixMilli(std::int64_t ms);
  static Time Now(const Clock& clock) { return Time(clock.Now()); }

  // Milliseconds since the Unix epoch, rounded towards the past.
  std::int64_t UnixMilli() const;
  WallTime Wall() const { return t_; }
  bool IsZero() const { return t_ == WallTime{}; }

  auto operator<=>(const Time&) const = default;

 private:
  WallTime t_{};
};

nlohmann::ordered_json TimeToJson(Time t);
// Accepts a JSON integer of milliseconds; anything else fails with
// "invalid time: <json>".
Result<Time> TimeFromJson(const nlohmann::ordered_json& j);
Result<Time> TimeFromJson(const nlohmann::json& j);
// The text form of the same: a base-10 integer of milliseconds.
Result<Time> ParseTime(std::string_view text);

// Lets records that hold a Time be written with nlohmann's conversions.
inline void to_json(nlohmann::ordered_json& j, const Time& t) { j = t.UnixMilli(); }
inline void to_json(nlohmann::json& j, const Time& t) { j = t.UnixMilli(); }

}  // namespace vyn::vyntime
