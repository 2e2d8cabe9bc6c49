/*
 * Runs bandwidth tests and web time-to-first-byte measurements for a monitor. Collect reads
 * triggers, sends command acknowledgements, and passes test and ttfb requests through a debouncer
 * to worker tasks that call RunEvent. A speed test filters the configured servers by engine and
 * picks one by selection method (first, random, round robin, or a ping race). It runs download
 * then upload against that server and falls back to other servers on failure, then submits a cloud
 * report and records measures in the store. The trigger loop and the workers share the config,
 * remembered content server, in-progress test and run context under one mutex, and stop or network
 * triggers cancel a running test by replacing the run context.
 */
#include "sensor/collectors/bandwidth/bandwidth_collector.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "sensor/events/keys.h"
#include "sensor/pkg/anyping/pinger.h"
#include "sensor/pkg/anyping/pool.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"
#include "sensor/pkg/debouncer/debouncer.h"
#include "sensor/pkg/udpst/addr.h"
#include "sensor/vynstore/store/vynstore.h"
#include "shared/config/url.h"

namespace vyn::collectors {
namespace {

using config::BandwidthCollectorConfig;
using config::BandwidthConfig;
using config::SpeedServer;
using ConfigPtr = std::shared_ptr<const BandwidthCollectorConfig>;

// Test types; "content" is also a trigger key that starts a content test directly.
constexpr std::string_view kContent = "content";
constexpr std::string_view kTop = "top";
constexpr std::string_view kRoundRobin = "round_robin";
// Selection size for top tests. For vyn and wave servers it becomes the "bytes" query of the race
// URL, e.g. "U/__down?bytes=25000000".
constexpr std::int64_t kTopSelectionSize = 25'000'000;

// Keys Collect reacts to. "stop" cancels the running test and ignores work until "resume".
// "network" only cancels the running test. "options.changed" swaps the config.
constexpr std::string_view kKeyStop = "stop";
constexpr std::string_view kKeyResume = "resume";
constexpr std::string_view kKeyNetwork = "network";
constexpr std::string_view kKeyOptionsChanged = "options.changed";
constexpr std::string_view kKeyTTFB = "ttfb";
constexpr std::string_view kKeyNetworkChanged = "network.changed";
constexpr std::string_view kKeyTopRefresh = "bandwidth.top.refresh";
constexpr std::string_view kKeyContentRefresh = "bandwidth.content.refresh";

// Discrete store keys: the published content legs, the utilization state (direction and type, or
// idle), each leg's last status, and the last URL used for ttfb.
constexpr std::string_view kDiscreteConfig = "bandwidth_config";
constexpr std::string_view kDiscreteNetworkState = "network_utilization_state";
constexpr std::string_view kDiscreteDownloadStatus = "download_bandwidth_kbps_status";
constexpr std::string_view kDiscreteUploadStatus = "upload_bandwidth_kbps_status";
constexpr std::string_view kDiscreteWebURL = "web_responsiveness_url";

// Limits on what a remote command may ask of a top test.
constexpr int kMaxOverrideConnections = 64;
// Override legs are clamped to these by BoundedOverrideLeg rather than rejected; only negative
// values are rejected.
constexpr int kMaxOverrideRuns = 10;
constexpr Duration kMaxOverrideDuration = std::chrono::minutes(5);
constexpr std::int64_t kMaxOverrideBytes = 1'000'000'000;

// Keys that start a speed test. They are debounced, acknowledged when they carry a command ID, and
// get a failure report when tossed or failed. "ttfb" is debounced but is not one of them.
bool IsSpeedTestKey(std::string_view k) {
  return k == kContent || k == kKeyNetworkChanged || k == kKeyTopRefresh || k == kKeyContentRefresh;
}

// Only the top refresh key maps to a top test; "content", "network.changed" and the content
// refresh key all map to content.
std::string TestTypeOf(std::string_view key) { return std::string(key == kKeyTopRefresh ? kTop : kContent); }

// Numbers are cast to types::SpeedEngine below. 255 marks an unknown name: MeasureBandwidth
// rejects it and the measures leave SpeedEngine unset.
int EngineNumber(std::string_view name) {
  if (name == "vyn") return 0;
  if (name == "iperf") return 1;
  if (name == "wave") return 2;
  if (name == "tr471") return 3;
  return 255;
}

// Report timestamps are milliseconds since the epoch.
std::int64_t Millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Used when no cloud is given: reports and acknowledgements succeed without being sent, and the
// device ID is empty.
class NoCloud final : public BandwidthCloud {
 public:
  Status SubmitBandwidthReport(const Context&, const bandwidth::Report&) override { return Ok(); }
  Status SendCommandAck(const Context&, const std::string&, const std::string&) override { return Ok(); }
  std::string GetClientVynID() const override { return {}; }
};

// Adapts VynStore to BandwidthStore, stamping every discrete write with the clock's current time.
class VynStoreAdapter final : public BandwidthStore {
 public:
  VynStoreAdapter(std::shared_ptr<vynstore::VynStore> s, std::shared_ptr<Clock> clock)
      : s_(std::move(s)), clock_(clock ? std::move(clock) : SystemClock()) {}
  Status RecordContentBandwidth(const types::BandwidthMeasures& m) override { return s_->RecordContentBandwidth(m); }
  Status RecordPeakBandwidth(const types::BandwidthMeasures& m) override { return s_->RecordPeakBandwidth(m); }
  Status RecordBandwidthProgress(const types::SpeedProgressMeasure& m) override {
    return s_->RecordBandwidthProgress(m);
  }
  Status RecordWebContent(const types::WebContentMeasures& m) override { return s_->RecordWebContent(m); }
  Status SetDiscreteMap(std::string_view key, types::Json value) override {
    return s_->SetDiscreteMap(key, std::move(value), clock_->Now());
  }
  Status SetDiscreteString(std::string_view key, std::string value) override {
    return s_->SetDiscreteString(key, std::move(value), clock_->Now());
  }
  // The discrete "vyn_info" value, or null when it is missing or has no value; DoBandwidthTest
  // then keeps the default tier and group.
  types::Json VynInfo() const override {
    auto v = s_->Discrete({"vyn_info"});
    if (!v || v->empty() || !v->front().Value) return nullptr;
    return v->front().Value->Value();
  }
  bool IsNetworkInterfaceConnected() const override { return s_->IsNetworkInterfaceConnected(); }

