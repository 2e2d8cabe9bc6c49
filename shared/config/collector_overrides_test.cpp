#include "shared/config/collector_overrides.h"

#include <gtest/gtest.h>

#include "sensor/pkg/base/log.h"
#include "shared/config/recipes.h"

namespace vyn::config {
namespace {

using namespace std::chrono_literals;

class CollectorOverridesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = GetEmbeddedRecipes();
    ASSERT_TRUE(r.has_value());
    recipes_ = *r;
    capture_.reset();  // restore the previous sink before capturing anew
    capture_ = std::make_unique<log::Capture>();
  }
  Recipe& Bw() { return recipes_.at("bandwidth"); }
  std::shared_ptr<const BandwidthCollectorConfig> BwOpts() {
    return OptionsAs<BandwidthCollectorConfig>(Bw().collector.options);
  }
  std::shared_ptr<const ResponseCollectorConfig> RcOpts() {
    return OptionsAs<ResponseCollectorConfig>(recipes_.at("response").collector.options);
  }
  void Apply(const std::string& collector, OverrideKeyValues values) {
    ApplyCollectorsConfig(recipes_, {{collector, std::move(values)}});
  }

  std::map<std::string, Recipe> recipes_;
  std::unique_ptr<log::Capture> capture_;
};

TEST_F(CollectorOverridesTest, ContentIntervalZeroStopsPeriodicAndNetworkChangeTests) {
  Apply("bandwidth", {{"content_interval", {"0"}}});
  EXPECT_EQ(Bw().collector.GetTrigger("content")->atLeastEvery, "0");
  EXPECT_TRUE(Bw().collector.GetTrigger("network")->on.empty());
  // The refresh event still starts a test.
  EXPECT_EQ(Bw().collector.GetTrigger("content")->on, std::vector<std::string>{"bandwidth.content.refresh"});
}

TEST_F(CollectorOverridesTest, TriggerPeriodsAreBoundedAndFirstElementOnly) {
  Apply("bandwidth", {{"content_interval", {"1m"}}});
  EXPECT_EQ(Bw().collector.GetTrigger("content")->atLeastEvery, "1h");
  EXPECT_TRUE(capture_->Has("Time duration out of bounds"));

  Apply("bandwidth", {{"content_interval", {"2h", "5m"}}, {"content_stagger_percent", {"25"}}, {"web_interval", {}}});
  EXPECT_EQ(Bw().collector.GetTrigger("content")->atLeastEvery, "2h0m0s");
  EXPECT_EQ(Bw().collector.GetTrigger("content")->staggerPercent, 25);
  EXPECT_EQ(Bw().collector.GetTrigger("ttfb")->atLeastEvery, "1m");  // empty list ignored

  Apply("bandwidth", {{"content_stagger_percent", {"150"}}, {"web_interval", {"2s"}}});
  EXPECT_EQ(Bw().collector.GetTrigger("content")->staggerPercent, 25);
  EXPECT_EQ(capture_->AttrOf("Invalid stagger percent, using default", "default"), "25");
  EXPECT_TRUE(capture_->Has("Invalid web_interval, using default"));

  Apply("system_telemetry", {{"poll_interval", {"30s"}}});
  EXPECT_EQ(recipes_.at("system_telemetry").collector.GetTrigger("sample")->atLeastEvery, "30s");
  Apply("system_telemetry", {{"poll_interval", {"2h"}}});
  EXPECT_EQ(recipes_.at("system_telemetry").collector.GetTrigger("sample")->atLeastEvery, "30s");
  Apply("system_telemetry", {{"poll_interval", {"0"}}});
  EXPECT_EQ(recipes_.at("system_telemetry").collector.GetTrigger("sample")->atLeastEvery, "0");
}

TEST_F(CollectorOverridesTest, WebTimeoutFitsTheWebInterval) {
  struct Case {
    const char* interval;
    const char* timeout;
    Duration want;
    bool adjusted;
  };
  const Case cases[] = {
      {"30s", "20s", 20s, false},
      {"10s", "15s", 9s, true},
      // No periodic web tests: nothing to fit into, the timeout stands.
      {"0", "15s", 15s, false},
      {"5s", "20s", 4s, true},
  };
  for (const auto& c : cases) {
    SetUp();
    Apply("bandwidth", {{"web_interval", {c.interval}}, {"web_timeout", {c.timeout}}});
    EXPECT_EQ(BwOpts()->web.timeout, c.want) << c.interval << " " << c.timeout;
    EXPECT_EQ(capture_->Has("web_timeout cannot be greater than web_interval, adjusting timeout"), c.adjusted);
  }
  SetUp();
  Apply("bandwidth", {{"web_timeout", {"50ms"}}});
  EXPECT_EQ(BwOpts()->web.timeout, 20s);
  EXPECT_TRUE(capture_->Has("Invalid web_timeout, using default"));
}

