// The override layers the configuration is recomputed from.
//
// A layer is one immutable set of named values ("vyn.endpoint",
// "collectors.bandwidth.web_urls", ...) that adjusts the defaults. The
// configuration keeps at most a remote layer (from the cloud) and a local
// layer (set through the local API); it never edits a layer, it replaces it.
// The records behind the layers, their files and their update rules
// implement these interfaces.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/env.h"
#include "sensor/pkg/base/error.h"
#include "shared/config/config_data.h"
#include "shared/vyntime/time.h"

namespace vyn::config {

// How local overrides combine with remote ones; chosen by the remote layer's
// "vyn.local_override_apply_mode".
inline constexpr std::string_view kApplyModeMerge = "merge";      // remote, then local on top
inline constexpr std::string_view kApplyModeReplace = "replace";  // local instead of remote, when present
inline constexpr std::string_view kApplyModeBlock = "block";      // no local layer, no environment

// Flat values: "section.key" or "collectors.<name>.key" -> list of strings.
using FlatOverrides = std::map<std::string, std::vector<std::string>>;

class OverrideLayer {
 public:
  virtual ~OverrideLayer() = default;

  virtual std::string ConfigUUID() const = 0;
  virtual std::string ConfigSource() const = 0;
  virtual vyntime::Time LastUpdated() const = 0;

  // The values of one flat key, or none when the layer does not set it.
  virtual std::optional<std::vector<std::string>> Get(std::string_view flatKey) const = 0;
  virtual FlatOverrides AsMap() const = 0;

  // Applies the layer's values on top of data. `env` serves values that name
  // an environment variable.
  virtual void ApplyToConfig(ConfigData& data, const Env& env) const = 0;
};
using OverrideLayerPtr = std::shared_ptr<const OverrideLayer>;

// Loads and stores the layers' cache files in the configuration directory.
class OverrideStore {
 public:
  virtual ~OverrideStore() = default;
  // The cached layer, or a null pointer when its file does not exist.
  virtual Result<OverrideLayerPtr> Load(const std::filesystem::path& configDir, bool local) = 0;
  // Builds a remote layer from the contents of a legacy user configuration file.
  virtual Result<OverrideLayerPtr> ConvertLegacy(std::string_view contents, vyntime::Time now) = 0;
  virtual Status Write(const OverrideLayer& layer, const std::filesystem::path& configDir, bool local) = 0;
};

// Both layers as one value, as the configuration hands them to updates.
struct OverrideLayers {
  OverrideLayerPtr remote;
  OverrideLayerPtr local;
};

}  // namespace vyn::config