 private:
  std::shared_ptr<vynstore::VynStore> s_;
  std::shared_ptr<Clock> clock_;
};

// Default tester factory; forwards the params to NewBandwidthTester in its argument order.
vyn::Result<std::shared_ptr<bandwidth::BandwidthTester>> DefaultTester(const TesterParams& p) {
  return bandwidth::NewBandwidthTester(p.engine, p.serverURL, p.iterations, p.connections, p.maxBytes, p.maxDuration, 0,
                                       p.skipVerify, p.rootCAs, p.primeCache, p.interfaceName);
}

// Default race: one pinger per URL, bound to the interface when one is pinned, and returns the
// winner's index in urls.
vyn::Result<std::size_t> DefaultRace(const Context& ctx, const std::vector<std::string>& urls, const std::string& iface,
                                     const std::shared_ptr<const anyping::CertPool>& rootCAs) {
  std::vector<std::shared_ptr<anyping::Pinger>> pingers;
  for (const auto& u : urls) {
    std::vector<anyping::Option> opts;
    if (!iface.empty()) opts.push_back(anyping::WithInterfaceName(iface));
    // The same trust as the speed test itself, so that a server behind the
    // sensor's own roots can win the race.
    if (rootCAs) opts.push_back(anyping::WithAdditionalRootCAs(rootCAs));
    auto p = anyping::NewPingerFromURL(u, std::move(opts));
    // A single URL that cannot become a pinger fails the whole race.
    if (!p) return Fail(p.error());
    pingers.push_back(*p);
  }
  auto outcome = anyping::PingerSelection(ctx, std::chrono::seconds(10), std::chrono::seconds(5), 5, pingers);
  // Per-candidate race results are only logged for debugging.
  if (outcome.candidates) {
    for (const auto& r : outcome.candidates->Results()) {
      log::Debug("speed server selection result",
                 {{"url", r.URL()}, {"avg rtt", r.AvgRTT}, {"min rtt", r.MinRtt}, {"max rtt", r.MaxRTT}});
    }
  }
  // Without a winner the race's own error is returned, or a generic one when it gave none.
  if (!outcome.best || !outcome.best->Pinger) {
    return Fail(outcome.err ? outcome.err : Errorf("no speed server answered"));
  }
  // Maps the winner back by address and URL first. The second pass accepts an address match alone,
  // so a winner whose URL does not compare equal still maps to a server.
  for (std::size_t i = 0; i < pingers.size(); ++i) {
    if (pingers[i]->Address() == outcome.best->Pinger->Address() && pingers[i]->URL() == outcome.best->Pinger->URL())
      return i;
  }
  for (std::size_t i = 0; i < pingers.size(); ++i) {
    if (pingers[i]->Address() == outcome.best->Pinger->Address()) return i;
  }
  return Fail(Errorf("selected pinger matches no speed server"));
}

// The outcome of one server attempt.
struct PoolResult {
  // The last server tried. Down and up stay null for a leg that failed or did not run, and err is
  // empty on success.
  std::optional<SpeedServer> server;
  std::shared_ptr<const bandwidth::Summary> down;
  std::shared_ptr<const bandwidth::Summary> up;
  Error err;
};

// The test a worker is running, reported in command acknowledgements.
struct InProgress {
  std::string uuid;
  std::string type;
};

// enable_shared_from_this lets worker tasks hold `self`, keeping the collector alive while they
// run.
class Bandwidth final : public Collector, public std::enable_shared_from_this<Bandwidth> {
 public:
  // Fills missing deps with defaults. The default race captures pingerRootCAs so that the race
  // trusts the same extra roots.
  explicit Bandwidth(BandwidthDeps d) : deps_(std::move(d)) {
    if (!deps_.cloud) deps_.cloud = std::make_shared<NoCloud>();
    if (!deps_.clock) deps_.clock = SystemClock();
    if (!deps_.testers) deps_.testers = DefaultTester;
    if (!deps_.race) {
      deps_.race = [ca = deps_.pingerRootCAs](const Context& ctx, const std::vector<std::string>& urls,
                                              const std::string& iface) { return DefaultRace(ctx, urls, iface, ca); };
    }
    if (!deps_.systemResolver) deps_.systemResolver = NewSystemResolver();
    if (!deps_.random) deps_.random = std::make_shared<SeededRandom>();
  }

  std::string Version() const override { return std::string(kBandwidthCollectorVersion); }

  // Indexes go back to -1, so the next round-robin pick is index 0: (-1 + 1) % n.
  Status Configure(config::CollectorOptionsPtr options) override {
    log::Debug("configuring bandwidth collector");
    ttfb_index_.store(-1);
    server_index_.store(-1);
    auto cfg = config::OptionsAs<BandwidthCollectorConfig>(options);
    // Null options, or options of another collector type, fail Configure and leave the old config
    // in place.
    if (!cfg) {
      log::Error("invalid config type", {{"type", options ? std::string(options->CollectorName()) : "null"}});
      return Fail(Errorf("invalid config type"));
    }
    SetConfig(std::move(cfg));
    // Starts out with the utilization state "idle".
    SetNetworkIdle();
    return Ok();
  }

