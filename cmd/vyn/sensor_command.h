// `vyn sensor` and `vyn summary`.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/vyn/commands.h"

namespace vyn::cmd {

int RunSensorCommand(const Args& args);
int RunSummaryCommand(const Args& args);

// One line with the score over each window of a summary, for example
// "Vyn Score  1m: 87  5m: 87  1h: 86  24h: --".
std::string ScoreLine(const nlohmann::json& summary);
// The readable form `vyn summary` prints.
std::string SummaryText(const nlohmann::json& summary);

}  // namespace vyn::cmd