TEST_F(CollectorOverridesTest, SpeedServers) {
  Apply("bandwidth", {{"speed_servers",
                       {"iperf://10.0.0.7:5201", "ftp://files.example:21", "WAVE://speed.vyn.network:443",
                        "vyn://speed.cloudflare.com#SkipVerify=1", "tr471://[::1]:8080", "wave://#skipverify=1"}}});
  auto servers = BwOpts()->servers;
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[0].engine, "iperf");
  EXPECT_EQ(servers[0].url, "10.0.0.7:5201");
  EXPECT_EQ(servers[0].partner, "");
  EXPECT_EQ(servers[1].engine, "wave");
  EXPECT_EQ(servers[1].url, "https://speed.vyn.network:443");
  EXPECT_EQ(servers[1].partner, "fastly");
  EXPECT_TRUE(servers[1].primeCache);
  EXPECT_EQ(servers[2].url, "https://speed.cloudflare.com");
  EXPECT_EQ(servers[2].partner, "cloudflare");
  EXPECT_FALSE(servers[2].primeCache);
  EXPECT_TRUE(servers[2].skipVerify);
  EXPECT_EQ(servers[3].url, "[::1]:8080");
  EXPECT_TRUE(capture_->Has("Speed server URL has unsupported engine"));
  EXPECT_TRUE(capture_->Has("Speed server URL missing host"));
  EXPECT_TRUE(capture_->Has("URL accepted with certificate verification disabled"));

  for (const char* bad : {"example.com", "wave://h#a;b", "iperf://h#skipverify"}) {
    auto s = parseSpeedServerURL(bad);
    if (std::string_view(bad) == "iperf://h#skipverify") {
      ASSERT_TRUE(s.has_value());
      EXPECT_FALSE(s->skipVerify);  // needs a non-empty value
    } else {
      EXPECT_FALSE(s.has_value()) << bad;
    }
  }
  EXPECT_TRUE(capture_->Has("Speed server URL missing engine (protocol)"));
  EXPECT_TRUE(capture_->Has("Speed server URL fragment is not parseable"));

  auto before = BwOpts();
  Apply("bandwidth", {{"speed_servers", {"nope://x"}}});
  EXPECT_EQ(BwOpts(), before);  // nothing accepted: options untouched
  EXPECT_TRUE(capture_->Has("Invalid speed servers, using default"));
}

TEST_F(CollectorOverridesTest, BandwidthOptionKeys) {
  Apply("bandwidth",
        {{"server_selection_method", {"round_robin", "first"}},
         {"speed_disable_fallback", {"true"}},
         {"content_bytes", {"2000000"}},
         {"content_engines", {"vyn", "speedy", "iperf"}},
         {"peak_engines", {"tr471"}},
         {"web_selection_method", {"random"}},
         {"web_disable_fallback", {"true"}},
         {"web_urls", {"https://a.example/x", "gopher://u:pw123@b.example/", "file:///etc/passwd", "http:/"}}});
  auto o = BwOpts();
  EXPECT_EQ(o->selectionMethod, "round_robin");
  EXPECT_TRUE(o->disableFallback);
  EXPECT_EQ(o->fileSpeedDown.transferBytes, 2000000);
  EXPECT_EQ(o->fileSpeedUp.transferBytes, 2000000);
  EXPECT_EQ(o->topSpeedDown.transferBytes, 0);
  EXPECT_EQ(o->fileEngines, (std::vector<std::string>{"vyn", "iperf"}));
  EXPECT_EQ(o->topEngines, std::vector<std::string>{"tr471"});
  EXPECT_EQ(o->web.selectionMethod, "random");
  EXPECT_TRUE(o->web.disableFallback);
  EXPECT_EQ(o->web.urls, std::vector<std::string>{"https://a.example/x"});
  EXPECT_EQ(capture_->Count("Invalid URL, skipping"), 3u);
  // Credentials never reach a log line.
  EXPECT_EQ(capture_->AttrOf("Invalid URL, skipping", "url").find("pw123"), std::string::npos);
  EXPECT_NE(capture_->AttrOf("Invalid URL, skipping", "url").find("b.example"), std::string::npos);
  EXPECT_EQ(capture_->AttrOf("Invalid speed engine, skipping", "engine"), "speedy");

  Apply("bandwidth", {{"server_selection_method", {"fastest"}},
                      {"content_bytes", {"10000001"}},
                      {"content_engines", {"speedy"}},
                      {"peak_engines", {""}},
                      {"web_selection_method", {"best"}},
                      {"web_urls", {"ftp://x.example/"}},
                      {"speed_disable_fallback", {"yes"}}});
  EXPECT_EQ(BwOpts(), o);
  for (const char* m : {"Invalid server_selection_method, keeping current value",
                        "Invalid content bytes, using default", "Invalid content engines, using default",
                        "Invalid peak engines, using default", "Invalid web_selection_method, keeping current value",
                        "No valid web_urls, using default", "Invalid boolean value"}) {
    EXPECT_TRUE(capture_->Has(m)) << m;
  }
}

