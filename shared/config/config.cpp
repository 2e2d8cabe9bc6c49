#include "shared/config/config.h"

#include <cstdio>

#include "sensor/pkg/base/log.h"
#include "shared/config/dirs.h"
#include "shared/config/options.h"

namespace vyn::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLegacyFile = "userconfig.json";

// The update whose change callbacks run on this thread, if any.
thread_local const Config* tlsNotifying = nullptr;

struct EndpointOverrideKey {
  std::string_view key;
  std::string_view message;
};
constexpr EndpointOverrideKey kEndpointOverrideKeys[] = {
    {"collectors.bandwidth.speed_servers", "vyn.endpoint overrides collectors.bandwidth.speed_servers"},
    {"collectors.bandwidth.web_urls", "vyn.endpoint overrides collectors.bandwidth.web_urls"},
    {"collectors.response.lag_endpoints", "vyn.endpoint overrides collectors.response.lag_endpoints"},
};

bool HasEndpointOverride(const OverrideLayer* remote) {
  return remote && (remote->Get("collectors.bandwidth.speed_servers").has_value() ||
                    remote->Get("collectors.response.lag_endpoints").has_value());
}

std::string BareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Points the bandwidth and responsiveness recipes at the measure endpoint.
void RewriteForEndpoint(ConfigData& data, const std::vector<const OverrideLayer*>& applied) {
  if (!data.vynEndpoint) return;
  const VynEndpoint& ep = *data.vynEndpoint;
  const std::string address = ep.Address();
  const std::string url = "https://" + address;
  const std::string suffix = ep.skipVerify ? "#skipverify=1" : "";

  for (const auto& k : kEndpointOverrideKeys) {
    for (const OverrideLayer* layer : applied) {
      if (layer->Get(k.key).has_value()) {
        log::Warn(k.message);
        break;
      }
    }
  }
  if (auto it = data.recipes.find("bandwidth"); it != data.recipes.end()) {
    if (auto bw = OptionsAs<BandwidthCollectorConfig>(it->second.collector.options)) {
      auto opts = std::make_shared<BandwidthCollectorConfig>(*bw);
      opts->vynEndpoint = address;
      SpeedServer server;
      server.engine = "wave";
      server.url = url;
      server.skipVerify = ep.skipVerify;
      opts->servers = {server};
      opts->web.urls = {url + suffix};
      it->second.collector.options = std::move(opts);
    }
  }
  if (auto it = data.recipes.find("response"); it != data.recipes.end()) {
    if (auto rc = OptionsAs<ResponseCollectorConfig>(it->second.collector.options)) {
      auto opts = std::make_shared<ResponseCollectorConfig>(*rc);
      opts->vynEndpoint = address;
      if (opts->internet.enableICMP) {
        // An IPv6 literal needs its brackets to read back as a host.
        std::string host = BareHost(ep.host);
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        opts->internet.pingerURLs = {"icmp://" + host};
      } else {
        opts->internet.pingerURLs = {"h3://" + address + suffix};
      }
      it->second.collector.options = std::move(opts);
    }
  }
}

// Runs the callbacks of one update, marking the thread so that a callback
// that tries to update the configuration is refused instead of deadlocking.
class NotifyingScope {
 public:
  explicit NotifyingScope(const Config* c) : previous_(tlsNotifying) { tlsNotifying = c; }
  ~NotifyingScope() { tlsNotifying = previous_; }

 private:
  const Config* previous_;
};

std::vector<std::string> One(std::string v) { return {std::move(v)}; }
std::string BoolText(bool b) { return b ? "true" : "false"; }

const Recipe* FindRecipe(const ConfigData& d, std::string_view key) {
  auto it = d.recipes.find(std::string(key));
  return it == d.recipes.end() ? nullptr : &it->second;
}

std::shared_ptr<const BandwidthCollectorConfig> BandwidthOf(const ConfigData& d) {
  const Recipe* r = FindRecipe(d, "bandwidth");
  return r ? OptionsAs<BandwidthCollectorConfig>(r->collector.options) : nullptr;
}

std::shared_ptr<const ResponseCollectorConfig> ResponseOf(const ConfigData& d) {
  const Recipe* r = FindRecipe(d, "response");
  return r ? OptionsAs<ResponseCollectorConfig>(r->collector.options) : nullptr;
}

std::string TriggerPeriod(const ConfigData& d, std::string_view recipe, std::string_view event) {
  const Recipe* r = FindRecipe(d, recipe);
  if (!r) return {};
  const Trigger* t = r->collector.GetTrigger(event);
  return t ? t->atLeastEvery : std::string();
}

std::mutex gSingletonMu;
std::shared_ptr<OverrideStore> gDefaultStore;

}  // namespace

