/*
 * Tests for the responsiveness collector, built on fakes for the store, event output, network,
 * pinger factory, hop prober and public-IP lookup. A Harness wires these into a Response, runs
 * Collect on its own thread and drives it with a fake clock. Each test sends trigger events and
 * then advances fake time until the store, the output events or the collector's snapshots show the
 * expected state. saveMetrics and Fnv1a64 are also tested on their own, and one test pings the
 * real loopback address with a real clock.
 */
#include "sensor/collectors/response/response.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "sensor/events/keys.h"
#include "sensor/pkg/anyping/round_trip.h"
#include "sensor/pkg/anyping/testutil/fake.h"
#include "sensor/pkg/base/log.h"

namespace vyn::collectors {
namespace {

using namespace std::chrono_literals;
using anyping::testutil::FakeRoundTripper;
using anyping::testutil::Step;

// Real time given to the woken threads after each step of fake time; the
// thread sanitizer slows them down several times.
#if defined(__SANITIZE_THREAD__)
constexpr auto kSettle = 5ms;
#else
constexpr auto kSettle = 1ms;
#endif

// ---------------------------------------------------------------------------
// Fakes

class FakeStore : public ResponseStore {
 public:
  // One stored second, stamped with the fake clock's time when the collector handed it over.
  struct Rec {
    WallTime at;
    types::ResponsivenessMeasures m;
  };
  // The clock is shared with the harness, so record times follow fake time.
  explicit FakeStore(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  Status RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) override {
    std::lock_guard l(mu_);
    internet_.push_back({clock_->Now(), m});
    return Ok();
  }
  Status RecordFirstHopResponsiveness(const types::ResponsivenessMeasures& m) override {
    std::lock_guard l(mu_);
    firstHop_.push_back({clock_->Now(), m});
    return Ok();
  }
  Status SetDiscrete(std::string_view key, types::Comparable value, types::Time t) override {
    std::lock_guard l(mu_);
    // Keeps only the latest value per key, so tests read the current discrete state. The time
    // argument is dropped because tests only check values.
    values_[std::string(key)] = value.Value();
    (void)t;
    // Every write is kept in order, so a test can tell a repeated write of the same value from no
    // write at all.
    history_[std::string(key)].push_back(value.Value());
    return Ok();
  }
  Result<std::vector<types::DiscreteValue>> Discrete(const std::vector<std::string>& keys) const override {
    std::lock_guard l(mu_);
    std::vector<types::DiscreteValue> out;
    for (const auto& k : keys) {
      auto it = values_.find(k);
      // Keys that were never written are left out of the result instead of coming back empty.
      if (it == values_.end()) continue;
      types::DiscreteValue v;
      v.Key = k;
      // Only JSON objects come back as maps. Any other stored value reads back as an empty
      // Comparable.
      v.Value = std::make_shared<const types::Comparable>(it->second.is_object() ? types::Comparable::Map(it->second)
                                                                                 : types::Comparable());
      out.push_back(v);
    }
    return out;
  }
  std::string IdentifiableLevel() const override { return "minimal"; }