TEST_F(CollectorOverridesTest, ResponseKeys) {
  Apply("response",
        {{"lag_interval", {"2s"}},
         {"lag_endpoints", {"h3://[2001:db8::1]:443", "udp://1.2.3.4", "icmp://", "dns://9.9.9.9#skipverify=1"}},
         {"disable_firsthop", {"true"}},
         {"enable_icmp", {"true"}}});
  auto o = RcOpts();
  EXPECT_EQ(o->firstHop.lag.pingInterval, 2s);
  EXPECT_EQ(o->internet.lag.pingInterval, 2s);
  EXPECT_EQ(o->internet.pingerURLs, (std::vector<std::string>{"h3://[2001:db8::1]:443", "dns://9.9.9.9#skipverify=1"}));
  EXPECT_TRUE(o->firstHop.isDisabled);
  EXPECT_TRUE(o->internet.enableICMP);
  EXPECT_TRUE(capture_->Has("pinger endpoint has unsupported protocol"));
  EXPECT_TRUE(capture_->Has("pinger endpoint is missing host"));

  Apply("response", {{"lag_endpoints", {"ws://a", "b:c"}}, {"lag_interval", {"100ms"}}});
  EXPECT_EQ(RcOpts(), o);
  EXPECT_TRUE(capture_->Has("No valid URLs found in lag_endpoints"));
}

TEST_F(CollectorOverridesTest, PollIntervalsAndUntypedRecipes) {
  struct Case {
    const char* collector;
    const char* value;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"nearby_ap", "0", 0s},
      {"nearby_ap", "10s", 10s},
      {"nearby_ap", "2h", std::nullopt},
      {"nearby_ap", "500ms", std::nullopt},
      {"network_link", "2h", 2h},
      {"network_link", "25h", std::nullopt},
  };
  for (const auto& c : cases) {
    SetUp();
    auto get = [&]() -> Duration {
      const auto& opts = recipes_.at(c.collector).collector.options;
      if (auto n = OptionsAs<NearbyAPCollectorConfig>(opts)) return n->pollInterval;
      return OptionsAs<NetworkLinkCollectorConfig>(opts)->pollInterval;
    };
    Duration before = get();
    Apply(c.collector, {{"poll_interval", {c.value}}});
    EXPECT_EQ(get(), c.want.value_or(before)) << c.collector << " " << c.value;
  }

  // A bandwidth recipe without typed options still takes its trigger keys.
  SetUp();
  Bw().collector.options = nullptr;
  Apply("bandwidth", {{"content_interval", {"6h"}}, {"web_urls", {"https://a.example"}}});
  EXPECT_EQ(Bw().collector.options, nullptr);
  EXPECT_EQ(Bw().collector.GetTrigger("content")->atLeastEvery, "6h0m0s");
  // Unknown collectors and missing recipes are ignored.
  recipes_.erase("response");
  Apply("response", {{"enable_icmp", {"true"}}});
  Apply("geoip", {{"timeout", {"1s"}}});
  EXPECT_EQ(recipes_.count("response"), 0u);
}

}  // namespace
}  // namespace vyn::config