std::optional<ServiceDiscovery> ServiceDiscoveryView(const ConfigData& data) {
  if (!data.serviceDiscovery) return std::nullopt;
  ServiceDiscovery view = *data.serviceDiscovery;
  view.publishPort = data.vynSensorAPI.port;
  view.measureServerEnabled = data.vynSensorAPI.measureServerEnabled;
  return view;
}

std::string LocalOverrideApplyModeOf(const OverrideLayer* remote) {
  if (!remote) return std::string(kApplyModeMerge);
  auto values = remote->Get("vyn.local_override_apply_mode");
  if (!values || values->empty()) return std::string(kApplyModeMerge);
  const std::string& mode = values->front();
  if (mode == kApplyModeMerge || mode == kApplyModeReplace || mode == kApplyModeBlock) return mode;
  log::Warn("Invalid local_override_apply_mode value in remote config, defaulting to merge", {{"value", mode}});
  return std::string(kApplyModeMerge);
}

ConfigData ComputeConfigData(std::string_view clientType, const OverrideLayers& layers, const Env& env,
                             std::string* modeOut) {
  ConfigData data = DefaultConfigData(clientType);
  const std::string mode = LocalOverrideApplyModeOf(layers.remote.get());
  std::vector<const OverrideLayer*> applied;
  if (layers.remote && !(mode == kApplyModeReplace && layers.local)) {
    layers.remote->ApplyToConfig(data, env);
    applied.push_back(layers.remote.get());
  }
  if (layers.local && mode != kApplyModeBlock) {
    layers.local->ApplyToConfig(data, env);
    applied.push_back(layers.local.get());
  }
  if (mode != kApplyModeBlock) {
    if (auto st = ApplyEnvToConfigData(data, env); !st) {
      log::Error("Error parsing environment variables", {{"error", st.error()}});
    }
    for (auto& [key, recipe] : data.recipes) {
      if (auto st = ParseEnvWithOptions(recipe.collector, env); !st) {
        log::Error("Failed to parse env vars for collector", {{"recipe", key}, {"error", st.error()}});
      }
    }
  } else {
    // "block" keeps local settings out, but not how this device was set up
    // (its cloud hosts) nor a restriction on browsing the local network.
    ApplyProcessSetupEnv(data, env);
  }
  RewriteForEndpoint(data, applied);
  if (modeOut) *modeOut = mode;
  return data;
}

void NotifyChanges(const ChangeHandler& handler, const ConfigData& oldData, const ConfigData& newData) {
  for (const auto& [key, newRecipe] : newData.recipes) {
    auto it = oldData.recipes.find(key);
    if (it == oldData.recipes.end()) continue;
    RecipeChangeType change = ClassifyRecipeChange(it->second, newRecipe);
    if ((change.optionsChanged || change.triggersChanged) && handler.recipeChange) {
      (void)handler.recipeChange(newRecipe, change);
    }
  }

  // Compare the discovery settings as the sensor sees them, so that a change
  // of the measure-server switch re-announces the service.
  auto oldSD = ServiceDiscoveryView(oldData);
  auto newSD = ServiceDiscoveryView(newData);
  if (handler.serviceDiscoveryChange) {
    if (newSD) {
      if (!oldSD || oldSD->publish != newSD->publish || oldSD->browse != newSD->browse ||
          oldSD->measureServerEnabled != newSD->measureServerEnabled) {
        (void)handler.serviceDiscoveryChange(oldSD, newSD);
      }
    } else if (oldSD) {
      (void)handler.serviceDiscoveryChange(oldSD, std::nullopt);
    }
  }

  if (handler.sensorAPIChange &&
      (oldData.vynSensorAPI.port != newData.vynSensorAPI.port ||
       oldData.vynSensorAPI.measureServerEnabled != newData.vynSensorAPI.measureServerEnabled)) {
    (void)handler.sensorAPIChange(oldData.vynSensorAPI, newData.vynSensorAPI);
  }

  if (handler.vynEndpointChange && oldData.vynEndpoint != newData.vynEndpoint) {
    (void)handler.vynEndpointChange(oldData.vynEndpoint, newData.vynEndpoint);
  }
}

Config::Config(Options options)
    : clientType_(std::move(options.clientType)),
      configDir_(std::move(options.configDir)),
      env_(options.env ? options.env : &DefaultEnv()),
      clock_(options.clock ? std::move(options.clock) : SystemClock()),
      store_(std::move(options.store)) {}

Result<std::shared_ptr<Config>> Config::Create(Options options) {
  if (!options.env) options.env = &DefaultEnv();
  if (options.configDir.empty()) {
    auto dir = GetConfigDir(*options.env);
    if (!dir) return Fail(dir.error());
    options.configDir = std::move(*dir);
  }
  std::shared_ptr<Config> cfg(new Config(std::move(options)));
  cfg->ConvertLegacyFile();
  cfg->LoadLayers();
  return cfg;
}