  // Loops until the queue's Recv ends with ctx. Stop, resume and options are handled inline; speed
  // tests and ttfb go to the debouncer and run on worker tasks.
  Status Collect(const Context& ctx, std::shared_ptr<TriggerQueue> triggers, std::shared_ptr<Output>) override {
    auto self = shared_from_this();
    // Sets the first run context, derived from ctx; each later NewRunContext cancels the one
    // before it.
    NewRunContext(ctx);
    auto debounce = debouncer::NewDebouncer<events::Event>();
    // Runs for each event the debouncer drops. A dropped speed test gets a "test canceled due to
    // new event" report, so its session ID still gets a report.
    debounce->WithOnDebounce([this](const events::Event& e) {
      log::Debug("Debouncer: event tossed", {{"event", e.Key}, {"id", e.ID.String()}});
      if (IsSpeedTestKey(e.Key)) {
        SubmitReport(e.ID.String(), TestTypeOf(e.Key), ErrTestCanceledByNewEvent().Message());
      }
    });
    std::vector<std::shared_ptr<Task>> workers;
    while (auto got = triggers->Recv(ctx)) {
      events::Event ev = std::move(*got);
      log::Debug("received bandwidth event", {{"event", ev.Key}});
      // Stop cancels the running test through a fresh run context and sets the flag; stop and
      // resume never reach the debouncer.
      if (ev.Key == kKeyStop) {
        NewRunContext(ctx);
        stopped_.store(true);
        continue;
      }
      if (ev.Key == kKeyResume) {
        stopped_.store(false);
        continue;
      }
      // "network" is not a speed test key, so after cancelling the run it goes no further;
      // "network.changed" is the key that starts a test.
      if (ev.Key == kKeyNetwork) NewRunContext(ctx);  // aborts a running test
      // Handled before the stopped check, so config updates still apply while stopped.
      if (ev.Key == kKeyOptionsChanged) OnOptionsChanged(ev);
      if (stopped_.load()) continue;
      // Trigger events unwrap to their originating bus event, so the keys compared below and the
      // test's session ID come from the bus event. Schedule events are used as they are.
      if (ev.Type == events::EventType::kTrigger) {
        auto origin = events::GetOriginatingEvent(ev);
        if (!origin) {
          log::Error("received trigger type bandwidth event with no originating event");
          continue;
        }
        ev = std::move(*origin);
      }
      log::Debug("received bandwidth event", {{"event", ev.Key},
                                              {"id", ev.ID.String()},
                                              {"type", std::string(events::ToString(ev.Type))},
                                              {"originating", ev.Key}});
      const bool speed = IsSpeedTestKey(ev.Key);
      // The acknowledgement is sent on the trigger loop before debouncing, so it reports whatever
      // test is running at that moment.
      if (speed && ev.Data) HandleSpeedtestCallback(ctx, ev);
      // Only work goes through the debouncer: an event that does nothing
      // must not replace (and so cancel) a waiting test.
      if (!speed && ev.Key != kKeyTTFB) continue;
      // Each push starts a worker that runs whatever the debouncer holds. Finished workers are
      // pruned first so the list stays bounded by workers still running.
      debounce->Push(std::move(ev));
      std::erase_if(workers, [](const auto& t) { return t->Done(); });
      workers.push_back(Go("bandwidth-tests",
                           [self, debounce] { debounce->RunPending([&](events::Event& e) { self->RunEvent(e); }); }));
    }
    // Requests still waiting are dropped, not run (and failed) on the way out.
    closing_.store(true);
    // Cancels the running test and joins every worker before writing idle, so this idle state is
    // written after any test's own.
    CancelRun();
    for (auto& w : workers) w->Join();
    SetNetworkIdle();
    return Ok();
  }

  // --- the work -------------------------------------------------------------

  void RunEvent(const events::Event& e) {
    // Set during shutdown, so events that had not started yet are dropped without a report.
    if (closing_.load()) return;
    const bool speed = IsSpeedTestKey(e.Key);
    const std::string uuid = e.ID.String();
    // Only speed tests are marked in progress, so acknowledgements during a ttfb run show no test.
    if (speed) SetInProgress(InProgress{uuid, TestTypeOf(e.Key)});
    bool reported = false;
    // Runs under the current run context rather than Collect's ctx, so stop and network triggers
    // abort it.
    Error err = HandleEvent(RunContext(), e, &reported);
    // A disabled content test is neither logged as an error nor reported.
    if (err && !Is(err, ErrContentBandwidthDisabled())) {
      log::Error("error handling bandwidth event", {{"event", e.Key}, {"error", err}});
      // A test that got as far as its report was reported with its outcome.
      if (speed && !reported) SubmitReport(uuid, TestTypeOf(e.Key), err.Message());
    }
    // Cleared on every path, including failures.
    SetInProgress(std::nullopt);
  }

  // Dispatches by key. TTFB problems are logged inside MeasureTimeToFirstByte and never returned;
  // unknown keys do nothing.
  Error HandleEvent(const Context& ctx, const events::Event& e, bool* reported) {
    const std::string uuid = e.ID.String();
    log::Debug("handling bandwidth event", {{"event", e.Key}, {"uuid", uuid}});
    if (e.Key == kKeyTTFB) {
      MeasureTimeToFirstByte(ctx);
      return {};
    }
    if (e.Key == kContent || e.Key == kKeyNetworkChanged || e.Key == kKeyContentRefresh) {
      return DoBandwidthTest(ctx, uuid, std::string(kContent), nullptr, reported);
    }
    if (e.Key == kKeyTopRefresh) {
      ConfigPtr override;
      // A top refresh may carry an override config in its data. Missing or invalid data leaves the
      // override null and the configured top legs in use.
      if (auto d = BandwidthEventDataFrom(e.Data)) override = config::OptionsAs<BandwidthCollectorConfig>(d->Config);
      return DoBandwidthTest(ctx, uuid, std::string(kTop), override, reported);
    }
    return {};
  }

