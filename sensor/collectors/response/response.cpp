/*
 * Measures responsiveness on two paths: the device that answers at hop 1 (the "first hop"), and a
 * set of remote internet endpoints picked from a pinger pool. Configure builds an Engine holding
 * the config, pingers, lag meters, per-second aggregators and reliability trackers. Collect reacts
 * to triggers by cancelling and restarting two monitor tasks, and each task keeps its own
 * reference to the engine it started with. Each monitor loop derives a connection status,
 * discovers or replaces pingers, and starts lag-meter tasks whose callbacks feed an aggregator.
 * Aggregator callbacks then call saveMetrics to update reliability and write to the store. Status
 * snapshots are guarded by stateMu_, task handles by tasksMu_ and the engine pointer by engineMu_.
 */
#include "sensor/collectors/response/response.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include "sensor/events/keys.h"
#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/privacy/privacy.h"

namespace vyn::collectors {

// The function-local static is built on the first call and then returned by reference, so every
// caller gets the same object to match with Is(). discoverFirstHop returns it when hop 1 is the
// destination itself, and monitorFirstHop then disables first hop monitoring.
const Error& ErrNoIntermediateHop() {
  static const Error e = Error::Sentinel("no intermediate hop to vyn endpoint");
  return e;
}

namespace {

using namespace std::chrono_literals;

// Forwards both calls unchanged to the anyping factory functions; DefaultPingerFactory hands this
// out when ResponseDeps supplies no factory.
class EnginePingerFactory : public PingerFactory {
 public:
  Result<std::shared_ptr<anyping::Pinger>> NewPinger(std::string_view protocol, std::string_view address,
                                                     std::vector<anyping::Option> options) override {
    return anyping::NewPinger(protocol, address, std::move(options));
  }
  Result<std::shared_ptr<anyping::PingerPool>> NewPingerPool(const std::vector<std::string>& urls,
                                                             std::vector<anyping::Option> options,
                                                             std::shared_ptr<Clock> clock) override {
    return anyping::PingerPool::NewPingerPool(urls, std::move(options), std::move(clock));
  }
};

// Forwards PingHop unchanged to hopping::PingHop; used when ResponseDeps has no prober.
class EngineHopProber : public HopProber {
 public:
  Result<hopping::HopInfo> PingHop(const Context& ctx, std::string_view destination, int hop,
                                   Duration timeout) override {
    return hopping::PingHop(ctx, destination, hop, timeout);
  }
};

// Asks getaddrinfo for IPv4 addresses only and returns the first result as dotted text. On failure
// the gai_strerror text becomes the error message.
Result<std::string> ResolveIPv4(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  if (const int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0) {
    return Failf("{}", gai_strerror(rc));
  }
  char buf[INET_ADDRSTRLEN] = {};
  auto* sa = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  // A buffer of INET_ADDRSTRLEN always fits an IPv4 dotted quad, so the string is complete before
  // the result list is freed.
  inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
  freeaddrinfo(res);
  return std::string(buf);
}

// Fits a microsecond count into 32 unsigned bits: zero or negative gives 0, and anything above the
// 32-bit maximum gives that maximum. For example, -5 gives 0 and 5,000,000,000 gives 4294967295.
std::uint32_t ClampMicros(std::int64_t us) {
  if (us <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(us, std::numeric_limits<std::uint32_t>::max()));
}

// duration_cast truncates toward zero, so sub-microsecond remainders are dropped.
std::int64_t Micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// Builds store keys such as "hop_lag_status" from HopKey("hop", "lag"); saveMetrics and
// setUnknownReliablityState must agree on this format.
std::string HopKey(std::string_view hop, std::string_view what) { return fmt::format("{}_{}_status", hop, what); }

}  // namespace

std::shared_ptr<PingerFactory> DefaultPingerFactory() { return std::make_shared<EnginePingerFactory>(); }
std::shared_ptr<HopProber> DefaultHopProber() { return std::make_shared<EngineHopProber>(); }

// Hashes bytes by XOR-ing each one into the state and then multiplying, with unsigned wrap-around
// modulo 2^64. An empty input returns the starting constant. savePingersDiscrete uses it only to
// tell whether the set of pinger URLs changed.
std::uint64_t Fnv1a64(std::string_view data) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Runs from the aggregator callbacks once per one-second bucket. It feeds the reliability tracker,
// fills a ResponsivenessMeasures, writes the lag and loss status discretes, and records the
// measures under the hop's table. Store failures are logged, not returned. The returned measures
// are the same ones that were recorded.
types::ResponsivenessMeasures saveMetrics(WallTime second, methodology::Reliability& tracker, std::string_view hop,
                                          const anyping::PingMetrics& metrics,
                                          const std::vector<anyping::PingerInfo>& pingers, ResponseStore& store,
                                          Clock& clock) {
  (void)second;
  // Losses and successes interleaved, starting with a loss, so a mixed
  // second does not look like a run of consecutive losses.
  int losses = metrics.LossCount, successes = metrics.RttCount;
  // Example: 3 losses and 1 success are fed as loss, success, loss, loss. Negative counts never
  // enter the loop.
  while (losses > 0 || successes > 0) {
    if (losses > 0) {
      tracker.AddLoss();
      --losses;
    }
    if (successes > 0) {
      tracker.AddSuccess();
      --successes;
    }
  }
  types::ResponsivenessMeasures m;
  // std::max(0, ...) keeps a negative count from wrapping to a huge value in the unsigned cast.
  m.PacketLossCount = static_cast<std::uint32_t>(std::max(0, metrics.LossCount));
  m.LagCount = static_cast<std::uint32_t>(std::max(0, metrics.LagCount));
  m.RTTCount = static_cast<std::uint32_t>(std::max(0, metrics.RttCount));
  // The first-hop caller passes an empty list, so only internet measures name their pingers.
  for (const auto& p : pingers) m.Pingers.push_back({p.Protocol, p.Address, p.IPVersion});

  // The store timestamp comes from the injected clock, and a failed write is logged so the
  // remaining writes still happen.
  auto write = [&](std::string key, std::string value) {
    if (auto st = store.SetDiscrete(key, types::Comparable::Text(std::move(value)), clock.Now()); !st) {
      log::Error("error writing discrete", {{"table", key}, {"error", st.error()}});
    }
  };
  // The tracker receives the mean lag of this second, but m.Lag reports the tracker's MaxLag. The
  // guard also keeps the division from dividing by zero.
  if (metrics.LagCount > 0) {
    tracker.AddLag(metrics.LagTotal / metrics.LagCount);
    m.Lag = ClampMicros(Micros(tracker.MaxLag()));
    m.LagStatus = tracker.LagStatus();
    write(HopKey(hop, "lag"), tracker.LagStatus());
  }
  // Example: RttTotal of 150ms over RttCount 3 gives 150000 / 3 = 50000 microseconds.
  if (metrics.RttCount > 0) {
    // Divide in 64 bits first; only the mean has to fit 32 bits.
    m.RTT = ClampMicros(Micros(metrics.RttTotal) / metrics.RttCount);
  }
  // Same mean-then-clamp scheme as RTT, over inter-arrival gaps that may be negative; ClampMicros
  // turns a negative mean into 0.
  if (metrics.InterArrivalCount > 0) {
    m.InterpacketArrival = ClampMicros(Micros(metrics.InterArrivalTotal) / metrics.InterArrivalCount);
  }
  // The loss status is written only when the second saw at least one ping outcome, so silent
  // seconds leave the last value in place.
  if (metrics.LossCount > 0 || metrics.RttCount > 0) write(HopKey(hop, "loss"), tracker.LossStatus());
  // Only kHopInternet goes to the internet record; any other hop name is recorded as first hop.
  const Status st = hop == kHopInternet ? store.RecordInternetResponsiveness(m) : store.RecordFirstHopResponsiveness(m);
  if (!st) log::Error("error recording responsiveness", {{"hopType", std::string(hop)}, {"error", st.error()}});
  return m;
}

// Everything Configure builds. Monitors hold the engine they started with,
// so a new configuration never changes objects under a running monitor.
struct Response::Engine {
  std::shared_ptr<const config::ResponseCollectorConfig> cfg;
  // True when either the config or the dependencies disable first hop monitoring.
  bool firstHopDisabled = false;
  // In this code it is only used to pin the local IP before discovery.
  std::shared_ptr<hopping::Pinger> discoveryPinger;
  std::shared_ptr<anyping::PingerPool> pool;
  std::shared_ptr<methodology::Reliability> firstHopReliability;
  std::shared_ptr<methodology::Reliability> internetReliability;
  // Receives first-hop seconds through AddPrimary and internet seconds through AddCap. Its
  // callback is what saves first-hop metrics.
  std::shared_ptr<CappedLagTracker> tracker;
  std::shared_ptr<anyping::MetricsAggregator> firstHopAggregator;
  std::shared_ptr<anyping::MetricsAggregator> internetAggregator;
  std::shared_ptr<anyping::LagMeter> firstHopMeter;
  // Indexes into this vector are the slot numbers used by pinger replacement and the keys of the
  // internet_pinger discrete.
  std::vector<std::shared_ptr<anyping::LagMeter>> internetMeters;

