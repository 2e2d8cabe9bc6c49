// The subcommands of the vyn program. Each takes the arguments after its
// name and returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace vyn::cmd {

using Args = std::vector<std::string>;

int RunConfigCommand(const Args& args);
int RunRecipesCommand(const Args& args);

}  // namespace vyn::cmd