  Error DoBandwidthTest(const Context& ctx, const std::string& uuid, const std::string& type, ConfigPtr override,
                        bool* reported) {
    // Guard object: every return, including early errors, sets the utilization state back to idle.
    struct Idle {
      Bandwidth* b;
      ~Idle() { b->SetNetworkIdle(); }
    } idle{this};
    // The config is read once, so an options change during the test does not affect it.
    auto cfg = GetConfig();
    if (!cfg) return ErrBandwidthNotConfigured();
    std::vector<std::string> engines;
    BandwidthConfig down, up;
    std::int64_t size = 0;
    if (type == kTop) {
      engines = cfg->topEngines;
      down = cfg->topSpeedDown;
      up = cfg->topSpeedUp;
      // Only the two legs come from the override, each clamped by BoundedOverrideLeg; a negative
      // value fails the whole test. Servers, engines and method still come from the current
      // config.
      if (override) {
        log::Info("using override bandwidth config from event", {{"config", override->ToJson()}});
        auto d = BoundedOverrideLeg(override->topSpeedDown);
        if (!d) return d.error();
        auto u = BoundedOverrideLeg(override->topSpeedUp);
        if (!u) return u.error();
        down = *d;
        up = *u;
      }
      size = kTopSelectionSize;
    } else if (type == kContent) {
      // Content counts as disabled only when both legs are; a single disabled leg yields a null
      // summary for that leg.
      if (cfg->fileSpeedDown.isDisabled && cfg->fileSpeedUp.isDisabled) {
        log::Info("content bandwidth measurement is disabled, skipping");
        return ErrContentBandwidthDisabled();
      }
      engines = cfg->fileEngines;
      down = cfg->fileSpeedDown;
      up = cfg->fileSpeedUp;
      // Content selection uses the download leg's transfer size.
      size = cfg->fileSpeedDown.transferBytes;
    } else {
      return ErrInvalidBandwidthTestType();
    }

    // Candidates keep config order, which the "first" method relies on.
    std::vector<SpeedServer> candidates;
    for (const auto& s : cfg->servers) {
      if (std::find(engines.begin(), engines.end(), s.engine) != engines.end()) candidates.push_back(s);
    }
    if (candidates.empty()) return ErrNoCandidateServers();
    // With fallback disabled the pool holds only the selected server, so TryServerPool makes one
    // attempt.
    if (cfg->disableFallback) {
      auto s = SelectSpeedServer(ctx, candidates, size, cfg->selectionMethod);
      if (!s) return s.error();
      candidates = {*s};
    }

    PoolResult r = TryServerPool(ctx, uuid, candidates, size, cfg->selectionMethod, down, up, type);
    // Fatal errors (selection failures) return before any report or measures; other failures are
    // still reported, carrying their message.
    if (r.err && Is(r.err, ErrFatalSpeedTest())) return r.err;
    // A successful content test remembers its server for ttfb URL resolution.
    if (type == kContent && !r.err && r.server) SetBestContentServer(*r.server);

    // With no server, an empty SpeedServer is used: its empty engine maps to 255 and the report's
    // Engine becomes "255".
    const SpeedServer server = r.server.value_or(SpeedServer{});
    bandwidth::Report report;
    report.SessionID = uuid;
    report.DeviceID = deps_.cloud->GetClientVynID();
    report.Timestamp = Millis(deps_.clock->Now());
    report.TestType = type;
    report.Engine = std::to_string(EngineNumber(server.engine));
    report.ServerURL = server.url;
    auto info = deps_.store->VynInfo();
    // The defaults are replaced only by non-empty strings found in vyn_info.
    report.BandwidthTier = "community";
    report.BandwidthGroup = "default";
    if (info.is_object()) {
      if (auto it = info.find("bandwidth_tier"); it != info.end() && it->is_string() && !it->get<std::string>().empty())
        report.BandwidthTier = it->get<std::string>();
      if (auto it = info.find("bandwidth_group");
          it != info.end() && it->is_string() && !it->get<std::string>().empty())
        report.BandwidthGroup = it->get<std::string>();
    }
    // Null legs reach the report as null.
    report.Download = r.down;
    report.Upload = r.up;
    if (r.err) report.Error = r.err.Message();
    if (auto st = deps_.cloud->SubmitBandwidthReport(ctx, report); !st) {
      log::Warn("failed to submit bandwidth report", {{"error", st.error()}});
    }
    *reported = true;

    types::BandwidthMeasures m;
    m.TestUUID = uuid;
    m.SpeedTestServer = server.url;
    if (auto e = EngineNumber(server.engine); e != 255) m.SpeedEngine = static_cast<types::SpeedEngine>(e);
    if (type == kContent) {
      // Attempted bytes are filled only for content tests, with negative sizes clamped to 0.
      m.DownloadAttemptedBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(down.transferBytes, 0));
      m.UploadAttemptedBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(up.transferBytes, 0));
    }
    auto fill = [](const std::shared_ptr<const bandwidth::Summary>& s, std::optional<std::uint32_t>& kbps,
                   types::BandwidthStatus& status, auto& start, auto& end, std::uint64_t& bytes) {
      // A null summary marks the leg failed and leaves its kbps unset.
      if (!s) {
        status = types::BandwidthStatus::kFailed;
        return;
      }
      // ReportedBandwidth is divided by 1000, truncated and clamped to uint32. For example,
      // 94,500,000 gives 94500; a value of zero or less gives 0.
      const double k = s->ReportedBandwidth / 1000.0;
      kbps = k <= 0 ? 0u : k >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(k);
      status = types::BandwidthStatus::kCompleted;
      start = s->StartTime;
      end = s->EndTime;
      bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(s->TotalBytes, 0));
    };
    fill(r.down, m.DownloadKbps, m.DownloadStatus, m.DownloadStartTime, m.DownloadEndTime, m.DownloadBytes);
    fill(r.up, m.UploadKbps, m.UploadStatus, m.UploadStartTime, m.UploadEndTime, m.UploadBytes);
    // Uses the download's PoP when it is non-empty, otherwise the upload's, even if empty.
    if (r.down && !r.down->ServerPoP.empty()) {
      m.ServerPoP = r.down->ServerPoP;
    } else if (r.up) {
      m.ServerPoP = r.up->ServerPoP;
    }
    // Top tests go to peak bandwidth and content tests to content bandwidth. A store failure
    // becomes the returned error after the report has already been submitted.
    auto st = type == kTop ? deps_.store->RecordPeakBandwidth(m) : deps_.store->RecordContentBandwidth(m);
    return st ? Error{} : st.error();
  }

  // Makes at most one attempt per initial candidate and returns the first success with both legs.
  PoolResult TryServerPool(const Context& ctx, const std::string& uuid, std::vector<SpeedServer> candidates,
                           std::int64_t size, const std::string& method, const BandwidthConfig& down,
                           const BandwidthConfig& up, const std::string& type) {
    PoolResult r;
    const std::size_t attempts = candidates.size();
    for (std::size_t i = 0; i < attempts; ++i) {
      // Selects again on each attempt. Round robin advances its shared index each time; the other
      // methods see a list with failed servers removed.
      auto s = SelectSpeedServer(ctx, candidates, size, method);
      if (!s) {
        // Wrapped with both errors as causes, so Is matches ErrFatalSpeedTest as well as the
        // selection error.
        r.err = Error::WithCauses(fmt::format("{}: {}", ErrFatalSpeedTest().Message(), s.error().Message()),
                                  {ErrFatalSpeedTest(), s.error()});
        return r;
      }
      r.server = *s;
      // Clears the previous attempt's results so the outcome reflects only the latest server.
      r.down.reset();
      r.up.reset();
      r.err = {};
      // Upload runs only after download succeeds; a failed download skips upload on that server.
      auto d = RunBandwidthLeg(ctx, uuid, std::string(bandwidth::kDownload), kDiscreteDownloadStatus, down, type, *s);
      if (d) {
        r.down = *d;
        auto u = RunBandwidthLeg(ctx, uuid, std::string(bandwidth::kUpload), kDiscreteUploadStatus, up, type, *s);
        if (u) {
          r.up = *u;
          return r;
        }
        r.err = u.error();
      } else {
        r.err = d.error();
      }
      // Fatal errors end fallback at once.
      if (Is(r.err, ErrFatalSpeedTest())) return r;
      // An aborted run (network change, stop) ends here: trying the other
      // servers under a cancelled context would only fail again.
      if (ctx.Done()) return r;
      if (i + 1 < attempts) {
        log::Warn("bandwidth test failed against server, trying another", {{"server", s->url}, {"error", r.err}});
        // Other methods drop the failed server so the next selection differs. For example, with
        // "first" and servers A, B, C, a failure on A then tries B, then C. Round robin keeps the
        // list and relies on the advancing index.
        if (method != kRoundRobin) {
          auto it = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const SpeedServer& c) { return c.url == s->url && c.engine == s->engine; });
          if (it != candidates.end()) candidates.erase(it);
        }
      }
    }
    // After all attempts, r holds the last server and its error.
    return r;
  }

  // A leg's summary; null for a leg that did not run (disabled, no link).
  vyn::Result<std::shared_ptr<const bandwidth::Summary>> RunBandwidthLeg(
      const Context& ctx, const std::string& uuid, const std::string& direction, std::string_view statusKey,
      const BandwidthConfig& leg, const std::string& type, const SpeedServer& server) {
    // A skipped leg returns a null summary without error, so its status is written as "completed".
    auto r = MeasureBandwidth(ctx, uuid, direction, leg, type, server);
    if (auto st = deps_.store->SetDiscreteString(statusKey, r ? "completed" : "failed"); !st) {
      log::Warn("failed to set bandwidth status", {{"key", std::string(statusKey)}, {"error", st.error()}});
    }
    return r;
  }

  vyn::Result<std::shared_ptr<const bandwidth::Summary>> MeasureBandwidth(const Context& ctx, const std::string& uuid,
                                                                          const std::string& direction,
                                                                          const BandwidthConfig& leg,
                                                                          const std::string& type,
                                                                          const SpeedServer& server) {
    // A disabled leg or a disconnected interface returns null as success, and the test goes on to
    // the next leg.
    if (leg.isDisabled) {
      log::Info("Bandwidth measurement is disabled");
      return nullptr;
    }
    if (!deps_.store->IsNetworkInterfaceConnected()) {
      log::Info("skipping bandwidth - network interface is not connected");
      return nullptr;
    }
    const int engine = EngineNumber(server.engine);
    if (engine == 255) return Fail(Errorf("invalid bandwidth engine: {}", server.engine));
    log::Debug("measuring bandwidth",
               {{"status", direction}, {"type", type}, {"engine", server.engine}, {"url", server.url}});
    // Marks the network busy with this leg's direction and type; a store failure fails the leg
    // before any traffic.
    if (auto st = deps_.store->SetDiscreteMap(kDiscreteNetworkState, {{"status", direction}, {"type", type}}); !st) {
      return Fail(st.error());
    }
    TesterParams p;
    p.engine = engine;
    p.serverURL = server.url;
    p.iterations = leg.runCount;
    p.connections = leg.threadCount;
    p.maxBytes = leg.transferBytes;
    p.maxDuration = leg.maxDuration;
    p.skipVerify = server.skipVerify;
    p.rootCAs = deps_.rootCAs;
    p.primeCache = server.primeCache;
    // Empty when no interface is pinned.
    p.interfaceName = PinnedInterface();
    auto tester = deps_.testers(p);
    if (!tester) return Fail(tester.error());
    const auto se = static_cast<types::SpeedEngine>(engine);
    auto store = deps_.store;
    (*tester)->WithTCPSlowStartThreshold(0.1);
    (*tester)->WithProgressCallback([store, uuid, type, url = server.url, se](const bandwidth::Result& res) {
      // Each progress report is stored with phase "running"; store errors are ignored so progress
      // never fails a test.
      log::Debug("bandwidth test progress", {{"progress", bandwidth::ToJson(res)}});
      types::SpeedProgressMeasure pm;
      pm.TestUUID = uuid;
      pm.TestType = type;
      pm.TestPhase = "running";
      pm.Direction = res.Direction;
      pm.Connections = res.Connections;
      pm.BytesAttempted = res.BytesAttempted;
      pm.BytesTransferred = res.BytesTransferred;
      pm.BytesIgnoredInSlowStart = res.BytesIgnoredInSlowStart;
      pm.TestDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(res.TestDuration);
      pm.Bandwidth = res.Bandwidth;
      pm.SpeedTestServer = url;
      pm.SpeedEngine = se;
      (void)store->RecordBandwidthProgress(pm);
    });
    // A "started" record goes out before measuring. The same record is reused for the final
    // "complete" or "failed" one, keeping its direction, server and engine.
    types::SpeedProgressMeasure pm;
    pm.TestUUID = uuid;
    pm.TestType = type;
    pm.TestPhase = "started";
    pm.Direction = direction;
    pm.SpeedTestServer = server.url;
    pm.SpeedEngine = se;
    (void)deps_.store->RecordBandwidthProgress(pm);

    const bool down = direction == bandwidth::kDownload;
    // Content tests use the basic measures and top tests the peak ones.
    auto summary = type == kContent ? (down ? (*tester)->MeasureBasicDownload(ctx) : (*tester)->MeasureBasicUpload(ctx))
                                    : (down ? (*tester)->MeasurePeakDownload(ctx) : (*tester)->MeasurePeakUpload(ctx));
    // A run that moved zero bytes counts as a failure.
    const bool ok = summary && summary->TotalBytes > 0;
    pm.TestPhase = ok ? "complete" : "failed";
    if (ok) {
      pm.BytesTransferred = summary->TotalBytes;
      pm.Bandwidth = summary->ReportedBandwidth;
      pm.TestDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(summary->TotalTime);
    }
    (void)deps_.store->RecordBandwidthProgress(pm);
    // Errors are returned only after the final progress record, so the store always sees how the
    // leg ended.
    if (!summary) {
      log::Error("error running measure: ", {{"error", summary.error()}});
      return Fail(summary.error());
    }
    if (summary->TotalBytes == 0) {
      log::Error("no bytes transferred");
      return Fail(Errorf("no bytes transferred"));
    }
    return std::make_shared<const bandwidth::Summary>(std::move(*summary));
  }

  // A single candidate is returned without consulting the method, so round robin does not advance
  // then. Unknown methods fall through to the ping race.
  vyn::Result<SpeedServer> SelectSpeedServer(const Context& ctx, const std::vector<SpeedServer>& candidates,
                                             std::int64_t size, const std::string& method) {
    if (candidates.empty()) return Fail(ErrNoCandidateServers());
    if (candidates.size() == 1) return candidates.front();
    const auto n = static_cast<std::int64_t>(candidates.size());
    if (method == "first") return candidates.front();
    if (method == "random") return candidates[static_cast<std::size_t>(deps_.random->Int63n(n))];
    // The server index is shared across tests and attempts, so picks rotate through the list.
    if (method == kRoundRobin) return candidates[NextIndex(server_index_, n)];
    return FindBestServer(ctx, candidates, size);
  }

  // Builds a race URL per candidate; owner maps each URL's index back to its candidate. For
  // example, candidates [vyn A, unknown B, iperf C] give URLs for A and C with owner [0, 2], so a
  // race win of 1 selects C.
  vyn::Result<SpeedServer> FindBestServer(const Context& ctx, const std::vector<SpeedServer>& candidates,
                                          std::int64_t size) {
    std::vector<std::string> urls;
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto u = SelectionPingerURL(candidates[i], size);
      // A candidate whose URL cannot be parsed fails the whole selection, unlike unknown engines,
      // which are skipped.
      if (!u) return Fail(u.error());
      if (!*u) continue;
      urls.push_back(**u);
      owner.push_back(i);
    }
    if (urls.empty()) return Fail(ErrNoCandidateServers());
    auto best = deps_.race(ctx, urls, PinnedInterface());
    if (!best) return Fail(best.error());
    // Guards against a race returning an index outside the URL list.
    if (*best >= owner.size()) return Fail(Errorf("selected pinger matches no speed server"));
    return candidates[owner[*best]];
  }

  // --- web time to first byte -------------------------------------------

  void MeasureTimeToFirstByte(const Context& ctx) {
    auto cfg = GetConfig();
    if (!cfg) {
      log::Error("bandwidth collector not configured, cannot measure TTFB");
      return;
    }
    // A run context already cancelled skips the measurement.
    if (ctx.Done()) {
      log::Debug("measure TTFB stopped");
      return;
    }
    if (!deps_.store->IsNetworkInterfaceConnected()) {
      log::Info("skipping ttfb - network interface is not connected");
      return;
    }
    // Empty when no URLs are configured and no vyn or wave content server can be found.
    std::vector<std::string> urls = ResolveTTFBURLs(ctx, *cfg);
    if (urls.empty()) {
      log::Error("skipping ttfb testing, no valid URL configured");
      return;
    }
    const std::string& method = cfg->web.selectionMethod;
    // With fallback disabled, one URL is picked up front and only that one is tried.
    if (cfg->web.disableFallback) {
      auto u = SelectWebURL(urls, method);
      if (!u) return;
      urls = {*u};
    }
    Error last;
    const std::size_t attempts = urls.size();
    // Uses the same fallback scheme as TryServerPool: round robin keeps the list, and other
    // methods remove each failed URL.
    for (std::size_t i = 0; i < attempts; ++i) {
      auto u = SelectWebURL(urls, method);
      if (!u) {
        last = u.error();
        break;
      }
      auto m = TryTTFB(ctx, *u, cfg->web.timeout);
      // On success the URL and the measurement are recorded; store failures are only logged.
      if (m) {
        log::Debug("measuring time to first byte", {{"selectionMethod", method}, {"url", *u}});
        if (auto st = deps_.store->SetDiscreteString(kDiscreteWebURL, *u); !st) {
          log::Warn("failed to set web responsiveness url", {{"error", st.error()}});
        }
        if (auto st = deps_.store->RecordWebContent(*m); !st) {
          log::Warn("failed to record web content", {{"error", st.error()}});
        }
        return;
      }
      last = m.error();
      // A cancelled context stops fallback to further URLs.
      if (ctx.Done()) break;
      if (i + 1 < attempts) {
        log::Warn("ttfb measurement failed, trying another URL", {{"url", *u}, {"error", last}});
        if (method != kRoundRobin) std::erase(urls, *u);
      }
    }
    if (last) log::Warn("ttfb measurement failed", {{"error", last}});
  }

  // Probes with the sensor's own resolver unless the host is under .local or the policy refuses. A
  // DNS failure with the own resolver is retried once with the system resolver while the context
  // is live.
  vyn::Result<types::WebContentMeasures> TryTTFB(const Context& ctx, const std::string& url, Duration timeout) {
    auto parsed = config::ParseUrl(url);
    const std::string host = parsed ? parsed->Hostname() : std::string();
    const bool local = host.ends_with(".local") || host.ends_with(".local.");
    // Without a policy function the own resolver is always allowed for non-.local hosts.
    const bool policy = deps_.ownResolverAllowed != nullptr;
    const bool own = !local && (!policy || deps_.ownResolverAllowed());
    ProbeOptions o;
    // A timeout of zero or less leaves ProbeOptions' default.
    if (timeout > Duration::zero()) o.timeout = timeout;
    o.rootCAs = deps_.rootCAs;
    auto m = ProbeURL(ctx, url, own ? OwnResolver() : *deps_.systemResolver, o);
    if (!m && own && Is(m.error(), ErrDNSLookup()) && !ctx.Done()) {
      log::Debug("TTFB DNS lookup failed, retrying with system resolver", {{"url", url}, {"error", m.error()}});
      m = ProbeURL(ctx, url, *deps_.systemResolver, o);
    }
    return m;
  }

  std::vector<std::string> ResolveTTFBURLs(const Context& ctx, const BandwidthCollectorConfig& cfg) {
    // Configured URLs always win.
    if (!cfg.web.urls.empty()) return cfg.web.urls;
    // Otherwise the remembered content server is used. When none is remembered, one is selected
    // (possibly by ping race) from content-engine servers and remembered.
    std::optional<SpeedServer> server = BestContentServer();
    if (!server) {
      std::vector<SpeedServer> candidates;
      for (const auto& s : cfg.servers) {
        if (std::find(cfg.fileEngines.begin(), cfg.fileEngines.end(), s.engine) != cfg.fileEngines.end())
          candidates.push_back(s);
      }
      auto s = SelectSpeedServer(ctx, candidates, cfg.fileSpeedDown.transferBytes, cfg.selectionMethod);
      if (!s) {
        log::Debug("speed server selection failed for ttfb, falling back", {{"error", s.error()}});
      } else {
        server = *s;
        SetBestContentServer(*s);
      }
    }
    // Only vyn and wave servers serve as ttfb URLs; any other engine yields no URL.
    if (server && (server->engine == "vyn" || server->engine == "wave")) {
      log::Debug("ttfb using best speed URL", {{"url", server->url}});
      return {server->url};
    }
    return {};
  }

  // Unknown methods fall back to round robin here, not to a race.
  vyn::Result<std::string> SelectWebURL(const std::vector<std::string>& urls, const std::string& method) {
    if (urls.empty()) return Fail(Errorf("no candidate URLs"));
    const auto n = static_cast<std::int64_t>(urls.size());
    if (method == "first") return urls.front();
    if (method == "random") return urls[static_cast<std::size_t>(deps_.random->Int63n(n))];
    // ttfb has its own index, separate from the server rotation.
    return urls[NextIndex(ttfb_index_, n)];
  }

  // --- events and state -----------------------------------------------------

  void HandleSpeedtestCallback(const Context& ctx, const events::Event& e) {
    // Only events whose data yields a command ID are acknowledged.
    auto data = BandwidthEventDataFrom(e.Data);
    if (!data) {
      log::Info("received speed test event with no data, ignoring");
      return;
    }
    if (data->CommandID.empty()) {
      log::Info("speed test event has no commandID, ignoring");
      return;
    }
    nlohmann::ordered_json j;
    // test_uuid is the event's ID, the same value the test later uses as its report session ID.
    j["test_uuid"] = e.ID.String();
    if (auto p = GetInProgress()) {
      j["in_progress_test_uuid"] = p->uuid;
      j["in_progress_test_type"] = p->type;
    }
    std::string payload;
    try {
      // The replace handler substitutes invalid UTF-8 instead of throwing; the catch covers any
      // other dump failure.
      payload = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& ex) {
      log::Error("error marshaling bandwidth callback payload", {{"error", std::string(ex.what())}});
      return;
    }
    if (auto st = deps_.cloud->SendCommandAck(ctx, data->CommandID, payload); !st) {
      log::Warn("failed to send speed test acknowledgement", {{"error", st.error()}});
    }
  }

  void OnOptionsChanged(const events::Event& e) {
    auto origin = events::GetOriginatingEvent(e);
    // The new options are the originating event's Data, held as config::CollectorOptionsPtr.
    const config::CollectorOptionsPtr* opts = origin ? origin->Data.get<config::CollectorOptionsPtr>() : nullptr;
    auto cfg = opts ? config::OptionsAs<BandwidthCollectorConfig>(*opts) : nullptr;
    if (!cfg) {
      log::Error("could not refresh bandwidth config: invalid options.changed event data",
                 {{"data", origin ? origin->Data.ToJson() : nlohmann::ordered_json()}});
      return;
    }
    // A new config also forgets the remembered content server, so ttfb re-selects from the new
    // server list.
    SetConfig(std::move(cfg));
    std::lock_guard l(mu_);
    best_content_.reset();
  }

  // A failure-only report. It uses a background context so it is still sent after the run context
  // was cancelled.
  void SubmitReport(const std::string& uuid, const std::string& type, const std::string& error) {
    bandwidth::Report r;
    r.SessionID = uuid;
    r.DeviceID = deps_.cloud->GetClientVynID();
    r.Timestamp = Millis(deps_.clock->Now());
    r.TestType = type;
    r.Error = error;
    if (auto st = deps_.cloud->SubmitBandwidthReport(Context::Background(deps_.clock), r); !st) {
      log::Warn("failed to submit bandwidth report", {{"error", st.error()}});
    }
  }

  // Swaps the config under the lock, then publishes only the content legs, renaming
  // file_speed_down and file_speed_up to content_down and content_up. A missing leg is published
  // as an empty object.
  void SetConfig(ConfigPtr cfg) {
    {
      std::lock_guard l(mu_);
      config_ = cfg;
    }
    // cfg is non-null here; both callers return earlier on a null config.
    const auto j = cfg->ToJson();
    types::Json v = types::Json::object();
    v["content_down"] = j.value("file_speed_down", types::Json::object());
    v["content_up"] = j.value("file_speed_up", types::Json::object());
    if (auto st = deps_.store->SetDiscreteMap(kDiscreteConfig, std::move(v)); !st) {
      log::Warn("failed to set bandwidth config", {{"error", st.error()}});
    }
  }
  ConfigPtr GetConfig() const {
    std::lock_guard l(mu_);
    return config_;
  }
  void SetBestContentServer(const SpeedServer& s) {
    std::lock_guard l(mu_);
    best_content_ = s;
  }
  std::optional<SpeedServer> BestContentServer() const {
    std::lock_guard l(mu_);
    return best_content_;
  }
  void SetInProgress(std::optional<InProgress> p) {
    std::lock_guard l(mu_);
    in_progress_ = std::move(p);
  }
  std::optional<InProgress> GetInProgress() const {
    std::lock_guard l(mu_);
    return in_progress_;
  }
  // Swaps in a new cancellable context, then cancels the old one outside the lock, so a test
  // reading RunContext after the swap gets the live one.
  void NewRunContext(const Context& parent) {
    auto [c, cancel] = WithCancel(parent);
    CancelFunc old;
    {
      std::lock_guard l(mu_);
      old = std::exchange(run_cancel_, cancel);
      run_ctx_ = c;
    }
    old();
  }
  // Cancels the current run context without replacing it.
  void CancelRun() {
    CancelFunc c;
    {
      std::lock_guard l(mu_);
      c = run_cancel_;
    }
    c();
  }
  Context RunContext() const {
    std::lock_guard l(mu_);
    return run_ctx_;
  }
  void SetNetworkIdle() {
    if (auto st = deps_.store->SetDiscreteMap(kDiscreteNetworkState, {{"status", "idle"}}); !st) {
      log::Warn("failed to set network utilization state", {{"error", st.error()}});
    }
  }
  std::string PinnedInterface() const { return deps_.pinnedInterface ? deps_.pinnedInterface() : std::string(); }
  // Created lazily on first use and cached in deps_; the lock keeps concurrent workers from
  // creating two.
  Resolver& OwnResolver() {
    std::lock_guard l(mu_);
    if (!deps_.ownResolver) deps_.ownResolver = NewTrackingResolver(SystemDNSServers());
    return *deps_.ownResolver;
  }
  // Advances the index atomically and returns the new value modulo n. For example, from -1 with n
  // = 3 it yields 0, 1, 2, 0. The modulo keeps the result in range when n shrinks between calls.
  static std::size_t NextIndex(std::atomic<std::int32_t>& index, std::int64_t n) {
    std::int32_t cur = index.load();
    std::int32_t next;
    do {
      next = static_cast<std::int32_t>((static_cast<std::int64_t>(cur) + 1) % n);
    } while (!index.compare_exchange_weak(cur, next));
    return static_cast<std::size_t>(next);
  }

  BandwidthDeps deps_;
  mutable std::mutex mu_;
  // Replaced whole on each change; readers keep the snapshot they took.
  ConfigPtr config_;
  // The server of the last successful content test, or the one ttfb selected.
  std::optional<SpeedServer> best_content_;
  std::optional<InProgress> in_progress_;
  // The context tests run under; replaced by NewRunContext, which cancels the previous one.
  Context run_ctx_;
  CancelFunc run_cancel_;
  // Start at -1 so the first round-robin pick is index 0.
  std::atomic<std::int32_t> ttfb_index_{-1};
  std::atomic<std::int32_t> server_index_{-1};
  // Set by "stop" and cleared by "resume".
  std::atomic<bool> stopped_{false};
  // Set once when Collect is exiting; it is never cleared.
  std::atomic<bool> closing_{false};
};

}  // namespace