void Config::ConvertLegacyFile() {
  if (!store_ || !FileExists(configDir_, kLegacyFile)) return;
  const fs::path path = configDir_ / kLegacyFile;
  log::Info("Found legacy userconfig file, converting", {{"path", path.string()}});
  // The legacy file is removed only once its contents are safely in the
  // remote cache; a file that can never convert is set aside, not deleted.
  auto bytes = LoadFile(configDir_, kLegacyFile);
  if (!bytes) {
    log::Warn("Error reading legacy userconfig file, skipping conversion", {{"error", bytes.error()}});
    return;
  }
  auto layer = store_->ConvertLegacy(*bytes, vyntime::Time::Now(*clock_));
  if (!layer || !*layer) {
    log::Warn("Error parsing legacy userconfig file, skipping conversion",
              {{"error", layer ? Error::New("no overrides") : layer.error()}});
    fs::path aside = path;
    aside += ".invalid";
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) log::Warn("Failed to set aside legacy userconfig file", {{"path", path.string()}, {"error", ec.message()}});
    return;
  }
  if (auto st = store_->Write(**layer, configDir_, false); !st) {
    log::Warn("Error writing converted config override file", {{"error", st.error()}});
    return;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) log::Warn("Failed to remove legacy userconfig file", {{"path", path.string()}, {"error", ec.message()}});
}

void Config::LoadLayers() {
  OverrideLayers layers;
  if (store_) {
    if (auto remote = store_->Load(configDir_, false)) {
      layers.remote = std::move(*remote);
    } else {
      log::Info("Could not load remote override cache file", {{"error", remote.error()}});
    }
    if (auto local = store_->Load(configDir_, true)) {
      layers.local = std::move(*local);
    } else {
      log::Info("Could not load local override cache file", {{"error", local.error()}});
    }
  }
  auto state = std::make_shared<State>();
  state->data = std::make_shared<const ConfigData>(ComputeConfigData(clientType_, layers, *env_, &state->mode));
  state->layers = std::move(layers);
  std::unique_lock lock(mu_);
  state_ = std::move(state);
}

std::shared_ptr<const Config::State> Config::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

std::string Config::GetClientType() const { return clientType_; }
fs::path Config::ConfigDir() const { return configDir_; }
ConfigData Config::GetData() const { return *Snapshot()->data; }
IdentifiableLevelType Config::IdentifiableLevel() const { return Snapshot()->data->privacy.identifiableLevel; }
std::optional<config::ServiceDiscovery> Config::ServiceDiscovery() const {
  return ServiceDiscoveryView(*Snapshot()->data);
}
std::optional<config::Datasets> Config::Datasets() const { return Snapshot()->data->datasets; }
std::map<std::string, Recipe> Config::Recipes() const { return Snapshot()->data->recipes; }
config::Logging Config::Logging() const { return Snapshot()->data->logging; }
config::VynCloud Config::VynCloud() const { return Snapshot()->data->vynCloud; }
config::VynSensorAPI Config::SensorAPI() const { return Snapshot()->data->vynSensorAPI; }
std::optional<config::VynEndpoint> Config::VynEndpoint() const { return Snapshot()->data->vynEndpoint; }
std::string Config::LocalOverrideApplyMode() const { return Snapshot()->mode; }
OverrideLayers Config::Layers() const { return Snapshot()->layers; }

std::optional<FlatOverrides> Config::GetLocalOverridesAsMap() const {
  auto state = Snapshot();
  if (!state->layers.local) return std::nullopt;
  return state->layers.local->AsMap();
}

nlohmann::json Config::GetConfigSummary() const {
  auto state = Snapshot();
  nlohmann::json summary = nlohmann::json::object();
  summary["local_override_apply_mode"] = state->mode;
  if (const auto& remote = state->layers.remote) {
    summary["remote_config_source"] = remote->ConfigSource();
    summary["remote_config_uuid"] = remote->ConfigUUID();
    summary["remote_config_updated"] = remote->LastUpdated().UnixMilli();
  }
  summary["has_local_overrides"] = state->layers.local != nullptr;
  summary["has_endpoint_override"] = HasEndpointOverride(state->layers.remote.get());
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("Config summary", {{"summary", nlohmann::ordered_json::parse(summary.dump())}});
  }
  return summary;
}