  // Meters without a pinger are skipped, so the list can be shorter than internetMeters.
  std::vector<anyping::PingerInfo> InternetPingers() const {
    std::vector<anyping::PingerInfo> out;
    for (const auto& m : internetMeters) {
      if (auto info = m->PingerInfo()) out.push_back(*info);
    }
    return out;
  }
};

// Each missing dependency falls back to a default: the system clock, the engine pinger factory and
// the engine hop prober.
Response::Response(ResponseDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : SystemClock()),
      pingerFactory_(deps_.pingers ? deps_.pingers : DefaultPingerFactory()),
      hops_(deps_.hops ? deps_.hops : DefaultHopProber()) {}

Response::~Response() = default;

// Response must be owned by a shared_ptr, because startMonitors, the monitor loops and
// refreshPublicIP all call shared_from_this.
std::shared_ptr<Collector> NewResponse(ResponseDeps deps) { return std::make_shared<Response>(std::move(deps)); }

// Returns a copy taken under engineMu_, so the caller keeps that engine alive even if Configure
// swaps engine_ afterwards. It is null until a Configure succeeds.
std::shared_ptr<Response::Engine> Response::engine() const {
  std::lock_guard lock(engineMu_);
  return engine_;
}

// These accessors return null before the first successful Configure.
std::shared_ptr<anyping::PingerPool> Response::Pool() const {
  auto e = engine();
  return e ? e->pool : nullptr;
}
std::shared_ptr<anyping::MetricsAggregator> Response::InternetAggregator() const {
  auto e = engine();
  return e ? e->internetAggregator : nullptr;
}
std::shared_ptr<methodology::Reliability> Response::InternetReliability() const {
  auto e = engine();
  return e ? e->internetReliability : nullptr;
}

// Returns a copy taken under stateMu_, never a reference into live state.
FirstHopSnapshot Response::FirstHop() const {
  std::lock_guard lock(stateMu_);
  return firstHop_;
}
// The stored MeterURLs are thrown away and rebuilt from the current engine after stateMu_ is
// released, so stateMu_ and engineMu_ are never held together here.
InternetSnapshot Response::Internet() const {
  InternetSnapshot s;
  {
    std::lock_guard lock(stateMu_);
    s = internet_;
  }
  s.MeterURLs.clear();
  if (auto e = engine()) {
    for (const auto& m : e->internetMeters) s.MeterURLs.push_back(m->URL());
  }
  return s;
}
IPSnapshot Response::PublicIP() const {
  std::lock_guard lock(stateMu_);
  return publicIP_;
}

// ---------------------------------------------------------------------------
// Configure

Status Response::Configure(config::CollectorOptionsPtr options) {
  // Everything is built into a fresh Engine and published only at the end. Any early failure
  // leaves the previous engine_ untouched, and monitors already running keep the engine they
  // captured.
  log::Debug("configuring response collector");
  auto cfg = config::OptionsAs<config::ResponseCollectorConfig>(options);
  if (!cfg) {
    // A null options pointer is reported as type "nil".
    const std::string type = options ? std::string(options->CollectorName()) : std::string("nil");
    log::Error("response config invalid", {{"type", type}});
    return Failf("invalid config type: {}", type);
  }
  auto e = std::make_shared<Engine>();
  e->cfg = cfg;
  e->firstHopDisabled = cfg->firstHop.isDisabled || deps_.firstHopDisabled;
  e->discoveryPinger = std::make_shared<hopping::Pinger>("icmp");

  std::vector<std::string> urls;
  for (const auto& u : cfg->internet.pingerURLs) {
    if (!cfg->internet.enableICMP && u.starts_with("icmp://")) continue;
    urls.push_back(u);
  }
  std::vector<anyping::Option> opts = {anyping::WithPingInterval(cfg->internet.lag.pingInterval),
                                       anyping::WithMaxTimeout(cfg->internet.lag.pingTimeout),
                                       anyping::WithAdditionalRootCAs(deps_.rootCAs)};
  // When an interface is pinned, pool pingers are bound to it by name.
  if (auto p = pinned()) opts.push_back(anyping::WithInterfaceName(p->name));
  auto pool = pingerFactory_->NewPingerPool(urls, std::move(opts), clock_);
  if (!pool) {
    log::Error("failed to create response pinger pool", {{"error", pool.error()}});
    return Fail(pool.error());
  }
  e->pool = *pool;

  // A window size of 0 or -3 in the config becomes 1, so the window is never empty.
  e->firstHopReliability = std::make_shared<methodology::Reliability>(
      2, static_cast<std::size_t>(std::max(1, cfg->firstHop.lag.highWaterWindowSize)), 100, clock_);
  e->internetReliability = std::make_shared<methodology::Reliability>(
      2, static_cast<std::size_t>(std::max(1, cfg->internet.lag.highWaterWindowSize)), 100, clock_);

  // The callbacks hold the engine weakly: the engine owns the aggregators.
  std::weak_ptr<Engine> weak = e;
  // The store and clock are copied into the callbacks by value, so they never have to reach back
  // into Response.
  auto store = deps_.store;
  auto clock = clock_;
  // Saves first-hop seconds once the tracker releases them. It does nothing if the engine is
  // already gone or there is no store.
  e->tracker = std::make_shared<CappedLagTracker>([weak, store, clock](WallTime second, const anyping::PingMetrics& m) {
    auto en = weak.lock();
    if (!en || !store) return;
    saveMetrics(second, *en->firstHopReliability, kHopFirstHop, m, {}, *store, *clock);
  });
  // First-hop seconds go to the tracker rather than straight to the store.
  auto fhAgg = anyping::MetricsAggregator::NewMetricsAggregator(
      1s,
      [weak](WallTime second, const anyping::PingMetrics& m) {
        if (auto en = weak.lock()) en->tracker->AddPrimary(second, m);
      },
      clock_);
  // Each internet second is handed to the tracker as a cap and also saved under the internet hop,
  // with the pingers that are active at that moment.
  auto inAgg = anyping::MetricsAggregator::NewMetricsAggregator(
      1s,
      [weak, store, clock](WallTime second, const anyping::PingMetrics& m) {
        auto en = weak.lock();
        if (!en) return;
        en->tracker->AddCap(second, m);
        if (store)
          saveMetrics(second, *en->internetReliability, kHopInternet, m, en->InternetPingers(), *store, *clock);
      },
      clock_);
  // Both aggregators are built before either result is checked. On failure the partly built
  // engine, including its pool, is dropped with e.
  if (!fhAgg) return Fail(fhAgg.error());
  if (!inAgg) return Fail(inAgg.error());
  e->firstHopAggregator = *fhAgg;
  e->internetAggregator = *inAgg;

  const auto& fl = cfg->firstHop.lag;
  e->firstHopMeter = anyping::LagMeter::NewLagMeter(fl.pingTimeout, fl.resendMultiplier, fl.highWaterWindowSize);
  // The first-hop meter starts 10ms into its interval.
  e->firstHopMeter->SetStartOffset(10ms);
  const auto& il = cfg->internet.lag;
  // This builds exactly two internet meters, offset 10ms and 20ms, so their pings do not fire
  // together.
  for (Duration offset : {Duration(10ms), Duration(20ms)}) {
    auto m = anyping::LagMeter::NewLagMeter(il.pingTimeout, il.resendMultiplier, il.highWaterWindowSize);
    m->SetStartOffset(offset);
    e->internetMeters.push_back(std::move(m));
  }

  // The engine becomes visible to engine() only here, after every part is built.
  std::lock_guard lock(engineMu_);
  engine_ = std::move(e);
  return Ok();
}

// ---------------------------------------------------------------------------
// The loop

Status Response::Collect(const Context& ctx, std::shared_ptr<TriggerQueue> triggers, std::shared_ptr<Output> output) {
  {
    // Publishing is possible only after this point; publish drops events while output_ is null.
    std::lock_guard lock(outputMu_);
    output_ = std::move(output);
  }
  log::Info("starting response collector");
  // run is the context handed to monitors. Each restart cancels it and derives a new one from ctx.
  Context run;
  CancelFunc cancel;
  std::tie(run, cancel) = WithCancel(ctx);
  while (true) {
    // Recv waits on the outer ctx rather than run, so stopping the monitors never ends the trigger
    // loop. A failed Recv ends the collector.
    auto ev = triggers->Recv(ctx);
    if (!ev) break;
    log::Debug("received response event", {{"event", ev->Key}});
    // "stop" only cancels. The old monitors are joined by the next startMonitors or at exit.
    if (ev->Key == "stop") {
      cancel();
      std::tie(run, cancel) = WithCancel(ctx);
    } else if (ev->Key == "refresh") {
      cancel();
      std::tie(run, cancel) = WithCancel(ctx);
      startMonitors(run);
    } else if (ev->Key == "publicIP") {
      refreshPublicIP(run);
    } else if (ev->Key == events::kOptionsChangedTrigger) {
      cancel();
      std::tie(run, cancel) = WithCancel(ctx);
      // The old monitors use the old engine; let them end before it is
      // replaced, so no two runs ever record at once.
      waitMonitors();
      // New options are applied only when the trigger carries an originating event holding
      // collector options. Otherwise the monitors restart with the current engine.
      if (ev->Type == events::EventType::kTrigger) {
        if (auto inner = events::GetOriginatingEvent(*ev)) {
          if (const auto* opts = inner->Data.get<config::CollectorOptionsPtr>()) {
            if (auto st = Configure(*opts); !st) log::Error("error changing options", {{"err", st.error()}});
          }
        }
      }
      // Monitors restart even when Configure failed, using whatever engine_ still holds.
      startMonitors(run);
    }
  }
  // On shutdown the monitors are joined first, then any public IP task, each limited to
  // kJoinLimit.
  cancel();
  waitMonitors();
  std::shared_ptr<Task> ipTask;
  {
    std::lock_guard lock(tasksMu_);
    ipTask = publicIPTask_;
  }
  if (ipTask && !ipTask->Join(kJoinLimit)) log::Warn("public ip lookup did not stop in time");
  log::Debug("response collector stopped");
  return Ok();
}

// Handles are copied under tasksMu_ and joined outside it, so the lock is not held for up to
// kJoinLimit per task. A join that times out is only logged.
void Response::waitMonitors() {
  std::shared_ptr<Task> fh, in;
  {
    std::lock_guard lock(tasksMu_);
    fh = firstHopTask_;
    in = internetTask_;
  }
  if (fh && !fh->Join(kJoinLimit)) log::Warn("first hop monitor did not stop in time");
  if (in && !in->Join(kJoinLimit)) log::Warn("internet monitor did not stop in time");
}

// Joins any previous runs, then starts both monitors on the engine captured now. If an earlier
// join timed out, firstHopMu_ and internetMu_ make the new run wait for the old run of the same
// monitor to return.
void Response::startMonitors(const Context& ctx) {
  waitMonitors();
  auto e = engine();
  if (!e) {
    log::Error("response collector is not configured");
    return;
  }
  auto self = shared_from_this();
  std::lock_guard lock(tasksMu_);
  firstHopTask_ = Go("response.firsthop", [self, ctx, e] {
    std::lock_guard l(self->firstHopMu_);
    self->monitorFirstHop(ctx, e);
  });
  internetTask_ = Go("response.internet", [self, ctx, e] {
    std::lock_guard l(self->internetMu_);
    self->monitorInternet(ctx, e);
  });
}

// ---------------------------------------------------------------------------
// Statuses and discrete values

void Response::publish(std::string_view key, std::string data) {
  // The output is copied under its lock and Event is called outside it.
  std::shared_ptr<Output> out;
  {
    std::lock_guard lock(outputMu_);
    out = output_;
  }
  if (out) out->Event(key, events::Payload(std::move(data)));
}

// Fails with "no store" when no store is set. Values are stamped with the injected clock.
Status Response::writeDiscrete(std::string_view key, types::Comparable value) {
  if (!deps_.store) return Failf("no store");
  return deps_.store->SetDiscrete(key, std::move(value), clock_->Now());
}

// Setting the current value again does nothing: no log, no event, no write. So the monitor loop
// can call this every round without effect. Only connected and disconnected produce a
// "firsthop.<status>" event, but every change, including the empty status, is written to the
// store.
Status Response::setFirstHopStatus(std::string_view s) {
  {
    std::lock_guard lock(stateMu_);
    if (firstHop_.Status == s) return Ok();
    firstHop_.Status = std::string(s);
  }
  log::Debug("first hop status changed", {{"status", s}});
  if (s == kStatusConnected || s == kStatusDisconnected) publish(fmt::format("firsthop.{}", s), std::string(s));
  return writeDiscrete("first_hop_connection_status", types::Comparable::Text(std::string(s)));
}

// StatusLastUpdated changes only when the status changes. monitorInternet compares it with the
// aggregator's last RTT time to leave the unresponsive state.
Status Response::setInternetStatus(std::string_view s) {
  {
    std::lock_guard lock(stateMu_);
    if (internet_.Status == s) return Ok();
    internet_.Status = std::string(s);
    internet_.StatusLastUpdated = clock_->Now();
  }
  log::Debug("internet status changed", {{"status", s}});
  if (s == kStatusConnected || s == kStatusDisconnected || s == kStatusUnresponsive) {
    publish(fmt::format("internet.{}", s), std::string(s));
  }
  return writeDiscrete("internet_connection_status", types::Comparable::Text(std::string(s)));
}

// Writes empty text to both the lag and loss status keys of the hop, which marks its reliability
// as unknown.
void Response::setUnknownReliablityState(std::string_view hop) {
  for (const char* what : {"lag", "loss"}) {
    const std::string key = HopKey(hop, what);
    if (auto st = writeDiscrete(key, types::Comparable::Text("")); !st) {
      log::Error("error writing discrete", {{"table", key}, {"error", st.error()}});
    }
  }
}

// Clears the status first and then blanks both reliability discretes.
void Response::resetFirstHopState() {
  if (auto st = setFirstHopStatus(""); !st) log::Error("error setting first hop status", {{"error", st.error()}});
  setUnknownReliablityState(kHopFirstHop);
}

void Response::resetInternetState() {
  if (auto st = setInternetStatus(""); !st) log::Error("error setting internet status", {{"error", st.error()}});
  setUnknownReliablityState(kHopInternet);
}

// An injected interfaceState hook takes priority. Otherwise only the first map-valued
// "network_interface" entry decides. A missing or non-string "type" gives an empty result, and
// monitors read that as unknown. Example: {"type":"None"} gives known and disconnected; any other
// string gives known and connected.
InterfaceState Response::isNetworkInterfaceConnected() const {
  if (deps_.interfaceState) return deps_.interfaceState();
  if (!deps_.store) return {};
  auto vals = deps_.store->Discrete({"network_interface"});
  if (!vals) {
    log::Error("Failed to get network interface", {{"error", vals.error()}});
    return {};
  }
  for (const auto& v : *vals) {
    if (!v.Value || v.Value->kind() != types::Comparable::Kind::kMap) continue;
    const auto& obj = v.Value->Value();
    auto it = obj.find("type");
    if (it == obj.end() || !it->is_string()) return {};
    return {true, it->get<std::string>() != "None"};
  }
  return {};
}

// A pin with an empty name is treated the same as no pin.
std::optional<PinnedInterface> Response::pinned() const {
  if (!deps_.pinnedInterface) return std::nullopt;
  auto p = deps_.pinnedInterface();
  if (p && p->name.empty()) return std::nullopt;
  return p;
}

// Only the full identifiable level returns the raw address. Any other level, including none when
// there is no store, anonymizes it.
std::string Response::maskIP(std::string_view ip) const {
  const std::string level = deps_.store ? deps_.store->IdentifiableLevel() : std::string();
  if (level == privacy::kLevelFull) return std::string(ip);
  return privacy::AnonymizeIP(ip);
}

// ---------------------------------------------------------------------------
// First hop

void Response::monitorFirstHop(const Context& ctx, const std::shared_ptr<Engine>& e) {
  // Clears any status left by an earlier run. The disabled path returns before the aggregator
  // starts, so it needs no cleanup.
  resetFirstHopState();
  if (e->firstHopDisabled) {
    log::Info("First Hop monitoring is disabled");
    if (auto st = setFirstHopStatus(kStatusDisabled); !st) {
      log::Error("error setting first hop status", {{"error", st.error()}});
    }
    return;
  }
  // The reliability tracker and discovery fields start fresh, so the first discovery of this run
  // counts as new.
  e->firstHopReliability->Reset();
  e->firstHopReliability->Activate();
  {
    std::lock_guard lock(stateMu_);
    firstHop_.LastDiscovered = {};
    firstHop_.DiscoveredAtLeastOnce = false;
    firstHop_.PeerIP.clear();
  }
  if (auto st = e->firstHopAggregator->Start(ctx); !st) {
    log::Error("error starting first hop aggregator", {{"error", st.error()}});
    return;
  }
  std::shared_ptr<Task> meterTask;
  // Runs on every exit after the aggregator has started. It stops and joins the meter task, and
  // resets state unless the status is disabled, so a disabled verdict stays visible after the
  // monitor returns.
  auto cleanup = [&] {
    e->firstHopMeter->Stop();
    if (meterTask && !meterTask->Join(kJoinLimit)) log::Warn("first hop lag meter did not stop in time");
    bool disabled;
    {
      std::lock_guard lock(stateMu_);
      disabled = firstHop_.Status == kStatusDisabled;
    }
    if (!disabled) resetFirstHopState();
    e->firstHopReliability->Deactivate();
    (void)e->firstHopAggregator->Stop();
  };

  // Discovery probes leave from the pinned local IP when one is given.
  if (auto p = pinned(); p && !p->localIP.empty()) e->discoveryPinger->PinLocalIP(p->localIP);

  // The backoff grows by kBackoffStep per failure up to kBackoffMax, then returns to one step
  // after a success. Example: step s gives waits of s, 2s, 3s and so on.
  Duration backoff = kBackoffStep;
  auto grow = [&] { backoff = std::min(backoff + kBackoffStep, kBackoffMax); };
  while (!ctx.Done()) {
    const InterfaceState iface = isNetworkInterfaceConnected();
    ConnectionStatus status;
    {
      std::lock_guard lock(stateMu_);
      status = firstHop_.Status;
    }
    // Interface down forces disconnected. Interface up only clears disconnected and keeps any
    // other status. An unknown interface clears the status every round, which forces discovery
    // every round.
    if (iface.known && !iface.connected) {
      status = kStatusDisconnected;
    } else if (iface.known) {
      if (status == kStatusDisconnected) status.clear();
    } else {
      status.clear();
    }
    // If the status cannot be stored, the round is retried after kErrorSleep without probing.
    if (auto st = setFirstHopStatus(status); !st) {
      log::Error("error setting first hop status", {{"error", st.error()}});
      SleepFor(ctx, kErrorSleep);
      continue;
    }
    // An empty, unresponsive or disabled status all lead to discovery; disabled is set by
    // discovery itself when nothing answered yet.
    if (status.empty() || status == kStatusUnresponsive || status == kStatusDisabled) {
      auto st = discoverFirstHop(ctx, e);
      if (!st) {
        if (ctx.Done()) break;
        log::Warn("unable to discover first hop", {{"error", st.error()}});
        // Missing ping permission and a directly reachable destination both end this monitor run.
        // The disabled status survives, because cleanup skips the reset in that case.
        if (Is(st.error(), anyping::ErrNotPermitted())) {
          log::Error("insufficient permissions to ping first hop, disabling first hop monitoring");
          (void)setFirstHopStatus(kStatusDisabled);
          cleanup();
          return;
        }
        if (Is(st.error(), ErrNoIntermediateHop())) {
          log::Info("no intermediate first hop to monitor");
          (void)setFirstHopStatus(kStatusDisabled);
          cleanup();
          return;
        }
        // Other discovery errors retry with a growing backoff.
        SleepFor(ctx, backoff);
        grow();
        continue;
      }
      (void)setFirstHopStatus(kStatusConnected);
      backoff = kBackoffStep;
    } else if (status == kStatusConnected) {
      // The hop is rediscovered once discoveryTTL has passed since the last success. If that
      // fails, the status stays connected and the loop backs off.
      WallTime last;
      {
        std::lock_guard lock(stateMu_);
        last = firstHop_.LastDiscovered;
      }
      if (clock_->Now() - last > e->cfg->firstHop.discoveryTTL) {
        if (auto st = discoverFirstHop(ctx, e); !st) {
          if (ctx.Done()) break;
          log::Error("error rediscovering first hop", {{"error", st.error()}, {"retrying in", backoff}});
          SleepFor(ctx, backoff);
          grow();
          continue;
        }
        backoff = kBackoffStep;
      }
      // A lag task is started only when the meter has a pinger, is not running, and has no earlier
      // task still alive. After discovery swaps the pinger, this starts the meter on the next
      // round.
      if (e->firstHopMeter->HasPinger() && !e->firstHopMeter->IsRunning() && (!meterTask || meterTask->Done())) {
        auto meter = e->firstHopMeter;
        auto agg = e->firstHopAggregator;
        const Duration interval = e->cfg->firstHop.lag.pingInterval;
        auto self = shared_from_this();
        meterTask = Go("response.fh.lag", [self, ctx, meter, agg, interval] {
          auto st = self->startLagMeasureOngoing(ctx, kHopFirstHop, interval, meter, agg);
          log::Debug("first hop lag meter stopped");
          if (!st && !ctx.Done()) log::Error("error measuring first hop lag", {{"error", st.error()}});
        });
      }
    } else if (status == kStatusDisconnected) {
      // While disconnected the meter is stopped and reliability is marked unknown. The peer is
      // kept, so the meter restarts once the status returns to connected.
      log::Debug("first hop not responding, skipping monitoring");
      e->firstHopMeter->Stop();
      setUnknownReliablityState(kHopFirstHop);
      SleepFor(ctx, kErrorSleep);
      continue;
    }
    SleepFor(ctx, kMonitorRound);
  }
  log::Debug("first hop monitor stopped");
  cleanup();
}

// Finds the hop-1 peer on the way to a destination, confirms it with one ICMP ping, and installs a
// new meter pinger only when the peer changed.
Status Response::discoverFirstHop(const Context& ctx, const std::shared_ptr<Engine>& e) {
  log::Debug("discovering first hop");
  const auto& cfg = *e->cfg;
  std::vector<std::string> destinations;
  // "host:443" gives "host". A value without ':' is used whole. A value with ':' that
  // SplitHostPort rejects is an error.
  if (!cfg.vynEndpoint.empty()) {
    std::string host;
    if (auto hp = anyping::SplitHostPort(cfg.vynEndpoint)) {
      host = hp->host;
    } else if (cfg.vynEndpoint.find(':') == std::string::npos) {
      host = cfg.vynEndpoint;
    } else {
      return Fail(Error::Wrap(fmt::format("invalid vyn endpoint \"{}\"", cfg.vynEndpoint), hp.error()));
    }
    // A literal IPv4 address is used as is. Otherwise one address is resolved through the injected
    // resolver or getaddrinfo.
    unsigned char buf[4];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
      destinations.push_back(host);
    } else {
      auto ip = deps_.resolveIPv4 ? deps_.resolveIPv4(host) : ResolveIPv4(host);
      if (!ip)
        return Fail(Error::Wrap(fmt::format("could not resolve vyn endpoint \"{}\"", cfg.vynEndpoint), ip.error()));
      destinations.push_back(*ip);
    }
    log::Debug("discovering first hop towards vyn endpoint", {{"destination", destinations.front()}});
  } else {
    // Without an endpoint, the configured list of destinations is tried in order.
    destinations = deps_.firstHopDestinations;
  }
  if (destinations.empty()) return Failf("no first hop destinations");

