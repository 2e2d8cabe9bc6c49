// Events: what happens inside the sensor, as published on its bus.
//
// Collectors publish observations, the sensor publishes life-cycle events,
// the API and cloud commands publish requests; monitors turn matching events
// into triggers for their collectors. Copying an Event costs its key and two
// shared pointers (data and metadata are Payloads).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/events/keys.h"
#include "sensor/events/payload.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/broadcast/broadcast.h"
#include "shared/vyntime/time.h"

namespace vyn::events {

// JSON: "event", "trigger", "schedule".
enum class EventType : std::uint8_t {
  kEvent,     // an observation or a request, from any publisher
  kTrigger,   // a matching bus event handed to a collector by its monitor
  kSchedule,  // a periodic tick of a trigger with a minimum period
};
std::string_view ToString(EventType t);
vyn::Result<EventType> ParseEventType(std::string_view text);

// A 16-byte identifier; the events' IDs are version-7 UUIDs. JSON: the
// canonical 36-character lower-case text.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  std::string String() const;
  bool IsZero() const;
  // The 36-character form (either letter case); also 32 hex digits.
  static vyn::Result<Uuid> Parse(std::string_view text);

  auto operator<=>(const Uuid&) const = default;
};

// A new version-7 UUID. When the system has no randomness to give it logs
// "failed to generate UUID" and returns the zero UUID.
Uuid UUID(WallTime now = std::chrono::system_clock::now());

struct Event {
  std::string Key;                     // "key": dotted name, e.g. "response.internet.connected"
  EventType Type = EventType::kEvent;  // "type"
  Payload Metadata;                    // "metadata", omitted when empty
  Payload Data;                        // "data", omitted when empty
  bool IsIncomplete = false;           // "isSample", omitted when false
  vyntime::Time Time;                  // "time": Unix milliseconds
  Uuid ID;                             // "id"
};

// A published observation or request: Type "event", Time now, a fresh ID.
Event NewEvent(std::string key, Payload data = {}, WallTime now = std::chrono::system_clock::now());

// Who produced an event. JSON: "collectorId", "collectorVersion".
struct CollectorMetadata {
  std::string CollectorID;
  std::string CollectorVersion;

  bool operator==(const CollectorMetadata&) const = default;
};

// A string-keyed map of any values, the payload of change events.
using Result = nlohmann::json;

// A copy of the originating event when e is a trigger event whose data holds
// an Event; nothing otherwise.
std::optional<Event> GetOriginatingEvent(const Event& e);

// Deep equality; an absent (null) result counts as empty.
bool ResultIsEqual(const Result& a, const Result& b);
bool ResultIsEqual(const std::optional<Result>& a, const std::optional<Result>& b);

// A payload as a Result: a Result or string-keyed map comes back as it is,
// no value gives nothing, any other value gives an empty Result.
std::optional<Result> AnyToResult(const Payload& p);

// An event filter accepting keys that start with any of the prefixes (plain
// string prefixes, no dot boundary). No prefixes accept nothing.
broadcast::Filter<Event> KeyPrefixFilter(std::vector<std::string> prefixes);

// --- JSON -----------------------------------------------------------------

nlohmann::ordered_json EventToJson(const Event& e);
// Data and metadata come back as JSON values (objects as Result). Fails on a
// missing key, an unknown type or a malformed time or id.
vyn::Result<Event> EventFromJson(const nlohmann::ordered_json& j);
vyn::Result<Event> EventFromJson(const nlohmann::json& j);

void to_json(nlohmann::ordered_json& j, const Event& e);
void to_json(nlohmann::json& j, const Event& e);
void to_json(nlohmann::ordered_json& j, const CollectorMetadata& m);
void to_json(nlohmann::json& j, const CollectorMetadata& m);
void from_json(const nlohmann::json& j, CollectorMetadata& m);
void from_json(const nlohmann::ordered_json& j, CollectorMetadata& m);

// --- The bus --------------------------------------------------------------

using NotificationBus = broadcast::Channel<Event>;
inline constexpr std::size_t kBusBufferSize = 128;

// The sensor's bus: drop-on-full queues of buffer_size events; each drop logs
// "notificationBusOverflow" (debug, "key").
std::shared_ptr<NotificationBus> NewNotificationBus(std::size_t buffer_size = kBusBufferSize);

namespace detail {
// UUID() with the random source given (fills the buffer; false on failure).
Uuid NewUUID(WallTime now, bool (*fill_random)(std::uint8_t* buf, std::size_t n));
}  // namespace detail

}  // namespace vyn::events
