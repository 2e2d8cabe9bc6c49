/*
 * Provides the JSON codecs of the collector option records, plus name-based dispatch, a type
 * check, and environment overrides. ToJson methods write fields in a fixed order with omission
 * rules that match the decoder's defaults; FromJson methods start from a default-built record and
 * use a Decoder, with nested records read through GetWith so an inner error is folded into the
 * outer record's message under the outer key. DecodeCollectorOptions picks the record by collector
 * name and wraps it as a shared pointer to const. ParseEnvWithOptions swaps in an edited copy and
 * never changes the shared record itself.
 */
#include "shared/config/options.h"

#include "shared/config/json_util.h"
#include "shared/config/values.h"

namespace vyn::config {
namespace {

using jsonutil::Decoder;
using J = nlohmann::ordered_json;

// Every lag field is always written; the multiplier goes through Number so 2.0 is written as 2.
J LagToJson(const LagConfig& c) {
  J j = J::object();
  j["highwater_window_size"] = c.highWaterWindowSize;
  j["ping_interval"] = DurationToJson(c.pingInterval);
  j["ping_timeout"] = DurationToJson(c.pingTimeout);
  j["resend_multiplier"] = jsonutil::Number(c.resendMultiplier);
  return j;
}

// Fields absent from the JSON keep LagConfig's zero defaults.
Result<LagConfig> LagFromJson(const J& j) {
  LagConfig c;
  Decoder d(j, "lag config");
  d.Get("highwater_window_size", c.highWaterWindowSize);
  d.Get("ping_interval", c.pingInterval);
  d.Get("ping_timeout", c.pingTimeout);
  d.Get("resend_multiplier", c.resendMultiplier);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return c;
}

J BandwidthToJson(const BandwidthConfig& c) {
  J j = J::object();
  j["is_disabled"] = c.isDisabled;
  j["max_duration"] = DurationToJson(c.maxDuration);
  j["thread_count"] = c.threadCount;
  j["run_count"] = c.runCount;
  // Omitting zero round-trips: a missing "transfer_bytes" decodes back to the default 0.
  if (c.transferBytes != 0) j["transfer_bytes"] = c.transferBytes;
  return j;
}

Result<BandwidthConfig> BandwidthFromJson(const J& j) {
  BandwidthConfig c;
  Decoder d(j, "bandwidth config");
  d.Get("is_disabled", c.isDisabled);
  d.Get("max_duration", c.maxDuration);
  d.Get("thread_count", c.threadCount);
  d.Get("run_count", c.runCount);
  d.Get("transfer_bytes", c.transferBytes);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return c;
}

J WebToJson(const WebConfig& c) {
  J j = J::object();
  j["timeout"] = DurationToJson(c.timeout);
  // Each omitted field equals the default the decoder leaves in place, so encoding and decoding
  // give back the same record.
  if (!c.selectionMethod.empty()) j["selection_method"] = c.selectionMethod;
  if (!c.urls.empty()) j["urls"] = c.urls;
  if (c.disableFallback) j["disable_fallback"] = true;
  return j;
}

Result<WebConfig> WebFromJson(const J& j) {
  WebConfig c;
  Decoder d(j, "web config");
  d.Get("timeout", c.timeout);
  d.Get("selection_method", c.selectionMethod);
  d.Get("urls", c.urls);
  d.Get("disable_fallback", c.disableFallback);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return c;
}

J ServerToJson(const SpeedServer& s) {
  J j = J::object();
  j["engine"] = s.engine;
  j["url"] = s.url;
  if (!s.partner.empty()) j["partner"] = s.partner;
  if (s.skipVerify) j["skip_verify"] = true;
  if (s.primeCache) j["prime_cache"] = true;
  return j;
}

Result<SpeedServer> ServerFromJson(const J& j) {
  SpeedServer s;
  Decoder d(j, "speed server");
  d.Get("engine", s.engine);
  d.Get("url", s.url);
  d.Get("partner", s.partner);
  d.Get("skip_verify", s.skipVerify);
  d.Get("prime_cache", s.primeCache);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return s;
}

// The first bad element's error is returned and the partly built list is discarded.
Result<std::vector<SpeedServer>> ServersFromJson(const J& j) {
  if (!j.is_array()) return Failf("expected a list of speed servers, got {}", j.type_name());
  std::vector<SpeedServer> out;
  for (const auto& e : j) {
    auto s = ServerFromJson(e);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Decodes the concrete record and moves it into shared ownership as a const T, so holders cannot
// edit it in place.
template <typename T>
Result<CollectorOptionsPtr> Decode(const J& j) {
  auto r = T::FromJson(j);
  if (!r) return Fail(r.error());
  return std::make_shared<const T>(std::move(*r));
}

// Reads one lenient boolean variable; unset or empty leaves `out` alone.
Status EnvBool(const Env& env, std::string_view name, bool& out) {
  // A value ParseEnvBool rejects returns an error wrapped with the variable's name, and out is not
  // touched.
  auto v = env.Lookup(name);
  if (!v || v->empty()) return Ok();
  auto b = ParseEnvBool(*v);
  if (!b) return Fail(Error::Wrap(fmt::format("invalid value of {}", name), b.error()));
  out = *b;
  return Ok();
}

}  // namespace

// "servers" is written even when empty, as []. The selection method uses the key
// "server_selection_method" here but "selection_method" inside "web".
J BandwidthCollectorConfig::ToJson() const {
  J j = J::object();
  J list = J::array();
  for (const auto& s : servers) list.push_back(ServerToJson(s));
  j["servers"] = std::move(list);
  if (!selectionMethod.empty()) j["server_selection_method"] = selectionMethod;
  if (disableFallback) j["disable_fallback"] = true;
  if (!fileEngines.empty()) j["file_engines"] = fileEngines;
  j["file_speed_down"] = BandwidthToJson(fileSpeedDown);
  j["file_speed_up"] = BandwidthToJson(fileSpeedUp);
  if (!topEngines.empty()) j["top_engines"] = topEngines;
  j["top_speed_down"] = BandwidthToJson(topSpeedDown);
  j["top_speed_up"] = BandwidthToJson(topSpeedUp);
  j["web"] = WebToJson(web);
  if (!vynEndpoint.empty()) j["vyn_endpoint"] = vynEndpoint;
  return j;
}

// Example: {"servers": {}} makes ServersFromJson fail with "expected a list of speed servers, got
// object", and Done reports it under the "servers" key of the bandwidth collector options.
Result<BandwidthCollectorConfig> BandwidthCollectorConfig::FromJson(const J& j) {
  BandwidthCollectorConfig c;
  Decoder d(j, "bandwidth collector options");
  d.GetWith("servers", c.servers, ServersFromJson);
  d.Get("server_selection_method", c.selectionMethod);
  d.Get("disable_fallback", c.disableFallback);
  d.Get("file_engines", c.fileEngines);
  d.GetWith("file_speed_down", c.fileSpeedDown, BandwidthFromJson);
  d.GetWith("file_speed_up", c.fileSpeedUp, BandwidthFromJson);
  d.Get("top_engines", c.topEngines);
  d.GetWith("top_speed_down", c.topSpeedDown, BandwidthFromJson);
  d.GetWith("top_speed_up", c.topSpeedUp, BandwidthFromJson);
  d.GetWith("web", c.web, WebFromJson);
  d.Get("vyn_endpoint", c.vynEndpoint);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return c;
}

// Nested objects are built first and moved in, so the ordered output keeps first_hop, internet,
// vyn_endpoint in that order.
J ResponseCollectorConfig::ToJson() const {
  J first = J::object();
  first["is_disabled"] = firstHop.isDisabled;
  first["discovery_ttl"] = DurationToJson(firstHop.discoveryTTL);
  first["discovery_timeout"] = DurationToJson(firstHop.discoveryTimeout);
  first["lag"] = LagToJson(firstHop.lag);
  J inet = J::object();
  inet["pinger_ttl"] = DurationToJson(internet.pingerTTL);
  inet["pinger_urls"] = internet.pingerURLs;
  inet["enable_icmp"] = internet.enableICMP;
  inet["lag"] = LagToJson(internet.lag);
  J j = J::object();
  j["first_hop"] = std::move(first);
  j["internet"] = std::move(inet);
  if (!vynEndpoint.empty()) j["vyn_endpoint"] = vynEndpoint;
  return j;
}

// Example: "x" in first_hop.lag.highwater_window_size fails the lag decoder, whose message is
// wrapped by the first hop decoder under "lag" and then by this decoder under "first_hop".
Result<ResponseCollectorConfig> ResponseCollectorConfig::FromJson(const J& j) {
  ResponseCollectorConfig c;
  Decoder d(j, "response collector options");
  d.GetWith("first_hop", c.firstHop, [](const J& v) -> Result<FirstHopConfig> {
    FirstHopConfig f;
    Decoder fd(v, "first hop config");
    fd.Get("is_disabled", f.isDisabled);
    fd.Get("discovery_ttl", f.discoveryTTL);
    fd.Get("discovery_timeout", f.discoveryTimeout);
    fd.GetWith("lag", f.lag, LagFromJson);
    if (auto st = fd.Done(); !st) return Fail(st.error());
    return f;
  });
  d.GetWith("internet", c.internet, [](const J& v) -> Result<InternetConfig> {
    InternetConfig i;
    Decoder id(v, "internet config");
    id.Get("pinger_ttl", i.pingerTTL);
    id.Get("pinger_urls", i.pingerURLs);
    id.Get("enable_icmp", i.enableICMP);
    id.GetWith("lag", i.lag, LagFromJson);
    if (auto st = id.Done(); !st) return Fail(st.error());
    return i;
  });
  d.Get("vyn_endpoint", c.vynEndpoint);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return c;
}

J VynitCollectorConfig::ToJson() const {
  J j = J::object();
  j["discovery_interval"] = DurationToJson(discoveryInterval);
  j["empty_discovery_interval"] = DurationToJson(emptyDiscoveryInterval);
  j["measure_duration"] = DurationToJson(measureDuration);
  j["lag"] = LagToJson(lag);
  return j;
}

Result<VynitCollectorConfig> VynitCollectorConfig::FromJson(const J& j) {
  VynitCollectorConfig c;
  Decoder d(j, "vynit collector options");
  d.Get("discovery_interval", c.discoveryInterval);
  d.Get("empty_discovery_interval", c.emptyDiscoveryInterval);
  d.Get("measure_duration", c.measureDuration);
  d.GetWith("lag", c.lag, LagFromJson);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return c;
}

J NearbyAPCollectorConfig::ToJson() const {
  J j = J::object();
  j["poll_interval"] = DurationToJson(pollInterval);
  return j;
}

Result<NearbyAPCollectorConfig> NearbyAPCollectorConfig::FromJson(const J& j) {
  NearbyAPCollectorConfig c;
  Decoder d(j, "nearby_ap collector options");
  d.Get("poll_interval", c.pollInterval);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return c;
}

J NetworkLinkCollectorConfig::ToJson() const {
  J j = J::object();
  j["poll_interval"] = DurationToJson(pollInterval);
  return j;
}

Result<NetworkLinkCollectorConfig> NetworkLinkCollectorConfig::FromJson(const J& j) {
  NetworkLinkCollectorConfig c;
  Decoder d(j, "network_link collector options");
  d.Get("poll_interval", c.pollInterval);
  if (auto st = d.Done(); !st) return Fail(st.error());
  return c;
}

// This list must stay the same as the names DecodeCollectorOptions dispatches on.
bool HasTypedOptions(std::string_view name) {
  return name == BandwidthCollectorConfig::kCollector || name == ResponseCollectorConfig::kCollector ||
         name == VynitCollectorConfig::kCollector || name == NearbyAPCollectorConfig::kCollector ||
         name == NetworkLinkCollectorConfig::kCollector;
}

// A name outside the five gives a null pointer and success, whatever j holds.
Result<CollectorOptionsPtr> DecodeCollectorOptions(std::string_view name, const J& j) {
  if (name == VynitCollectorConfig::kCollector) return Decode<VynitCollectorConfig>(j);
  if (name == ResponseCollectorConfig::kCollector) return Decode<ResponseCollectorConfig>(j);
  if (name == BandwidthCollectorConfig::kCollector) return Decode<BandwidthCollectorConfig>(j);
  if (name == NearbyAPCollectorConfig::kCollector) return Decode<NearbyAPCollectorConfig>(j);
  if (name == NetworkLinkCollectorConfig::kCollector) return Decode<NetworkLinkCollectorConfig>(j);
  return CollectorOptionsPtr{};
}

// Passes for null options, for a name without typed options, or when the record's own name
// matches. Example: "response" with a BandwidthCollectorConfig fails as "invalid type for
// connectivity collector options".
Status CheckCollectorOptions(std::string_view name, const CollectorOptionsPtr& options) {
  if (!options || !HasTypedOptions(name) || options->CollectorName() == name) return Ok();
  // The responsiveness collector's options have always been called
  // "connectivity" options in this message.
  std::string_view shown = name == ResponseCollectorConfig::kCollector ? "connectivity" : name;
  return Failf("invalid type for {} collector options", shown);
}

// Current values are read into locals and the environment applied to them; any error returns
// before collector.options is touched, so options stay unchanged. One variable feeds both
// file-speed directions: when set both take its value, when unset each keeps its own. Other
// collectors pass through untouched.
Status ParseEnvWithOptions(Collector& collector, const Env& env) {
  if (auto bw = OptionsAs<BandwidthCollectorConfig>(collector.options)) {
    bool disabledDown = bw->fileSpeedDown.isDisabled;
    bool disabledUp = bw->fileSpeedUp.isDisabled;
    if (auto st = EnvBool(env, "VYN_BANDWIDTH_DISABLED", disabledDown); !st) return st;
    if (auto st = EnvBool(env, "VYN_BANDWIDTH_DISABLED", disabledUp); !st) return st;
    // A copy is made only when a value actually changed, so with no override the same pointer
    // stays in place.
    if (disabledDown != bw->fileSpeedDown.isDisabled || disabledUp != bw->fileSpeedUp.isDisabled) {
      auto copy = std::make_shared<BandwidthCollectorConfig>(*bw);
      copy->fileSpeedDown.isDisabled = disabledDown;
      copy->fileSpeedUp.isDisabled = disabledUp;
      collector.options = std::move(copy);
    }
  } else if (auto rc = OptionsAs<ResponseCollectorConfig>(collector.options)) {
    bool firstHopDisabled = rc->firstHop.isDisabled;
    bool enableICMP = rc->internet.enableICMP;
    if (auto st = EnvBool(env, "VYN_FIRSTHOP_DISABLED", firstHopDisabled); !st) return st;
    if (auto st = EnvBool(env, "VYN_INTERNET_ENABLE_ICMP", enableICMP); !st) return st;
    if (firstHopDisabled != rc->firstHop.isDisabled || enableICMP != rc->internet.enableICMP) {
      auto copy = std::make_shared<ResponseCollectorConfig>(*rc);
      copy->firstHop.isDisabled = firstHopDisabled;
      copy->internet.enableICMP = enableICMP;
      collector.options = std::move(copy);
    }
  }
  return Ok();
}

}  // namespace vyn::config