  const Duration timeout = cfg.firstHop.discoveryTimeout;
  // If a peer was found before in this run, silence means unresponsive; otherwise disabled.
  // monitorFirstHop treats both as a reason to keep probing.
  auto unanswered = [&] {
    bool before;
    {
      std::lock_guard lock(stateMu_);
      before = firstHop_.DiscoveredAtLeastOnce;
    }
    (void)setFirstHopStatus(before ? kStatusUnresponsive : kStatusDisabled);
  };

  // The loop replaces this placeholder error, because the list was checked to be non-empty. The
  // first destination that answers wins.
  Result<hopping::HopInfo> hop = Fail(Error::New("no destination tried"));
  std::string destination;
  for (const auto& d : destinations) {
    log::Debug("pinging first hop", {{"destination", d}, {"timeout", timeout}});
    hop = hops_->PingHop(ctx, d, 1, timeout);
    if (hop) {
      destination = d;
      break;
    }
    // Cancellation stops the search at once with the context's error.
    if (ctx.Done()) return Fail(ctx.Err());
    log::Debug("first hop discovery failed, trying next destination", {{"destination", d}, {"error", hop.error()}});
  }
  if (!hop) {
    // Only no-response and no-route errors change the status; other errors just return.
    if (Is(hop.error(), hopping::ErrNoResponseFromHop()) || Is(hop.error(), hopping::ErrNoRouteToHost())) unanswered();
    return Fail(hop.error());
  }
  // If hop 1 is the destination itself, there is nothing between this host and it to monitor.
  if (hop->PeerIP == destination) return Fail(ErrNoIntermediateHop());