  types::Json Value(const std::string& key) const {
    std::lock_guard l(mu_);
    auto it = values_.find(key);
    // A missing key yields a default-constructed Json, which is not a string.
    return it == values_.end() ? types::Json() : it->second;
  }
  std::string Text(const std::string& key) const {
    auto v = Value(key);
    // "<unset>" separates a key that was never written, or holds a non-string, from one written as
    // an empty string. Several tests rely on that difference.
    return v.is_string() ? v.get<std::string>() : "<unset>";
  }
  std::vector<types::Json> History(const std::string& key) const {
    std::lock_guard l(mu_);
    auto it = history_.find(key);
    return it == history_.end() ? std::vector<types::Json>{} : it->second;
  }
  std::vector<Rec> Internet() const {
    std::lock_guard l(mu_);
    return internet_;
  }
  std::vector<Rec> FirstHopRecords() const {
    std::lock_guard l(mu_);
    return firstHop_;
  }

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, types::Json> values_;
  std::map<std::string, std::vector<types::Json>> history_;
  std::vector<Rec> internet_, firstHop_;
};

class FakeOutput : public Output {
 public:
  // Records each event in arrival order so tests can count events and check their text.
  void Event(std::string_view key, events::Payload data) override {
    std::lock_guard l(mu_);
    const auto* s = data.get<std::string>();
    // A payload that is not a string is recorded as "<not text>", so a wrong payload type shows up
    // as a text mismatch.
    events_.emplace_back(std::string(key), s ? *s : std::string("<not text>"));
  }
  std::vector<std::pair<std::string, std::string>> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  int Count(const std::string& key) const {
    int n = 0;
    // Counts over a copy taken under the lock, so events may keep arriving from the monitor
    // threads while a test counts.
    for (const auto& [k, d] : Events()) n += k == key ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Every fake endpoint answers after its configured RTT, or never.
class FakeNet {
 public:
  // A nullopt RTT makes the endpoint silent. A changed RTT applies to every later ping because
  // Next is consulted on each attempt.
  void Set(const std::string& address, std::optional<Duration> rtt) {
    std::lock_guard l(mu_);
    rtt_[address] = rtt;
  }
  Step Next(const std::string& address) {
    std::lock_guard l(mu_);
    auto it = rtt_.find(address);
    // Addresses never Set answer after 10 ms, so tests only configure the endpoints they care
    // about.
    std::optional<Duration> rtt = it == rtt_.end() ? std::optional<Duration>(10ms) : it->second;
    // A silent endpoint gets an hour-long step. That is far beyond every timeout these tests
    // configure, so the ping is never answered in time.
    if (!rtt) return Step{std::chrono::hours(1), Duration{}};
    return Step{*rtt, *rtt};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::optional<Duration>> rtt_;
};

// Builds round-trip pingers whose timing comes from FakeNet instead of the network, and records
// what the collector asked for.
class FakePingers : public PingerFactory {
 public:
  explicit FakePingers(std::shared_ptr<FakeNet> net) : net_(std::move(net)) {}
  std::shared_ptr<anyping::Pinger> Make(const std::string& protocol, const std::string& address,
                                        std::vector<anyping::Option> options) {
    auto net = net_;
    // The callback captures the shared FakeNet and the address, so each attempt looks up the
    // endpoint's current RTT.
    auto rt = std::make_shared<FakeRoundTripper>(protocol, address, [net, address](int) { return net->Next(address); });
    return std::make_shared<anyping::RoundTripPinger>(rt, anyping::ParseOptions(options));
  }
  Result<std::shared_ptr<anyping::Pinger>> NewPinger(std::string_view protocol, std::string_view address,
                                                     std::vector<anyping::Option> options) override {
    // Counts single-pinger requests separately from pool construction.
    ++pingers;
    return Make(std::string(protocol), std::string(address), std::move(options));
  }
  Result<std::shared_ptr<anyping::PingerPool>> NewPingerPool(const std::vector<std::string>& urls,
                                                             std::vector<anyping::Option> options,
                                                             std::shared_ptr<Clock> clock) override {
    std::vector<std::shared_ptr<anyping::Pinger>> ps;
    {
      std::lock_guard l(mu_);
      // The URL list is saved before any parsing, so it shows what the collector passed after its
      // own filtering, even if parsing later fails.
      poolURLs = urls;
    }
    for (const auto& u : urls) {
      auto p = anyping::ParseURL(u);
      // A URL that does not parse fails the whole pool, the same as a bad configuration would.
      if (!p) return Fail(p.error());
      ps.push_back(Make(p->protocol, p->address, options));
    }
    auto pool = anyping::PingerPool::FromPingers(ps, clock);
    // Called on each pool built here before it is returned to the collector.
    pool->SetInitialTypes();
    return pool;
  }
  std::vector<std::string> PoolURLs() {
    std::lock_guard l(mu_);
    return poolURLs;
  }
  std::atomic<int> pingers{0};

 private:
  std::shared_ptr<FakeNet> net_;
  std::mutex mu_;
  std::vector<std::string> poolURLs;
};

// Answers every TTL probe immediately: with the configured error, with the configured peer, or,
// when no peer is set, with the destination itself. The last case is how the destination being the
// first hop is modelled.
class FakeHops : public HopProber {
 public:
  Result<hopping::HopInfo> PingHop(const Context&, std::string_view destination, int, Duration) override {
    std::lock_guard l(mu_);
    ++calls;
    destinations.emplace_back(destination);
    // Calls and destinations are recorded before the error check, so failed probes still count
    // toward the back-off checks.
    if (err) return Fail(err);
    return hopping::HopInfo{peer.empty() ? std::string(destination) : peer, 1ms, 1};
  }
  void Answer(std::string p, Error e = {}) {
    std::lock_guard l(mu_);
    peer = std::move(p);
    err = std::move(e);
  }
  int Calls() {
    std::lock_guard l(mu_);
    return calls;
  }

 private:
  std::mutex mu_;
  std::string peer;
  Error err;
  int calls = 0;
  std::vector<std::string> destinations;
};

// Returns a settable answer and counts calls. The count is atomic and is incremented before the
// lock, so tests can poll it without taking the mutex.
class FakeLookup : public PublicIPLookup {
 public:
  Result<std::string> Lookup(const Context&) override {
    ++calls;
    std::lock_guard l(mu_);
    return answer;
  }
  void Set(Result<std::string> a) {
    std::lock_guard l(mu_);
    answer = std::move(a);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  Result<std::string> answer = std::string("203.0.113.7");
};

std::shared_ptr<config::ResponseCollectorConfig> TestConfig(std::vector<std::string> urls) {
  // Pinger TTL and first-hop discovery TTL are both 5 min, and the discovery timeout is 5 s. The
  // rediscovery and replacement tests depend on these values.
  auto c = std::make_shared<config::ResponseCollectorConfig>();
  c->firstHop.discoveryTTL = 5min;
  c->firstHop.discoveryTimeout = 5s;
  c->firstHop.lag = {5, 1s, 5s, 2.0};
  c->internet.pingerTTL = 5min;
  c->internet.pingerURLs = std::move(urls);
  c->internet.enableICMP = true;
  c->internet.lag = {10, 1s, 5s, 1.5};
  return c;
}

// The collector running on its own thread, driven by a fake clock.
struct Harness {
  // Declared before store because members are built in declaration order and the store needs the
  // clock.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(clock);
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  std::shared_ptr<FakePingers> pingers = std::make_shared<FakePingers>(net);
  std::shared_ptr<FakeHops> hops = std::make_shared<FakeHops>();
  std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
  std::shared_ptr<FakeOutput> output = std::make_shared<FakeOutput>();
  std::shared_ptr<TriggerQueue> triggers = MakeQueue<events::Event>(kTriggerQueueCapacity);
  // Atomic because the collector's threads read it through interfaceState while the test thread
  // flips it.
  std::atomic<bool> ifaceUp{true};
  std::shared_ptr<Response> response;
  Context root;
  CancelFunc cancel;
  std::thread loop;

  ResponseDeps Deps() {
    ResponseDeps d;
    d.store = store;
    d.clock = clock;
    d.pingers = pingers;
    d.hops = hops;
    d.publicIP = lookup;
    // The state is always reported as known, so only ifaceUp decides whether the sensor counts as
    // connected.
    d.interfaceState = [this] { return InterfaceState{true, ifaceUp.load()}; };
    d.firstHopDestinations = {"192.0.2.1"};
    return d;
  }

  void Start(std::shared_ptr<const config::ResponseCollectorConfig> cfg, ResponseDeps deps) {
    response = std::make_shared<Response>(std::move(deps));
    // Configure has to succeed before Collect. The first test shows that Configure already builds
    // the pinger pool.
    ASSERT_TRUE(response->Configure(cfg));
    // The root context runs on the fake clock, so the collector's waits and timers advance only
    // when the test advances time.
    std::tie(root, cancel) = WithCancel(Context::Background(clock));
    loop = std::thread([this] { EXPECT_TRUE(response->Collect(root, triggers, output)); });
  }
  void Start(std::shared_ptr<const config::ResponseCollectorConfig> cfg) { Start(std::move(cfg), Deps()); }

  void Trigger(std::string key, events::Payload data = {}) {
    events::Event e;
    e.Key = std::move(key);
    e.Type = events::EventType::kTrigger;
    e.Data = std::move(data);
    ASSERT_TRUE(triggers->TrySend(std::move(e)));
  }

  // Moves fake time in small steps, giving the woken threads a moment of
  // real time after each, until pred holds or the fake span is used up.
  bool Pump(const std::function<bool()>& pred, Duration span = 60s, Duration step = 50ms) {
    // The predicate is checked before each step. With the defaults, 60 s of fake time in 50 ms
    // steps is 1200 steps, about 1.2 s of real time if the predicate never holds.
    for (Duration t{}; t < span; t += step) {
      if (pred()) return true;
      clock->Advance(step);
      std::this_thread::sleep_for(kSettle);
    }
    // A final check after the last step, so a state reached by the final advance still counts as
    // success.
    return pred();
  }
  void Run(Duration span, Duration step = 50ms) {
    Pump([] { return false; }, span, step);
  }

  void Stop() {
    if (!loop.joinable()) return;
    // Cancelling ends Collect, but the join below needs fake time to keep moving.
    cancel();
    // Stopping meters may wait on their own timers; keep time moving.
    std::atomic<bool> done{false};
    std::thread pump([&] {
      while (!done) {
        // Advances fake time in 100 ms steps until Collect has returned and done is set.
        clock->Advance(100ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    loop.join();
    done = true;
    pump.join();
  }
  // Stopping in the destructor joins the collector thread even when an ASSERT returns early;
  // destroying a joinable std::thread would call std::terminate.
  ~Harness() { Stop(); }
};

// Wraps a config as the generic options pointer, which is the form carried in an options-changed
// payload.
config::CollectorOptionsPtr Opts(std::shared_ptr<config::ResponseCollectorConfig> c) { return c; }

// ---------------------------------------------------------------------------

TEST(ResponseTest, ConfigureRejectsOtherOptionTypesAndDropsIcmpUnlessEnabled) {
  // The harness supplies the fakes; this Response is never started, so only Configure runs.
  Harness h;
  Response r(h.Deps());
  auto other = std::make_shared<config::NearbyAPCollectorConfig>();
  auto st = r.Configure(other);
  ASSERT_FALSE(st);
  // The error names the other collector's option type.
  EXPECT_EQ(st.error().Message(), "invalid config type: nearby_ap");

  auto cfg = TestConfig({"h3://192.0.2.10", "icmp://192.0.2.11", "https://192.0.2.12:443", "icmp://192.0.2.13"});
  cfg->internet.enableICMP = false;
  ASSERT_TRUE(r.Configure(cfg));
  EXPECT_EQ(h.pingers->PoolURLs(), (std::vector<std::string>{"h3://192.0.2.10", "https://192.0.2.12:443"}));
  cfg->internet.enableICMP = true;
  ASSERT_TRUE(r.Configure(cfg));
  EXPECT_EQ(h.pingers->PoolURLs().size(), 4u);
}

TEST(ResponseTest, InternetPathConnectsAndRecordsOneSecondAtATime) {
  Harness h;
  auto deps = h.Deps();
  // First-hop monitoring is turned off so only the internet path writes records.
  deps.firstHopDisabled = true;
  h.net->Set("192.0.2.10", 12ms);
  h.net->Set("192.0.2.11", 12ms);
  h.Start(TestConfig({"icmp://192.0.2.10", "icmp://192.0.2.11"}), deps);
  h.Trigger("refresh");

  // Nothing is measured until the refresh trigger starts the monitors.
  ASSERT_TRUE(h.Pump([&] { return h.store->Internet().size() >= 3; }));
  EXPECT_EQ(h.response->Internet().Status, "connected");
  EXPECT_EQ(h.store->Text("internet_connection_status"), "connected");
  EXPECT_EQ(h.store->Text("first_hop_connection_status"), "disabled");
  EXPECT_EQ(h.output->Count("internet.connected"), 1);
  for (const auto& [k, d] : h.output->Events()) {
    if (k == "internet.connected") {
      EXPECT_EQ(d, "connected") << "the event carries the status text";
    }
  }
  auto pingers = h.store->Value("internet_pinger");
  ASSERT_TRUE(pingers.is_object());
  EXPECT_EQ(pingers.size(), 2u);
  // The discrete value is an object keyed by meter index as a string. Its address is checked by
  // prefix because either endpoint may fill slot 0.
  EXPECT_EQ(pingers["0"]["protocol"], "icmp");
  EXPECT_TRUE(pingers["0"]["address"].get<std::string>().starts_with("192.0.2.1"));

  const auto before = h.store->Internet().size();
  h.Run(10s);
  const auto recs = h.store->Internet();
  // One record per flushed second, give or take the seconds at the edges.
  EXPECT_GE(recs.size() - before, 9u);
  EXPECT_LE(recs.size() - before, 11u);
  const auto& last = recs.back().m;
  EXPECT_GT(last.RTTCount, 0u);
  // RTTs are stored in microseconds, so the fake 12 ms RTT reads as 12000.
  EXPECT_EQ(last.RTT, 12000u);
  EXPECT_GT(last.LagCount, 0u);
  EXPECT_GE(last.Lag, 12000u);
  EXPECT_EQ(last.PacketLossCount, 0u);
  EXPECT_EQ(last.Pingers.size(), 2u);
  EXPECT_EQ(last.LagStatus, "responsive");
  EXPECT_EQ(h.store->Text("internet_lag_status"), "responsive");
  EXPECT_EQ(h.store->Text("internet_loss_status"), "none");

  // Losing the interface: disconnected, meters stopped, statuses cleared.
  h.ifaceUp = false;
  ASSERT_TRUE(h.Pump([&] { return h.response->Internet().Status == "disconnected"; }));
  EXPECT_EQ(h.output->Count("internet.disconnected"), 1);
  // The lag status is cleared to an empty string, not left unset.
  ASSERT_TRUE(h.Pump([&] { return h.store->Text("internet_lag_status").empty(); }));
  h.Run(3s);
  const auto whileDown = h.store->Internet().size();
  h.Run(10s);
  // At most one extra record is allowed, for a second that may already have been in flight when
  // the meters stopped.
  EXPECT_LE(h.store->Internet().size(), whileDown + 1) << "no measuring while the interface is down";

  // The interface's return comes with a network change, which restarts
  // monitoring.
  h.ifaceUp = true;
  // Restoring the interface alone is not enough. Monitoring restarts only on the refresh trigger,
  // and that produces a second connected event.
  h.Trigger("refresh");
  ASSERT_TRUE(h.Pump([&] { return h.output->Count("internet.connected") == 2; }));
}

TEST(ResponseTest, StopEndsMeasuringAndRefreshRestartsIt) {
  Harness h;
  auto deps = h.Deps();
  deps.firstHopDisabled = true;
  h.Start(TestConfig({"icmp://192.0.2.10"}), deps);
  // Fake time passes, but with no refresh trigger no record is written.
  h.Run(5s);
  EXPECT_TRUE(h.store->Internet().empty()) << "monitoring begins with the first refresh";

  h.Trigger("refresh");
  ASSERT_TRUE(h.Pump([&] { return h.store->Internet().size() >= 2; }));
  h.Trigger("stop");
  // The stop trigger resets the internet status to empty, both in the snapshot and in the store.
  ASSERT_TRUE(h.Pump([&] { return h.response->Internet().Status.empty(); }));
  EXPECT_EQ(h.store->Text("internet_connection_status"), "");
  h.Run(2s);
  const auto stopped = h.store->Internet().size();
  h.Run(10s);
  // No record may arrive during 10 s after stopping.
  EXPECT_EQ(h.store->Internet().size(), stopped);

  h.Trigger("refresh");
  ASSERT_TRUE(h.Pump([&] { return h.store->Internet().size() >= stopped + 3; }));
  EXPECT_EQ(h.response->Internet().Status, "connected");
}

TEST(ResponseTest, NoAnswerFromAnyEndpointIsAnOutage) {
  Harness h;
  auto deps = h.Deps();
  deps.firstHopDisabled = true;
  // The only configured endpoint never answers within any timeout.
  h.net->Set("192.0.2.10", std::nullopt);
  h.Start(TestConfig({"icmp://192.0.2.10"}), deps);
  h.Trigger("refresh");
  // Up to 120 s of fake time is allowed for the collector to decide the path is unresponsive.
  ASSERT_TRUE(h.Pump([&] { return h.response->Internet().Status == "unresponsive"; }, 120s));
  EXPECT_EQ(h.output->Count("internet.unresponsive"), 1);
  // The default candidates keep measuring, so the outage is recorded: the
  // capped lag of every measurement, judged unresponsive.
  ASSERT_TRUE(h.Pump([&] {
    auto r = h.store->Internet();
    // 5'000'000 µs is 5 s, the same as the third field of the internet lag config in TestConfig.
    return !r.empty() && r.back().m.Lag == 5'000'000u && r.back().m.LagStatus == "unresponsive";
  }));
  EXPECT_EQ(h.store->Text("internet_lag_status"), "unresponsive");

  // The endpoint comes back: an RTT after the status was set reconnects.
  h.net->Set("192.0.2.10", 10ms);
  ASSERT_TRUE(h.Pump([&] { return h.response->Internet().Status == "connected"; }, 30s));
  // The earlier status was unresponsive, not connected, so this is the first connected event.
  EXPECT_EQ(h.output->Count("internet.connected"), 1);
}

TEST(ResponseTest, UnhealthyEndpointIsReplacedAndBanned) {
  Harness h;
  auto deps = h.Deps();
  deps.firstHopDisabled = true;
  // The log capture is created before the harness, so it outlives the collector threads that the
  // harness stops at the end.
  log::Capture logs;
  for (auto a : {"192.0.2.10", "192.0.2.11", "192.0.2.12"}) h.net->Set(a, 10ms);
  h.Start(TestConfig({"icmp://192.0.2.10", "icmp://192.0.2.11", "icmp://192.0.2.12"}), deps);
  h.Trigger("refresh");
  ASSERT_TRUE(h.Pump([&] { return h.store->Internet().size() >= 2; }));
  auto urls = h.response->Internet().MeterURLs;
  // Two meters run although three endpoints are configured, so one endpoint is left over for a
  // replacement.
  ASSERT_EQ(urls.size(), 2u);
  ASSERT_FALSE(urls[0].empty());
  ASSERT_FALSE(urls[1].empty());

  // One meter's endpoint turns slow: an outlier every second.
  const std::string slow = urls[1];
  // FakeNet is keyed by bare address, so the scheme is removed from the meter URL.
  h.net->Set(slow.substr(std::string("icmp://").size()), 200ms);
  ASSERT_TRUE(h.Pump([&] { return logs.Has("removing unhealthy endpoint"); }, 120s));
  EXPECT_EQ(logs.AttrOf("removing unhealthy endpoint", "url"), slow);
  const auto banned = h.response->Pool()->Get(slow);
  ASSERT_TRUE(banned);
  // The ban lasts kBanTime (30 min), so its end must be more than 29 min after the current fake
  // time.
  EXPECT_GT(banned->SkipUntil, h.clock->Now() + 29min);
  ASSERT_TRUE(h.Pump([&] {
    auto now = h.response->Internet().MeterURLs;
    // The slow endpoint has left every meter and both slots hold an endpoint again, which can only
    // be the third one.
    return std::find(now.begin(), now.end(), slow) == now.end() && !now[0].empty() && !now[1].empty();
  }));

  // Full refreshes within the ban never pick it again, and with an
  // unchanged ranking every candidate keeps its own meter.
  h.Run(2s);
  // Two seconds of settling come first so the count includes any replacement that was still in
  // progress.
  const auto replaced = logs.Count("Replacing pinger");
  for (int i = 0; i < 6; ++i) {
    // Six minutes cover the 5 min pinger TTL, so at least one full refresh runs inside the 30 min
    // ban.
    h.Run(1min, 250ms);
    auto now = h.response->Internet().MeterURLs;
    EXPECT_EQ(std::find(now.begin(), now.end(), slow), now.end()) << "minute " << i;
  }
  EXPECT_EQ(logs.Count("Replacing pinger"), replaced);
  // The "already active" log shows that a full refresh kept the existing meters instead of
  // replacing them.
  EXPECT_GE(logs.Count("already active"), 1u) << "a full refresh ran";
}

TEST(ResponseTest, OptionsChangedWhileRunningRebuildsAfterTheOldMonitorsEnd) {
  Harness h;
  auto deps = h.Deps();
  deps.firstHopDisabled = true;
  h.Start(TestConfig({"icmp://192.0.2.10"}), deps);
  h.Trigger("refresh");
  ASSERT_TRUE(h.Pump([&] { return h.store->Internet().size() >= 2; }));
  auto oldPool = h.response->Pool();

  events::Event inner;
  // The options travel inside an inner event carried as the trigger's payload.
  inner.Key = "response.options.changed";
  inner.Data = Opts(TestConfig({"icmp://192.0.2.20", "icmp://192.0.2.21"}));
  h.Trigger(std::string(events::kOptionsChangedTrigger), events::Payload(inner));
  ASSERT_TRUE(h.Pump([&] {
    auto urls = h.response->Internet().MeterURLs;
    // The prefix matches both new addresses (.20 and .21) and neither of the old one.
    return urls.size() == 2 && urls[0].starts_with("icmp://192.0.2.2") && urls[1].starts_with("icmp://192.0.2.2");
  }));
  // A new pool shows that the new options were actually rebuilt, not just stored.
  EXPECT_NE(h.response->Pool(), oldPool);
  const auto n = h.store->Internet().size();
  ASSERT_TRUE(h.Pump([&] { return h.store->Internet().size() >= n + 3; }));
  // Later records name both of the new meters' pingers.
  EXPECT_EQ(h.store->Internet().back().m.Pingers.size(), 2u);
}

TEST(ResponseTest, FirstHopIsDiscoveredMeasuredAndCapped) {
  Harness h;
  // The TTL probe reports a router that differs from the destination, so the first hop gets
  // measured.
  h.hops->Answer("198.51.100.1");
  // The router answers slower than the internet: its seconds are capped.
  h.net->Set("198.51.100.1", 30ms);
  h.net->Set("192.0.2.10", 10ms);
  // Default deps, so first-hop monitoring is on.
  h.Start(TestConfig({"icmp://192.0.2.10"}));
  h.Trigger("refresh");
  ASSERT_TRUE(h.Pump([&] { return h.store->FirstHopRecords().size() >= 5; }));
  EXPECT_EQ(h.response->FirstHop().PeerIP, "198.51.100.1");
  EXPECT_EQ(h.store->Text("first_hop_connection_status"), "connected");
  EXPECT_EQ(h.output->Count("firsthop.connected"), 1);
  const auto m = h.store->FirstHopRecords().back().m;
  // The router's 30 ms seconds are capped by the internet's 10 ms second of the same time, which
  // is stored as 10000 µs.
  EXPECT_EQ(m.RTT, 10000u) << "the internet's mean RTT";
  EXPECT_EQ(m.LagCount, 1u);
  EXPECT_GT(m.RTTCount, 0u) << "the first hop's own count";
  EXPECT_TRUE(m.Pingers.empty());

  // Rediscovery after the TTL finds the same hop: one discovery per TTL.
  const int calls = h.hops->Calls();
  // Six minutes span one 5 min discovery TTL, so exactly one more probe is expected.
  h.Run(6min, 250ms);
  EXPECT_EQ(h.hops->Calls(), calls + 1);
}

TEST(ResponseTest, FirstHopDiscoveryOutcomes) {
  struct Case {
    const char* name;
    std::string peer;  // empty: the destination itself answers
    Error err;
    std::string status;
    bool monitorEnds;
    const char* log;
  };
  const Case cases[] = {
      {"destination is the first hop", "", {}, "disabled", true, "no intermediate first hop to monitor"},
      {"no permission", "", anyping::ErrNotPermitted(), "disabled", true,
       "insufficient permissions to ping first hop, disabling first hop monitoring"},
      {"never answered", "", hopping::ErrNoResponseFromHop(), "disabled", false, "unable to discover first hop"},
      {"no route", "", hopping::ErrNoRouteToHost(), "disabled", false, "unable to discover first hop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    Harness h;
    // An empty peer makes FakeHops answer with the destination itself.
    h.hops->Answer(c.peer, c.err);
    h.Start(TestConfig({"icmp://192.0.2.10"}));
    h.Trigger("refresh");
    // Each case is identified by its log line before the status is checked.
    ASSERT_TRUE(h.Pump([&] { return logs.Has(c.log); }));
    ASSERT_TRUE(h.Pump([&] { return h.store->Text("first_hop_connection_status") == c.status; }));
    const int calls = h.hops->Calls();
    // 30 s of fake time in 100 ms steps shows whether probing has stopped or keeps retrying.
    h.Run(30s, 100ms);
    if (c.monitorEnds) {
      EXPECT_EQ(h.hops->Calls(), calls);
      EXPECT_EQ(h.response->FirstHop().Status, c.status) << "an ended monitor leaves \"disabled\" in place";
    } else {
      // Retried with a growing back-off (5 s, 10 s, 15 s, ...).
      EXPECT_GE(h.hops->Calls(), calls + 2);
      // A back-off of 5, 10 and 15 s adds up to 30 s, so two to four probes fit, depending on
      // where the window edges fall.
      EXPECT_LE(h.hops->Calls(), calls + 4);
    }
    // No case finds a router to measure, so no first-hop second is ever recorded.
    EXPECT_TRUE(h.store->FirstHopRecords().empty());
  }
}

TEST(ResponseTest, PublicIPIsLookedUpOnlyWhenConnectedAndOnlyAddressesArePublished) {
  Harness h;
  auto deps = h.Deps();
  deps.firstHopDisabled = true;
  h.Start(TestConfig({"icmp://192.0.2.10"}), deps);

  h.Trigger("publicIP");
  h.Run(2s);
  // The lookup is skipped while the internet path is not yet connected.
  EXPECT_EQ(h.lookup->calls, 0) << "not connected yet";

  h.Trigger("refresh");
  ASSERT_TRUE(h.Pump([&] { return h.response->Internet().Status == "connected"; }));
  h.Trigger("publicIP");
  ASSERT_TRUE(h.Pump([&] { return h.store->Text("public_ip") == "203.0.113.7"; }));
  // The event carries the address as text.
  EXPECT_EQ(h.output->Count("publicIP.changed"), 1);
  // The status event of the connection may land after it: look it up.
  for (const auto& [k, d] : h.output->Events()) {
    if (k == "publicIP.changed") {
      EXPECT_EQ(d, "203.0.113.7");
    }
  }

  // The same address again: written, not announced.
  h.Trigger("publicIP");
  // The repeated address is written to the store a second time, which the history shows.
  ASSERT_TRUE(h.Pump([&] { return h.store->History("public_ip").size() == 2; }));
  EXPECT_EQ(h.output->Count("publicIP.changed"), 1);

  // A lookup that yields no address changes nothing.
  h.lookup->Set(std::string("<html>"));
  h.Trigger("publicIP");
  // Waits for the third call so the check that follows is not racing the lookup.
  ASSERT_TRUE(h.Pump([&] { return h.lookup->calls == 3; }));
  h.Run(1s);
  EXPECT_EQ(h.store->History("public_ip").size(), 2u);
  EXPECT_EQ(h.response->PublicIP().IP, "203.0.113.7");
}

TEST(ResponseTest, SaveMetricsFillsTheMeasures) {
  FakeClock clock;
  // The clock lives on the stack, so the shared pointer gets a deleter that does nothing.
  auto store = std::make_shared<FakeStore>(std::shared_ptr<Clock>(&clock, [](Clock*) {}));
  methodology::Reliability rel(2, 10, 100);
  anyping::PingMetrics m;
  m.LagTotal = 90ms;
  m.LagCount = 3;
  // Large enough that truncating the total to 32 bits before dividing
  // would be wrong: 5000 s of RTT over 1,000,000 samples is 5 ms.
  m.RttTotal = 5000s;
  m.RttCount = 1'000'000;
  m.InterArrivalTotal = 6ms;
  m.InterArrivalCount = 2;
  m.LossCount = 1;
  auto out = saveMetrics(clock.Now(), rel, kHopInternet, m, {{"icmp", "192.0.2.10", 4}}, *store, clock);
  // 5000 s over 1,000,000 samples is 5 ms, which is 5000 µs.
  EXPECT_EQ(out.RTT, 5000u);
  EXPECT_EQ(out.RTTCount, 1'000'000u);
  // 6 ms over 2 arrivals is 3 ms, which is 3000 µs.
  EXPECT_EQ(out.InterpacketArrival, 3000u);
  EXPECT_EQ(out.PacketLossCount, 1u);
  EXPECT_EQ(out.LagCount, 3u);
  // 90 ms over 3 samples is 30 ms, which is 30000 µs.
  EXPECT_EQ(out.Lag, 30000u) << "the window's largest per-second mean";
  ASSERT_EQ(out.Pingers.size(), 1u);
  EXPECT_EQ(out.Pingers[0].Address, "192.0.2.10");
  EXPECT_EQ(store->Internet().size(), 1u);
  EXPECT_TRUE(store->FirstHopRecords().empty());
  // The lag status in the record trails the discrete value by one update.
  EXPECT_EQ(out.LagStatus, "");
  EXPECT_EQ(store->Text("internet_lag_status"), "responsive");
  EXPECT_NE(store->Text("internet_loss_status"), "<unset>");

  anyping::PingMetrics empty;
  // Empty metrics still produce a first-hop record, with zero RTT and lag.
  auto none = saveMetrics(clock.Now(), rel, kHopFirstHop, empty, {}, *store, clock);
  EXPECT_EQ(none.RTT, 0u);
  EXPECT_EQ(none.Lag, 0u);
  EXPECT_EQ(store->FirstHopRecords().size(), 1u);
  EXPECT_EQ(store->Text("first_hop_loss_status"), "<unset>") << "no samples, no loss judgement";
}

TEST(ResponseTest, PingerHashIsFnv1a64) {
  // With no input FNV-1a returns its 64-bit offset basis unchanged, and one byte checks a single
  // xor-and-multiply step.
  EXPECT_EQ(Fnv1a64(""), 14695981039346656037ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

// Real ICMP echo to the loopback address, when this machine lets
// unprivileged users open ICMP datagram sockets.
TEST(ResponseTest, RealIcmpToLoopback) {
  auto probe = anyping::NewPinger("icmp", "127.0.0.1");
  ASSERT_TRUE(probe);
  if (auto r = (*probe)->Ping(Context::Background(), 2s); !r) {
    // The test is skipped, not failed, where unprivileged ICMP sockets are not allowed.
    if (Is(r.error(), anyping::ErrNotPermitted())) GTEST_SKIP() << "ICMP datagram sockets are not permitted here";
    FAIL() << r.error().Message();
  }
  auto clock = SystemClock();
  auto store = std::make_shared<FakeStore>(clock);
  ResponseDeps deps;
  deps.store = store;
  deps.clock = clock;
  // No pinger factory is set, so the collector uses the default network engines and really pings
  // loopback.
  deps.firstHopDisabled = true;
  deps.interfaceState = [] { return InterfaceState{true, true}; };
  auto r = std::make_shared<Response>(deps);
  ASSERT_TRUE(r->Configure(TestConfig({"icmp://127.0.0.1"})));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto triggers = MakeQueue<events::Event>(kTriggerQueueCapacity);
  auto output = std::make_shared<FakeOutput>();
  // The init-capture copies the context into the thread, and the lambda checks that Collect
  // returns success once cancelled.
  std::thread loop([&, ctx = ctx] { EXPECT_TRUE(r->Collect(ctx, triggers, output)); });
  events::Event e;
  e.Key = "refresh";
  e.Type = events::EventType::kTrigger;
  ASSERT_TRUE(triggers->TrySend(e));
  // The limit is 15 s of real time because this test runs on the system clock.
  const auto limit = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < limit) {
    auto recs = store->Internet();
    if (recs.size() >= 3 && recs.back().m.RTTCount > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  cancel();
  loop.join();
  auto recs = store->Internet();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_GT(recs.back().m.RTTCount, 0u);
  // A loopback RTT has to stay below 100 ms (100'000 µs).
  EXPECT_LT(recs.back().m.RTT, 100'000u);
  EXPECT_EQ(output->Count("internet.connected"), 1);
  // When Collect ends, the connection status is written back to empty.
  EXPECT_EQ(store->Text("internet_connection_status"), "") << "reset when the collector ends";
}

}  // namespace
}  // namespace vyn::collectors
