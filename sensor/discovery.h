// What the sensor needs of service discovery.
//
// mDNS announcing and browsing come in a later package; until then the
// sensor runs with NoopDiscovery, which finds nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::sensor {

// What discovery announces and looks for.
struct DiscoverySettings {
  bool publish = false;
  std::uint16_t port = 0;
  std::string host_name;     // "<host>-<id5>.local"
  std::string service_name;  // "<host> <id5>"
  bool measure_server_enabled = false;
  bool browse = false;
};

// One sensor found on the local network. JSON: "name", "hostname", "port",
// "version", "buildDate", "address", "measurementServerEnabled".
struct NearbyVyn {
  std::string Name;
  std::string Hostname;
  std::uint16_t Port = 0;
  std::string Version;
  std::string BuildDate;
  std::string Address;
  bool MeasurementServerEnabled = false;
  nlohmann::json ToJson() const;
};

class ServiceDiscovery {
 public:
  virtual ~ServiceDiscovery() = default;
  virtual Status UpdateConfig(const DiscoverySettings& settings) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Restart() = 0;
  virtual void Stop() = 0;
  virtual bool Running() = 0;
  // Known services with a usable address, by discovery key.
  virtual std::map<std::string, NearbyVyn> Services() = 0;
};

// Discovery that announces and finds nothing (until mDNS is built).
class NoopDiscovery : public ServiceDiscovery {
 public:
  Status UpdateConfig(const DiscoverySettings& s) override {
    settings_ = s;
    return Ok();
  }
  Status Start(const Context&) override {
    running_ = true;
    return Ok();
  }
  Status Restart() override { return Ok(); }
  void Stop() override { running_ = false; }
  bool Running() override { return running_; }
  std::map<std::string, NearbyVyn> Services() override { return {}; }
  const DiscoverySettings& Settings() const { return settings_; }

 private:
  DiscoverySettings settings_;
  bool running_ = false;
};

// Discovery names: the host name without ".local" (and, for the service
// name, without ".localdomain"), joined with the first five characters of
// the sensor id when there is one. Characters that cannot appear in a DNS
// label become "-".
struct DiscoveryNames {
  std::string host_name;
  std::string service_name;
};
DiscoveryNames MakeDiscoveryNames(std::string host, std::string_view vyn_id);

}  // namespace vyn::sensor
