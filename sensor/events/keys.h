// The event keys in use across the sensor.
//
// Collectors publish through their Output, which prefixes the collector's own
// key with the recipe key and a dot ("network" + "changed" ->
// "network.changed"); the sensor, cloud commands and the local API publish
// full keys. Recipe triggers match these keys by plain prefix.
#pragma once

#include <string>
#include <string_view>

namespace vyn::events {

// Runtime collector and sensor life cycle.
inline constexpr std::string_view kRuntimeStarted = "runtime.started";
inline constexpr std::string_view kRuntimePaused = "runtime.paused";
// Data: none (sensor Resume), milliseconds paused (leaving sleep) or a Result
// with "sleep_ms" (stale session).
inline constexpr std::string_view kRuntimeResumed = "runtime.resumed";
inline constexpr std::string_view kRuntimeNewSession = "runtime.newSession";

// Network collector; data: Result.
inline constexpr std::string_view kNetworkChanged = "network.changed";

// Responsiveness collector; data: the collector's state.
inline constexpr std::string_view kResponseFirstHopConnected = "response.firsthop.connected";
inline constexpr std::string_view kResponseFirstHopDisconnected = "response.firsthop.disconnected";
inline constexpr std::string_view kResponseInternetConnected = "response.internet.connected";
inline constexpr std::string_view kResponseInternetDisconnected = "response.internet.disconnected";
inline constexpr std::string_view kResponseInternetUnresponsive = "response.internet.unresponsive";
inline constexpr std::string_view kResponsePublicIPChanged = "response.publicIP.changed";
// What the sensor's internet-status listener subscribes to.
inline constexpr std::string_view kResponseInternetPrefix = "response.internet.";

// Speed-test requests (sensor commands, local API); data: the bandwidth
// event data or none.
inline constexpr std::string_view kBandwidthContentRefresh = "bandwidth.content.refresh";
inline constexpr std::string_view kBandwidthTopRefresh = "bandwidth.top.refresh";

// Temporary datasets and API requests.
inline constexpr std::string_view kVynitMeasure = "vynit.measure";   // data: Result with "duration"
inline constexpr std::string_view kNearbyAPScan = "nearby_ap.scan";  // data: none or Result

// Named by the embedded recipes but published by nobody (yet); triggers on
// them fire only if a publisher appears.
inline constexpr std::string_view kRuntimeStopped = "runtime.stopped";
inline constexpr std::string_view kNetworkDisconnected = "network.disconnected";
inline constexpr std::string_view kNearbyAPStart = "nearby_ap.start";

// "<recipe key>.options.changed" carries a recipe's new collector options to
// its monitor, whose built-in trigger of this name delivers it.
inline constexpr std::string_view kOptionsChangedSuffix = ".options.changed";
inline constexpr std::string_view kOptionsChangedTrigger = "options.changed";
inline std::string OptionsChangedKey(std::string_view recipe_key) {
  std::string key(recipe_key);
  key += kOptionsChangedSuffix;
  return key;
}

}  // namespace vyn::events
