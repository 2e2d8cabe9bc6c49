/*
 * Implements the event model: event type names, UUID parsing and version-7 creation, new events,
 * payload and filter helpers, JSON conversion both ways, and the bus factory. NewEvent passes one
 * timestamp to both the event time and the UUID, so an event's ID carries the millisecond it was
 * made. EventToJson and EventFromJson round-trip key, type, isSample, time and id, but data and
 * metadata come back only as JSON payloads, not as their original typed values.
 */
#include "sensor/events/event.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/uuid.h"

namespace vyn::events {

// Falls back to "event" after the switch for a value outside the three enumerators, so every
// result is a name ParseEventType accepts.
std::string_view ToString(EventType t) {
  switch (t) {
    case EventType::kEvent:
      return "event";
    case EventType::kTrigger:
      return "trigger";
    case EventType::kSchedule:
      return "schedule";
  }
  return "event";
}

vyn::Result<EventType> ParseEventType(std::string_view text) {
  if (text == "event") return EventType::kEvent;
  if (text == "trigger") return EventType::kTrigger;
  if (text == "schedule") return EventType::kSchedule;
  return Failf("unknown event type \"{}\"", text);
}

// --- UUID -----------------------------------------------------------------

std::string Uuid::String() const { return FormatUUID(bytes); }

// True only when all 16 bytes are 0, as in Uuid{} and the result of a failed NewUUID.
bool Uuid::IsZero() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Reads two hex digits for each of the 16 bytes; in the 36-character form, pos steps over a dash
// at index 8, 13, 18 or 23. Example: after bytes 0 to 3, pos is 8, the dash is skipped to 9, and
// byte 4 reads text[9] and text[10]. The dashes are checked first, so every other character must
// be a hex digit.
vyn::Result<Uuid> Uuid::Parse(std::string_view text) {
  const bool dashed = text.size() == 36;
  if (!dashed && text.size() != 32) return Failf("invalid UUID length: {}", text.size());
  if (dashed && (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')) {
    return Failf("invalid UUID format");
  }
  Uuid out;
  std::size_t pos = 0;
  for (auto& b : out.bytes) {
    if (dashed && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    int hi = HexValue(text[pos]);
    int lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return Failf("invalid UUID format");
    b = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

namespace detail {
// Draws the 10 random bytes before anything else; if the source fails, it logs and returns the
// zero Uuid. Otherwise it cuts the wall time to whole milliseconds since the epoch and hands that
// time and the random bytes to UUIDv7Bytes.
Uuid NewUUID(WallTime now, bool (*fill_random)(std::uint8_t* buf, std::size_t n)) {
  std::array<std::uint8_t, 10> rand{};
  if (!fill_random(rand.data(), rand.size())) {
    log::Error("failed to generate UUID", {{"error", Error::New("no random bits available")}});
    return Uuid{};
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return Uuid{UUIDv7Bytes(ms, rand)};
}
}  // namespace detail

namespace {
// Loops because getrandom can return fewer bytes than asked for or be interrupted; EINTR retries,
// and any other error reports failure.
bool SystemRandom(std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}
}  // namespace

Uuid UUID(WallTime now) { return detail::NewUUID(now, &SystemRandom); }

Event NewEvent(std::string key, Payload data, WallTime now) {
  Event e;
  e.Key = std::move(key);
  e.Type = EventType::kEvent;
  e.Data = std::move(data);
  e.Time = vyntime::Time(now);
  e.ID = UUID(now);
  return e;
}

// --- Helpers --------------------------------------------------------------

std::optional<Event> GetOriginatingEvent(const Event& e) {
  // Needs a trigger whose Data holds an Event itself; a trigger read back by EventFromJson carries
  // its data as JSON, so it yields nothing here.
  if (e.Type != EventType::kTrigger) return std::nullopt;
  if (const auto* origin = e.Data.get<Event>()) return *origin;
  return std::nullopt;
}

namespace {
// Maps null to one static empty object so that absent and {} compare equal; every other value
// passes through by reference.
const Result& AsObject(const Result& r) {
  static const Result kEmpty = Result::object();
  return r.is_null() ? kEmpty : r;
}
}  // namespace

bool ResultIsEqual(const Result& a, const Result& b) { return AsObject(a) == AsObject(b); }

// An empty optional becomes null, then {}: comparing nullopt with {} is true, but comparing it
// with {"a":1} is false.
bool ResultIsEqual(const std::optional<Result>& a, const std::optional<Result>& b) {
  static const Result kNull;
  return ResultIsEqual(a ? *a : kNull, b ? *b : kNull);
}

// Tries the JSON-like types in turn. A non-object JSON value or any unlisted type gives {} rather
// than nothing; for example, an int64 5 payload gives {}.
std::optional<Result> AnyToResult(const Payload& p) {
  if (!p) return std::nullopt;
  if (const auto* r = p.get<Result>()) return r->is_object() ? *r : Result::object();
  if (const auto* o = p.get<nlohmann::ordered_json>()) return o->is_object() ? Result(*o) : Result::object();
  if (const auto* m = p.get<std::map<std::string, nlohmann::json>>()) return Result(*m);
  if (const auto* m = p.get<std::unordered_map<std::string, nlohmann::json>>()) return Result(*m);
  return Result::object();
}

broadcast::Filter<Event> KeyPrefixFilter(std::vector<std::string> prefixes) {
  // Each filter owns its moved prefixes. An empty list matches no key, and an empty prefix matches
  // every key.
  return [prefixes = std::move(prefixes)](const Event& e) {
    for (const auto& p : prefixes) {
      if (e.Key.starts_with(p)) return true;
    }
    return false;
  };
}

// --- JSON -----------------------------------------------------------------

nlohmann::ordered_json EventToJson(const Event& e) {
  // ordered_json keeps insertion order, so fields come out as key, type, metadata, data, isSample,
  // time, id, with the three optional ones skipped when empty or false.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["key"] = e.Key;
  j["type"] = ToString(e.Type);
  if (e.Metadata) j["metadata"] = e.Metadata.ToJson();
  if (e.Data) j["data"] = e.Data.ToJson();
  if (e.IsIncomplete) j["isSample"] = true;
  j["time"] = e.Time.UnixMilli();
  j["id"] = e.ID.String();
  return j;
}

namespace {
// One body serves both JSON flavours; J is dependent, so get needs the template keyword. Absent or
// null optional fields keep the Event defaults, including the type event and the zero-byte ID.
template <typename J>
vyn::Result<Event> FromJson(const J& j) {
  if (!j.is_object()) return Failf("invalid event: not an object");
  Event e;
  auto key = j.find("key");
  if (key == j.end() || !key->is_string()) return Failf("invalid event: missing key");
  e.Key = key->template get<std::string>();
  if (auto t = j.find("type"); t != j.end() && !t->is_null()) {
    if (!t->is_string()) return Failf("invalid event: type is not a string");
    auto type = ParseEventType(t->template get<std::string>());
    if (!type) return Fail(Error::Wrap("invalid event", type.error()));
    e.Type = *type;
  }
  // Metadata and data are stored as plain nlohmann::json whatever they held when written.
  if (auto m = j.find("metadata"); m != j.end() && !m->is_null()) e.Metadata = Payload(nlohmann::json(*m));
  if (auto d = j.find("data"); d != j.end() && !d->is_null()) e.Data = Payload(nlohmann::json(*d));
  if (auto s = j.find("isSample"); s != j.end() && !s->is_null()) {
    if (!s->is_boolean()) return Failf("invalid event: isSample is not a boolean");
    e.IsIncomplete = s->template get<bool>();
  }
  if (auto t = j.find("time"); t != j.end() && !t->is_null()) {
    auto time = vyntime::TimeFromJson(*t);
    if (!time) return Fail(Error::Wrap("invalid event", time.error()));
    e.Time = *time;
  }
  if (auto id = j.find("id"); id != j.end() && !id->is_null()) {
    if (!id->is_string()) return Failf("invalid event: id is not a string");
    auto uuid = Uuid::Parse(id->template get<std::string>());
    if (!uuid) return Fail(Error::Wrap("invalid event", uuid.error()));
    e.ID = *uuid;
  }
  return e;
}
}  // namespace

vyn::Result<Event> EventFromJson(const nlohmann::ordered_json& j) { return FromJson(j); }
vyn::Result<Event> EventFromJson(const nlohmann::json& j) { return FromJson(j); }

void to_json(nlohmann::ordered_json& j, const Event& e) { j = EventToJson(e); }
void to_json(nlohmann::json& j, const Event& e) { j = nlohmann::json(EventToJson(e)); }

void to_json(nlohmann::ordered_json& j, const CollectorMetadata& m) {
  j = nlohmann::ordered_json{{"collectorId", m.CollectorID}, {"collectorVersion", m.CollectorVersion}};
}
void to_json(nlohmann::json& j, const CollectorMetadata& m) {
  j = nlohmann::json{{"collectorId", m.CollectorID}, {"collectorVersion", m.CollectorVersion}};
}
// Missing fields become empty strings.
void from_json(const nlohmann::json& j, CollectorMetadata& m) {
  m.CollectorID = j.value("collectorId", "");
  m.CollectorVersion = j.value("collectorVersion", "");
}
void from_json(const nlohmann::ordered_json& j, CollectorMetadata& m) {
  m.CollectorID = j.value("collectorId", "");
  m.CollectorVersion = j.value("collectorVersion", "");
}

// --- The bus --------------------------------------------------------------

std::shared_ptr<NotificationBus> NewNotificationBus(std::size_t buffer_size) {
  // The callback runs once for each event dropped because a queue is full; it checks the level
  // first, so no attributes are built when debug logging is off.
  return broadcast::NewNonBlockingChannel<Event>(buffer_size, [](const Event& e) {
    if (log::Enabled(log::Level::kDebug)) log::Debug("notificationBusOverflow", {{"key", e.Key}});
  });
}

}  // namespace vyn::events