  std::vector<anyping::Option> confirmOpts;
  if (auto p = pinned()) confirmOpts.push_back(anyping::WithInterfaceName(p->name));
  auto confirm = pingerFactory_->NewPinger("icmp", hop->PeerIP, std::move(confirmOpts));
  if (!confirm) return Fail(confirm.error());
  // The confirming ping uses a separate pinger, so the meter's current pinger is left alone if
  // confirmation fails.
  if (auto rtt = (*confirm)->Ping(ctx, timeout); !rtt) {
    if (ctx.Done()) return Fail(ctx.Err());
    unanswered();
    return Fail(rtt.error());
  }

  // A successful confirmation refreshes LastDiscovered even when the peer is unchanged, which
  // restarts the discoveryTTL timer.
  std::string previous;
  {
    std::lock_guard lock(stateMu_);
    firstHop_.LastDiscovered = clock_->Now();
    firstHop_.DiscoveredAtLeastOnce = true;
    previous = firstHop_.PeerIP;
  }
  if (previous == hop->PeerIP) {
    log::Debug("first hop is the same", {{"hop", maskIP(hop->PeerIP)}});
    return Ok();
  }
  log::Info("discovered new first hop", {{"hop", maskIP(hop->PeerIP)}});
  // The new peer's address is stored only after its pinger was built, so a failure here leaves the
  // old peer and meter in place.
  std::vector<anyping::Option> opts = {anyping::WithPingInterval(cfg.firstHop.lag.pingInterval),
                                       anyping::WithMaxTimeout(cfg.firstHop.lag.pingTimeout)};
  if (auto p = pinned()) opts.push_back(anyping::WithInterfaceName(p->name));
  auto pinger = pingerFactory_->NewPinger("icmp", hop->PeerIP, std::move(opts));
  if (!pinger) return Fail(pinger.error());
  {
    std::lock_guard lock(stateMu_);
    firstHop_.PeerIP = hop->PeerIP;
  }
  // The meter is stopped before its pinger is swapped; monitorFirstHop restarts it on its next
  // round.
  e->firstHopMeter->Stop();
  e->firstHopMeter->SetPinger(*pinger);
  return Ok();
}

