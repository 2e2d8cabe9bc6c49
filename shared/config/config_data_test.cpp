#include "shared/config/config_data.h"

#include <gtest/gtest.h>

#include "sensor/pkg/base/log.h"

namespace vyn::config {
namespace {

using J = nlohmann::ordered_json;

TEST(ConfigDataTest, ClientTypeDefaults) {
  struct Case {
    const char* client;
    bool publish, browse, file, console, remote, sensorAPI;
  };
  const Case cases[] = {
      {"desktop", true, true, true, false, true, true},
      {"cli", true, false, true, true, true, true},
      {"sdk", false, false, false, false, false, false},
      {"kiosk", true, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    ConfigData d = DefaultConfigData(c.client);
    ASSERT_TRUE(d.serviceDiscovery.has_value());
    EXPECT_EQ(d.serviceDiscovery->publish, c.publish);
    EXPECT_EQ(d.serviceDiscovery->browse, c.browse);
    EXPECT_EQ(d.serviceDiscovery->publishPort, 7443);
    EXPECT_EQ(d.logging.fileLogging.enabled, c.file);
    EXPECT_EQ(d.logging.consoleLogging.enabled, c.console);
    EXPECT_EQ(d.logging.remoteLogging.enabled, c.remote);
    EXPECT_EQ(d.logging.sensorAPI.enabled, c.sensorAPI);
    EXPECT_EQ(d.vynSensorAPI, (VynSensorAPI{7443, true}));
    EXPECT_EQ(d.vynMeasureServer, (VynMeasureServer{false, 7443}));
    EXPECT_EQ(d.recipes.size(), 9u);
    ASSERT_TRUE(d.datasets.has_value());
    EXPECT_EQ(d.datasets->datasets, std::vector<std::string>{"scores_1m"});
    EXPECT_TRUE(d.datasets->cloudPush.enabled);
    EXPECT_FALSE(d.datasets->push.enabled);
    EXPECT_FALSE(d.datasets->api.enabled);
    EXPECT_EQ(d.privacy.identifiableLevel.Rank(), 1);
    EXPECT_FALSE(d.vynEndpoint.has_value());
  }
}

TEST(ConfigDataTest, JsonIsStableAndRoundTrips) {
  ConfigData d = DefaultConfigData("desktop");
  d.vynEndpoint = VynEndpoint{"10.1.2.3", 8443, "", true};
  d.datasets->push.identifiable = false;
  d.datasets->push.historyMs = {{"b", 2}, {"a", 1}};
  auto j = ConfigDataToJson(d);
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"vynCloud", "vynSensorAPI", "vynMeasureServer", "serviceDiscovery",
                                            "logging", "recipes", "datasets", "privacy", "vynEndpoint"}));
  EXPECT_EQ((*j)["vynEndpoint"].dump(), R"({"host":"10.1.2.3","port":8443,"skipVerify":true})");
  EXPECT_EQ((*j)["logging"]["console"].dump(), R"({"enabled":false,"level":"info","format":"text"})");
  EXPECT_EQ((*j)["datasets"]["push"]["history_ms"].dump(), R"({"a":1,"b":2})");
  EXPECT_FALSE((*j)["datasets"]["cloud_push"].contains("identifiable"));
  EXPECT_EQ((*j)["datasets"]["push"]["identifiable"], false);

  auto back = ConfigDataFromJson(*j);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(ConfigDataToJson(*back)->dump(), j->dump());
  EXPECT_FALSE(back->datasets->push.IsIdentifiable());
  EXPECT_TRUE(back->datasets->cloudPush.IsIdentifiable());

  ConfigData bare = d;
  bare.vynEndpoint.reset();
  bare.serviceDiscovery.reset();
  auto bj = ConfigDataToJson(bare);
  EXPECT_TRUE((*bj)["vynEndpoint"].is_null());
  auto bareBack = ConfigDataFromJson(*bj);
  EXPECT_FALSE(bareBack->serviceDiscovery.has_value());

  EXPECT_FALSE(ConfigDataFromJson(J::parse(R"({"vynSensorAPI": {"port": "7443"}})")).has_value());
  EXPECT_FALSE(ConfigDataFromJson(J::parse(R"({"vynSensorAPI": {"port": 99999999999}})")).has_value());
}

