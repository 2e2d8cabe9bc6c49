/*
 * Maps MQTT connection states to cloud status strings, holds the cloud client's sentinel errors as
 * function-local statics, and converts VynInfo to and from JSON, with FromJson filling the
 * defaults that ToJson writes back.
 */
#include "sensor/vyncloud/client.h"

#include <algorithm>

namespace vyn::vyncloud {

VynCloudStatus MQTTStatusToVynCloudStatus(std::string_view mqtt_status) {
  if (mqtt_status == "connected") return std::string(kStatusOnline);
  if (mqtt_status == "disconnected") return std::string(kStatusOffline);
  // Any other state, including an empty string, maps to the empty status.
  return "";
}

const Error& ErrVynCloudDisabled() {
  // Function-local static: built once on the first call, and every call returns a reference to
  // that same instance.
  static const Error e = Error::Sentinel("vyn cloud is disabled");
  return e;
}
const Error& ErrDeploymentTokenInvalid() {
  static const Error e = Error::Sentinel("deployment token is invalid");
  return e;
}
const Error& ErrDeploymentTokenLinked() {
  static const Error e = Error::Sentinel("deployment token failed, device is already linked");
  return e;
}
const Error& ErrTeleportNotAuthorized() {
  static const Error e = Error::Sentinel("not authorized to teleport to this vyn");
  return e;
}

std::string VynInfo::MemberType(std::string_view org_id) const {
  if (std::find(Readers.begin(), Readers.end(), org_id) != Readers.end()) return "reader";
  if (std::find(Owners.begin(), Owners.end(), org_id) != Owners.end()) return "owner";
  return "";
}

nlohmann::json VynInfo::ToJson() const {
  nlohmann::json j;
  j["vyn_id"] = VynID;
  j["name"] = Name;
  j["owners"] = Owners;
  j["readers"] = Readers;
  // A non-array or empty Links is left out, so FromJson on this output keeps Links as its default
  // empty array.
  if (Links.is_array() && !Links.empty()) j["links"] = Links;
  j["bandwidth_tier"] = BandwidthTier;
  j["bandwidth_group"] = BandwidthGroup;
  return j;
}

Result<VynInfo> VynInfo::FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Failf("vyn info is not an object");
  VynInfo v;
  try {
    v.VynID = j.value("vyn_id", "");
    v.Name = j.value("name", "");
    // Missing or null owners leave the list empty; a non-array value or a non-string element makes
    // get throw, which the catch below turns into a failure.
    if (j.contains("owners") && !j["owners"].is_null()) v.Owners = j["owners"].get<std::vector<std::string>>();
    if (j.contains("readers") && !j["readers"].is_null()) v.Readers = j["readers"].get<std::vector<std::string>>();
    // A links value that is not an array is ignored rather than rejected.
    if (j.contains("links") && j["links"].is_array()) v.Links = j["links"];
    v.BandwidthTier = j.value("bandwidth_tier", "");
    v.BandwidthGroup = j.value("bandwidth_group", "");
  } catch (const std::exception& e) {
    return Failf("invalid vyn info: {}", e.what());
  }
  // Missing and empty values are treated alike: an empty tier becomes "community" and an empty
  // group becomes "default".
  if (v.BandwidthTier.empty()) v.BandwidthTier = "community";
  if (v.BandwidthGroup.empty()) v.BandwidthGroup = "default";
  return v;
}

}  // namespace vyn::vyncloud
