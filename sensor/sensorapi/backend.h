// What the API's handlers need from the rest of the sensor.
//
// The application assembly implements Backend over the Vyn object, its
// store, configuration and cloud client; tests implement it with fakes. The
// account, invite, teleport and assistant operations have defaults that
// answer "not available", so an assembly without a cloud link or teleport
// still serves every route with a clean error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpx/response.h"
#include "sensor/pkg/httpx/tls.h"

namespace vyn::sensorapi {

using Json = nlohmann::ordered_json;

// "vyn refresh in progress": a synchronous identity refresh found another
// one running.
const Error& ErrVynRefreshInProgress();
// "not authorized to teleport to this vyn".
const Error& ErrNotAuthorizedToTeleport();
// "deployment token failed, device is already linked".
const Error& ErrDeploymentTokenAlreadyLinked();
// "deployment token is invalid".
const Error& ErrDeploymentTokenInvalid();
// "teleport client not found".
const Error& ErrTeleportClientNotFound();

// One link of this sensor to a cloud organisation.
struct OrganizationLink {
  std::string organization_id;
  // How the sensor is linked: "owner", "reader", ...
  std::string member_type;
  // The link as the cloud describes it, served as is.
  Json json = Json::object();
};

// The sensor's cloud identity (cached; refreshed by the sensor).
struct VynInfo {
  std::string vyn_id;
  std::string name;
  std::vector<std::string> owners;
  std::vector<OrganizationLink> links;

  bool IsLinked() const { return !links.empty(); }
  // The membership of this sensor in the organisation, "" when not linked.
  std::string MemberType(std::string_view organization_id) const;
};

// What the platform layer tells about the device.
struct DeviceInfo {
  std::string name;
  std::string full_name;
  std::string operating_system;
  int cpu_count = 0;
  std::string cpu_model;
  std::string device_model;
  std::uint64_t total_memory_bytes = 0;
};

// The data API section of the configuration (datasets.api).
struct DataApiSettings {
  std::vector<std::string> datasets;
  std::optional<bool> identifiable;
  // A secret: never logged.
  std::string api_key;
};

struct DeviceToken {
  std::string token;
  std::int64_t expiration_ms = 0;
};

struct DeviceAuthorization {
  bool require_valid_user = false;
  std::string user_token;
};

// A stored record as the incremental dataset reads serve it.
struct DatasetRecord {
  std::int64_t created_ms = 0;  // creation time in the store
  Json json;
};

// A byte stream of stored history (plain or gzip, as asked).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // 0 at the end.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

enum class ExportFormat { kJsonArray, kJsonLines };

class Backend {
 public:
  virtual ~Backend() = default;

  // --- identity, device, configuration -----------------------------------
  virtual VynInfo GetVynInfo() = 0;
  // Refreshes the identity now; ErrVynRefreshInProgress() when one runs.
  virtual Status RefreshVynInfo(const Context& ctx) = 0;
  // Starts an identity and remote-override refresh without waiting.
  virtual void RefreshVynInfoAndOverridesAsync() = 0;
  virtual Result<DeviceInfo> GetDeviceInfo() = 0;
  // Unix ms of the sensor's start, none when not started.
  virtual std::optional<std::int64_t> StartTimeMs() = 0;
  // Desktop, bridge and SDK clients embed the sensor.
  virtual bool IsEmbedded() = 0;
  virtual std::string Version() = 0;

  // Whether a configuration exists at all.
  virtual bool HasConfig() = 0;
  // The configuration's values for the user interface.
  virtual std::map<std::string, std::vector<std::string>> GetUIValues() = 0;
  // Replaces the local overrides with the body.
  virtual Status UpdateLocalOverrides(std::string_view body) = 0;
  // vynSensorAPI.measure_server_enabled; false without a configuration.
  virtual bool MeasureServerEnabled() = 0;
  // datasets.api; none without a configuration.
  virtual std::optional<DataApiSettings> DataApi() = 0;

  // --- store ---------------------------------------------------------------
  virtual Result<Json> Summary() = 0;
  virtual Result<Json> Discrete(const std::vector<std::string>& keys) = 0;
  virtual Status PostDiscrete(const std::string& key, std::string_view body) = 0;
  // Records created strictly after after_ms, in creation order; anonymised
  // copies when asked.
  virtual Result<std::vector<DatasetRecord>> RecordsCreatedAfter(const std::string& dataset, std::int64_t after_ms,
                                                                 bool anonymise) = 0;
  // Stored history between start and end (0: no limit).
  virtual Result<std::unique_ptr<ByteReader>> OpenRange(const std::string& dataset, std::int64_t start_ms,
                                                        std::int64_t end_ms, ExportFormat format, bool gzip) = 0;
  // Start of the file store's still open window (Unix ms); ranges ending
  // before it no longer change. 0 when unknown.
  virtual std::int64_t OpenWindowStartMs() { return 0; }
  virtual Result<Json> Catalog() = 0;

  // --- events and logs -------------------------------------------------------
  // Publishes a trigger event; returns its id.
  virtual Result<std::string> TriggerEvent(const std::string& key, const Json& data) = 0;
  // The in-memory log buffer, oldest first.
  virtual std::vector<std::string> Logs() = 0;

  // --- discovery -----------------------------------------------------------
  // The nearby sensors (keyed by service instance), none without discovery.
  virtual std::optional<Json> NearbyVyns() { return std::nullopt; }

  // --- cloud account (later issues) --------------------------------------------
  virtual Result<DeviceToken> GetDeviceToken(const Context& ctx);
  virtual Status LinkDevice(const Context& ctx, const std::string& device_token, const std::string& user_token);
  virtual Status RenameDevice(const Context& ctx, const std::string& name, const DeviceAuthorization& auth);
  virtual Result<Json> GetInvite(const Context& ctx, const std::string& code);
  virtual Status AcceptInvite(const Context& ctx, const std::string& code);
  virtual Status RemoveDeviceLink(const Context& ctx, const std::string& organization_id);
  virtual Status ApplyDeploymentToken(const Context& ctx, const std::string& token);
  virtual Result<std::string> GetUserSensorToken(const Context& ctx, const std::string& user_token);

  // --- teleport (later issues) ---------------------------------------------
  // Connects to another sensor unless already connected.
  virtual Status TeleportConnect(const Context& ctx, const std::string& vyn_id);
  // ErrTeleportClientNotFound() when there is none; other errors: closing failed.
  virtual Status TeleportDisconnect(const std::string& vyn_id);
  virtual Result<Json> TeleportStatus(const std::string& vyn_id);

  // --- assistant endpoint (later issue) ---------------------------------------
  // Null: POST /mcp answers 503 "mcp is not available".
  virtual httpx::Handler McpHandler() { return nullptr; }
};

// "cloud client is not available".
const Error& ErrCloudNotAvailable();

// Where the server's certificate comes from (the certificate manager):
// the current one, and a listener called on every renewal.
class CertSource {
 public:
  virtual ~CertSource() = default;
  // Null until the first certificate exists.
  virtual std::shared_ptr<const httpx::Certificate> Current() = 0;
  virtual void AddListener(std::function<void(std::shared_ptr<const httpx::Certificate>)> fn) = 0;
};

}  // namespace vyn::sensorapi
