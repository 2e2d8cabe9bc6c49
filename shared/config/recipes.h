// The recipes the program carries.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "sensor/pkg/base/error.h"
#include "shared/config/recipe.h"

namespace vyn::config {

// One embedded file: its name (e.g. "bandwidth.json") and its text.
struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

// The recipe documents compiled into the program, sorted by name.
std::span<const EmbeddedFile> EmbeddedRecipeFiles();

// Decodes every ".json" file into a map keyed by each recipe's "key". Any
// failure fails the whole set: "error unmarshalling recipe yaml: <cause>"
// for a document that does not decode, "error reading recipe file: ..." for
// a document without a key or with a key another document already has.
Result<std::map<std::string, Recipe>> DecodeRecipeFiles(std::span<const EmbeddedFile> files);

// The embedded recipes. They are decoded once per process; every call hands
// out its own copy.
Result<std::map<std::string, Recipe>> GetEmbeddedRecipes();

}  // namespace vyn::config
