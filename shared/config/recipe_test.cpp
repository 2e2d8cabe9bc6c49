/*
 * Tests the embedded recipe set and the recipe JSON rules: decoding and re-encoding, omission of
 * empty fields, duration parsing, the options type check on encode, change classification and
 * binding of environment variables into options. Most tests start from the embedded recipes
 * through Embedded() and then edit copies. This leaves the shared decoded set and its shared
 * options objects untouched between cases.
 */
#include "shared/config/recipe.h"

#include <gtest/gtest.h>

#include "shared/config/options.h"
#include "shared/config/recipes.h"

namespace vyn::config {
namespace {

using namespace std::chrono_literals;
using J = nlohmann::ordered_json;

// A decode failure is recorded as a test failure and an empty map is returned, so the calling test
// then fails at its own lookup and does not crash here.
std::map<std::string, Recipe> Embedded() {
  auto recipes = GetEmbeddedRecipes();
  EXPECT_TRUE(recipes.has_value()) << recipes.error().Message();
  return recipes ? *recipes : std::map<std::string, Recipe>{};
}

// The embedded documents are part of the program's interface: override keys
// name their triggers, and the sensor publishes the events their prefixes
// match. A document that stops decoding would leave the sensor measuring
// nothing.
TEST(EmbeddedRecipesTest, AllNineDecodeWithTheirTypedOptions) {
  auto recipes = Embedded();
  std::vector<std::string> keys;
  for (const auto& [key, r] : recipes) keys.push_back(key);
  // The keys come out sorted because the result is a std::map, so this list is in alphabetical
  // order and not in file order.
  EXPECT_EQ(keys, (std::vector<std::string>{"bandwidth", "geoip", "nearby_ap", "network", "network_link", "response",
                                            "runtime", "system_telemetry", "vynit"}));
  for (const auto& [key, r] : recipes) {
    SCOPED_TRACE(key);
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.collector.name, key);
    EXPECT_EQ(r.version, "0.1");
    EXPECT_EQ(r.maintainer.name, "Vyn");
    EXPECT_FALSE(r.description.empty());
    // A recipe has options exactly when its collector is one of the names with a typed options
    // record.
    EXPECT_EQ(r.collector.options != nullptr, HasTypedOptions(key));
    // Canonical text survives a decode/encode cycle unchanged.
    auto again = ParseRecipe(RecipeJsonText(r));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(RecipeJsonText(*again), RecipeJsonText(r));
  }
  // Nine files and nine distinct keys mean every embedded file is a ".json" recipe with its own
  // key.
  EXPECT_EQ(EmbeddedRecipeFiles().size(), 9u);
}

TEST(EmbeddedRecipesTest, BandwidthAndResponseHoldTheDocumentedValues) {
  auto recipes = Embedded();
  const Recipe& bw = recipes.at("bandwidth");
  EXPECT_EQ(bw.name, "Internet Bandwidth");
  const Trigger* content = bw.collector.GetTrigger("content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->on, std::vector<std::string>{"bandwidth.content.refresh"});
  EXPECT_EQ(content->atLeastEvery, "1h");
  EXPECT_EQ(content->staggerPercent, 50);
  // These lookups are dereferenced without a null check, so they also assert that the triggers
  // exist.
  EXPECT_EQ(bw.collector.GetTrigger("network")->delay, "10s");
  EXPECT_EQ(bw.collector.GetTrigger("ttfb")->atLeastEvery, "1m");
  EXPECT_EQ(bw.collector.GetTrigger("nope"), nullptr);
  auto opts = OptionsAs<BandwidthCollectorConfig>(bw.collector.options);
  ASSERT_NE(opts, nullptr);
  ASSERT_EQ(opts->servers.size(), 1u);
  EXPECT_EQ(opts->servers[0].engine, "wave");
  EXPECT_EQ(opts->servers[0].partner, "cloudflare");
  EXPECT_EQ(opts->selectionMethod, "best");
  EXPECT_EQ(opts->fileSpeedDown.transferBytes, 10000000);
  EXPECT_EQ(opts->topSpeedUp.threadCount, 4);
  EXPECT_EQ(opts->topSpeedUp.maxDuration, 15s);
  EXPECT_EQ(opts->web.timeout, 20s);

  auto rc = OptionsAs<ResponseCollectorConfig>(recipes.at("response").collector.options);
  ASSERT_NE(rc, nullptr);
  // Eight pinger URLs are expected in the embedded response recipe.
  EXPECT_EQ(rc->internet.pingerURLs.size(), 8u);
  EXPECT_EQ(rc->firstHop.lag.resendMultiplier, 2.0);
  EXPECT_EQ(rc->internet.lag.highWaterWindowSize, 10);
  EXPECT_EQ(rc->firstHop.discoveryTTL, 5min);
  // Whole floats are written without a fraction, one stable text.
  EXPECT_EQ(rc->ToJson()["first_hop"]["lag"]["resend_multiplier"].dump(), "2");
  EXPECT_EQ(rc->ToJson()["internet"]["lag"]["resend_multiplier"].dump(), "1.5");

  // The nearby_ap recipe sets a zero poll interval, which must decode as 0s and not as missing.
  EXPECT_EQ(OptionsAs<NearbyAPCollectorConfig>(recipes.at("nearby_ap").collector.options)->pollInterval, 0s);
  EXPECT_EQ(OptionsAs<NetworkLinkCollectorConfig>(recipes.at("network_link").collector.options)->pollInterval, 1s);
  EXPECT_EQ(OptionsAs<VynitCollectorConfig>(recipes.at("vynit").collector.options)->lag.pingInterval, 500ms);
  // A recipe without triggers decodes to an empty list, since "triggers" may be left out of the
  // document.
  EXPECT_TRUE(recipes.at("runtime").collector.triggers.empty());
}

// The first document is valid, and the second fails because "measure_duration": true is not a
// duration, so an earlier good document does not save the set.
TEST(EmbeddedRecipesTest, OneBadDocumentFailsTheWholeSet) {
  const EmbeddedFile badOptions[] = {
      {"a.json", R"({"key": "a", "collector": {"name": "network"}})"},
      {"b.json", R"({"key": "b", "collector": {"name": "vynit", "options": {"measure_duration": true}}})"},
  };
  auto r = DecodeRecipeFiles(badOptions);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("error unmarshalling recipe yaml: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("invalid duration"), std::string::npos) << r.error().Message();

  // notes.txt is skipped because it is not ".json", so only the repeated key "a" can fail this
  // set; the broken set holds truncated JSON.
  const EmbeddedFile duplicate[] = {
      {"a.json", R"({"key": "a", "collector": {"name": "network"}})"},
      {"b.json", R"({"key": "a", "collector": {"name": "runtime"}})"},
      {"notes.txt", "not a recipe"},
  };
  EXPECT_FALSE(DecodeRecipeFiles(duplicate).has_value());
  const EmbeddedFile broken[] = {{"a.json", R"({"key": "a", )"}};
  EXPECT_FALSE(DecodeRecipeFiles(broken).has_value());
}

TEST(RecipeJsonTest, OmissionRulesAndUntypedOptions) {
  Trigger bare{.event = "cycle"};
  // With only the event set, every optional key is left out; the full trigger shows the fixed key
  // order and a fractional stagger kept as 12.5.
  EXPECT_EQ(TriggerToJson(bare).dump(), R"({"event":"cycle"})");
  Trigger full{.event = "content", .on = {"a."}, .delay = "10s", .atLeastEvery = "1h", .staggerPercent = 12.5};
  EXPECT_EQ(TriggerToJson(full).dump(),
            R"({"event":"content","on":["a."],"delay":"10s","atLeastEvery":"1h","staggerPercent":12.5})");

  // Unknown keys ("hidden") are ignored; a collector without typed options
  // keeps none, whatever its document says.
  auto geo =
      ParseRecipe(R"({"key": "geoip", "hidden": true, "collector": {"name": "geoip", "options": {"timeout": "5s"}}})");
  ASSERT_TRUE(geo.has_value());
  EXPECT_EQ(geo->collector.options, nullptr);
  // Empty triggers and null options leave only the name in the encoded collector.
  EXPECT_EQ(*CollectorToJson(geo->collector), J::parse(R"({"name": "geoip"})"));

  // In order: a number where text is expected, triggers as an object, a stagger given as text, and
  // a document that is an array and not an object.
  for (const char* bad : {R"({"key": 5})", R"({"collector": {"triggers": {}}})",
                          R"({"collector": {"triggers": [{"staggerPercent": "50"}]}})", "[]"}) {
    EXPECT_FALSE(ParseRecipe(bad).has_value()) << bad;
  }
}

// Numbers are read as nanoseconds: 1000000000 is 1s, and 1500000000.9 is 1500ms because the
// fraction below a nanosecond is dropped. 1e300 is out of range and is rejected, like a bool or
// unparseable text.
TEST(RecipeJsonTest, DurationsReadTextOrNanoseconds) {
  struct Case {
    const char* json;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {R"({"poll_interval": 1000000000})", 1s},      {R"({"poll_interval": 1500000000.9})", 1500ms},
      {R"({"poll_interval": "1m30s"})", 90s},        {R"({"poll_interval": true})", std::nullopt},
      {R"({"poll_interval": 1e300})", std::nullopt}, {R"({"poll_interval": "soon"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto opts = NearbyAPCollectorConfig::FromJson(J::parse(c.json));
    ASSERT_EQ(opts.has_value(), c.want.has_value()) << c.json;
    if (c.want) {
      EXPECT_EQ(opts->pollInterval, *c.want) << c.json;
    } else if (std::string_view(c.json).find("true") != std::string_view::npos) {
      EXPECT_NE(opts.error().Message().find("invalid duration"), std::string::npos) << opts.error().Message();
    }
  }
  NearbyAPCollectorConfig written;
  written.pollInterval = 1h;
  // Durations are written back as text with all units, so 1h becomes "1h0m0s" and not a count of
  // nanoseconds.
  EXPECT_EQ(written.ToJson().dump(), R"({"poll_interval":"1h0m0s"})");
}

TEST(RecipeJsonTest, EncodingChecksTheOptionsType) {
  Collector c{.name = "response", .options = std::make_shared<const NearbyAPCollectorConfig>()};
  auto j = CollectorToJson(c);
  ASSERT_FALSE(j.has_value());
  // The response collector is called "connectivity" in this message, while bandwidth keeps its own
  // name; nearby_ap options on a nearby_ap collector pass.
  EXPECT_EQ(j.error().Message(), "invalid type for connectivity collector options");
  c.name = "bandwidth";
  EXPECT_EQ(CollectorToJson(c).error().Message(), "invalid type for bandwidth collector options");
  c.name = "nearby_ap";
  EXPECT_TRUE(CollectorToJson(c).has_value());
}

// The expected values follow the field order of RecipeChangeType: {optionsChanged,
// triggersChanged, {atLeastEveryChanged, onChanged}}.
TEST(RecipeChangeTest, ClassifiesByJsonTextAndEventName) {
  Recipe base = Embedded().at("bandwidth");
  struct Case {
    const char* name;
    std::function<void(Recipe&)> edit;
    RecipeChangeType want;
  };
  // Returns a copy of the concrete record, so an edit builds a new options object and leaves the
  // one shared with base untouched.
  auto opts = [](Recipe& r) -> BandwidthCollectorConfig {
    return *OptionsAs<BandwidthCollectorConfig>(r.collector.options);
  };
  const Case cases[] = {
      {"nothing", [](Recipe&) {}, {}},
      {"delay only",
       [](Recipe& r) { r.collector.GetTrigger("network")->delay = "20s"; },
       {false, true, {false, false}}},
      {"stagger only",
       [](Recipe& r) { r.collector.GetTrigger("content")->staggerPercent = 10; },
       {false, true, {false, false}}},
      {"period",
       [](Recipe& r) { r.collector.GetTrigger("content")->atLeastEvery = "2h"; },
       {false, true, {true, false}}},
      {"prefixes", [](Recipe& r) { r.collector.GetTrigger("network")->on.clear(); }, {false, true, {false, true}}},
      {"trigger added",
       [](Recipe& r) { r.collector.triggers.push_back({.event = "extra", .atLeastEvery = "1m"}); },
       {false, true, {false, false}}},
      {"options",
       [&](Recipe& r) {
         auto o = opts(r);
         o.web.timeout = std::chrono::seconds(5);
         r.collector.options = std::make_shared<const BandwidthCollectorConfig>(o);
       },
       {true, false, {}}},
      {"equal options in a new object",
       [&](Recipe& r) { r.collector.options = std::make_shared<const BandwidthCollectorConfig>(opts(r)); },
       {}},
      {"options removed", [](Recipe& r) { r.collector.options = nullptr; }, {true, false, {}}},
  };
  // Each case edits its own copy of base; the copy shares base's options pointer, so the edits
  // replace options and never modify them.
  for (const auto& c : cases) {
    Recipe changed = base;
    c.edit(changed);
    EXPECT_EQ(ClassifyRecipeChange(base, changed), c.want) << c.name;
    // Equal and the classification must agree: the recipes are equal exactly when no change is
    // reported.
    EXPECT_EQ(Equal(base, changed), c.want == RecipeChangeType{}) << c.name;
  }
}

TEST(OptionsEnvTest, BindsExactlyTheThreeVariables) {
  auto recipes = Embedded();
  Collector bw = recipes.at("bandwidth").collector;
  Collector rc = recipes.at("response").collector;
  auto before = bw.options;

  // The unprefixed "DISABLED" must not affect anything, "T" and "1" are accepted as true, and
  // VYN_BANDWIDTH_DISABLED turns off only the file-speed tests, not the top-speed ones.
  MapEnv env{{"VYN_BANDWIDTH_DISABLED", "T"},
             {"DISABLED", "true"},
             {"VYN_FIRSTHOP_DISABLED", "1"},
             {"VYN_INTERNET_ENABLE_ICMP", "true"}};
  ASSERT_TRUE(ParseEnvWithOptions(bw, env).has_value());
  auto b = OptionsAs<BandwidthCollectorConfig>(bw.options);
  EXPECT_TRUE(b->fileSpeedDown.isDisabled);
  EXPECT_TRUE(b->fileSpeedUp.isDisabled);
  EXPECT_FALSE(b->topSpeedDown.isDisabled);
  EXPECT_FALSE(b->topSpeedUp.isDisabled);
  // The shared original is never edited.
  EXPECT_FALSE(OptionsAs<BandwidthCollectorConfig>(before)->fileSpeedDown.isDisabled);

  ASSERT_TRUE(ParseEnvWithOptions(rc, env).has_value());
  auto r = OptionsAs<ResponseCollectorConfig>(rc.options);
  EXPECT_TRUE(r->firstHop.isDisabled);
  EXPECT_TRUE(r->internet.enableICMP);

  Collector unchanged = recipes.at("response").collector;
  // "yes" is not accepted as a boolean, the error names the variable, and after the failure the
  // collector keeps its original options with ICMP still off.
  MapEnv bad{{"VYN_FIRSTHOP_DISABLED", "yes"}, {"VYN_INTERNET_ENABLE_ICMP", "1"}};
  auto st = ParseEnvWithOptions(unchanged, bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("VYN_FIRSTHOP_DISABLED"), std::string::npos);
  EXPECT_FALSE(OptionsAs<ResponseCollectorConfig>(unchanged.options)->internet.enableICMP);
}

}  // namespace
}  // namespace vyn::config