// Sentinel errors that callers compare with Is.
const Error& ErrBandwidthNotConfigured() {
  static const Error e = Error::Sentinel("bandwidth collector not configured");
  return e;
}
const Error& ErrContentBandwidthDisabled() {
  static const Error e = Error::Sentinel("content bandwidth measurement is disabled");
  return e;
}
const Error& ErrInvalidBandwidthTestType() {
  static const Error e = Error::Sentinel("invalid bandwidth test type");
  return e;
}
const Error& ErrNoCandidateServers() {
  static const Error e = Error::Sentinel("no candidate servers match the specified engines");
  return e;
}
const Error& ErrTestCanceledByNewEvent() {
  static const Error e = Error::Sentinel("test canceled due to new event");
  return e;
}
// Marks errors that end server fallback and skip the test's report.
const Error& ErrFatalSpeedTest() {
  static const Error e = Error::Sentinel("fatal speed test error");
  return e;
}

// A typed payload is used directly. Other payloads are read through their JSON form, and a
// non-object gives nullopt.
std::optional<BandwidthEventData> BandwidthEventDataFrom(const events::Payload& data) {
  if (const auto* d = data.get<BandwidthEventData>()) return *d;
  // Any other request type, through its JSON form.
  const nlohmann::ordered_json j = data.ToJson();
  if (!j.is_object()) return std::nullopt;
  BandwidthEventData out;
  // Both spellings are accepted; when both are present, "command_id" wins because it is read last.
  for (const char* key : {"commandId", "command_id"}) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out.CommandID = it->get<std::string>();
  }
  if (auto it = j.find("config"); it != j.end() && it->is_object()) {
    auto c = BandwidthCollectorConfig::FromJson(*it);
    // An invalid config is logged and dropped while the command ID is kept, so the request still
    // runs with the configured legs.
    if (!c) {
      log::Warn("ignoring invalid bandwidth config in request", {{"error", c.error()}});
    } else {
      out.Config = std::make_shared<const BandwidthCollectorConfig>(std::move(*c));
    }
  }
  return out;
}