std::map<std::string, std::vector<std::string>> Config::GetUIValues() const {
  auto state = Snapshot();
  const ConfigData& current = *state->data;
  const ConfigData defaults = DefaultConfigData(clientType_);
  std::map<std::string, std::vector<std::string>> values;

  using Getter = std::function<std::vector<std::string>(const ConfigData&)>;
  auto put = [&](std::string_view section, std::string_view key, const Getter& get) {
    values[fmt::format("{}.{}", section, key)] = get(current);
    values[fmt::format("{}.${}", section, key)] = get(defaults);
  };
  // Scalars of a recipe without typed options read as one empty value.
  auto bandwidth = [](std::function<std::string(const BandwidthCollectorConfig&)> f) -> Getter {
    return [f](const ConfigData& d) {
      auto bw = BandwidthOf(d);
      return One(bw ? f(*bw) : std::string());
    };
  };
  auto response = [](std::function<std::string(const ResponseCollectorConfig&)> f) -> Getter {
    return [f](const ConfigData& d) {
      auto rc = ResponseOf(d);
      return One(rc ? f(*rc) : std::string());
    };
  };

  put("vyn", "endpoint", [](const ConfigData& d) { return One(d.vynEndpoint ? d.vynEndpoint->Address() : ""); });
  put("vyn", "endpoint_name", [](const ConfigData& d) { return One(d.vynEndpoint ? d.vynEndpoint->name : ""); });
  put("collectors.bandwidth", "content_interval",
      [](const ConfigData& d) { return One(TriggerPeriod(d, "bandwidth", "content")); });
  put("collectors.bandwidth", "content_bytes",
      bandwidth([](const auto& bw) { return std::to_string(bw.fileSpeedDown.transferBytes); }));
  put("collectors.bandwidth", "web_interval",
      [](const ConfigData& d) { return One(TriggerPeriod(d, "bandwidth", "ttfb")); });
  put("collectors.bandwidth", "web_timeout", bandwidth([](const auto& bw) { return FormatDuration(bw.web.timeout); }));
  put("collectors.bandwidth", "web_selection_method", bandwidth([](const auto& bw) { return bw.web.selectionMethod; }));
  put("collectors.bandwidth", "web_urls", [](const ConfigData& d) {
    auto bw = BandwidthOf(d);
    return bw ? bw->web.urls : std::vector<std::string>{};
  });
  put("collectors.bandwidth", "server_selection_method", bandwidth([](const auto& bw) { return bw.selectionMethod; }));
  put("collectors.response", "lag_interval",
      response([](const auto& rc) { return FormatDuration(rc.internet.lag.pingInterval); }));
  put("collectors.response", "disable_firsthop",
      response([](const auto& rc) { return BoolText(rc.firstHop.isDisabled); }));
  put("collectors.response", "enable_icmp", response([](const auto& rc) { return BoolText(rc.internet.enableICMP); }));
  put("sensor_api", "measure_server_enabled",
      [](const ConfigData& d) { return One(BoolText(d.vynSensorAPI.measureServerEnabled)); });
  values["metadata.has_endpoint_override"] = One(BoolText(HasEndpointOverride(state->layers.remote.get())));
  return values;
}

void Config::SetConfigChangeDelegate(ChangeHandler handler) {
  std::unique_lock lock(mu_);
  handler_ = std::move(handler);
}

Status Config::UpdateOverrideLayers(const LayerEdit& edit) {
  if (tlsNotifying == this) {
    log::Error("Configuration update from a change callback refused");
    return Failf("configuration cannot be updated from its own change callback");
  }
  std::lock_guard update(updateMu_);
  auto current = Snapshot();
  OverrideLayers layers = current->layers;
  auto changed = edit(layers, current->mode);
  if (!changed) return Fail(changed.error());
  if (!*changed) return Ok();

  auto next = std::make_shared<State>();
  next->data = std::make_shared<const ConfigData>(ComputeConfigData(clientType_, layers, *env_, &next->mode));
  next->layers = std::move(layers);
  ChangeHandler handler;
  {
    std::unique_lock lock(mu_);
    state_ = next;
    handler = handler_;
  }
  NotifyingScope scope(this);
  NotifyChanges(handler, *current->data, *next->data);
  return Ok();
}

Status Config::Recompute() {
  return UpdateOverrideLayers([](OverrideLayers&, std::string_view) -> Result<bool> { return true; });
}

void SetDefaultOverrideStore(std::shared_ptr<OverrideStore> store) {
  std::lock_guard lock(gSingletonMu);
  gDefaultStore = std::move(store);
}

Result<std::shared_ptr<Config>> GetConfig(std::string_view clientType) {
  std::lock_guard lock(gSingletonMu);
  static std::optional<Result<std::shared_ptr<Config>>> instance;
  if (!instance) {
    Config::Options options;
    options.clientType = std::string(clientType);
    options.store = gDefaultStore;
    instance = Config::Create(std::move(options));
  }
  return *instance;
}

}  // namespace vyn::config
