// The system's route to a destination (what `ip route get` answers).
#pragma once

#include <string>
#include <string_view>

#include "sensor/pkg/base/error.h"

namespace vyn::hopping {

struct RouteInfo {
  std::string iface;    // outgoing interface
  std::string gateway;  // empty when the destination is on-link
  std::string prefsrc;  // preferred source address, may be empty
};

// IPv4 destinations only.
Result<RouteInfo> LookupRoute(std::string_view destination);

}  // namespace vyn::hopping
