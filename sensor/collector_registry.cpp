#include "sensor/collector_registry.h"

namespace vyn::sensor {

const std::vector<DefaultCollector>& DefaultCollectors() {
  // Factories join this table as their collectors are built; the order is
  // the registration order and stays fixed.
  static const std::vector<DefaultCollector> kTable = {
      {"geoip", nullptr},             // GeoIP provider (cloud client), store
      {"network", nullptr},           // platform layer, store, permission policy
      {"runtime", nullptr},           // store, platform layer
      {"system_telemetry", nullptr},  // platform layer, store
      {"bandwidth", nullptr},         // store, platform layer, cloud client, permission policy
      {"hardware", nullptr},          // a new platform-layer object, not a collector
      {"response", nullptr},          // store, platform layer
      {"network_link", nullptr},      // platform layer, store, permission policy; polls every 1 s
      {"vynit", nullptr},             // service discovery, store; empty target list
      {"nearby_ap", nullptr},         // platform layer, store; polls every 30 s
  };
  return kTable;
}

Status AddDefaultCollectors(container::Container& registry, const CollectorDeps& deps,
                            const std::map<std::string, CollectorMake>& factories) {
  std::vector<Error> errs;
  for (const auto& entry : DefaultCollectors()) {
    CollectorMake make = entry.make;
    if (auto it = factories.find(entry.name); it != factories.end() && it->second) make = it->second;
    if (!make) continue;
    auto st = registry.Register(entry.name, [make, deps](container::Container&) { return make(deps); });
    if (!st) errs.push_back(st.error());
  }
  if (errs.empty()) return Ok();
  return Fail(errs.size() == 1 ? errs.front() : Error::Join(std::move(errs)));
}

}  // namespace vyn::sensor
