// Factories of the collectors this build carries, for the sensor's registry.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "sensor/collector_registry.h"
#include "sensor/pkg/hardware/hardware.h"

namespace vyn::sensor {

struct CollectorSettings {
  std::shared_ptr<hardware::Hardware> hal;
  // Nothing leaves the machine: no first-hop probe, no public-IP lookups,
  // and the network is taken as connected (the network collector that would
  // say so may be absent).
  bool loopback = false;
};

// Registry name -> factory, for every collector built into this program.
std::map<std::string, CollectorMake> BuiltCollectors(const CollectorSettings& settings);

}  // namespace vyn::sensor
