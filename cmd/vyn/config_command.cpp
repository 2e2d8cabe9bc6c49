// `vyn config`: the configuration this machine's sensor would run with, and
// where its files live. Secrets are masked.
#include <cstdio>
#include <iostream>

#include "cmd/vyn/commands.h"
#include "shared/config/config.h"
#include "shared/config/config_data.h"
#include "shared/config/dirs.h"
#include "shared/config/recipe.h"

namespace vyn::cmd {
namespace {

constexpr const char* kConfigUsage =
    "Usage: vyn config [--summary | --ui | --dirs] [--client TYPE]\n"
    "\n"
    "Prints the effective configuration as JSON (secrets masked).\n"
    "  --summary      which override layers are in force\n"
    "  --ui           the adjustable settings next to their defaults\n"
    "  --dirs         the configuration and data directories\n"
    "  --client TYPE  the client type whose defaults apply (cli, desktop, sdk; default cli)\n";

}  // namespace

// The last mode flag given wins. A --client with no value after it falls through to the
// unknown-option error.
int RunConfigCommand(const Args& args) {
  std::string mode = "data";
  std::string client = "cli";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--summary" || a == "--ui" || a == "--dirs") {
      // Dropping the leading "--" turns the flag into the mode name: "--ui" becomes "ui".
      mode = a.substr(2);
    } else if (a == "--client" && i + 1 < args.size()) {
      client = args[++i];
    } else if (a == "-h" || a == "--help") {
      std::fputs(kConfigUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "vyn config: unknown option \"%s\"\n\n%s", a.c_str(), kConfigUsage);
      return 2;
    }
  }
  // The client type is checked before any configuration is loaded. Usage errors exit with 2, and
  // load failures with 1.
  if (client != "cli" && client != "desktop" && client != "sdk") {
    std::fprintf(stderr, "vyn config: unknown client type \"%s\"\n", client.c_str());
    return 2;
  }
  auto cfg = config::GetConfig(client);
  if (!cfg) {
    std::fprintf(stderr, "vyn config: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  nlohmann::ordered_json out;
  if (mode == "summary") {
    out = (*cfg)->GetConfigSummary();
  } else if (mode == "ui") {
    out = (*cfg)->GetUIValues();
  } else if (mode == "dirs") {
    // The data directory prints as an empty string when it cannot be determined, so the command
    // still succeeds.
    out["config_dir"] = (*cfg)->ConfigDir().string();
    auto data = config::GetDataDir();
    out["data_dir"] = data ? data->string() : std::string();
  } else {
    // The default mode prints the full configuration data, with secrets masked.
    out = config::ConfigDataToRedactedJson((*cfg)->GetData());
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}

// Any argument other than help is a usage error. Recipes are always those of the "cli" client.
int RunRecipesCommand(const Args& args) {
  if (!args.empty()) {
    const bool help = args[0] == "-h" || args[0] == "--help";
    std::fputs("Usage: vyn recipes\n\nPrints the recipes the sensor runs, as JSON.\n", help ? stdout : stderr);
    return help ? 0 : 2;
  }
  auto cfg = config::GetConfig("cli");
  if (!cfg) {
    std::fprintf(stderr, "vyn recipes: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [key, recipe] : (*cfg)->Recipes()) {
    auto j = config::RecipeToJson(recipe);
    // The first recipe that cannot be turned into JSON stops the command, and nothing is printed
    // to stdout.
    if (!j) {
      std::fprintf(stderr, "vyn recipes: %s: %s\n", key.c_str(), j.error().Message().c_str());
      return 1;
    }
    out.push_back(std::move(*j));
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}

}  // namespace vyn::cmd