// ---------------------------------------------------------------------------
// Internet

void Response::monitorInternet(const Context& ctx, const std::shared_ptr<Engine>& e) {
  // Pool skips, aggregator health and refresh times start fresh. The zero LastFullRefresh makes
  // the first refreshPingers a full refresh.
  resetInternetState();
  e->internetReliability->Reset();
  e->internetReliability->Activate();
  e->pool->Reset();
  e->internetAggregator->ResetHealth();
  {
    std::lock_guard lock(stateMu_);
    internet_.LastFullRefresh = {};
    internet_.LastUnhealthyRefresh = {};
  }
  if (auto st = e->internetAggregator->Start(ctx); !st) {
    log::Error("error starting internet aggregator", {{"error", st.error()}});
    resetInternetState();
    return;
  }
  // One task slot per meter index, so each meter has at most one live task.
  std::vector<std::shared_ptr<Task>> meterTasks(e->internetMeters.size());

  Error loopErr;
  while (!ctx.Done()) {
    const InterfaceState iface = isNetworkInterfaceConnected();
    ConnectionStatus status;
    WallTime updated;
    {
      std::lock_guard lock(stateMu_);
      status = internet_.Status;
      updated = internet_.StatusLastUpdated;
    }
    // An unresponsive status turns back to connected as soon as the aggregator has seen an RTT
    // newer than the time the status was set.
    if (iface.known && !iface.connected) {
      status = kStatusDisconnected;
    } else if (iface.known) {
      if (status == kStatusDisconnected) {
        status.clear();
      } else if (status == kStatusUnresponsive && e->internetAggregator->LastRttTime() > updated) {
        // An endpoint answered since the outage was declared.
        status = kStatusConnected;
      }
    } else {
      log::Debug("network interface is unknown");
      status.clear();
    }
    if (auto st = setInternetStatus(status); !st) {
      log::Error("error setting internet status", {{"error", st.error()}});
      SleepFor(ctx, kErrorSleep);
      continue;
    }
    if (status == kStatusDisconnected) {
      log::Debug("internet is disconnected, skipping monitoring");
      for (auto& m : e->internetMeters) m->Stop();
      {
        // The selection is stale once the link went away: choose afresh on
        // its return.
        std::lock_guard lock(stateMu_);
        internet_.LastFullRefresh = {};
      }
      setUnknownReliablityState(kHopInternet);
      SleepFor(ctx, kErrorSleep);
      continue;
    }
    // Cancellation ends the loop with its error kept for the final log. Other errors retry after
    // kErrorSleep.
    if (auto st = refreshPingers(ctx, e); !st) {
      if (ctx.Done()) {
        loopErr = st.error();
        break;
      }
      log::Error("error refreshing pinger", {{"error", st.error()}});
      SleepFor(ctx, kErrorSleep);
      continue;
    }
    Duration interval = e->cfg->internet.lag.pingInterval;
    // With an endpoint configured the ping interval is halved, but never below 500ms. Example: 3s
    // becomes 1.5s, and 800ms becomes 500ms.
    if (!e->cfg->vynEndpoint.empty()) interval = std::max<Duration>(interval / 2, 500ms);
    for (std::size_t i = 0; i < e->internetMeters.size(); ++i) {
      auto meter = e->internetMeters[i];
      // Meters without a pinger, already running, or with a live task are left alone.
      if (!meter->HasPinger() || meter->IsRunning() || (meterTasks[i] && !meterTasks[i]->Done())) continue;
      auto agg = e->internetAggregator;
      auto self = shared_from_this();
      meterTasks[i] = Go("response.in.lag", [self, ctx, meter, agg, interval] {
        auto st = self->startLagMeasureOngoing(ctx, kHopInternet, interval, meter, agg);
        log::Debug("internet lag measure stopped");
        if (!st && !ctx.Done()) log::Error("error measuring internet lag", {{"error", st.error()}});
      });
    }
    SleepFor(ctx, kMonitorRound);
  }
  // Shutdown stops the meters, joins their tasks, and only then stops the aggregator and resets
  // status, so no meter still feeds a stopped aggregator.
  log::Debug("internet monitor stopped", {{"error", loopErr ? loopErr : ctx.Err()}});
  for (auto& m : e->internetMeters) m->Stop();
  for (auto& t : meterTasks) {
    if (t && !t->Join(kJoinLimit)) log::Warn("internet lag meter did not stop in time");
  }
  e->internetReliability->Deactivate();
  (void)e->internetAggregator->Stop();
  resetInternetState();
}

