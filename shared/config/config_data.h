// The effective configuration and its sections.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/env.h"
#include "sensor/pkg/base/error.h"
#include "shared/config/recipe.h"
#include "shared/config/values.h"

namespace vyn::config {

// Who runs the sensor; decides the defaults.
inline constexpr std::string_view kClientDesktop = "desktop";
inline constexpr std::string_view kClientCLI = "cli";
inline constexpr std::string_view kClientSDK = "sdk";

// JSON: "host" (VYN_CLOUD_HOST), "mqttHost" (VYN_MQTT_HOST).
struct VynCloud {
  std::string host;
  std::string mqttHost;
  bool operator==(const VynCloud&) const = default;
};

// JSON: "port" (VYN_SENSOR_API_PORT), "measure_server_enabled" (VYN_MEASURE_SERVER_ENABLED).
struct VynSensorAPI {
  int port = 0;
  bool measureServerEnabled = false;
  bool operator==(const VynSensorAPI&) const = default;
};

// JSON: "requireCert" (VYN_MEASURE_SERVER_REQUIRE_CERT), "port" (VYN_MEASURE_SERVER_PORT).
struct VynMeasureServer {
  bool requireCert = false;
  int port = 0;
  bool operator==(const VynMeasureServer&) const = default;
};

// JSON: "publish" (VYN_ZEROCONF_PUBLISH), "browse" (VYN_ZEROCONF_BROWSE),
// "publishPort", "measure_server_enabled".
struct ServiceDiscovery {
  bool publish = false;
  bool browse = false;
  int publishPort = 0;
  bool measureServerEnabled = false;
  bool operator==(const ServiceDiscovery&) const = default;
};

// JSON: "enabled", "level", "format".
struct LoggingType {
  bool enabled = false;
  std::string level;
  std::string format;
  bool operator==(const LoggingType&) const = default;
};

// JSON: "file" (VYN_LOG_FILE_*), "console" (VYN_LOG_CONSOLE_*), "remote", "sensor_api".
struct Logging {
  LoggingType fileLogging;
  LoggingType consoleLogging;
  LoggingType remoteLogging;
  LoggingType sensorAPI;
  bool operator==(const Logging&) const = default;
};

// JSON: "enabled", "identifiable" (omitted when absent), "datasets", "url",
// "format", "buffer_kb", "interval_ms", "history_ms".
struct DataPush {
  bool enabled = false;
  std::optional<bool> identifiable;
  std::vector<std::string> datasets;
  std::string url;
  std::string format;
  std::int64_t bufferKb = 0;
  std::int64_t intervalMs = 0;
  std::map<std::string, std::int64_t> historyMs;

  // The identifiable setting, true when absent.
  bool IsIdentifiable() const { return identifiable.value_or(true); }
  bool operator==(const DataPush&) const = default;
};

// JSON: "enabled", "identifiable" (omitted when absent), "datasets",
// "api_key" (a secret), "port" (VYN_LOCAL_API_PORT), "buffer".
struct DataAPI {
  bool enabled = false;
  std::optional<bool> identifiable;
  std::vector<std::string> datasets;
  std::string apiKey;
  int port = 0;
  int buffer = 0;

  bool IsIdentifiable() const { return identifiable.value_or(true); }
  bool operator==(const DataAPI&) const = default;
};

// JSON: "enabled", "datasets", "cloud_push", "push", "api".
struct Datasets {
  bool enabled = false;
  std::vector<std::string> datasets;
  DataPush cloudPush;
  DataPush push;
  DataAPI api;
  bool operator==(const Datasets&) const = default;
};

// JSON: "identifiable_level".
struct Privacy {
  IdentifiableLevelType identifiableLevel;
  bool operator==(const Privacy&) const = default;
};

// A measure endpoint that replaces the public test servers. JSON: "host",
// "port", "name" (omitted when empty), "skipVerify" (omitted when false).
struct VynEndpoint {
  std::string host;
  int port = 0;
  std::string name;
  bool skipVerify = false;

  // host:port, with an IPv6 host in square brackets.
  std::string Address() const;
  bool operator==(const VynEndpoint&) const = default;
};

// The effective configuration. JSON keys: "vynCloud", "vynSensorAPI",
// "vynMeasureServer", "serviceDiscovery", "logging", "recipes", "datasets",
// "privacy", "vynEndpoint"; absent optional sections are written as null.
struct ConfigData {
  config::VynCloud vynCloud;
  config::VynSensorAPI vynSensorAPI;
  config::VynMeasureServer vynMeasureServer;
  std::optional<config::ServiceDiscovery> serviceDiscovery;
  config::Logging logging;
  std::map<std::string, Recipe> recipes;
  std::optional<config::Datasets> datasets;
  config::Privacy privacy;
  std::optional<config::VynEndpoint> vynEndpoint;
};

// The defaults of a client type ("desktop", "cli", "sdk"; others get the
// base defaults). A failure to decode the embedded recipes is logged as
// "Error getting embedded recipes" and leaves the recipes empty.
ConfigData DefaultConfigData(std::string_view clientType);

Result<nlohmann::ordered_json> ConfigDataToJson(const ConfigData& data);
Result<ConfigData> ConfigDataFromJson(const nlohmann::ordered_json& j);
// The JSON with secrets masked ("api_key", credentials and query values of
// push URLs): the form to print or log.
nlohmann::ordered_json ConfigDataToRedactedJson(const ConfigData& data);

nlohmann::ordered_json DatasetsToJson(const Datasets& d);
Result<Datasets> DatasetsFromJson(const nlohmann::ordered_json& j);
nlohmann::ordered_json ServiceDiscoveryToJson(const ServiceDiscovery& s);
nlohmann::ordered_json VynEndpointToJson(const VynEndpoint& e);
nlohmann::ordered_json LoggingToJson(const Logging& l);

// The environment layer: applies the VYN_ variables of the configuration's
// sections (cloud hosts, ports, measure server, discovery, file and console
// logging, local API port). A variable set to "" counts as unset. Values
// that do not parse are skipped; the first such error is returned after
// every variable was tried. Sections that are absent are left absent.
Status ApplyEnvToConfigData(ConfigData& data, const Env& env);
// The few variables that also apply when remote overrides block the local
// layers: the cloud hosts the device was set up with, and VYN_ZEROCONF_BROWSE
// when it switches browsing off.
void ApplyProcessSetupEnv(ConfigData& data, const Env& env);

}  // namespace vyn::config
