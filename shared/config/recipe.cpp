/*
 * Converts recipes, collectors and triggers to and from ordered JSON, and classifies how one
 * recipe differs from another. Decoding reads each key through a jsonutil::Decoder and only
 * reports a failure at its Done call, so a recipe decodes whole or not at all, while keys a
 * document leaves out keep their defaults. Every comparison encodes both sides and compares the
 * dumped text, so equality means identical canonical JSON and not field-by-field equality.
 */
#include "shared/config/recipe.h"

#include "shared/config/json_util.h"
#include "shared/config/options.h"

namespace vyn::config {

using J = nlohmann::ordered_json;
using jsonutil::Decoder;

// Linear scan that returns the first trigger with this event, so if a recipe repeats an event, the
// later triggers are never returned.
const Trigger* Collector::GetTrigger(std::string_view event) const {
  for (const auto& t : triggers) {
    if (t.event == event) return &t;
  }
  return nullptr;
}

// The pointer points into the triggers vector, so adding triggers to that vector can invalidate
// it.
Trigger* Collector::GetTrigger(std::string_view event) {
  for (auto& t : triggers) {
    if (t.event == event) return &t;
  }
  return nullptr;
}

// Keys go in a fixed insertion order and empty fields are left out, so equal triggers always dump
// to the same text, which TriggersEqual relies on.
J TriggerToJson(const Trigger& t) {
  J j = J::object();
  j["event"] = t.event;
  if (!t.on.empty()) j["on"] = t.on;
  if (!t.delay.empty()) j["delay"] = t.delay;
  if (!t.atLeastEvery.empty()) j["atLeastEvery"] = t.atLeastEvery;
  if (t.staggerPercent != 0) j["staggerPercent"] = jsonutil::Number(t.staggerPercent);
  return j;
}

Result<Trigger> TriggerFromJson(const J& j) {
  Trigger t;
  Decoder d(j, "trigger");
  d.Get("event", t.event);
  d.Get("on", t.on);
  d.Get("delay", t.delay);
  d.Get("atLeastEvery", t.atLeastEvery);
  d.Get("staggerPercent", t.staggerPercent);
  // A wrongly typed value, such as "staggerPercent": "50", fails the whole trigger here.
  if (auto st = d.Done(); !st) return Fail(st.error());
  return t;
}

Result<J> CollectorToJson(const Collector& c) {
  // The type check runs before anything is built, so a collector whose options record belongs to
  // another collector never produces JSON.
  if (auto st = CheckCollectorOptions(c.name, c.options); !st) return Fail(st.error());
  J j = J::object();
  j["name"] = c.name;
  if (!c.triggers.empty()) {
    J list = J::array();
    for (const auto& t : c.triggers) list.push_back(TriggerToJson(t));
    j["triggers"] = std::move(list);
  }
  if (c.options) j["options"] = c.options->ToJson();
  return j;
}

Result<Collector> CollectorFromJson(const J& j) {
  Collector c;
  Decoder d(j, "collector");
  d.Get("name", c.name);
  // The value must be a JSON array ("triggers": {} fails), and the first trigger that fails aborts
  // the list.
  d.GetWith("triggers", c.triggers, [](const J& v) -> Result<std::vector<Trigger>> {
    if (!v.is_array()) return Failf("expected a list of triggers, got {}", v.type_name());
    std::vector<Trigger> out;
    for (const auto& e : v) {
      auto t = TriggerFromJson(e);
      if (!t) return Fail(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  });
  if (auto st = d.Done(); !st) return Fail(st.error());
  // Options are decoded after Done, once the name is known to be valid, because the name decides
  // which options record is built; with no "options" key the pointer stays null.
  if (const J* opts = d.Find("options")) {
    auto o = DecodeCollectorOptions(c.name, *opts);
    if (!o) return Fail(o.error());
    c.options = std::move(*o);
  }
  return c;
}

// The collector is encoded first, so a failed options type check aborts before any key is written;
// the other five keys are always present, even when empty.
Result<J> RecipeToJson(const Recipe& r) {
  auto collector = CollectorToJson(r.collector);
  if (!collector) return Fail(collector.error());
  J j = J::object();
  j["name"] = r.name;
  j["key"] = r.key;
  j["description"] = r.description;
  j["version"] = r.version;
  j["maintainer"] = J{{"name", r.maintainer.name}, {"email", r.maintainer.email}};
  j["collector"] = std::move(*collector);
  return j;
}

Result<Recipe> RecipeFromJson(const J& j) {
  Recipe r;
  Decoder d(j, "recipe");
  d.Get("name", r.name);
  d.Get("key", r.key);
  d.Get("description", r.description);
  d.Get("version", r.version);
  d.GetWith("maintainer", r.maintainer, [](const J& v) -> Result<Maintainer> {
    Maintainer m;
    Decoder md(v, "maintainer");
    md.Get("name", m.name);
    md.Get("email", m.email);
    if (auto st = md.Done(); !st) return Fail(st.error());
    return m;
  });
  d.GetWith("collector", r.collector, CollectorFromJson);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return r;
}

Result<Recipe> ParseRecipe(std::string_view text) {
  auto j = jsonutil::Parse(text);
  if (!j) return Fail(j.error());
  return RecipeFromJson(*j);
}

std::string RecipeJsonText(const Recipe& recipe) {
  auto j = RecipeToJson(recipe);
  // Encoding can only fail through CollectorToJson's options type check, so "" here means
  // mismatched options.
  return j ? j->dump() : std::string();
}

bool Equal(const Recipe& a, const Recipe& b) {
  auto ja = RecipeToJson(a);
  auto jb = RecipeToJson(b);
  // If either side fails to encode, the result is false, even when a recipe is compared with
  // itself.
  return ja && jb && ja->dump() == jb->dump();
}

// Comparison is by position, so the same triggers in a different order count as unequal.
bool TriggersEqual(const std::vector<Trigger>& a, const std::vector<Trigger>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (TriggerToJson(a[i]).dump() != TriggerToJson(b[i]).dump()) return false;
  }
  return true;
}

TriggerChangeType CompareTriggers(const std::vector<Trigger>& oldTriggers, const std::vector<Trigger>& newTriggers) {
  TriggerChangeType change;
  for (const auto& nt : newTriggers) {
    const Trigger* ot = nullptr;
    for (const auto& t : oldTriggers) {
      if (t.event == nt.event) {
        ot = &t;
        break;
      }
    }
    // An old trigger missing from the new list is never looked at, and a change in only "delay" or
    // "staggerPercent" leaves both flags false.
    if (!ot) continue;
    if (ot->atLeastEvery != nt.atLeastEvery) change.atLeastEveryChanged = true;
    if (ot->on != nt.on) change.onChanged = true;
  }
  return change;
}

bool OptionsEqual(const CollectorOptionsPtr& a, const CollectorOptionsPtr& b) {
  if (!a || !b) return !a && !b;
  // The same shared object skips encoding; otherwise a separately built record with equal fields
  // still counts as equal.
  if (a == b) return true;
  return a->ToJson().dump() == b->ToJson().dump();
}

RecipeChangeType ClassifyRecipeChange(const Recipe& oldRecipe, const Recipe& newRecipe) {
  RecipeChangeType change;
  change.triggersChanged = !TriggersEqual(oldRecipe.collector.triggers, newRecipe.collector.triggers);
  // The per-field breakdown is only computed when the lists differ; otherwise it stays all false.
  if (change.triggersChanged) {
    change.triggersChangeType = CompareTriggers(oldRecipe.collector.triggers, newRecipe.collector.triggers);
  }
  change.optionsChanged = !OptionsEqual(oldRecipe.collector.options, newRecipe.collector.options);
  return change;
}

}  // namespace vyn::config
