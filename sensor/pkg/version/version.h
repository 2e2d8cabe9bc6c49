// The program's version and the platform names used in user agents.
#pragma once

#include <string_view>

namespace vyn::version {

std::string_view Version();
// "linux", "windows", ...
std::string_view OS();
// "amd64", "arm64", ...
std::string_view Arch();

}  // namespace vyn::version