TEST(ConfigDataTest, RedactedFormHidesSecrets) {
  ConfigData d = DefaultConfigData("cli");
  d.datasets->api.apiKey = "k3y-s3cret";
  d.datasets->push.url = "https://user:hunter2@push.example/in?token=abc";
  std::string text = ConfigDataToRedactedJson(d).dump();
  EXPECT_EQ(text.find("k3y-s3cret"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("token=abc"), std::string::npos);
  EXPECT_NE(text.find("push.example"), std::string::npos);
}

TEST(ConfigDataTest, EnvironmentLayer) {
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const ConfigData&)> check;
  };
  const Case cases[] = {
      {"VYN_CLOUD_HOST", "cloud.test", [](const ConfigData& d) { return d.vynCloud.host == "cloud.test"; }},
      {"VYN_MQTT_HOST", "mqtt.test", [](const ConfigData& d) { return d.vynCloud.mqttHost == "mqtt.test"; }},
      {"VYN_SENSOR_API_PORT", "9443", [](const ConfigData& d) { return d.vynSensorAPI.port == 9443; }},
      {"VYN_MEASURE_SERVER_ENABLED", "F", [](const ConfigData& d) { return !d.vynSensorAPI.measureServerEnabled; }},
      {"VYN_MEASURE_SERVER_REQUIRE_CERT", "true", [](const ConfigData& d) { return d.vynMeasureServer.requireCert; }},
      {"VYN_MEASURE_SERVER_PORT", "8000", [](const ConfigData& d) { return d.vynMeasureServer.port == 8000; }},
      {"VYN_ZEROCONF_PUBLISH", "0", [](const ConfigData& d) { return !d.serviceDiscovery->publish; }},
      {"VYN_ZEROCONF_BROWSE", "FALSE", [](const ConfigData& d) { return !d.serviceDiscovery->browse; }},
      {"VYN_LOG_FILE_ENABLED", "false", [](const ConfigData& d) { return !d.logging.fileLogging.enabled; }},
      {"VYN_LOG_FILE_LEVEL", "debug", [](const ConfigData& d) { return d.logging.fileLogging.level == "debug"; }},
      {"VYN_LOG_FILE_FORMAT", "text", [](const ConfigData& d) { return d.logging.fileLogging.format == "text"; }},
      {"VYN_LOG_CONSOLE_ENABLED", "1", [](const ConfigData& d) { return d.logging.consoleLogging.enabled; }},
      {"VYN_LOG_CONSOLE_LEVEL", "warn", [](const ConfigData& d) { return d.logging.consoleLogging.level == "warn"; }},
      {"VYN_LOG_CONSOLE_FORMAT", "json", [](const ConfigData& d) { return d.logging.consoleLogging.format == "json"; }},
      {"VYN_LOCAL_API_PORT", "8080", [](const ConfigData& d) { return d.datasets->api.port == 8080; }},
  };
  for (const auto& c : cases) {
    ConfigData d = DefaultConfigData("desktop");
    ASSERT_FALSE(c.check(d)) << c.name << " already holds the value";
    MapEnv env{{c.name, c.value}};
    ASSERT_TRUE(ApplyEnvToConfigData(d, env).has_value()) << c.name;
    EXPECT_TRUE(c.check(d)) << c.name;
  }

  // A bad value is reported and skipped; the other variables still apply.
  ConfigData d = DefaultConfigData("desktop");
  MapEnv env{{"VYN_SENSOR_API_PORT", "x"},
             {"VYN_MEASURE_SERVER_PORT", "8000"},
             {"VYN_CLOUD_HOST", ""},
             {"VYN_ZEROCONF_BROWSE", "maybe"}};
  auto st = ApplyEnvToConfigData(d, env);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("VYN_SENSOR_API_PORT"), std::string::npos);
  EXPECT_EQ(d.vynSensorAPI.port, 7443);
  EXPECT_EQ(d.vynMeasureServer.port, 8000);
  EXPECT_EQ(d.vynCloud.host, DefaultConfigData("desktop").vynCloud.host);  // "" counts as unset
  EXPECT_TRUE(d.serviceDiscovery->browse);

  // Absent sections stay absent.
  d.datasets.reset();
  MapEnv port{{"VYN_LOCAL_API_PORT", "8080"}};
  EXPECT_TRUE(ApplyEnvToConfigData(d, port).has_value());
  EXPECT_FALSE(d.datasets.has_value());
}

TEST(ConfigDataTest, EndpointAddress) {
  EXPECT_EQ((VynEndpoint{"10.0.0.1", 7443}).Address(), "10.0.0.1:7443");
  EXPECT_EQ((VynEndpoint{"fd00::1", 8443}).Address(), "[fd00::1]:8443");
  EXPECT_EQ((VynEndpoint{"[::1]", 7443}).Address(), "[::1]:7443");
  EXPECT_EQ((VynEndpoint{"measure.lan", 1}).Address(), "measure.lan:1");
}

}  // namespace
}  // namespace vyn::config
