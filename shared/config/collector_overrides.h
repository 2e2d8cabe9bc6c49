// Override keys of the "collectors" section: named settings that adjust the
// recipes' triggers and typed options.
//
// No key can fail the configuration: each rejected value is logged at warn
// level and skipped. Trigger edits apply in place; options are replaced by an
// edited copy only when at least one option key was accepted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/config/options.h"
#include "shared/config/recipe.h"

namespace vyn::config {

// Override key -> values (most keys use only the first element).
using OverrideKeyValues = std::map<std::string, std::vector<std::string>>;
// Collector name -> its keys.
using CollectorsOverrides = std::map<std::string, OverrideKeyValues>;

// Dispatches each collector's keys to the recipe of the same key; unknown
// collector names and missing recipes are ignored.
void ApplyCollectorsConfig(std::map<std::string, Recipe>& recipes, const CollectorsOverrides& collectors);

void ApplyBandwidthCollectorConfig(Recipe& recipe, const OverrideKeyValues& values);
void ApplyResponseCollectorConfig(Recipe& recipe, const OverrideKeyValues& values);
void ApplyNearbyAPCollectorConfig(Recipe& recipe, const OverrideKeyValues& values);
void ApplyNetworkLinkCollectorConfig(Recipe& recipe, const OverrideKeyValues& values);
void ApplySystemTelemetryCollectorConfig(Recipe& recipe, const OverrideKeyValues& values);

// "engine://host[:port][#skipverify=1]" -> a speed server, or none (logged).
std::optional<SpeedServer> parseSpeedServerURL(std::string_view text);
// The entries that parse, have a host and one of the pinger schemes, in order.
std::vector<std::string> validatePingerURLs(const std::vector<std::string>& urls);
// Web test URLs: http or https with a host. Others are logged and dropped.
std::vector<std::string> validateWebURLs(const std::vector<std::string>& urls);

}  // namespace vyn::config
