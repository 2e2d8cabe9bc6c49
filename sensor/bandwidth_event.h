// The data of a speed-test request ("bandwidth.content.refresh",
// "bandwidth.top.refresh"): the command to acknowledge (empty when none is
// required) and, for API requests, options replacing the recipe's.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "shared/config/recipe.h"

namespace vyn::sensor {

struct BandwidthEventData {
  std::string CommandID;
  config::CollectorOptionsPtr Config;

  nlohmann::ordered_json ToJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!CommandID.empty()) j["commandId"] = CommandID;
    if (Config) j["config"] = Config->ToJson();
    return j;
  }
};

}  // namespace vyn::sensor
