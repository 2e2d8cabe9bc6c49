/*
 * Checks the event model against fixed expectations: exact JSON text and field order, round trips
 * and rejected input, UUID version bits, time order and parsing, Payload access and serialization,
 * the helpers, and the bus dropping events past a subscriber's buffer. Tests build values
 * directly, often with designated initializers, and compare dumped strings or parsed values.
 */
#include "sensor/events/event.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/uuid.h"

namespace vyn::events {
namespace {

// A fixed ID lets the expected JSON strings spell the id out.
Uuid FixedId() { return *Uuid::Parse("01890a5d-ac96-774b-bcce-b302099a8057"); }

TEST(EventJson, FieldsInOrderWithEmptyOnesOmitted) {
  Event bare;
  bare.Key = "runtime.paused";
  bare.Time = vyntime::Time::FromUnixMilli(1700000000123);
  bare.ID = FixedId();
  // The bare event shows the fixed field order, and that empty metadata, empty data and a false
  // isSample are left out.
  EXPECT_EQ(
      EventToJson(bare).dump(),
      R"({"key":"runtime.paused","type":"event","time":1700000000123,"id":"01890a5d-ac96-774b-bcce-b302099a8057"})");

  Event full = bare;
  full.Key = "network.changed";
  // CollectorMetadata and Result both convert into a Payload, and each serializes through its own
  // to_json.
  full.Metadata = CollectorMetadata{"network", "1.2"};
  full.Data = Result{{"ssid", "home"}, {"up", true}};
  full.IsIncomplete = true;
  EXPECT_EQ(EventToJson(full).dump(),
            R"({"key":"network.changed","type":"event","metadata":{"collectorId":"network","collectorVersion":"1.2"},)"
            R"("data":{"ssid":"home","up":true},"isSample":true,"time":1700000000123,)"
            R"("id":"01890a5d-ac96-774b-bcce-b302099a8057"})");

  // A trigger event nests the originating event and leaves time zero.
  Event trigger;
  trigger.Key = "refresh";
  trigger.Type = EventType::kTrigger;
  // Data holds the whole Event, so its JSON is the nested EventToJson output; Time is never set,
  // so it serializes as 0.
  trigger.Data = full;
  trigger.ID = full.ID;
  auto j = EventToJson(trigger);
  EXPECT_EQ(j["type"], "trigger");
  EXPECT_EQ(j["time"], 0);
  EXPECT_EQ(j["data"], EventToJson(full));
}

TEST(EventJson, RoundTripsAndRejectsMalformedInput) {
  Event e = NewEvent("bandwidth.top.refresh", Result{{"duration", "10s"}});
  e.Metadata = CollectorMetadata{"bandwidth", "2"};
  // Reparsing as plain json exercises the unordered overload. Data comes back as JSON and is
  // compared through AnyToResult; metadata is compared only through its JSON, because the
  // CollectorMetadata type does not survive.
  auto back = EventFromJson(nlohmann::json::parse(EventToJson(e).dump()));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Key, e.Key);
  EXPECT_EQ(back->Type, EventType::kEvent);
  EXPECT_EQ(back->Time.UnixMilli(), e.Time.UnixMilli());
  EXPECT_EQ(back->ID, e.ID);
  EXPECT_EQ(AnyToResult(back->Data), (Result{{"duration", "10s"}}));
  EXPECT_EQ(back->Metadata.ToJson()["collectorId"], "bandwidth");

