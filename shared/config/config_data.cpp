#include "shared/config/config_data.h"

#include <functional>

#include "sensor/pkg/base/log.h"
#include "shared/config/constants.h"
#include "shared/config/json_util.h"
#include "shared/config/options.h"
#include "shared/config/recipes.h"

namespace vyn::config {
namespace {

using J = nlohmann::ordered_json;
using jsonutil::Decoder;

J LoggingTypeToJson(const LoggingType& t) {
  return J{{"enabled", t.enabled}, {"level", t.level}, {"format", t.format}};
}

Result<LoggingType> LoggingTypeFromJson(const J& j) {
  LoggingType t;
  Decoder d(j, "logging output");
  d.Get("enabled", t.enabled);
  d.Get("level", t.level);
  d.Get("format", t.format);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return t;
}

J DataPushToJson(const DataPush& p) {
  J j = J::object();
  j["enabled"] = p.enabled;
  if (p.identifiable) j["identifiable"] = *p.identifiable;
  j["datasets"] = p.datasets;
  j["url"] = p.url;
  j["format"] = p.format;
  j["buffer_kb"] = p.bufferKb;
  j["interval_ms"] = p.intervalMs;
  J history = J::object();
  for (const auto& [k, v] : p.historyMs) history[k] = v;
  j["history_ms"] = std::move(history);
  return j;
}

Result<DataPush> DataPushFromJson(const J& j) {
  DataPush p;
  Decoder d(j, "data push");
  d.Get("enabled", p.enabled);
  d.Get("identifiable", p.identifiable);
  d.Get("datasets", p.datasets);
  d.Get("url", p.url);
  d.Get("format", p.format);
  d.Get("buffer_kb", p.bufferKb);
  d.Get("interval_ms", p.intervalMs);
  d.Get("history_ms", p.historyMs);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return p;
}

J DataAPIToJson(const DataAPI& a) {
  J j = J::object();
  j["enabled"] = a.enabled;
  if (a.identifiable) j["identifiable"] = *a.identifiable;
  j["datasets"] = a.datasets;
  j["api_key"] = a.apiKey;
  j["port"] = a.port;
  j["buffer"] = a.buffer;
  return j;
}

Result<DataAPI> DataAPIFromJson(const J& j) {
  DataAPI a;
  Decoder d(j, "data API");
  d.Get("enabled", a.enabled);
  d.Get("identifiable", a.identifiable);
  d.Get("datasets", a.datasets);
  d.Get("api_key", a.apiKey);
  d.Get("port", a.port);
  d.Get("buffer", a.buffer);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return a;
}

// One variable of the environment layer.
struct EnvBinding {
  std::string_view name;
  std::function<Status(ConfigData&, const std::string&)> apply;
};

Status ParseBoolInto(const std::string& v, bool& out) {
  auto b = ParseEnvBool(v);
  if (!b) return Fail(b.error());
  out = *b;
  return Ok();
}

Status ParseIntInto(const std::string& v, int& out) {
  auto n = ParseEnvInt(v);
  if (!n) return Fail(n.error());
  out = *n;
  return Ok();
}

const std::vector<EnvBinding>& EnvBindings() {
  static const std::vector<EnvBinding> bindings = {
      {"VYN_CLOUD_HOST",
       [](ConfigData& d, const std::string& v) {
         d.vynCloud.host = v;
         return Ok();
       }},
      {"VYN_MQTT_HOST",
       [](ConfigData& d, const std::string& v) {
         d.vynCloud.mqttHost = v;
         return Ok();
       }},
      {"VYN_SENSOR_API_PORT", [](ConfigData& d, const std::string& v) { return ParseIntInto(v, d.vynSensorAPI.port); }},
      {"VYN_MEASURE_SERVER_ENABLED",
       [](ConfigData& d, const std::string& v) { return ParseBoolInto(v, d.vynSensorAPI.measureServerEnabled); }},
      {"VYN_MEASURE_SERVER_REQUIRE_CERT",
       [](ConfigData& d, const std::string& v) { return ParseBoolInto(v, d.vynMeasureServer.requireCert); }},
      {"VYN_MEASURE_SERVER_PORT",
       [](ConfigData& d, const std::string& v) { return ParseIntInto(v, d.vynMeasureServer.port); }},
      {"VYN_ZEROCONF_PUBLISH",
       [](ConfigData& d, const std::string& v) {
         return d.serviceDiscovery ? ParseBoolInto(v, d.serviceDiscovery->publish) : Ok();
       }},
      {"VYN_ZEROCONF_BROWSE",
       [](ConfigData& d, const std::string& v) {
         return d.serviceDiscovery ? ParseBoolInto(v, d.serviceDiscovery->browse) : Ok();
       }},
      {"VYN_LOG_FILE_ENABLED",
       [](ConfigData& d, const std::string& v) { return ParseBoolInto(v, d.logging.fileLogging.enabled); }},
      {"VYN_LOG_FILE_LEVEL",
       [](ConfigData& d, const std::string& v) {
         d.logging.fileLogging.level = v;
         return Ok();
       }},
      {"VYN_LOG_FILE_FORMAT",
       [](ConfigData& d, const std::string& v) {
         d.logging.fileLogging.format = v;
         return Ok();
       }},
      {"VYN_LOG_CONSOLE_ENABLED",
       [](ConfigData& d, const std::string& v) { return ParseBoolInto(v, d.logging.consoleLogging.enabled); }},
      {"VYN_LOG_CONSOLE_LEVEL",
       [](ConfigData& d, const std::string& v) {
         d.logging.consoleLogging.level = v;
         return Ok();
       }},
      {"VYN_LOG_CONSOLE_FORMAT",
       [](ConfigData& d, const std::string& v) {
         d.logging.consoleLogging.format = v;
         return Ok();
       }},
      {"VYN_LOCAL_API_PORT",
       [](ConfigData& d, const std::string& v) { return d.datasets ? ParseIntInto(v, d.datasets->api.port) : Ok(); }},
  };
  return bindings;
}

}  // namespace

std::string VynEndpoint::Address() const {
  std::string_view h = host;
  // A host given in brackets is stored as written; never double them.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string port = std::to_string(this->port);
  if (h.find(':') != std::string_view::npos) return "[" + std::string(h) + "]:" + port;
  return std::string(h) + ":" + port;
}

ConfigData DefaultConfigData(std::string_view clientType) {
  ConfigData d;
  d.vynCloud = {std::string(kDefaultCloudHost), std::string(kDefaultMqttHost)};
  d.vynSensorAPI = {kDefaultSensorAPIPort, true};
  d.vynMeasureServer = {false, kDefaultMeasureServerPort};
  d.serviceDiscovery = ServiceDiscovery{true, true, kDefaultSensorAPIPort, false};
  d.logging.fileLogging = {false, "info", "json"};
  d.logging.consoleLogging = {false, "info", "text"};
  d.logging.remoteLogging = {true, "error", "json"};
  d.logging.sensorAPI = {true, "info", "json"};
  if (auto recipes = GetEmbeddedRecipes()) {
    d.recipes = std::move(*recipes);
  } else {
    log::Error("Error getting embedded recipes", {{"error", recipes.error()}});
  }
  Datasets ds;
  ds.enabled = true;
  ds.datasets = {"scores_1m"};
  ds.cloudPush.enabled = true;
  ds.cloudPush.datasets = {"scores_1m"};
  d.datasets = std::move(ds);

  if (clientType == kClientDesktop) {
    d.serviceDiscovery->publish = true;
    d.logging.fileLogging.enabled = true;
  } else if (clientType == kClientCLI) {
    d.serviceDiscovery->publish = true;
    d.serviceDiscovery->browse = false;
    d.logging.consoleLogging.enabled = true;
    d.logging.fileLogging.enabled = true;
  } else if (clientType == kClientSDK) {
    d.serviceDiscovery->publish = false;
    d.serviceDiscovery->browse = false;
    d.logging.sensorAPI.enabled = false;
    d.logging.remoteLogging.enabled = false;
  }
  return d;
}

J ServiceDiscoveryToJson(const ServiceDiscovery& s) {
  return J{{"publish", s.publish},
           {"browse", s.browse},
           {"publishPort", s.publishPort},
           {"measure_server_enabled", s.measureServerEnabled}};
}

J VynEndpointToJson(const VynEndpoint& e) {
  J j = J::object();
  j["host"] = e.host;
  j["port"] = e.port;
  if (!e.name.empty()) j["name"] = e.name;
  if (e.skipVerify) j["skipVerify"] = true;
  return j;
}

J LoggingToJson(const Logging& l) {
  J j = J::object();
  j["file"] = LoggingTypeToJson(l.fileLogging);
  j["console"] = LoggingTypeToJson(l.consoleLogging);
  j["remote"] = LoggingTypeToJson(l.remoteLogging);
  j["sensor_api"] = LoggingTypeToJson(l.sensorAPI);
  return j;
}

J DatasetsToJson(const Datasets& d) {
  J j = J::object();
  j["enabled"] = d.enabled;
  j["datasets"] = d.datasets;
  j["cloud_push"] = DataPushToJson(d.cloudPush);
  j["push"] = DataPushToJson(d.push);
  j["api"] = DataAPIToJson(d.api);
  return j;
}

Result<Datasets> DatasetsFromJson(const J& j) {
  Datasets ds;
  Decoder d(j, "datasets");
  d.Get("enabled", ds.enabled);
  d.Get("datasets", ds.datasets);
  d.GetWith("cloud_push", ds.cloudPush, DataPushFromJson);
  d.GetWith("push", ds.push, DataPushFromJson);
  d.GetWith("api", ds.api, DataAPIFromJson);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return ds;
}

Result<J> ConfigDataToJson(const ConfigData& data) {
  J recipes = J::object();
  for (const auto& [key, recipe] : data.recipes) {
    auto r = RecipeToJson(recipe);
    if (!r) return Fail(Error::Wrap(fmt::format("recipe {:?}", key), r.error()));
    recipes[key] = std::move(*r);
  }
  J j = J::object();
  j["vynCloud"] = J{{"host", data.vynCloud.host}, {"mqttHost", data.vynCloud.mqttHost}};
  j["vynSensorAPI"] =
      J{{"port", data.vynSensorAPI.port}, {"measure_server_enabled", data.vynSensorAPI.measureServerEnabled}};
  j["vynMeasureServer"] = J{{"requireCert", data.vynMeasureServer.requireCert}, {"port", data.vynMeasureServer.port}};
  j["serviceDiscovery"] = data.serviceDiscovery ? ServiceDiscoveryToJson(*data.serviceDiscovery) : J();
  j["logging"] = LoggingToJson(data.logging);
  j["recipes"] = std::move(recipes);
  j["datasets"] = data.datasets ? DatasetsToJson(*data.datasets) : J();
  j["privacy"] = J{{"identifiable_level", data.privacy.identifiableLevel.value}};
  j["vynEndpoint"] = data.vynEndpoint ? VynEndpointToJson(*data.vynEndpoint) : J();
  return j;
}

Result<ConfigData> ConfigDataFromJson(const J& j) {
  ConfigData data;
  Decoder d(j, "configuration");
  d.GetWith("vynCloud", data.vynCloud, [](const J& v) -> Result<VynCloud> {
    VynCloud c;
    Decoder cd(v, "vynCloud");
    cd.Get("host", c.host);
    cd.Get("mqttHost", c.mqttHost);
    if (auto st = cd.Done(); !st) return Fail(st.error());
    return c;
  });
  d.GetWith("vynSensorAPI", data.vynSensorAPI, [](const J& v) -> Result<VynSensorAPI> {
    VynSensorAPI s;
    Decoder sd(v, "vynSensorAPI");
    sd.Get("port", s.port);
    sd.Get("measure_server_enabled", s.measureServerEnabled);
    if (auto st = sd.Done(); !st) return Fail(st.error());
    return s;
  });
  d.GetWith("vynMeasureServer", data.vynMeasureServer, [](const J& v) -> Result<VynMeasureServer> {
    VynMeasureServer m;
    Decoder md(v, "vynMeasureServer");
    md.Get("requireCert", m.requireCert);
    md.Get("port", m.port);
    if (auto st = md.Done(); !st) return Fail(st.error());
    return m;
  });
  d.GetWith("serviceDiscovery", data.serviceDiscovery, [](const J& v) -> Result<std::optional<ServiceDiscovery>> {
    ServiceDiscovery s;
    Decoder sd(v, "serviceDiscovery");
    sd.Get("publish", s.publish);
    sd.Get("browse", s.browse);
    sd.Get("publishPort", s.publishPort);
    sd.Get("measure_server_enabled", s.measureServerEnabled);
    if (auto st = sd.Done(); !st) return Fail(st.error());
    return s;
  });
  d.GetWith("logging", data.logging, [](const J& v) -> Result<Logging> {
    Logging l;
    Decoder ld(v, "logging");
    ld.GetWith("file", l.fileLogging, LoggingTypeFromJson);
    ld.GetWith("console", l.consoleLogging, LoggingTypeFromJson);
    ld.GetWith("remote", l.remoteLogging, LoggingTypeFromJson);
    ld.GetWith("sensor_api", l.sensorAPI, LoggingTypeFromJson);
    if (auto st = ld.Done(); !st) return Fail(st.error());
    return l;
  });
  d.GetWith("recipes", data.recipes, [](const J& v) -> Result<std::map<std::string, Recipe>> {
    if (!v.is_object()) return Failf("expected an object of recipes, got {}", v.type_name());
    std::map<std::string, Recipe> out;
    for (const auto& [key, rj] : v.items()) {
      auto r = RecipeFromJson(rj);
      if (!r) return Fail(Error::Wrap(fmt::format("recipe {:?}", key), r.error()));
      out[key] = std::move(*r);
    }
    return out;
  });
  d.GetWith("datasets", data.datasets, [](const J& v) -> Result<std::optional<Datasets>> {
    auto ds = DatasetsFromJson(v);
    if (!ds) return Fail(ds.error());
    return std::optional<Datasets>(std::move(*ds));
  });
  d.GetWith("privacy", data.privacy, [](const J& v) -> Result<Privacy> {
    Privacy p;
    Decoder pd(v, "privacy");
    pd.Get("identifiable_level", p.identifiableLevel.value);
    if (auto st = pd.Done(); !st) return Fail(st.error());
    return p;
  });
  d.GetWith("vynEndpoint", data.vynEndpoint, [](const J& v) -> Result<std::optional<VynEndpoint>> {
    VynEndpoint e;
    Decoder ed(v, "vynEndpoint");
    ed.Get("host", e.host);
    ed.Get("port", e.port);
    ed.Get("name", e.name);
    ed.Get("skipVerify", e.skipVerify);
    if (auto st = ed.Done(); !st) return Fail(st.error());
    return e;
  });
  if (auto st = d.Done(); !st) return Fail(st.error());
  return data;
}

J ConfigDataToRedactedJson(const ConfigData& data) {
  auto j = ConfigDataToJson(data);
  if (!j) return J{{"error", j.error().Message()}};
  J& ds = (*j)["datasets"];
  if (ds.is_object()) {
    if (!data.datasets->api.apiKey.empty()) ds["api"]["api_key"] = log::kRedactedText;
    for (const char* push : {"cloud_push", "push"}) {
      auto& url = ds[push]["url"];
      if (url.is_string()) url = log::RedactURL(url.get<std::string>());
    }
  }
  return std::move(*j);
}

Status ApplyEnvToConfigData(ConfigData& data, const Env& env) {
  Error first;
  for (const auto& binding : EnvBindings()) {
    auto value = env.Lookup(binding.name);
    if (!value || value->empty()) continue;
    if (auto st = binding.apply(data, *value); !st && !first) {
      first = Error::Wrap(fmt::format("invalid value of {}", binding.name), st.error());
    }
  }
  if (first) return Fail(first);
  return Ok();
}

void ApplyProcessSetupEnv(ConfigData& data, const Env& env) {
  if (auto v = env.Lookup("VYN_CLOUD_HOST"); v && !v->empty()) data.vynCloud.host = *v;
  if (auto v = env.Lookup("VYN_MQTT_HOST"); v && !v->empty()) data.vynCloud.mqttHost = *v;
  if (auto v = env.Lookup("VYN_ZEROCONF_BROWSE"); v && data.serviceDiscovery) {
    // Only ever switches browsing off: a restriction must survive "block".
    if (auto b = ParseEnvBool(*v); b && !*b) data.serviceDiscovery->browse = false;
  }
}

}  // namespace vyn::config
