/*
 * Applies per-collector override settings, each a list of strings keyed by setting name, onto the
 * recipes, checking every value and keeping the current setting when one is rejected.
 * ApplyCollectorsConfig picks one Apply function by collector name; each copies the collector's
 * current options, edits the copy, and installs a new shared options object only when something
 * was accepted, so the existing object is not modified. Trigger settings are edited directly on
 * the recipe's triggers. URL and engine lists are filtered entry by entry with warnings, and a
 * list with no valid entry leaves the current one.
 */
#include "shared/config/collector_overrides.h"

#include <algorithm>

#include "sensor/pkg/base/log.h"
#include "shared/config/constants.h"
#include "shared/config/url.h"
#include "shared/config/values.h"

namespace vyn::config {
namespace {

using namespace std::chrono_literals;
using J = nlohmann::ordered_json;

// Builds the JSON array of supported names attached to warning logs.
template <std::size_t N>
J ListJson(const std::string_view (&list)[N]) {
  J j = J::array();
  for (auto s : list) j.push_back(s);
  return j;
}

template <std::size_t N>
bool Contains(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// Only used to log the raw override values at debug level.
J ValuesJson(const OverrideKeyValues& values) {
  J j = J::object();
  for (const auto& [k, v] : values) j[k] = v;
  return j;
}

// The first element of a key, or none when the key is missing or its list empty.
const std::string* First(const OverrideKeyValues& values, std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Same missing-or-empty rule as First, but yields the whole list.
const std::vector<std::string>* List(const OverrideKeyValues& values, std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// A period key: "0" (no ticks) or a duration within bounds, as canonical text.
std::optional<std::string> PeriodText(std::string_view value, Duration min, Duration max) {
  // "0" is checked before the bounds because it is below every minimum; e.g. with 5s..24h, "0"
  // gives "0" and "2s" gives none.
  if (value == "0") return std::string("0");
  auto d = tryTime(value, min, max);
  if (!d) return std::nullopt;
  return FormatDuration(*d);
}

// Like PeriodText but returns the Duration itself, zero for "0".
std::optional<Duration> PollInterval(std::string_view value, Duration min, Duration max) {
  if (value == "0") return Duration::zero();
  return tryTime(value, min, max);
}

// The fragment is lowercased, so "#SkipVerify=1" counts; the flag needs the key with a non-empty
// first value, so "#skipverify=" does not.
bool HasSkipVerifyFragment(const Url& url) {
  std::string fragment = url.fragment;
  std::transform(fragment.begin(), fragment.end(), fragment.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto query = ParseQuery(fragment);
  if (!query) return false;
  auto it = query->find("skipverify");
  return it != query->end() && !it->second.empty() && !it->second.front().empty();
}

// Certificate checks switched off through configuration must be visible.
void NoteSkipVerify(const Url& url, std::string_view text) {
  if (HasSkipVerifyFragment(url)) {
    log::Info("URL accepted with certificate verification disabled", {{"url", log::RedactURL(text)}});
  }
}

// Keeps the given order and any repeats, dropping each unsupported name with a warning.
std::vector<std::string> ValidEngines(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (!Contains(kSpeedEngines, name)) {
      log::Warn("Invalid speed engine, skipping", {{"engine", name}, {"supported", ListJson(kSpeedEngines)}});
      continue;
    }
    out.push_back(name);
  }
  return out;
}

}  // namespace

// The scheme names the speed engine and the fragment carries options; any rejection logs a warning
// with the redacted URL and returns none.
std::optional<SpeedServer> parseSpeedServerURL(std::string_view text) {
  std::string shown = log::RedactURL(text);
  auto url = ParseUrl(text);
  if (!url) {
    log::Warn("Invalid speed server URL", {{"url", shown}, {"error", url.error()}});
    return std::nullopt;
  }
  if (url->scheme.empty()) {
    log::Warn("Speed server URL missing engine (protocol)", {{"url", shown}});
    return std::nullopt;
  }
  SpeedServer server;
  std::string fragment = url->fragment;
  std::transform(fragment.begin(), fragment.end(), fragment.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An unparseable fragment rejects the whole URL, not just the option.
  auto query = ParseQuery(fragment);
  if (!query) {
    log::Warn("Speed server URL fragment is not parseable", {{"fragment", fragment}});
    return std::nullopt;
  }
  if (auto it = query->find("skipverify"); it != query->end() && !it->second.empty()) {
    server.skipVerify = !it->second.front().empty();
  }
  if (!Contains(kSpeedEngines, url->scheme)) {
    log::Warn("Speed server URL has unsupported engine",
              {{"url", shown}, {"engine", url->scheme}, {"supported", ListJson(kSpeedEngines)}});
    return std::nullopt;
  }
  std::string hostname = url->Hostname();
  if (hostname.empty()) {
    log::Warn("Speed server URL missing host", {{"url", shown}});
    return std::nullopt;
  }
  // Known measurement hosts get a partner tag and cache priming; the public speed test host only a
  // partner tag.
  if (hostname == kMeasureHostPrimary || hostname == kMeasureHostSecondary) {
    server.partner = kPartnerMeasureHosts;
    server.primeCache = true;
  } else if (hostname == kPublicSpeedTestHost) {
    server.partner = kPartnerPublicSpeedTest;
  }
  server.engine = url->scheme;
  server.url = (server.engine == "vyn" || server.engine == "wave") ? "https://" + url->host : url->host;
  if (server.skipVerify) {
    log::Info("URL accepted with certificate verification disabled", {{"url", shown}});
  }
  return server;
}

// Returns the accepted entries as their original text in input order, not normalized.
std::vector<std::string> validatePingerURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& text : urls) {
    std::string shown = log::RedactURL(text);
    auto url = ParseUrl(text);
    if (!url) {
      log::Warn("pinger endpoint is invalid", {{"err", url.error()}});
      continue;
    }
    if (url->scheme.empty()) {
      log::Warn("pinger endpoint is missing protocol", {{"url", shown}});
      continue;
    }
    if (url->Hostname().empty()) {
      log::Warn("pinger endpoint is missing host", {{"url", shown}});
      continue;
    }
    if (!Contains(kPingerSchemes, url->scheme)) {
      log::Warn("pinger endpoint has unsupported protocol",
                {{"url", shown}, {"protocol", url->scheme}, {"supported", ListJson(kPingerSchemes)}});
      continue;
    }
    NoteSkipVerify(*url, text);
    out.push_back(text);
  }
  return out;
}

// The first failing check wins, so each rejected URL logs one reason.
std::vector<std::string> validateWebURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& text : urls) {
    std::string shown = log::RedactURL(text);
    auto url = ParseUrl(text);
    Error problem;
    if (!url) {
      problem = url.error();
    } else if (url->scheme.empty()) {
      problem = Error::New("missing scheme");
    } else if (url->Hostname().empty()) {
      problem = Error::New("missing host");
    } else if (url->scheme != "http" && url->scheme != "https") {
      // Web tests speak HTTP only; other schemes would let a setting make the
      // sensor talk other protocols to arbitrary hosts.
      problem = Errorf("unsupported scheme {:?}", url->scheme);
    }
    if (problem) {
      log::Warn("Invalid URL, skipping", {{"url", shown}, {"error", problem}});
      continue;
    }
    NoteSkipVerify(*url, text);
    out.push_back(text);
  }
  return out;
}

// Trigger settings apply whatever the options type; option settings need the current options to be
// a BandwidthCollectorConfig.
void ApplyBandwidthCollectorConfig(Recipe& recipe, const OverrideKeyValues& values) {
  log::Debug("Applying Bandwidth collector config", {{"data", ValuesJson(values)}});
  Collector& collector = recipe.collector;
  auto current = OptionsAs<BandwidthCollectorConfig>(collector.options);
  std::optional<BandwidthCollectorConfig> opts;
  // Left empty when the options are of another type, so every option key below is skipped.
  if (current) opts = *current;
  bool optionsAccepted = false;

  if (const auto* v = First(values, "content_interval")) {
    if (Trigger* content = collector.GetTrigger("content")) {
      // "0" stops periodic tests and clears the network trigger's events; an out-of-range value
      // such as "1m" is ignored without a warning.
      if (*v == "0") {
        // No periodic speed tests, and none on network changes either; the
        // refresh event still starts one.
        content->atLeastEvery = "0";
        if (Trigger* network = collector.GetTrigger("network")) network->on.clear();
      } else if (auto d = tryTime(*v, 5min, 24h)) {
        content->atLeastEvery = FormatDuration(*d);
      }
    }
  }
  if (const auto* v = First(values, "content_stagger_percent")) {
    if (Trigger* content = collector.GetTrigger("content")) {
      // On an invalid percent the current value stays, and is what the warning reports as default.
      if (auto p = tryPercent(*v)) {
        content->staggerPercent = *p;
      } else {
        log::Warn("Invalid stagger percent, using default", {{"value", *v}, {"default", content->staggerPercent}});
      }
    }
  }
  if (const auto* v = First(values, "web_interval")) {
    if (Trigger* ttfb = collector.GetTrigger("ttfb")) {
      if (auto period = PeriodText(*v, 5s, 24h)) {
        ttfb->atLeastEvery = *period;
      } else {
        log::Warn("Invalid web_interval, using default", {{"value", *v}, {"default", ttfb->atLeastEvery}});
      }
    }
  }
  if (opts) {
    // Each bad server URL is dropped on its own; only a list with no valid server keeps the
    // current servers.
    if (const auto* list = List(values, "speed_servers")) {
      std::vector<SpeedServer> servers;
      for (const auto& text : *list) {
        if (auto s = parseSpeedServerURL(text)) servers.push_back(std::move(*s));
      }
      if (servers.empty()) {
        log::Warn("Invalid speed servers, using default", {{"value", J(*list)}});
      } else {
        opts->servers = std::move(servers);
        optionsAccepted = true;
      }
    }
    if (const auto* v = First(values, "server_selection_method")) {
      if (*v == "best" || *v == "first" || *v == "random" || *v == "round_robin") {
        opts->selectionMethod = *v;
        optionsAccepted = true;
      } else {
        log::Warn("Invalid server_selection_method, keeping current value",
                  {{"value", *v}, {"current", opts->selectionMethod}});
      }
    }
    // An unparseable boolean is ignored without a warning.
    if (const auto* v = First(values, "speed_disable_fallback")) {
      if (auto b = tryBoolean(*v)) {
        opts->disableFallback = *b;
        optionsAccepted = true;
      }
    }
    if (const auto* v = First(values, "content_bytes")) {
      // The same byte count, 1,000,000 to 10,000,000, is set for download and upload.
      if (auto n = tryInt(*v, 1'000'000, 10'000'000)) {
        opts->fileSpeedDown.transferBytes = *n;
        opts->fileSpeedUp.transferBytes = *n;
        optionsAccepted = true;
      } else {
        log::Warn("Invalid content bytes, using default",
                  {{"value", *v}, {"default", opts->fileSpeedDown.transferBytes}});
      }
    }
    if (const auto* list = List(values, "content_engines")) {
      auto engines = ValidEngines(*list);
      if (engines.empty()) {
        log::Warn("Invalid content engines, using default", {{"value", J(*list)}});
      } else {
        opts->fileEngines = std::move(engines);
        optionsAccepted = true;
      }
    }
    if (const auto* list = List(values, "peak_engines")) {
      auto engines = ValidEngines(*list);
      if (engines.empty()) {
        log::Warn("Invalid peak engines, using default", {{"value", J(*list)}});
      } else {
        opts->topEngines = std::move(engines);
        optionsAccepted = true;
      }
    }
    // Must run after web_interval above, so the clamp sees the overridden ttfb period.
    if (const auto* v = First(values, "web_timeout")) {
      constexpr Duration kMinTimeout = 100ms;
      if (auto timeout = tryTime(*v, kMinTimeout, 20s)) {
        // A web test must end before the next one starts. A period of 0 means
        // no periodic tests, so there is nothing to fit into.
        if (const Trigger* ttfb = collector.GetTrigger("ttfb")) {
          // An interval that fails to parse skips the clamp, keeping the requested timeout.
          auto interval = ParseDuration(ttfb->atLeastEvery);
          if (interval && *interval > Duration::zero() && *interval < *timeout) {
            log::Warn("web_timeout cannot be greater than web_interval, adjusting timeout",
                      {{"web_timeout", *timeout}, {"web_interval", *interval}});
            // E.g. interval 5s, timeout 10s gives 4s; interval 1s, timeout 2s gives max(0s, 100ms)
            // = 100ms.
            timeout = std::max<Duration>(*interval - 1s, kMinTimeout);
          }
        }
        opts->web.timeout = *timeout;
        optionsAccepted = true;
      } else {
        log::Warn("Invalid web_timeout, using default", {{"value", *v}, {"default", opts->web.timeout}});
      }
    }
    if (const auto* v = First(values, "web_selection_method")) {
      if (*v == "first" || *v == "random" || *v == "round_robin") {
        opts->web.selectionMethod = *v;
        optionsAccepted = true;
      } else {
        log::Warn("Invalid web_selection_method, keeping current value",
                  {{"value", *v}, {"current", opts->web.selectionMethod}});
      }
    }
    if (const auto* v = First(values, "web_disable_fallback")) {
      if (auto b = tryBoolean(*v)) {
        opts->web.disableFallback = *b;
        optionsAccepted = true;
      }
    }
    if (const auto* list = List(values, "web_urls")) {
      auto urls = validateWebURLs(*list);
      if (urls.empty()) {
        log::Warn("No valid web_urls, using default", {{"value", J(*list)}});
      } else {
        opts->web.urls = std::move(urls);
        optionsAccepted = true;
      }
    }
  }
  // optionsAccepted is only set inside the opts branch, so opts is engaged whenever this moves
  // from it.
  if (optionsAccepted) collector.options = std::make_shared<const BandwidthCollectorConfig>(std::move(*opts));
}

// Unlike the others it logs nothing on entry, and rejected lag_interval, disable_firsthop and
// enable_icmp values are ignored without warnings.
void ApplyResponseCollectorConfig(Recipe& recipe, const OverrideKeyValues& values) {
  auto current = OptionsAs<ResponseCollectorConfig>(recipe.collector.options);
  if (!current) return;
  ResponseCollectorConfig opts = *current;
  bool accepted = false;
  if (const auto* v = First(values, "lag_interval")) {
    if (auto d = tryTime(*v, 500ms, 60s)) {
      // One interval (500ms to 60s) is applied to both the first-hop and the internet lag pingers.
      opts.firstHop.lag.pingInterval = *d;
      opts.internet.lag.pingInterval = *d;
      accepted = true;
    }
  }
  if (const auto* list = List(values, "lag_endpoints")) {
    auto urls = validatePingerURLs(*list);
    if (urls.empty()) {
      log::Warn("No valid URLs found in lag_endpoints", {{"value", J(*list)}});
    } else {
      // Endpoints replace only the internet pinger list; first-hop settings are untouched.
      opts.internet.pingerURLs = std::move(urls);
      accepted = true;
    }
  }
  if (const auto* v = First(values, "disable_firsthop")) {
    if (auto b = tryBoolean(*v)) {
      opts.firstHop.isDisabled = *b;
      accepted = true;
    }
  }
  if (const auto* v = First(values, "enable_icmp")) {
    if (auto b = tryBoolean(*v)) {
      opts.internet.enableICMP = *b;
      accepted = true;
    }
  }
  if (accepted) recipe.collector.options = std::make_shared<const ResponseCollectorConfig>(std::move(opts));
}

// Accepts "0" or 1s to 1h; an invalid value leaves the options object unchanged.
void ApplyNearbyAPCollectorConfig(Recipe& recipe, const OverrideKeyValues& values) {
  log::Debug("Applying Nearby AP collector config", {{"data", ValuesJson(values)}});
  auto current = OptionsAs<NearbyAPCollectorConfig>(recipe.collector.options);
  if (!current) return;
  if (const auto* v = First(values, "poll_interval")) {
    if (auto d = PollInterval(*v, 1s, 1h)) {
      auto opts = std::make_shared<NearbyAPCollectorConfig>(*current);
      opts->pollInterval = *d;
      recipe.collector.options = std::move(opts);
    }
  }
}

// Same as the nearby AP handler but with an upper bound of 24h.
void ApplyNetworkLinkCollectorConfig(Recipe& recipe, const OverrideKeyValues& values) {
  log::Debug("Applying Network Link collector config", {{"data", ValuesJson(values)}});
  auto current = OptionsAs<NetworkLinkCollectorConfig>(recipe.collector.options);
  if (!current) return;
  if (const auto* v = First(values, "poll_interval")) {
    if (auto d = PollInterval(*v, 1s, 24h)) {
      auto opts = std::make_shared<NetworkLinkCollectorConfig>(*current);
      opts->pollInterval = *d;
      recipe.collector.options = std::move(opts);
    }
  }
}

// Edits only the sample trigger's period, without checking the options type; invalid values are
// ignored.
void ApplySystemTelemetryCollectorConfig(Recipe& recipe, const OverrideKeyValues& values) {
  log::Debug("Applying System Telemetry collector config", {{"data", ValuesJson(values)}});
  if (const auto* v = First(values, "poll_interval")) {
    if (Trigger* sample = recipe.collector.GetTrigger("sample")) {
      if (auto period = PeriodText(*v, 1s, 1h)) sample->atLeastEvery = *period;
    }
  }
}

// Override names without a recipe are skipped, as are recipes with no handler here.
void ApplyCollectorsConfig(std::map<std::string, Recipe>& recipes, const CollectorsOverrides& collectors) {
  for (const auto& [name, values] : collectors) {
    auto it = recipes.find(name);
    if (it == recipes.end()) continue;
    Recipe& recipe = it->second;
    if (name == "bandwidth") {
      ApplyBandwidthCollectorConfig(recipe, values);
    } else if (name == "response") {
      ApplyResponseCollectorConfig(recipe, values);
    } else if (name == "nearby_ap") {
      ApplyNearbyAPCollectorConfig(recipe, values);
    } else if (name == "network_link") {
      ApplyNetworkLinkCollectorConfig(recipe, values);
    } else if (name == "system_telemetry") {
      ApplySystemTelemetryCollectorConfig(recipe, values);
    }
  }
}

}  // namespace vyn::config