  // Each input reaches a different failure in FromJson: not an object, no key, unknown type,
  // unreadable time, bad id, and non-boolean isSample.
  for (const char* bad : {
           R"([])",
           R"({"type":"event"})",
           R"({"key":"k","type":"tick"})",
           R"({"key":"k","time":"yesterday"})",
           R"({"key":"k","id":"not-a-uuid"})",
           R"({"key":"k","isSample":"yes"})",
       }) {
    EXPECT_FALSE(EventFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

// All hundred IDs share one instant, so their uniqueness rests on the random bytes alone.
TEST(Uuid, VersionSevenTimeOrderedAndParsed) {
  const auto now = FakeClock::DefaultStart();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid id = UUID(now);
    std::string text = id.String();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '7');                                          // version
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);  // variant 10
    std::int64_t stamp = 0;
    // Rebuilds the 48-bit millisecond stamp from the first six bytes, read big-endian.
    for (int b = 0; b < 6; ++b) stamp = stamp << 8 | id.bytes[b];
    EXPECT_EQ(stamp, ms);
    EXPECT_EQ(Uuid::Parse(text), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  // Uuid compares its bytes in order and the stamp comes first, so a later millisecond sorts
  // higher whatever the random bytes are.
  EXPECT_LT(UUID(now), UUID(now + std::chrono::milliseconds(1)));

  // The undashed upper-case form parses to the same bytes as the dashed lower-case one.
  EXPECT_EQ(Uuid::Parse("01890A5DAC96774BBCCEB302099A8057"), FixedId());
  // The empty string and the 35-character text fail the length check, the underscore fails the
  // dash check, and g fails the hex check.
  for (const char* bad : {"", "01890a5d-ac96-774b-bcce-b302099a805", "01890a5d_ac96-774b-bcce-b302099a8057",
                          "01890a5d-ac96-774b-bcce-b302099a805g"}) {
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
  }
}

TEST(Uuid, NoRandomnessGivesTheZeroIdAndALogLine) {
  log::Capture logs;
  // A captureless lambda converts to the function pointer; returning false stands for no
  // randomness.
  Uuid id = detail::NewUUID(FakeClock::DefaultStart(), [](std::uint8_t*, std::size_t) { return false; });
  EXPECT_TRUE(id.IsZero());
  EXPECT_EQ(id.String(), kZeroUUID);
  EXPECT_TRUE(logs.Has("failed to generate UUID"));
  EXPECT_FALSE(logs.AttrOf("failed to generate UUID", "error").empty());
}

// Options serializes through its ordered_json to_json; Opaque has no to_json, so its payload's
// JSON is null until WithJson supplies one.
struct Options {
  int n = 0;
};
void to_json(nlohmann::ordered_json& j, const Options& o) { j = {{"n", o.n}}; }
struct Opaque {};

TEST(Payload, TypedAccessSharedValueAndJson) {
  Payload empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get<int>(), nullptr);
  EXPECT_TRUE(empty.ToJson().is_null());

  Payload n(std::int64_t{42});
  ASSERT_NE(n.get<std::int64_t>(), nullptr);
  EXPECT_EQ(*n.get<std::int64_t>(), 42);
  EXPECT_EQ(n.get<int>(), nullptr);  // exact type only
  EXPECT_EQ(n.ToJson(), 42);

  Payload text("connected");
  ASSERT_NE(text.get<std::string>(), nullptr);
  EXPECT_EQ(text.ToJson(), "connected");

  // Typed options travel as shared pointers to const: JSON of the pointee.
  auto opts = std::make_shared<const Options>(Options{7});
  Payload p(opts);
  ASSERT_NE(p.get<std::shared_ptr<const Options>>(), nullptr);
  EXPECT_EQ(p.get<std::shared_ptr<const Options>>()->get(), opts.get());
  EXPECT_EQ(p.ToJson(), (nlohmann::ordered_json{{"n", 7}}));
  EXPECT_TRUE(Payload(std::shared_ptr<const Options>()).ToJson().is_null());

  Payload copy = p;
  EXPECT_TRUE(copy.SameValue(p));  // copies share the value

  EXPECT_TRUE(Payload(Opaque{}).ToJson().is_null());
  auto custom = Payload::WithJson<Opaque>(Opaque{}, [](const Opaque&) { return nlohmann::ordered_json("opaque"); });
  EXPECT_EQ(custom.ToJson(), "opaque");
  EXPECT_TRUE(custom.holds<Opaque>());
}

TEST(Helpers, GetOriginatingEvent) {
  Event origin = NewEvent("network.changed");
  // Data = origin stores the Event itself, which is what GetOriginatingEvent looks for.
  Event trigger{.Key = "refresh", .Type = EventType::kTrigger, .Data = origin, .ID = origin.ID};
  auto got = GetOriginatingEvent(trigger);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, "network.changed");
  EXPECT_EQ(got->ID, origin.ID);

