/*
 * Turns the embedded recipe documents into a map from recipe key to recipe, skipping files that
 * are not ".json" and rejecting the whole set on the first bad document. The decoded result,
 * failure included, is computed once and kept in a static.
 */
#include "shared/config/recipes.h"

namespace vyn::config {

Result<std::map<std::string, Recipe>> DecodeRecipeFiles(std::span<const EmbeddedFile> files) {
  std::map<std::string, Recipe> recipes;
  for (const auto& file : files) {
    // Files that are not ".json" are skipped, so notes or other text may sit beside the recipes.
    if (!file.name.ends_with(".json")) continue;
    auto recipe = ParseRecipe(file.text);
    if (!recipe) return Failf("error unmarshalling recipe yaml: {}", recipe.error());
    // A missing or repeated key would silently drop a recipe; refuse instead.
    if (recipe->key.empty()) return Failf("error reading recipe file: {}: recipe has no key", file.name);
    if (recipes.contains(recipe->key)) {
      return Failf("error reading recipe file: {}: duplicate recipe key {:?}", file.name, recipe->key);
    }
    recipes.emplace(recipe->key, std::move(*recipe));
  }
  return recipes;
}

Result<std::map<std::string, Recipe>> GetEmbeddedRecipes() {
  // The static is initialized once and thread-safe, and a failure is cached as well, so a bad
  // embedded set fails the same way on every call.
  static const Result<std::map<std::string, Recipe>> decoded = DecodeRecipeFiles(EmbeddedRecipeFiles());
  return decoded;
}

}  // namespace vyn::config
