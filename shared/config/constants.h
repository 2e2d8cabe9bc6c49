// Product constants: the internet endpoints and hosts the defaults name.
//
// These are real defaults for real deployments. Nothing in the tests reaches
// them; tests and loopback runs replace them through the configuration.
#pragma once

#include <string_view>

namespace vyn::config {

// The cloud's REST API host and MQTT broker.
inline constexpr std::string_view kDefaultCloudHost = "api.vyn.network";
inline constexpr std::string_view kDefaultMqttHost = "mqtt.vyn.network";

// Default ports of the local sensor API, the measure server and the measure
// endpoint.
inline constexpr int kDefaultSensorAPIPort = 7443;
inline constexpr int kDefaultMeasureServerPort = 7443;
inline constexpr int kDefaultEndpointPort = 7443;

// Hosts that decide a speed server's partner and cache priming.
inline constexpr std::string_view kMeasureHostPrimary = "speed.vyn.network";
inline constexpr std::string_view kMeasureHostSecondary = "speed2.vyn.network";
inline constexpr std::string_view kPublicSpeedTestHost = "speed.cloudflare.com";
inline constexpr std::string_view kPartnerMeasureHosts = "fastly";
inline constexpr std::string_view kPartnerPublicSpeedTest = "cloudflare";

// The maintainer address of the embedded recipes.
inline constexpr std::string_view kSupportEmail = "support@vyn.network";

}  // namespace vyn::config
