// The collectors the sensor can run, registered by name in its container.
//
// AddDefaultCollectors fills the registry once, when the sensor is built,
// in the order of DefaultCollectors(). Each lookup builds a new instance, so
// every start of a monitor gets a fresh collector. An entry whose factory is
// still missing (its collector is not part of this build yet) is skipped, and
// recipes naming it fail with "collector not available: <name>".
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sensor/collector.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/container/container.h"

namespace vyn::vynstore {
class VynStore;
}
namespace vyn::vyncloud {
class Client;
}

namespace vyn::sensor {

// What the default collectors are built with: the services every factory
// may need. Factories that need more (the platform layer, engine factories)
// are given by the assembly with those captured.
struct CollectorDeps {
  std::shared_ptr<vynstore::VynStore> store;
  std::shared_ptr<vyncloud::Client> cloud;
  std::shared_ptr<Clock> clock;
};

struct DefaultCollector {
  std::string name;
  // Builds one instance: a std::shared_ptr<collectors::Collector> for a
  // collector; "hardware" registers the platform layer, which is not one.
  // Null while the entry is not built yet.
  std::function<std::any(const CollectorDeps&)> make;
};

using CollectorMake = std::function<std::any(const CollectorDeps&)>;

// Wraps a factory returning a pointer to a concrete collector so that the
// monitor's typed lookup finds it.
template <typename F>
std::function<std::any(const CollectorDeps&)> CollectorFactory(F make) {
  return [make = std::move(make)](const CollectorDeps& deps) -> std::any {
    std::shared_ptr<collectors::Collector> c = make(deps);
    return c;
  };
}

// The registry table in registration order: "geoip", "network", "runtime",
// "system_telemetry", "bandwidth", "hardware", "response", "network_link",
// "vynit", "nearby_ap".
const std::vector<DefaultCollector>& DefaultCollectors();

// Registers every built entry of DefaultCollectors() with deps; a factory in
// `factories` under an entry's name is used instead of the table's. Fails
// (with the registry's error) when a name is already taken; the other
// entries are still registered.
Status AddDefaultCollectors(container::Container& registry, const CollectorDeps& deps,
                            const std::map<std::string, CollectorMake>& factories = {});

}  // namespace vyn::sensor