std::shared_ptr<BandwidthStore> BandwidthStoreFrom(std::shared_ptr<vynstore::VynStore> store,
                                                   std::shared_ptr<Clock> clock) {
  return std::make_shared<VynStoreAdapter>(std::move(store), std::move(clock));
}

std::shared_ptr<Collector> NewBandwidth(BandwidthDeps deps) { return std::make_shared<Bandwidth>(std::move(deps)); }

vyn::Result<std::optional<std::string>> SelectionPingerURL(const SpeedServer& s, std::int64_t size) {
  if (s.engine == "vyn" || s.engine == "wave") {
    std::string u = s.url;
    if (!u.ends_with('/')) u += '/';
    u += "__down?bytes=" + std::to_string(size);
    if (s.skipVerify) u += "#skipverify=1";
    return u;
  }
  if (s.engine == "iperf" || s.engine == "tr471") {
    // Stored without a scheme as "host[:port]" (brackets around IPv6);
    // a URL parser would read "name:port" as a scheme.
    std::string_view text = s.url;
    std::string host;
    if (auto p = text.find("://"); p != std::string_view::npos) {
      auto u = config::ParseUrl(text);
      if (!u) return Fail(Errorf("failed to parse {} URL {:?}: {}", s.engine, s.url, u.error().Message()));
      host = u->Hostname();
    } else {
      auto hp = udpst::ParseServer(text);
      if (!hp) return Fail(Errorf("failed to parse {} URL {:?}: {}", s.engine, s.url, hp.error().Message()));
      host = hp->host;
    }
    if (host.empty()) return Fail(Errorf("failed to parse {} URL {:?}: missing host", s.engine, s.url));
    // An IPv6 host gets its brackets back so the result parses as a URL.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "icmp://" + host;
  }
  log::Warn("unknown engine skipping selection", {{"engine", s.engine}});
  return std::optional<std::string>();
}

// Rejects negative values, then clamps each limit. For example, 200 connections become 64 and a
// maximum of ten minutes becomes five.
vyn::Result<BandwidthConfig> BoundedOverrideLeg(const BandwidthConfig& leg) {
  if (leg.threadCount < 0 || leg.runCount < 0 || leg.transferBytes < 0 || leg.maxDuration < Duration::zero()) {
    return Fail(Errorf("invalid override bandwidth config: negative values are not allowed"));
  }
  BandwidthConfig out = leg;
  out.threadCount = std::min(out.threadCount, kMaxOverrideConnections);
  out.runCount = std::min(out.runCount, kMaxOverrideRuns);
  out.transferBytes = std::min(out.transferBytes, kMaxOverrideBytes);
  out.maxDuration = std::min(out.maxDuration, kMaxOverrideDuration);
  return out;
}

}  // namespace vyn::collectors