Status Response::startLagMeasureOngoing(const Context& ctx, std::string_view hop, Duration interval,
                                        const std::shared_ptr<anyping::LagMeter>& meter,
                                        const std::shared_ptr<anyping::MetricsAggregator>& agg) {
  log::Debug("starting lag measure ongoing", {{"hopType", hop}});
  // Fails at once when the meter has no pinger to measure with.
  if (!meter->HasPinger()) return Failf("lag meter pinger is nil");
  const std::string url = meter->URL();
  // The previous RTT of this run; callbacks run concurrently on the
  // executor, so it is an atomic owned by the run (negative: none yet).
  auto previous = std::make_shared<std::atomic<std::int64_t>>(-1);
  anyping::LagCallbacks cb;
  // Each callback tags its data with the meter's URL, so the aggregator can judge each endpoint's
  // health separately. Aggregator errors are ignored.
  cb = cb.WithLagEnd([agg, url](const anyping::LagResult& r) { (void)agg->AddLag(url, r.Lag); })
           .WithPingRecv([agg, url, previous](Duration rtt) {
             (void)agg->AddRTT(url, rtt);
             // Example: RTTs of 40ms then 55ms give no inter-arrival for the first reply and 15ms
             // for the second. A drop from 55ms to 40ms gives -15ms.
             const std::int64_t prev = previous->exchange(rtt.count());
             if (prev >= 0) (void)agg->AddInterArrival(url, rtt - Duration(prev));
           })
           .WithPingLost([agg, url](Duration) { (void)agg->AddLoss(url, 1); });
  meter->SetCallbacks(std::move(cb));
  // The meter's callbacks are replaced before it starts, so callbacks from an earlier run do not
  // carry over.
  return meter->Start(ctx, interval);
}

