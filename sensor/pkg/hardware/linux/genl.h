// Generic netlink family lookup (CTRL_CMD_GETFAMILY).
#pragma once

#include <string>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::hardware::os {

// The family's id; an error wrapping ENOENT's text when the kernel does not
// know the family (no cfg80211 for "nl80211").
Result<int> ResolveGenlFamily(const Context& ctx, const std::string& name);

}  // namespace vyn::hardware::os
