// The process-wide configuration.
//
// Config holds the effective ConfigData, recomputed from layers whenever one
// of them changes: the client type's defaults, the remote overrides, the
// local overrides, the environment, and the measure-endpoint rewrite. Readers
// get copies taken from an immutable snapshot. Updates are serialised: each
// recomputes under the data lock, releases it, and only then calls the change
// callbacks, so callbacks may read the configuration and every update's
// notifications arrive before the next update's.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/env.h"
#include "sensor/pkg/base/error.h"
#include "shared/config/config_data.h"
#include "shared/config/override_layer.h"
#include "shared/config/recipe.h"

namespace vyn::config {

// Callbacks for configuration changes; each is optional. Errors are not
// collected (the callee logs what matters).
struct ChangeHandler {
  std::function<Status(const Recipe& recipe, const RecipeChangeType& change)> recipeChange;
  std::function<Status(const std::optional<ServiceDiscovery>& oldValue,
                       const std::optional<ServiceDiscovery>& newValue)>
      serviceDiscoveryChange;
  std::function<Status(const VynSensorAPI& oldValue, const VynSensorAPI& newValue)> sensorAPIChange;
  std::function<Status(const std::optional<VynEndpoint>& oldValue, const std::optional<VynEndpoint>& newValue)>
      vynEndpointChange;
};

// The discovery settings as the sensor uses them: the stored section with
// the published port and the measure-server flag taken from the sensor API.
std::optional<ServiceDiscovery> ServiceDiscoveryView(const ConfigData& data);

// The apply mode a remote layer asks for ("merge" when it asks for nothing
// valid; an invalid value is logged).
std::string LocalOverrideApplyModeOf(const OverrideLayer* remote);

// Recomputes the effective configuration from the defaults of clientType and
// the layers; the mode used is stored in *mode when given.
ConfigData ComputeConfigData(std::string_view clientType, const OverrideLayers& layers, const Env& env,
                             std::string* mode = nullptr);

// Calls the handler for every difference between two configurations, in
// order: recipes (sorted by key), service discovery, sensor API, measure
// endpoint.
void NotifyChanges(const ChangeHandler& handler, const ConfigData& oldData, const ConfigData& newData);

class Config {
 public:
  struct Options {
    std::string clientType;
    // Must outlive the Config; the process environment when null.
    const Env* env = nullptr;
    // Determined from the environment when empty.
    std::filesystem::path configDir;
    std::shared_ptr<Clock> clock;  // the system clock when null
    // Reads and writes the layers' files; without one the configuration
    // starts without override layers.
    std::shared_ptr<OverrideStore> store;
  };

  // Builds a configuration: converts a legacy user file, loads the cached
  // layers and computes the effective data. Fails only when the
  // configuration directory cannot be determined.
  static Result<std::shared_ptr<Config>> Create(Options options);

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // --- Readers (each returns a copy) ---
  std::string GetClientType() const;
  std::filesystem::path ConfigDir() const;
  ConfigData GetData() const;
  IdentifiableLevelType IdentifiableLevel() const;
  std::optional<config::ServiceDiscovery> ServiceDiscovery() const;
  std::optional<config::Datasets> Datasets() const;
  std::map<std::string, Recipe> Recipes() const;
  config::Logging Logging() const;
  config::VynCloud VynCloud() const;
  config::VynSensorAPI SensorAPI() const;
  std::optional<config::VynEndpoint> VynEndpoint() const;
  std::string LocalOverrideApplyMode() const;
  OverrideLayers Layers() const;
  // The flat values of the local layer, or none without local overrides.
  std::optional<FlatOverrides> GetLocalOverridesAsMap() const;

  // The overview stored as the "config_summary" discrete value: the apply
  // mode, the remote layer's source, UUID and update time, whether local
  // overrides exist and whether the remote layer replaces test endpoints.
  nlohmann::json GetConfigSummary() const;
  // The settings page's values: flat key -> values, each also with a "$"
  // twin (on its last component) holding the client type's default.
  std::map<std::string, std::vector<std::string>> GetUIValues() const;

  // Replaces the change handler.
  void SetConfigChangeDelegate(ChangeHandler handler);

  // The update primitive behind every override change. Runs edit with the
  // current layers and apply mode while no other update runs. When edit
  // returns true, the edited layers are installed and the configuration is
  // recomputed; then, with the data lock released, the change callbacks run.
  // When edit returns false or an error, nothing changes (the error is
  // returned). Change callbacks must not start updates themselves: such an
  // update fails instead of waiting for itself.
  using LayerEdit = std::function<Result<bool>(OverrideLayers& layers, std::string_view mode)>;
  Status UpdateOverrideLayers(const LayerEdit& edit);

  // Recomputes from the current layers (for example after the environment
  // changed) and notifies.
  Status Recompute();

  const Env& GetEnv() const { return *env_; }
  Clock& GetClock() const { return *clock_; }
  const std::shared_ptr<OverrideStore>& Store() const { return store_; }

 private:
  struct State {
    std::shared_ptr<const ConfigData> data;
    OverrideLayers layers;
    std::string mode;
  };

  explicit Config(Options options);
  void ConvertLegacyFile();
  void LoadLayers();
  std::shared_ptr<const State> Snapshot() const;

  const std::string clientType_;
  const std::filesystem::path configDir_;
  const Env* env_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<OverrideStore> store_;

  // Serialises recomputation plus notification.
  std::mutex updateMu_;
  // Guards state_ and handler_.
  mutable std::shared_mutex mu_;
  std::shared_ptr<const State> state_;
  ChangeHandler handler_;
};

// The process-wide configuration for the client type: made on the first
// call; later calls return the same object (or the first call's error).
Result<std::shared_ptr<Config>> GetConfig(std::string_view clientType);
// The store GetConfig uses; set it before the first GetConfig call.
void SetDefaultOverrideStore(std::shared_ptr<OverrideStore> store);

}  // namespace vyn::config