  // A trigger without Event data, and Event data without the trigger type, both give nothing.
  Event not_event_data{.Key = "refresh", .Type = EventType::kTrigger, .Data = Result{{"a", 1}}};
  EXPECT_FALSE(GetOriginatingEvent(not_event_data));
  Event not_trigger{.Key = "x", .Type = EventType::kEvent, .Data = origin};
  EXPECT_FALSE(GetOriginatingEvent(not_trigger));
}

TEST(Helpers, AnyToResultAndResultIsEqual) {
  const Result r{{"a", 1}, {"b", {{"c", true}}}};
  EXPECT_FALSE(AnyToResult(Payload()));
  EXPECT_EQ(AnyToResult(Payload(r)), r);
  EXPECT_EQ(AnyToResult(Payload(std::map<std::string, nlohmann::json>{{"a", 1}})), (Result{{"a", 1}}));
  // Values that are not objects give an empty object, not nothing.
  EXPECT_EQ(AnyToResult(Payload(std::int64_t{5})), Result::object());
  EXPECT_EQ(AnyToResult(Payload(nlohmann::json(3))), Result::object());

  // Key order does not matter, because nlohmann::json objects keep their keys sorted.
  EXPECT_TRUE(ResultIsEqual(r, Result{{"b", {{"c", true}}}, {"a", 1}}));
  EXPECT_FALSE(ResultIsEqual(r, Result{{"a", 1}, {"b", {{"c", false}}}}));
  EXPECT_FALSE(ResultIsEqual(r, Result{{"a", 1}}));
  // Absent and null both equal an empty object, but not a non-empty one.
  EXPECT_TRUE(ResultIsEqual(std::nullopt, Result::object()));
  EXPECT_TRUE(ResultIsEqual(Result(), Result::object()));
  EXPECT_FALSE(ResultIsEqual(std::nullopt, r));
}

TEST(Helpers, KeyPrefixFilterIsAPlainPrefixTest) {
  struct Case {
    std::vector<std::string> prefixes;
    const char* key;
    bool match;
  };
  // The last two rows are the edge cases: no prefixes match nothing, and the empty prefix matches
  // every key.
  for (const auto& c : std::vector<Case>{
           {{"runtime."}, "runtime.paused", true},
           {{"runtime."}, "runtime", false},
           {{"network.changed"}, "network.changed", true},
           {{"network.changed"}, "network.changedSoon", true},  // no dot boundary
           {{"a", "network."}, "network.changed", true},
           {{}, "network.changed", false},
           {{""}, "anything", true},
       }) {
    Event e{.Key = c.key};
    EXPECT_EQ(KeyPrefixFilter(c.prefixes)(e), c.match) << c.key;
  }
}

TEST(NotificationBus, DropsBeyondTheBufferWithADebugLine) {
  log::Capture logs;
  // With a buffer of two and the subscriber made before publishing, two of the three events fit,
  // and the one that is dropped is logged once.
  auto bus = NewNotificationBus(2);
  auto sub = bus->Subscribe(Context::Background());
  for (int i = 0; i < 3; ++i) bus->Publish(NewEvent("runtime.resumed"));
  EXPECT_EQ(sub->Len(), 2u);
  ASSERT_EQ(logs.Count("notificationBusOverflow"), 1u);
  EXPECT_EQ(logs.AttrOf("notificationBusOverflow", "key"), "runtime.resumed");
  EXPECT_EQ(logs.Records().front().level, log::Level::kDebug);
}

}  // namespace
}  // namespace vyn::events
