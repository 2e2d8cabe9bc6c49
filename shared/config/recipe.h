// Recipes: what the sensor measures and when.
//
// A recipe names one collector, the triggers that drive it and the
// collector's typed options. Recipes are plain values: copying a Recipe copies
// its triggers and shares its options, which are immutable once built (a
// change of options always builds a new options object). The options pointer
// a collector receives in Configure is the same type that "<key>.options.changed"
// events carry, so collectors handle both the same way.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/error.h"

namespace vyn::config {

// Typed options of one collector. Only the collectors with an options record
// ("bandwidth", "response", "vynit", "nearby_ap", "network_link") ever get
// one; every other collector's Configure receives a null pointer.
class CollectorOptions {
 public:
  virtual ~CollectorOptions() = default;
  // The registered collector name these options belong to.
  virtual std::string_view CollectorName() const = 0;
  // The canonical JSON form: fields in declaration order, fixed omission
  // rules, durations as duration text. Change detection compares this text.
  virtual nlohmann::ordered_json ToJson() const = 0;
};
using CollectorOptionsPtr = std::shared_ptr<const CollectorOptions>;

// The options as their concrete record, or null when absent or of another type.
template <typename T>
std::shared_ptr<const T> OptionsAs(const CollectorOptionsPtr& options) {
  return std::dynamic_pointer_cast<const T>(options);
}

// One trigger of a collector. JSON: "event", "on" (omitted when empty),
// "delay" and "atLeastEvery" (duration texts, omitted when empty),
// "staggerPercent" (omitted when 0).
struct Trigger {
  std::string event;
  std::vector<std::string> on;  // event-key prefixes
  std::string delay;            // duration text, may be empty
  std::string atLeastEvery;     // duration text, may be empty; "0" means no ticks
  double staggerPercent = 0;

  bool operator==(const Trigger&) const = default;
};

// JSON: "name", "email".
struct Maintainer {
  std::string name;
  std::string email;

  bool operator==(const Maintainer&) const = default;
};

// JSON: "name", "triggers" (omitted when empty), "options" (omitted when absent).
struct Collector {
  std::string name;
  std::vector<Trigger> triggers;
  CollectorOptionsPtr options;

  // The trigger whose event is `event`, or null. Recipes have a handful of
  // triggers, so this is a plain search (safe on recipes shared between threads).
  const Trigger* GetTrigger(std::string_view event) const;
  Trigger* GetTrigger(std::string_view event);
};

// JSON: "name", "key", "description", "version", "maintainer", "collector".
// Other keys of a recipe document (such as "hidden") are ignored.
struct Recipe {
  std::string name;
  std::string key;
  std::string description;
  std::string version;
  Maintainer maintainer;
  Collector collector;
};

// --- JSON ---------------------------------------------------------------

nlohmann::ordered_json TriggerToJson(const Trigger& trigger);
Result<Trigger> TriggerFromJson(const nlohmann::ordered_json& j);

// Encoding checks that typed options match the collector name; a mismatch
// fails with "invalid type for <collector> collector options" (the "response"
// collector's options are called "connectivity" options in that message).
Result<nlohmann::ordered_json> CollectorToJson(const Collector& collector);
// Decoding dispatches the "options" object by collector name; a bad options
// object fails the whole collector. Collectors without typed options keep none.
Result<Collector> CollectorFromJson(const nlohmann::ordered_json& j);

Result<nlohmann::ordered_json> RecipeToJson(const Recipe& recipe);
Result<Recipe> RecipeFromJson(const nlohmann::ordered_json& j);
// Decodes a recipe document from its text.
Result<Recipe> ParseRecipe(std::string_view text);
// The compact JSON text of a recipe, or "" when it cannot be encoded.
std::string RecipeJsonText(const Recipe& recipe);

// --- Comparison and change classification --------------------------------

// How the triggers of a recipe changed, pairing old and new triggers by event
// name: a period ("atLeastEvery" text) or a prefix list ("on") differs.
struct TriggerChangeType {
  bool atLeastEveryChanged = false;
  bool onChanged = false;

  bool operator==(const TriggerChangeType&) const = default;
};

struct RecipeChangeType {
  bool optionsChanged = false;
  bool triggersChanged = false;
  TriggerChangeType triggersChangeType;

  bool operator==(const RecipeChangeType&) const = default;
};

// Same JSON text.
bool Equal(const Recipe& a, const Recipe& b);
// Same count and same JSON text.
bool TriggersEqual(const std::vector<Trigger>& a, const std::vector<Trigger>& b);
// Compares every new trigger with the old trigger of the same event name;
// new triggers without an old twin count as no change.
TriggerChangeType CompareTriggers(const std::vector<Trigger>& oldTriggers, const std::vector<Trigger>& newTriggers);
// Both absent, or both present with the same JSON text.
bool OptionsEqual(const CollectorOptionsPtr& a, const CollectorOptionsPtr& b);
// The whole classification used by the configuration's change notification.
RecipeChangeType ClassifyRecipeChange(const Recipe& oldRecipe, const Recipe& newRecipe);

}  // namespace vyn::config
