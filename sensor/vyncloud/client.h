// The sensor's link to the cloud service.
//
// Client is what the sensor, the store and the API call on the cloud: status
// and status callbacks, the command channel, identity (VynInfo), deployment
// tokens, remote overrides, log and summary submission. NoOpClient is the
// client of a sensor whose cloud link is off: status "offline", no identity,
// no overrides, and submissions that succeed without effect.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/vynstore/store/cloud.h"

namespace vyn::vyncloud {

// "online", "offline" or empty.
using VynCloudStatus = std::string;
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";

// "connected" -> "online", "disconnected" -> "offline", anything else -> "".
VynCloudStatus MQTTStatusToVynCloudStatus(std::string_view mqtt_status);

// Sentinels.
const Error& ErrVynCloudDisabled();        // "vyn cloud is disabled"
const Error& ErrDeploymentTokenInvalid();  // "deployment token is invalid"
const Error& ErrDeploymentTokenLinked();   // "deployment token failed, device is already linked"
const Error& ErrTeleportNotAuthorized();   // "not authorized to teleport to this vyn"

// The sensor's identity and its links to cloud organisations. JSON:
// "vyn_id", "name", "owners", "readers", "links" (omitted when empty),
// "bandwidth_tier", "bandwidth_group".
struct VynInfo {
  std::string VynID;
  std::string Name;
  std::vector<std::string> Owners;
  std::vector<std::string> Readers;
  nlohmann::json Links = nlohmann::json::array();
  std::string BandwidthTier;
  std::string BandwidthGroup;

  // True when some organisation owns the device.
  bool IsLinked() const { return !Owners.empty(); }
  // "owner", "reader" or "" for an organisation id; readers win over owners.
  std::string MemberType(std::string_view org_id) const;
  nlohmann::json ToJson() const;
  static Result<VynInfo> FromJson(const nlohmann::json& j);
};

// A command received over the command channel. JSON: "id", "name",
// "version", "additionalData", "ackRequired".
struct Command {
  std::string ID;
  std::string Name;
  int Version = 1;
  std::map<std::string, std::string> AdditionalData;
  bool AckRequired = false;
};

using StatusChangeCallback = std::function<void(const VynCloudStatus& status)>;
using CommandCallback = std::function<void(const Command& command)>;

class Client : public vynstore::VynCloudClient {
 public:
  ~Client() override = default;

  virtual void Stop() = 0;
  virtual VynCloudStatus CloudStatus() = 0;
  virtual void SetStatusChangeCallback(StatusChangeCallback cb) = 0;
  virtual void SetCommandCallback(CommandCallback cb) = 0;
  // The sensor id the cloud knows this device by ("" when none yet).
  virtual std::string GetClientVynID() = 0;
  virtual void SetViewOnly() = 0;
  // After a sleep or a network change.
  virtual void ResumeNetworkDependencies() = 0;
  virtual void ReconnectMQTT(const Command& command) = 0;
  virtual void TeleportVyn(const Command& command) = 0;
  virtual void TeleportCandidate(const Command& command) = 0;
  // Publishes the "state" message: connection_state 1 for "connected", else 0.
  virtual vyn::Status SetInternetStatus(std::string_view status, std::string_view interface_name) = 0;
  virtual Result<VynInfo> GetVynInfo(std::string_view name_override) = 0;
  virtual vyn::Status ApplyDeploymentToken(std::string_view token) = 0;
  // The remote override document, or none when the cloud has none.
  virtual Result<std::optional<nlohmann::json>> GetDeviceOverrides() = 0;
  virtual vyn::Status SubmitLogs(std::string_view text) = 0;
  virtual vyn::Status SendCommandAck(std::string_view command_id, std::string_view bytes) = 0;
};

class NoOpClient : public Client {
 public:
  void Stop() override {}
  VynCloudStatus CloudStatus() override { return std::string(kStatusOffline); }
  void SetStatusChangeCallback(StatusChangeCallback) override {}
  void SetCommandCallback(CommandCallback) override {}
  std::string GetClientVynID() override { return ""; }
  void SetViewOnly() override {}
  void ResumeNetworkDependencies() override {}
  void ReconnectMQTT(const Command&) override {}
  void TeleportVyn(const Command&) override {}
  void TeleportCandidate(const Command&) override {}
  vyn::Status SetInternetStatus(std::string_view, std::string_view) override { return Ok(); }
  Result<VynInfo> GetVynInfo(std::string_view) override { return VynInfo{}; }
  vyn::Status ApplyDeploymentToken(std::string_view) override { return Fail(ErrVynCloudDisabled()); }
  Result<std::optional<nlohmann::json>> GetDeviceOverrides() override { return std::optional<nlohmann::json>(); }
  vyn::Status SubmitLogs(std::string_view) override { return Ok(); }
  vyn::Status SendCommandAck(std::string_view, std::string_view) override { return Ok(); }
  vyn::Status SendDatasetRecords(const Context&, std::string_view, std::string_view) override { return Ok(); }
  vyn::Status SubmitSummary(const Context&, std::string_view) override { return Ok(); }
};

}  // namespace vyn::vyncloud
