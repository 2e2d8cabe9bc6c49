#include "shared/vyntime/time.h"

#include <charconv>
#include <limits>

#include "sensor/pkg/base/unix_time.h"

namespace vyn::vyntime {
namespace {

template <typename J>
Result<Time> FromJson(const J& j) {
  if (j.is_number_unsigned()) {
    auto v = j.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Failf("invalid time: {}", j.dump());
    }
    return Time::FromUnixMilli(static_cast<std::int64_t>(v));
  }
  if (j.is_number_integer()) return Time::FromUnixMilli(j.template get<std::int64_t>());
  return Failf("invalid time: {}", j.dump());
}

}  // namespace

Time Time::FromUnixMilli(std::int64_t ms) { return Time(WallTimeFromUnixMilli(ms)); }

std::int64_t Time::UnixMilli() const {
  return std::chrono::floor<std::chrono::milliseconds>(t_.time_since_epoch()).count();
}

nlohmann::ordered_json TimeToJson(Time t) { return t.UnixMilli(); }

Result<Time> TimeFromJson(const nlohmann::ordered_json& j) { return FromJson(j); }
Result<Time> TimeFromJson(const nlohmann::json& j) { return FromJson(j); }

Result<Time> ParseTime(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Failf("invalid time: {:?}", std::string(text));
  }
  return Time::FromUnixMilli(v);
}

}  // namespace vyn::vyntime