Status Response::refreshPingers(const Context& ctx, const std::shared_ptr<Engine>& e) {
  // Counts meters that currently hold a pinger, for the early exit below.
  std::size_t withPinger = 0;
  for (const auto& m : e->internetMeters) withPinger += m->HasPinger() ? 1 : 0;
  bool statusKnown;
  {
    std::lock_guard lock(stateMu_);
    statusKnown = !internet_.Status.empty();
  }
  // Every endpoint of a small pool already has a meter: nothing to improve.
  // Meters keep their pingers across runs, so this only holds once this
  // run has judged the path; otherwise the status would stay unknown.
  if (statusKnown && withPinger > 0 && withPinger >= e->pool->URLs().size()) return Ok();

  // A full refresh runs once pingerTTL has passed since the last one. Otherwise a partial refresh
  // of failing endpoints runs at most once per kUnhealthyRefreshEvery. The time is recorded before
  // the work, so a failed refresh is not retried at once. Example: a one-URL pool whose meter
  // already has a pinger, with a known status, returns before reaching this point.
  const WallTime now = clock_->Now();
  bool all = false;
  {
    std::lock_guard lock(stateMu_);
    if (now - internet_.LastFullRefresh > e->cfg->internet.pingerTTL) {
      internet_.LastFullRefresh = now;
      all = true;
    } else if (now - internet_.LastUnhealthyRefresh <= kUnhealthyRefreshEvery) {
      return Ok();
    } else {
      internet_.LastUnhealthyRefresh = now;
    }
  }
  // With no slot to fill there is nothing to ask the pool for.
  auto [slots, active] = identifyPingersToReplace(e, all);
  if (slots.empty()) return Ok();
  return replacePingers(ctx, e, std::move(slots), active);
}

// Decides which meter slots may take a new pinger. Empty meters, unhealthy endpoints (banned for
// kBanTime) and unresponsive endpoints (skipped once) become slots that may be cleared. In a full
// refresh every healthy meter except the best endpoint becomes a slot that is kept without a
// candidate. Healthy meters are listed in active by URL. Example: a full refresh with A best and B
// healthy gives slots [{1,false}] and active {A:0,B:1}.
std::pair<std::vector<Response::Slot>, std::map<std::string, int>> Response::identifyPingersToReplace(
    const std::shared_ptr<Engine>& e, bool all) {
  std::vector<Slot> slots;
  std::map<std::string, int> active;
  const std::string best = all ? e->internetAggregator->BestEndpoint() : std::string();
  for (int i = 0; i < static_cast<int>(e->internetMeters.size()); ++i) {
    const auto& meter = e->internetMeters[static_cast<std::size_t>(i)];
    if (!meter->HasPinger()) {
      slots.push_back({i, true});
      continue;
    }
    const std::string url = meter->URL();
    if (!e->internetAggregator->EndpointIsHealthy(url)) {
      log::Warn("removing unhealthy endpoint", {{"url", url}, {"ban time", kBanTime}});
      e->pool->SetSkipUntil(url, clock_->Now() + kBanTime);
      slots.push_back({i, true});
      continue;
    }
    if (e->internetAggregator->EndpointIsUnresponsive(url)) {
      log::Warn("removing unresponsive endpoint", {{"url", url}});
      e->pool->SetSkipNext(url);
      slots.push_back({i, true});
      continue;
    }
    if (all) {
      if (url != best) {
        // Clearing the skip lets the pool offer this endpoint again, so it can keep its place if
        // it is still among the best.
        e->pool->ResetSkipNext(url);
        slots.push_back({i, false});
      }
    } else {
      // Keeps the next selection from picking an endpoint already in use.
      e->pool->SetSkipNext(url);
    }
    log::Debug("active", {{"url", url}});
    active[url] = i;
  }
  return {slots, active};
}

