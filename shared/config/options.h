// Typed options of the collectors that have them.
//
// Each record is immutable once it is shared through a recipe: to change
// options, copy the record, edit the copy and store a new pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/env.h"
#include "sensor/pkg/base/error.h"
#include "shared/config/recipe.h"

namespace vyn::config {

// Speed engines in the order messages list them.
inline constexpr std::string_view kSpeedEngines[] = {"vyn", "iperf", "wave", "tr471"};
// Pinger URL schemes the configuration accepts, in the order messages list them.
inline constexpr std::string_view kPingerSchemes[] = {"icmp", "https", "h3", "dns"};

// JSON: "highwater_window_size", "ping_interval", "ping_timeout", "resend_multiplier".
struct LagConfig {
  int highWaterWindowSize = 0;
  Duration pingInterval{};
  Duration pingTimeout{};
  double resendMultiplier = 0;
};

// One direction of a speed test. JSON: "is_disabled", "max_duration",
// "thread_count", "run_count", "transfer_bytes" (omitted when 0).
struct BandwidthConfig {
  bool isDisabled = false;
  Duration maxDuration{};
  int threadCount = 0;
  int runCount = 0;
  std::int64_t transferBytes = 0;
};

// JSON: "timeout", "selection_method" (omitted when empty), "urls" (omitted
// when empty), "disable_fallback" (omitted when false).
struct WebConfig {
  Duration timeout{};
  std::string selectionMethod;  // "first", "random" or "round_robin"
  std::vector<std::string> urls;
  bool disableFallback = false;
};

// JSON: "engine", "url", "partner" (omitted when empty), "skip_verify" and
// "prime_cache" (omitted when false).
struct SpeedServer {
  std::string engine;
  std::string url;
  std::string partner;
  bool skipVerify = false;
  bool primeCache = false;
};

struct BandwidthCollectorConfig final : CollectorOptions {
  std::vector<SpeedServer> servers;      // "servers"
  std::string selectionMethod;           // "server_selection_method" (omitted when empty)
  bool disableFallback = false;          // "disable_fallback" (omitted when false)
  std::vector<std::string> fileEngines;  // "file_engines" (omitted when empty)
  BandwidthConfig fileSpeedDown;         // "file_speed_down"
  BandwidthConfig fileSpeedUp;           // "file_speed_up"
  std::vector<std::string> topEngines;   // "top_engines" (omitted when empty)
  BandwidthConfig topSpeedDown;          // "top_speed_down"
  BandwidthConfig topSpeedUp;            // "top_speed_up"
  WebConfig web;                         // "web"
  std::string vynEndpoint;               // "vyn_endpoint" (omitted when empty)

  static constexpr std::string_view kCollector = "bandwidth";
  std::string_view CollectorName() const override { return kCollector; }
  nlohmann::ordered_json ToJson() const override;
  static Result<BandwidthCollectorConfig> FromJson(const nlohmann::ordered_json& j);
};

// JSON: "is_disabled", "discovery_ttl", "discovery_timeout", "lag".
struct FirstHopConfig {
  bool isDisabled = false;
  Duration discoveryTTL{};
  Duration discoveryTimeout{};
  LagConfig lag;
};

// JSON: "pinger_ttl", "pinger_urls", "enable_icmp", "lag".
struct InternetConfig {
  Duration pingerTTL{};
  std::vector<std::string> pingerURLs;
  bool enableICMP = false;
  LagConfig lag;
};

struct ResponseCollectorConfig final : CollectorOptions {
  FirstHopConfig firstHop;  // "first_hop"
  InternetConfig internet;  // "internet"
  std::string vynEndpoint;  // "vyn_endpoint" (omitted when empty)

  static constexpr std::string_view kCollector = "response";
  std::string_view CollectorName() const override { return kCollector; }
  nlohmann::ordered_json ToJson() const override;
  static Result<ResponseCollectorConfig> FromJson(const nlohmann::ordered_json& j);
};

struct VynitCollectorConfig final : CollectorOptions {
  Duration discoveryInterval{};       // "discovery_interval"
  Duration emptyDiscoveryInterval{};  // "empty_discovery_interval"
  Duration measureDuration{};         // "measure_duration"
  LagConfig lag;                      // "lag"

  static constexpr std::string_view kCollector = "vynit";
  std::string_view CollectorName() const override { return kCollector; }
  nlohmann::ordered_json ToJson() const override;
  static Result<VynitCollectorConfig> FromJson(const nlohmann::ordered_json& j);
};

struct NearbyAPCollectorConfig final : CollectorOptions {
  Duration pollInterval{};  // "poll_interval"

  static constexpr std::string_view kCollector = "nearby_ap";
  std::string_view CollectorName() const override { return kCollector; }
  nlohmann::ordered_json ToJson() const override;
  static Result<NearbyAPCollectorConfig> FromJson(const nlohmann::ordered_json& j);
};

struct NetworkLinkCollectorConfig final : CollectorOptions {
  Duration pollInterval{};  // "poll_interval"

  static constexpr std::string_view kCollector = "network_link";
  std::string_view CollectorName() const override { return kCollector; }
  nlohmann::ordered_json ToJson() const override;
  static Result<NetworkLinkCollectorConfig> FromJson(const nlohmann::ordered_json& j);
};

// True for the five collectors that have typed options.
bool HasTypedOptions(std::string_view collectorName);

// Decodes the "options" object of a recipe by collector name. Collectors
// without typed options get a null pointer whatever the object holds.
Result<CollectorOptionsPtr> DecodeCollectorOptions(std::string_view collectorName, const nlohmann::ordered_json& j);

// Checks that options (when present) are the record of that collector; fails
// with "invalid type for <name> collector options" ("connectivity" for "response").
Status CheckCollectorOptions(std::string_view collectorName, const CollectorOptionsPtr& options);

// Applies the environment variables the options records bind:
// VYN_BANDWIDTH_DISABLED (both file-speed directions of "bandwidth"),
// VYN_FIRSTHOP_DISABLED and VYN_INTERNET_ENABLE_ICMP ("response"). Booleans
// accept 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False. On error the
// options stay unchanged.
Status ParseEnvWithOptions(Collector& collector, const Env& env);

}  // namespace vyn::config
