/*
 * Tests the configuration layer in three parts. First, ComputeConfigData folds defaults, a remote
 * override layer, a local layer and environment variables into ConfigData, following the remote
 * apply mode. Second, NotifyChanges turns the difference between two ConfigData values into
 * ordered callbacks. Third, the Config object loads layers through an OverrideStore, converts a
 * legacy file, recomputes on UpdateOverrideLayers and notifies its delegate. FakeLayer and
 * FakeStore keep everything in memory, so each test builds exactly the layers it needs. Recorder
 * turns callbacks into strings compared in call order.
 */
#include "shared/config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sensor/pkg/base/log.h"
#include "shared/config/collector_overrides.h"
#include "shared/config/dirs.h"
#include "shared/config/options.h"

namespace vyn::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A hand-made layer: flat values, applied with a handful of the real keys
// (the collector keys through the real collector rules).
class FakeLayer : public OverrideLayer {
 public:
  // The default source and uuid are the values SummaryAndUIValues expects to see in the summary.
  FakeLayer(FlatOverrides values, std::string source = "cloud", std::string uuid = "uuid-1")
      : values_(std::move(values)), source_(std::move(source)), uuid_(std::move(uuid)) {}

  std::string ConfigUUID() const override { return uuid_; }
  std::string ConfigSource() const override { return source_; }
  // A fixed timestamp, so the summary test can compare remote_config_updated exactly.
  vyntime::Time LastUpdated() const override { return vyntime::Time::FromUnixMilli(1700000000000); }
  // Exact-key lookup. An absent key gives nullopt, but a key present with an empty list gives an
  // empty vector, which is why callers below test both.
  std::optional<std::vector<std::string>> Get(std::string_view key) const override {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  FlatOverrides AsMap() const override { return values_; }
  // Handles only a few keys. collectors.* entries are grouped per recipe and applied last through
  // the real ApplyCollectorsConfig; the vyn and sensor_api keys are written straight into data.
  void ApplyToConfig(ConfigData& data, const Env&) const override {
    CollectorsOverrides collectors;
    for (const auto& [key, list] : values_) {
      if (key.starts_with("collectors.")) {
        // Strips the 11-character "collectors." prefix. For example,
        // "collectors.bandwidth.content_interval" gives rest "bandwidth.content_interval" and dot
        // 9, so the recipe is "bandwidth" and the option is "content_interval".
        auto rest = key.substr(11);
        auto dot = rest.find('.');
        collectors[rest.substr(0, dot)][rest.substr(dot + 1)] = list;
      }
    }
    if (auto v = Get("vyn.endpoint"); v && !v->empty()) {
      const std::string& text = v->front();
      // Splits at the last colon so unbracketed IPv6 still works: "fd00::7:7443" gives host
      // "fd00::7" and port 7443. std::stoi throws if the port text is not numeric.
      auto colon = text.rfind(':');
      data.vynEndpoint = VynEndpoint{text.substr(0, colon), std::stoi(text.substr(colon + 1))};
    }
    // Presence of the key is enough, and its value is never read. Both keys only act when this
    // layer or an earlier one has already set an endpoint.
    if (auto v = Get("vyn.endpoint_skip_verify"); v && data.vynEndpoint) data.vynEndpoint->skipVerify = true;
    if (auto v = Get("vyn.endpoint_name"); v && data.vynEndpoint) data.vynEndpoint->name = v->front();
    if (auto v = Get("sensor_api.measure_server_enabled")) {
      // Any value other than exactly "true" turns the measure server off.
      data.vynSensorAPI.measureServerEnabled = v->front() == "true";
    }
    if (auto v = Get("vyn.sensor_api_port")) data.vynSensorAPI.port = std::stoi(v->front());
    ApplyCollectorsConfig(data.recipes, collectors);
  }

 private:
  FlatOverrides values_;
  std::string source_;
  std::string uuid_;
};

// Wraps values in a FakeLayer with the default source "cloud" and uuid "uuid-1".
OverrideLayerPtr Layer(FlatOverrides values) { return std::make_shared<FakeLayer>(std::move(values)); }

// Uses at(), so it throws if the bandwidth recipe is missing. The options come back typed through
// OptionsAs.
std::shared_ptr<const BandwidthCollectorConfig> Bw(const ConfigData& d) {
  return OptionsAs<BandwidthCollectorConfig>(d.recipes.at("bandwidth").collector.options);
}
std::shared_ptr<const ResponseCollectorConfig> Rc(const ConfigData& d) {
  return OptionsAs<ResponseCollectorConfig>(d.recipes.at("response").collector.options);
}
// Defaults come back as written ("1h"), while overridden periods come back normalised ("2h0m0s");
// the cases below rely on that difference.
std::string ContentPeriod(const ConfigData& d) {
  return d.recipes.at("bandwidth").collector.GetTrigger("content")->atLeastEvery;
}

TEST(ComputeConfigDataTest, LayerOrderAndApplyModes) {
  MapEnv noEnv;
  // An empty mode leaves the apply-mode key out, so the effective mode falls back to merge.
  auto remote = [](std::string mode) {
    FlatOverrides v{{"collectors.bandwidth.content_interval", {"2h"}},
                    {"sensor_api.measure_server_enabled", {"false"}}};
    if (!mode.empty()) v["vyn.local_override_apply_mode"] = {mode};
    return Layer(v);
  };
  auto local = Layer({{"collectors.bandwidth.content_interval", {"3h"}}});

  struct Case {
    const char* name;
    OverrideLayers layers;
    const char* env;  // VYN_MEASURE_SERVER_ENABLED, or null
    const char* wantPeriod;
    bool wantMeasure;
    const char* wantMode;
  };
  // The cases trace like this. Under replace with a local layer, the remote layer is dropped, so
  // the period is the local 3h and the measure flag returns to its default of true. Under block,
  // the local layer and the environment are dropped, so the remote 2h and false stand despite the
  // env "true". The mode "strict" is treated as merge.
  const Case cases[] = {
      {"defaults only", {}, nullptr, "1h", true, "merge"},
      {"remote", {remote(""), nullptr}, nullptr, "2h0m0s", false, "merge"},
      {"local on top of remote", {remote("merge"), local}, nullptr, "3h0m0s", false, "merge"},
      {"environment on top of both", {remote("merge"), local}, "true", "3h0m0s", true, "merge"},
      {"replace drops remote when local exists", {remote("replace"), local}, nullptr, "3h0m0s", true, "replace"},
      {"replace keeps remote without local", {remote("replace"), nullptr}, nullptr, "2h0m0s", false, "replace"},
      {"block drops local and environment", {remote("block"), local}, "true", "2h0m0s", false, "block"},
      {"unknown mode merges", {remote("strict"), local}, nullptr, "3h0m0s", false, "merge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnv env;
    if (c.env) env.Set("VYN_MEASURE_SERVER_ENABLED", c.env);
    std::string mode;
    // The fourth argument receives the apply mode actually used, not the raw value from the layer.
    ConfigData d = ComputeConfigData("desktop", c.layers, env, &mode);
    EXPECT_EQ(ContentPeriod(d), c.wantPeriod);
    EXPECT_EQ(d.vynSensorAPI.measureServerEnabled, c.wantMeasure);
    EXPECT_EQ(mode, c.wantMode);
  }
  log::Capture capture;
  // A fresh call, needed so the capture sees the warning; the rejected value is logged as the
  // "value" attribute.
  ComputeConfigData("desktop", {remote("strict"), nullptr}, noEnv);
  EXPECT_EQ(capture.AttrOf("Invalid local_override_apply_mode value in remote config, defaulting to merge", "value"),
            "strict");
}

// Under block, the cloud hosts and the browse switch still come from the environment. The sensor
// API port stays at 7443 and ICMP stays off, so those two env vars are ignored.
TEST(ComputeConfigDataTest, BlockStillHonoursHowTheDeviceWasSetUp) {
  OverrideLayers layers{Layer({{"vyn.local_override_apply_mode", {"block"}}}), nullptr};
  MapEnv env{{"VYN_CLOUD_HOST", "cloud.corp.test"},
             {"VYN_MQTT_HOST", "mqtt.corp.test"},
             {"VYN_ZEROCONF_BROWSE", "false"},
             {"VYN_SENSOR_API_PORT", "9999"},
             {"VYN_INTERNET_ENABLE_ICMP", "true"}};
  ConfigData d = ComputeConfigData("desktop", layers, env);
  EXPECT_EQ(d.vynCloud.host, "cloud.corp.test");
  EXPECT_EQ(d.vynCloud.mqttHost, "mqtt.corp.test");
  EXPECT_FALSE(d.serviceDiscovery->browse);
  EXPECT_EQ(d.vynSensorAPI.port, 7443);
  EXPECT_FALSE(Rc(d)->internet.enableICMP);

  // Browsing can only be switched off this way.
  MapEnv on{{"VYN_ZEROCONF_BROWSE", "true"}};
  EXPECT_FALSE(ComputeConfigData("cli", layers, on).serviceDiscovery->browse);
}

TEST(ComputeConfigDataTest, EnvironmentReachesCollectorOptions) {
  // One good value and one unparsable value in different recipes. Bandwidth still takes its
  // setting, while the response recipe keeps firstHop enabled and logs with recipe "response", so
  // a parse failure stays within its own recipe.
  MapEnv env{{"VYN_BANDWIDTH_DISABLED", "true"}, {"VYN_FIRSTHOP_DISABLED", "bad"}};
  log::Capture capture;
  ConfigData d = ComputeConfigData("desktop", {}, env);
  EXPECT_TRUE(Bw(d)->fileSpeedDown.isDisabled);
  EXPECT_FALSE(Rc(d)->firstHop.isDisabled);
  EXPECT_EQ(capture.AttrOf("Failed to parse env vars for collector", "recipe"), "response");

  // The bad port only produces the generic log message; the test checks nothing else about that
  // run.
  MapEnv badPort{{"VYN_SENSOR_API_PORT", "http"}};
  ComputeConfigData("desktop", {}, badPort);
  EXPECT_TRUE(capture.Has("Error parsing environment variables"));
}

TEST(ComputeConfigDataTest, MeasureEndpointRewrite) {
  struct Case {
    const char* name;
    FlatOverrides values;
    const char* env;  // VYN_INTERNET_ENABLE_ICMP
    const char* address;
    const char* server;
    const char* webURL;
    const char* pinger;
  };
  const Case cases[] = {
      {"IPv4",
       {{"vyn.endpoint", {"192.0.2.10:8443"}}},
       nullptr,
       "192.0.2.10:8443",
       "https://192.0.2.10:8443",
       "https://192.0.2.10:8443",
       "h3://192.0.2.10:8443"},
      {"skip verify",
       {{"vyn.endpoint", {"192.0.2.10:8443"}}, {"vyn.endpoint_skip_verify", {"true"}}},
       nullptr,
       "192.0.2.10:8443",
       "https://192.0.2.10:8443",
       "https://192.0.2.10:8443#skipverify=1",
       "h3://192.0.2.10:8443#skipverify=1"},
      {"IPv6",
       {{"vyn.endpoint", {"fd00::7:7443"}}},
       nullptr,
       "[fd00::7]:7443",
       "https://[fd00::7]:7443",
       "https://[fd00::7]:7443",
       "h3://[fd00::7]:7443"},
      {"bracketed IPv6 with ICMP",
       {{"vyn.endpoint", {"[::1]:7443"}}},
       "true",
       "[::1]:7443",
       "https://[::1]:7443",
       "https://[::1]:7443",
       "icmp://[::1]"},
      {"ICMP",
       {{"vyn.endpoint", {"192.0.2.10:8443"}}, {"vyn.endpoint_skip_verify", {"true"}}},
       "1",
       "192.0.2.10:8443",
       "https://192.0.2.10:8443",
       "https://192.0.2.10:8443#skipverify=1",
       "icmp://192.0.2.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnv env;
    if (c.env) env.Set("VYN_INTERNET_ENABLE_ICMP", c.env);
    ConfigData d = ComputeConfigData("desktop", {Layer(c.values), nullptr}, env);
    auto bw = Bw(d);
    EXPECT_EQ(bw->vynEndpoint, c.address);
    ASSERT_EQ(bw->servers.size(), 1u);
    EXPECT_EQ(bw->servers[0].engine, "wave");
    EXPECT_EQ(bw->servers[0].url, c.server);
    // skipVerify is expected exactly when the skip-verify key is present in the layer.
    EXPECT_EQ(bw->servers[0].skipVerify, c.values.contains("vyn.endpoint_skip_verify"));
    EXPECT_EQ(bw->web.urls, std::vector<std::string>{c.webURL});
    EXPECT_EQ(Rc(d)->vynEndpoint, c.address);
    EXPECT_EQ(Rc(d)->internet.pingerURLs, std::vector<std::string>{c.pinger});
  }

  log::Capture capture;
  // The endpoint comes from the remote layer and web_urls from the local one. The endpoint still
  // replaces both lists, and a warning is logged for each list it overrides. lag_endpoints is
  // never set, so no warning is logged for it.
  ConfigData d = ComputeConfigData(
      "desktop",
      {Layer({{"vyn.endpoint", {"192.0.2.1:1"}}, {"collectors.bandwidth.speed_servers", {"iperf://10.0.0.1:1"}}}),
       Layer({{"collectors.bandwidth.web_urls", {"https://w.example"}}})},
      MapEnv{});
  EXPECT_EQ(Bw(d)->servers[0].url, "https://192.0.2.1:1");
  EXPECT_EQ(Bw(d)->web.urls, std::vector<std::string>{"https://192.0.2.1:1"});
  EXPECT_TRUE(capture.Has("vyn.endpoint overrides collectors.bandwidth.speed_servers"));
  EXPECT_TRUE(capture.Has("vyn.endpoint overrides collectors.bandwidth.web_urls"));
  EXPECT_FALSE(capture.Has("vyn.endpoint overrides collectors.response.lag_endpoints"));
}

// Records every callback as text, in call order.
struct Recorder {
  // One formatted line per callback, kept in the order the callbacks were made.
  std::vector<std::string> calls;
  // Every callback captures this, so the Recorder must outlive any use of the returned handler.
  // Each callback returns Ok, so no notification fails.
  ChangeHandler Handler() {
    ChangeHandler h;
    h.recipeChange = [this](const Recipe& r, const RecipeChangeType& c) {
      calls.push_back(fmt::format("recipe {} options={} triggers={} every={} on={}", r.key, c.optionsChanged,
                                  c.triggersChanged, c.triggersChangeType.atLeastEveryChanged,
                                  c.triggersChangeType.onChanged));
      return Ok();
    };
    h.serviceDiscoveryChange = [this](const std::optional<ServiceDiscovery>& o,
                                      const std::optional<ServiceDiscovery>& n) {
      calls.push_back(fmt::format("discovery {} -> {}", o ? ServiceDiscoveryToJson(*o).dump() : "none",
                                  n ? ServiceDiscoveryToJson(*n).dump() : "none"));
      return Ok();
    };
    h.sensorAPIChange = [this](const VynSensorAPI& o, const VynSensorAPI& n) {
      calls.push_back(fmt::format("sensor api {} -> {}", o.port, n.port));
      return Ok();
    };
    h.vynEndpointChange = [this](const std::optional<VynEndpoint>& o, const std::optional<VynEndpoint>& n) {
      calls.push_back(fmt::format("endpoint {} -> {}", o ? o->Address() : "none", n ? n->Address() : "none"));
      return Ok();
    };
    return h;
  }
};

TEST(NotifyChangesTest, ClassifiesAndCallsInOrder) {
  ConfigData base = DefaultConfigData("desktop");
  struct Case {
    const char* name;
    std::function<void(ConfigData&)> edit;
    std::vector<std::string> want;
  };
  // The expected lines show the classification. A delay edit marks triggers changed but neither
  // every nor on. Toggling the measure server re-announces discovery, whose JSON carries the flag,
  // and also calls the sensor API callback with the same port. A port change alone calls only the
  // sensor API callback. Adding or removing recipes calls nothing. The last case fixes the order:
  // recipes, then discovery, then endpoint.
  const Case cases[] = {
      {"nothing", [](ConfigData&) {}, {}},
      {"delay only",
       [](ConfigData& d) { d.recipes.at("bandwidth").collector.GetTrigger("network")->delay = "1s"; },
       {"recipe bandwidth options=false triggers=true every=false on=false"}},
      {"period and options",
       [](ConfigData& d) {
         ApplyCollectorsConfig(
             d.recipes, {{"system_telemetry", {{"poll_interval", {"5s"}}}}, {"response", {{"enable_icmp", {"true"}}}}});
       },
       {"recipe response options=true triggers=false every=false on=false",
        "recipe system_telemetry options=false triggers=true every=true on=false"}},
      {"recipes added or removed notify nothing",
       [](ConfigData& d) {
         d.recipes.erase("geoip");
         d.recipes["extra"] = d.recipes.at("network");
       },
       {}},
      {"measure-server switch re-announces discovery",
       [](ConfigData& d) { d.vynSensorAPI.measureServerEnabled = false; },
       {R"(discovery {"publish":true,"browse":true,"publishPort":7443,"measure_server_enabled":true} -> {"publish":true,"browse":true,"publishPort":7443,"measure_server_enabled":false})",
        "sensor api 7443 -> 7443"}},
      {"port alone is the sensor API's change",
       [](ConfigData& d) { d.vynSensorAPI.port = 9000; },
       {"sensor api 7443 -> 9000"}},
      {"discovery removed",
       [](ConfigData& d) { d.serviceDiscovery.reset(); },
       {R"(discovery {"publish":true,"browse":true,"publishPort":7443,"measure_server_enabled":true} -> none)"}},
      {"endpoint set, then everything in order",
       [](ConfigData& d) {
         d.vynEndpoint = VynEndpoint{"10.0.0.1", 7443};
         d.serviceDiscovery->browse = false;
         d.recipes.at("nearby_ap").collector.GetTrigger("scan")->on = {"x"};
       },
       {"recipe nearby_ap options=false triggers=true every=false on=true",
        R"(discovery {"publish":true,"browse":true,"publishPort":7443,"measure_server_enabled":true} -> {"publish":true,"browse":false,"publishPort":7443,"measure_server_enabled":true})",
        "endpoint none -> 10.0.0.1:7443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy of base, so edits never accumulate across cases.
    ConfigData next = base;
    c.edit(next);
    Recorder rec;
    NotifyChanges(rec.Handler(), base, next);
    EXPECT_EQ(rec.calls, c.want);
  }

  // Discovery appearing, endpoint name only, and an empty handler.
  ConfigData none = base;
  none.serviceDiscovery.reset();
  none.vynEndpoint = VynEndpoint{"10.0.0.1", 7443};
  ConfigData named = base;
  named.vynEndpoint = VynEndpoint{"10.0.0.1", 7443, "lab"};
  Recorder rec;
  NotifyChanges(rec.Handler(), none, named);
  EXPECT_EQ(rec.calls.size(), 2u);
  EXPECT_TRUE(rec.calls[0].starts_with("discovery none -> "));
  EXPECT_EQ(rec.calls[1], "endpoint 10.0.0.1:7443 -> 10.0.0.1:7443");
  // No callbacks are set here, so this only checks that NotifyChanges runs to completion.
  NotifyChanges(ChangeHandler{}, none, named);
}

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, which is why the template is built in a writable
  // std::string and passed through data().
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vyn-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the whole tree. The error_code overload keeps a cleanup failure from throwing out of
  // the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Keeps layers in memory and records its file operations.
class FakeStore : public OverrideStore {
 public:
  // Keyed by the local flag. Both entries start as empty pointers, meaning no cached layer, and
  // Load uses at(), so only these two keys exist.
  std::map<bool, Result<OverrideLayerPtr>> loads{{false, OverrideLayerPtr{}}, {true, OverrideLayerPtr{}}};
  bool convertFails = false;
  bool writeFails = false;
  std::vector<std::string> converted;
  std::vector<std::string> written;

  Result<OverrideLayerPtr> Load(const fs::path&, bool local) override { return loads.at(local); }
  // Records the legacy text it receives and, on success, always returns the same one-key layer.
  Result<OverrideLayerPtr> ConvertLegacy(std::string_view contents, vyntime::Time) override {
    if (convertFails) return Failf("invalid JSON in overrides");
    converted.emplace_back(contents);
    return Layer({{"vyn.debug", {"true"}}});
  }
  // Records whether a local or a remote layer was written, in call order.
  Status Write(const OverrideLayer&, const fs::path&, bool local) override {
    if (writeFails) return Failf("disk full");
    written.push_back(local ? "local" : "remote");
    return Ok();
  }
};

class ConfigTest : public ::testing::Test {
 protected:
  // The Config holds a pointer to env_, so the fixture must outlive it. dir_ is declared before
  // the other members and is constructed before any Make call.
  std::shared_ptr<Config> Make(std::shared_ptr<FakeStore> store = nullptr, std::string client = "desktop") {
    Config::Options o;
    o.clientType = std::move(client);
    o.env = &env_;
    o.configDir = dir_.path();
    o.clock = clock_;
    o.store = std::move(store);
    auto c = Config::Create(std::move(o));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // The edit ignores the apply mode and always reports a change by returning true.
  static Config::LayerEdit SetRemote(OverrideLayerPtr layer) {
    return [layer](OverrideLayers& layers, std::string_view) -> Result<bool> {
      layers.remote = layer;
      return true;
    };
  }
  static Config::LayerEdit SetLocal(OverrideLayerPtr layer) {
    return [layer](OverrideLayers& layers, std::string_view) -> Result<bool> {
      layers.local = layer;
      return true;
    };
  }

  TempDir dir_;
  MapEnv env_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(ConfigTest, CreationLoadsLayersAndReadersCopy) {
  auto store = std::make_shared<FakeStore>();
  // The remote load succeeds and the local load fails. Creation still succeeds, takes the endpoint
  // from the remote layer, and logs only the local failure.
  store->loads[false] = Layer({{"vyn.endpoint", {"10.9.9.9:7443"}}});
  store->loads[true] = Fail(Error::New("checksum does not match expected value"));
  log::Capture capture;
  auto cfg = Make(store);
  EXPECT_EQ(cfg->GetClientType(), "desktop");
  EXPECT_EQ(cfg->ConfigDir(), dir_.path());
  EXPECT_EQ(cfg->VynEndpoint()->host, "10.9.9.9");
  EXPECT_FALSE(cfg->Layers().local);
  EXPECT_TRUE(capture.Has("Could not load local override cache file"));
  EXPECT_FALSE(capture.Has("Could not load remote override cache file"));

  // Recipes returns a copy: clearing its triggers leaves the configuration untouched.
  auto recipes = cfg->Recipes();
  recipes.at("bandwidth").collector.triggers.clear();
  EXPECT_FALSE(cfg->Recipes().at("bandwidth").collector.triggers.empty());
  auto sd = cfg->ServiceDiscovery();
  ASSERT_TRUE(sd.has_value());
  EXPECT_EQ(sd->publishPort, 7443);
  EXPECT_TRUE(sd->measureServerEnabled);  // from the sensor API, not the stored false
  EXPECT_FALSE(cfg->GetData().serviceDiscovery->measureServerEnabled);
  EXPECT_EQ(cfg->IdentifiableLevel().String(), "minimal");
  EXPECT_EQ(cfg->SensorAPI().port, 7443);
  EXPECT_TRUE(cfg->Logging().fileLogging.enabled);
  EXPECT_EQ(cfg->Datasets()->datasets, std::vector<std::string>{"scores_1m"});
  EXPECT_FALSE(cfg->VynCloud().host.empty());
  // nullopt because no local layer was loaded.
  EXPECT_FALSE(cfg->GetLocalOverridesAsMap().has_value());
}

TEST_F(ConfigTest, LegacyFileIsRemovedOnlyOnceConverted) {
  auto legacy = dir_.path() / "userconfig.json";
  struct Case {
    const char* name;
    bool convertFails, writeFails;
    bool keptAsIs, setAside;
    const char* message;
  };
  // The three outcomes are these. Once the file is converted and written, the legacy file is
  // deleted. If it fails to parse, it is renamed to userconfig.json.invalid. If the write fails,
  // the file is left in place.
  const Case cases[] = {
      {"converted", false, false, false, false, "Found legacy userconfig file, converting"},
      {"does not parse", true, false, false, true, "Error parsing legacy userconfig file, skipping conversion"},
      {"cannot be written", false, true, true, false, "Error writing converted config override file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the set-aside file from a previous case, so setAside reflects only this case.
    fs::remove(dir_.path() / "userconfig.json.invalid");
    ASSERT_TRUE(SaveFile(dir_.path(), "userconfig.json", R"({"vyn.debug":["true"]})", 0600).has_value());
    auto store = std::make_shared<FakeStore>();
    store->convertFails = c.convertFails;
    store->writeFails = c.writeFails;
    log::Capture capture;
    Make(store);
    EXPECT_TRUE(capture.Has(c.message));
    EXPECT_EQ(fs::exists(legacy), c.keptAsIs);
    EXPECT_EQ(fs::exists(dir_.path() / "userconfig.json.invalid"), c.setAside);
    if (!c.convertFails && !c.writeFails) {
      EXPECT_EQ(store->written, std::vector<std::string>{"remote"});
      EXPECT_EQ(store->converted, std::vector<std::string>{R"({"vyn.debug":["true"]})"});
    }
  }
}

// The callback reads the configuration and sees the new endpoint. An UpdateOverrideLayers call
// made from inside the callback is refused with an error.
TEST_F(ConfigTest, UpdatesRecomputeThenNotifyOutsideTheLock) {
  auto cfg = Make();
  std::vector<std::string> seen;
  ChangeHandler h;
  h.vynEndpointChange = [&](const std::optional<VynEndpoint>&, const std::optional<VynEndpoint>& n) {
    // Callbacks may read the configuration, and see the new data.
    auto now = cfg->VynEndpoint();
    seen.push_back((now ? now->Address() : "none") + " " + (n ? n->Address() : "none"));
    auto refused = cfg->UpdateOverrideLayers(SetLocal(nullptr));
    EXPECT_FALSE(refused.has_value());
    return Ok();
  };
  cfg->SetConfigChangeDelegate(h);
  ASSERT_TRUE(cfg->UpdateOverrideLayers(SetRemote(Layer({{"vyn.endpoint", {"10.0.0.5:7443"}}}))).has_value());
  EXPECT_EQ(seen, std::vector<std::string>{"10.0.0.5:7443 10.0.0.5:7443"});

  // An edit that declines or fails changes nothing.
  ASSERT_TRUE(cfg->UpdateOverrideLayers([](OverrideLayers& l, std::string_view) -> Result<bool> {
                   l.remote = nullptr;
                   return false;
                 })
                  .has_value());
  auto failed = cfg->UpdateOverrideLayers([](OverrideLayers& l, std::string_view) -> Result<bool> {
    l.remote = nullptr;
    return Failf("local overrides are blocked by remote config");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "local overrides are blocked by remote config");
  EXPECT_TRUE(cfg->VynEndpoint().has_value());
  EXPECT_EQ(seen.size(), 1u);

  // The edit sees the apply mode in force.
  ASSERT_TRUE(cfg->UpdateOverrideLayers(SetRemote(Layer({{"vyn.local_override_apply_mode", {"block"}}}))).has_value());
  std::string mode;
  (void)cfg->UpdateOverrideLayers([&](OverrideLayers&, std::string_view m) -> Result<bool> {
    mode = m;
    return false;
  });
  EXPECT_EQ(mode, "block");
  EXPECT_EQ(seen.back(), "none none");
  EXPECT_EQ(cfg->LocalOverrideApplyMode(), "block");
}

// Concurrent updates must notify in the order they took effect: every
// notification starts from the state the previous one ended in.
TEST_F(ConfigTest, ConcurrentUpdatesNotifyAsAChain) {
  auto cfg = Make();
  std::vector<std::pair<int, int>> chain;
  ChangeHandler h;
  // chain is not locked, so the test also depends on callbacks never running at the same time.
  h.sensorAPIChange = [&](const VynSensorAPI& o, const VynSensorAPI& n) {
    chain.emplace_back(o.port, n.port);
    std::this_thread::yield();
    return Ok();
  };
  cfg->SetConfigChangeDelegate(h);
  // Each update gets a distinct port from the shared counter, starting at 8000, so every update
  // changes the port and notifies.
  std::atomic<int> next{8000};
  auto worker = [&](bool local) {
    for (int i = 0; i < 50; ++i) {
      auto layer = Layer({{"vyn.sensor_api_port", {std::to_string(next++)}}});
      (void)cfg->UpdateOverrideLayers(local ? SetLocal(layer) : SetRemote(layer));
    }
  };
  std::thread a(worker, true);
  std::thread b(worker, false);
  // A reader keeps calling SensorAPI during the updates. jthread requests stop and joins when it
  // is destroyed at the end of the test.
  std::jthread reader([&](std::stop_token st) {
    while (!st.stop_requested()) (void)cfg->SensorAPI();
  });
  a.join();
  b.join();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front().first, 7443);
  // Each notification's old port must equal the previous notification's new port, and the first
  // must start from the default 7443.
  for (std::size_t i = 1; i < chain.size(); ++i) EXPECT_EQ(chain[i].first, chain[i - 1].second) << i;
  EXPECT_EQ(chain.back().second, cfg->SensorAPI().port);
}

TEST_F(ConfigTest, SummaryAndUIValues) {
  auto cfg = Make();
  // Before any layer is set, the summary holds only these three keys.
  auto summary = cfg->GetConfigSummary();
  EXPECT_EQ(summary.dump(),
            R"({"has_endpoint_override":false,"has_local_overrides":false,"local_override_apply_mode":"merge"})");

  ASSERT_TRUE(cfg->UpdateOverrideLayers(SetRemote(Layer({{"collectors.response.lag_endpoints", {"h3://10.0.0.1"}},
                                                         {"collectors.bandwidth.content_interval", {"6h"}},
                                                         {"collectors.bandwidth.web_timeout", {"5s"}}})))
                  .has_value());
  ASSERT_TRUE(cfg->UpdateOverrideLayers(SetLocal(Layer({{"vyn.endpoint", {"fd00::1:9000"}},
                                                        {"vyn.endpoint_name", {"lab"}},
                                                        {"sensor_api.measure_server_enabled", {"false"}}})))
                  .has_value());
  summary = cfg->GetConfigSummary();
  EXPECT_EQ(summary["remote_config_source"], "cloud");
  EXPECT_EQ(summary["remote_config_uuid"], "uuid-1");
  EXPECT_EQ(summary["remote_config_updated"], 1700000000000);
  EXPECT_EQ(summary["has_local_overrides"], true);
  EXPECT_EQ(summary["has_endpoint_override"], true);

  // Each key maps to its current value, and the "$"-prefixed key to its default. web_urls is
  // derived from the endpoint although its default is empty, and the local "fd00::1:9000" is shown
  // bracketed. metadata.has_endpoint_override has no default entry.
  auto ui = cfg->GetUIValues();
  using V = std::vector<std::string>;
  const std::map<std::string, V> want = {
      {"vyn.endpoint", {"[fd00::1]:9000"}},
      {"vyn.$endpoint", {""}},
      {"vyn.endpoint_name", {"lab"}},
      {"vyn.$endpoint_name", {""}},
      {"collectors.bandwidth.content_interval", {"6h0m0s"}},
      {"collectors.bandwidth.$content_interval", {"1h"}},
      {"collectors.bandwidth.content_bytes", {"10000000"}},
      {"collectors.bandwidth.$content_bytes", {"10000000"}},
      {"collectors.bandwidth.web_interval", {"1m"}},
      {"collectors.bandwidth.$web_interval", {"1m"}},
      {"collectors.bandwidth.web_timeout", {"5s"}},
      {"collectors.bandwidth.$web_timeout", {"20s"}},
      {"collectors.bandwidth.web_selection_method", {""}},
      {"collectors.bandwidth.$web_selection_method", {""}},
      {"collectors.bandwidth.web_urls", {"https://[fd00::1]:9000"}},
      {"collectors.bandwidth.$web_urls", {}},
      {"collectors.bandwidth.server_selection_method", {"best"}},
      {"collectors.bandwidth.$server_selection_method", {"best"}},
      {"collectors.response.lag_interval", {"1s"}},
      {"collectors.response.$lag_interval", {"1s"}},
      {"collectors.response.disable_firsthop", {"false"}},
      {"collectors.response.$disable_firsthop", {"false"}},
      {"collectors.response.enable_icmp", {"false"}},
      {"collectors.response.$enable_icmp", {"false"}},
      {"sensor_api.measure_server_enabled", {"false"}},
      {"sensor_api.$measure_server_enabled", {"true"}},
      {"metadata.has_endpoint_override", {"true"}},
  };
  EXPECT_EQ(ui, want);
  EXPECT_EQ(cfg->GetLocalOverridesAsMap()->at("vyn.endpoint_name"), V{"lab"});
}

TEST(GetConfigTest, OneProcessWideObject) {
  // Both calls return the same object, which keeps the client type from the first call, "cli".
  // Values are compared only when both calls succeed.
  auto first = GetConfig("cli");
  auto second = GetConfig("desktop");
  ASSERT_EQ(first.has_value(), second.has_value());
  if (first) {
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ((*second)->GetClientType(), "cli");
  }
}

}  // namespace
}  // namespace vyn::config