Status Response::replacePingers(const Context& ctx, const std::shared_ptr<Engine>& e, std::vector<Slot> slots,
                                const std::map<std::string, int>& active) {
  // Candidates are requested first. A cancellation while waiting ends the refresh without touching
  // any meter.
  auto cands = e->pool->Candidates(ctx);
  if (ctx.Done()) {
    log::Debug("context cancelled, stopping pinger replacement");
    return Fail(ctx.Err());
  }
  std::vector<anyping::SelectionResult> results;
  if (cands) results = cands->Results();
  const WallTime now = clock_->Now();
  // With no candidates but an RTT seen within twice pingTimeout, the current pingers are kept.
  // Example: with a 1s timeout, a last RTT 1.5s ago keeps them.
  if (results.empty() && now - e->internetAggregator->LastRttTime() < 2 * e->cfg->internet.lag.pingTimeout) {
    log::Warn("no replacement pingers found, keeping current pingers");
    return Ok();
  }
  // Real candidates end any outage. Otherwise the pool's defaults are used, health is reset, and
  // the path is marked as an outage with unresponsive status.
  if (!results.empty()) {
    e->internetReliability->ClearOutage();
    if (auto st = setInternetStatus(kStatusConnected); !st) {
      log::Error("error setting internet status", {{"error", st.error()}});
    }
  } else {
    log::Warn("using default pinger candidates");
    if (auto d = e->pool->DefaultCandidates()) results = d->Results();
    e->internetAggregator->ResetHealth();
    e->internetReliability->SetOutage();
    if (auto st = setInternetStatus(kStatusUnresponsive); !st) {
      log::Error("error setting internet status", {{"error", st.error()}});
    }
  }
  if (results.empty()) return Failf("no pinger candidates are available");

  // Candidates are taken in order. One that is already active removes its own meter's slot, so
  // that meter is kept. Any other candidate fills the first open slot. Example: with slots
  // [{1,false}] and candidates [B, C], B is active at index 1, its slot is dropped, and C is never
  // used.
  for (const auto& c : results) {
    if (slots.empty()) break;
    const std::string url = c.URL();
    if (auto it = active.find(url); it != active.end()) {
      std::erase_if(slots, [&](const Slot& s) { return s.index == it->second; });
      log::Debug("already active", {{"url", url}});
      continue;
    }
    replaceSinglePinger(e, slots.front().index, &c);
    slots.erase(slots.begin());
  }
  // An endpoint that had to go (unhealthy, unresponsive) is not kept just
  // because nothing replaced it.
  for (const auto& s : slots) {
    if (s.clearWithoutCandidate && e->internetMeters[static_cast<std::size_t>(s.index)]->HasPinger()) {
      replaceSinglePinger(e, s.index, nullptr);
    }
  }
  // The saved pinger set reflects the final assignment, including cleared slots.
  savePingersDiscrete(e);
  return Ok();
}

// A null candidate, or one without a pinger, empties the slot. Either way the meter is stopped
// first, and monitorInternet restarts it on its next round.
void Response::replaceSinglePinger(const std::shared_ptr<Engine>& e, int i, const anyping::SelectionResult* c) {
  auto& meter = e->internetMeters[static_cast<std::size_t>(i)];
  if (c == nullptr || !c->Pinger) {
    log::Warn("no available pinger candidates");
    meter->Stop();
    meter->SetPinger(nullptr);
    return;
  }
  if (meter->HasPinger()) log::Debug("Replacing pinger", {{"old", meter->URL()}, {"new", c->URL()}});
  meter->Stop();
  meter->SetPinger(c->Pinger);
}

// Stores the current pingers as a JSON object keyed by meter index and writes it on every call. A
// hash of their concatenated URLs raises the log level to Info only when the set changes. With no
// pingers the object and hash are both empty.
void Response::savePingersDiscrete(const std::shared_ptr<Engine>& e) {
  types::Json pingers = types::Json::object();
  std::string concat;
  bool any = false;
  for (std::size_t i = 0; i < e->internetMeters.size(); ++i) {
    auto info = e->internetMeters[i]->PingerInfo();
    if (!info) continue;
    any = true;
    pingers[std::to_string(i)] = {{"address", info->Address}, {"protocol", info->Protocol}, {"ipv", info->IPVersion}};
    concat += info->URL();
  }
  const std::string hash = any ? std::to_string(Fnv1a64(concat)) : std::string();
  bool same;
  {
    std::lock_guard lock(stateMu_);
    same = hash == internet_.LastPingerHash;
    internet_.LastPingerHash = hash;
  }
  if (same) {
    log::Debug("Pingers", {{"pingers", pingers}});
  } else {
    log::Info("Pingers", {{"pingers", pingers}});
  }
  if (auto st = writeDiscrete("internet_pinger", types::Comparable::Map(std::move(pingers))); !st) {
    log::Error("error writing discrete", {{"table", "internet_pinger"}, {"error", st.error()}});
  }
}

// ---------------------------------------------------------------------------
// Public IP

void Response::refreshPublicIP(const Context& ctx) {
  // Lookups take up to three time-outs; they run beside the loop so that
  // "stop" stays prompt, one at a time. A request meanwhile is kept (the
  // newest one) and runs when the current lookup ends.
  std::lock_guard lock(tasksMu_);
  // A request that arrives during a lookup replaces any older pending one, so at most one waits.
  if (publicIPRunning_) {
    publicIPPending_ = ctx;
    return;
  }
  publicIPRunning_ = true;
  auto self = shared_from_this();
  // The running flag is cleared under the same tasksMu_ that refreshPublicIP checks, so a request
  // is either queued as pending or starts a new task; it is never lost between the two.
  publicIPTask_ = Go("response.pubip", [self, ctx] {
    Context next = ctx;
    while (true) {
      self->doRefreshPublicIP(next);
      std::lock_guard l(self->tasksMu_);
      if (!self->publicIPPending_) {
        self->publicIPRunning_ = false;
        return;
      }
      next = *self->publicIPPending_;
      self->publicIPPending_.reset();
    }
  });
}

// The lookup is skipped when cancelled, when no provider is set, or when the internet status is
// not connected. A valid answer updates LastRefreshed and is written to the store every time. The
// "publicIP.changed" event is sent only when the address differs from the last one.
void Response::doRefreshPublicIP(const Context& ctx) {
  log::Debug("resolving public IP");
  if (ctx.Done()) {
    log::Debug("refresh public IP stopped");
    return;
  }
  if (!deps_.publicIP) {
    log::Debug("public ip lookup is off");
    return;
  }
  {
    std::lock_guard lock(stateMu_);
    if (internet_.Status != kStatusConnected) {
      log::Debug("not connected to the internet, skipping public IP lookup");
      return;
    }
  }
  auto ip = deps_.publicIP->Lookup(ctx);
  if (!ip) {
    if (ctx.Done()) {
      log::Debug("refresh public IP stopped");
    } else {
      log::Error("could not resolve public ip", {{"error", ip.error()}});
    }
    return;
  }
  // An answer that is not an IP address is rejected before it can reach the snapshot or the store.
  if (!IsIPAddress(*ip)) {
    log::Error("could not resolve public ip", {{"error", Error::New("answer is not an IP address")}});
    return;
  }
  log::Debug("resolved public ip", {{"ip", maskIP(*ip)}});
  bool changed;
  {
    std::lock_guard lock(stateMu_);
    changed = publicIP_.IP != *ip;
    publicIP_.IP = *ip;
    publicIP_.LastRefreshed = clock_->Now();
  }
  if (changed) publish("publicIP.changed", *ip);
  if (auto st = writeDiscrete("public_ip", types::Comparable::Text(*ip)); !st) {
    log::Error("error writing discrete", {{"table", "public_ip"}, {"error", st.error()}});
  }
}

}  // namespace vyn::collectors
