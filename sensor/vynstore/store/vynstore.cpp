/*
 * Builds and runs the sensor's measurement store: a factory creates a VynStore, Build wires the
 * datasets, their aggregates, a measure router, a manager and an on-disk or in-memory data store,
 * and Start/Stop run and cancel them under one child context. Collectors push measures through the
 * router and discrete values through the registry, whose updates feed the shared dimension
 * builder. Queries read the manager's record buffers or stream from the data store. While a cloud
 * client is set and the store is running, a re-armed timer builds a summary every kSummaryEvery
 * and submits it gzip-encoded with back-off, one submission at a time.
 */
#include "sensor/vynstore/store/vynstore.h"

#include <charconv>
#include <system_error>

#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/filestore/file_store.h"
#include "sensor/vynstore/filestore/gzip.h"
#include "sensor/vynstore/filestore/layout.h"

namespace vyn::vynstore {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using datasets::Dataset;
using datasets::DatasetType;

namespace {

// Default record-buffer size: the manager's fallback, what BufferCapacity reports for unknown
// keys, and the size for datasets whose interval exceeds 30 minutes.
constexpr std::size_t kUnknownBufferCapacity = 300;

// Floors to whole milliseconds, so 1.9 ms after the epoch gives 1 and times before the epoch round
// toward more negative values.
std::int64_t Millis(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// Best effort: each failure is only logged, so a locked or unreadable legacy file never stops the
// store from being built.
void RemoveLegacyDatabase(const fs::path& data_dir) {
  const fs::path db = data_dir / "vynstore.db";
  std::error_code ec;
  // If the existence check itself fails, exists returns false and nothing is removed or logged.
  if (!fs::exists(db, ec)) return;
  log::Info("removing old vynstore.db file", {{"path", db.string()}});
  // A false return without an error code means the file was already gone, which is not worth a
  // warning.
  if (!fs::remove(db, ec) && ec) log::Warn("failed to remove old vynstore.db file", {{"error", ec.message()}});
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = db.string() + suffix;
    // The companion files are tried even when the main file could not be removed; a missing
    // companion is expected and stays silent.
    if (fs::remove(companion, ec); ec && ec != std::errc::no_such_file_or_directory) {
      log::Warn("failed to remove old database file", {{"path", companion.string()}, {"error", ec.message()}});
    }
  }
}

// Buffer sizes: a day of minutes for the main datasets, five minutes of
// seconds, a day of half-hours; 25 results for per-measurement datasets.
std::size_t BufferSizeFor(const Dataset& ds) {
  // Keys matched here win over the interval rules below, so "speed_1m" gets 48 rather than the 60
  // its one-minute interval would give.
  static const std::map<std::string, std::size_t, std::less<>> overrides = {
      {"responsiveness_1m", 1440},     {"scores_1m", 1440}, {"wifi_link_1m", 1440},
      {"web_responsiveness_1m", 1440}, {"speed_1m", 48},
  };
  if (auto it = overrides.find(ds.Key()); it != overrides.end()) return it->second;
  const Duration iv = ds.Interval();
  // Interval rules, first match wins: zero or negative (per-measurement) gives 25, one second or
  // less 300, up to a minute 60, up to 30 minutes 48, anything longer the default 300.
  if (iv <= Duration::zero()) return 25;
  if (iv <= 1s) return 300;
  if (iv <= 1min) return 60;
  if (iv <= 30min) return 48;
  return kUnknownBufferCapacity;
}

Error UnknownDataset(std::string_view key) { return Errorf("dataset not found: {}", key); }

}  // namespace

// Ephemeral mode needs the exact value "1"; any other value, empty included, selects the file
// store with spooling always on.
StoreMode StoreModeFromEnv(const Env& env) {
  if (env.Get("VYN_EPHEMERAL_MODE") == "1")
    return {std::string(kEngineEphemeral), env.Get("VYN_STORE_PUSH_FAILURES") == "1"};
  return {std::string(kEngineFileStore), true};
}

// Shared by CloudSaver and SummaryTick so both send identical bytes: compact JSON plus a trailing
// newline, then gzip.
Result<std::string> EncodeSummaryBody(const VynSummary& s) {
  std::string json = ToJson(s);
  json.push_back('\n');
  return GzipCompress(json);
}

Status CloudSaver::SubmitSummary(const Context& ctx, const VynSummary& s) {
  auto body = EncodeSummaryBody(s);
  if (!body) return Fail(body.error());
  return client_->SubmitSummary(ctx, *body);
}

// Members are initialised in declaration order, so opts_ is filled before clock_ and env_ read
// their fallbacks from it. The summary builder's buffer lookup returns null until Build has set
// manager_.
VynStore::VynStore(VynStoreOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : SystemClock()),
      env_(opts_.env ? *opts_.env : static_cast<const Env&>(DefaultEnv())),
      summary_(clock_, [this](std::string_view key) { return manager_ ? manager_->RecordBuffer(key) : nullptr; }) {}

// Safe to run on a store that never started or was already stopped, since Stop returns Ok in both
// cases.
VynStore::~VynStore() { (void)Stop(); }

Result<std::shared_ptr<VynStore>> NewVynStore(const fs::path& data_dir, bool spool_enabled, bool wifi_supported,
                                              bool nearby_ap_supported, std::string engine,
                                              std::shared_ptr<VynCloudClient> cloud) {
  VynStoreOptions o;
  o.data_dir = data_dir;
  o.spool_enabled = spool_enabled;
  o.wifi_supported = wifi_supported;
  o.nearby_ap_supported = nearby_ap_supported;
  o.engine = std::move(engine);
  o.cloud = std::move(cloud);
  return NewVynStore(std::move(o));
}

// The constructor is private, so this factory is the only way to get a store; if Build fails the
// half-built store is dropped and only the error is returned.
Result<std::shared_ptr<VynStore>> NewVynStore(VynStoreOptions opts) {
  std::shared_ptr<VynStore> s(new VynStore(std::move(opts)));
  if (auto st = s->Build(); !st) return Fail(st.error());
  return s;
}

Status VynStore::Build() {
  // The engine name becomes a directory name.
  if (!ValidDatasetKey(opts_.engine)) return Failf("invalid storage engine {:?}", opts_.engine);
  // Runs before the data store is opened so the old single-file database is gone before the engine
  // directory is used.
  RemoveLegacyDatabase(opts_.data_dir);
  auto data = NewDataStore(opts_.engine, opts_.data_dir / "vynstore" / opts_.engine, clock_, opts_.store_random);
  if (!data) return Fail(data.error());
  data_ = std::move(*data);
  log::Info("vynstore: using storage engine", {{"engine", opts_.engine}});

  if (opts_.cloud) cloud_saver_ = std::make_unique<CloudSaver>(opts_.cloud);
  if (opts_.spool_enabled) spool_dir_ = opts_.data_dir / "spool";

  // One dimension builder is shared by every dataset and by the discrete registry, whose callback
  // pushes each discrete update into it.
  builder_ = std::make_shared<datasets::DimensionBuilder>(clock_);
  discretes_ =
      std::make_unique<types::DiscreteRegistry>([b = builder_](const types::DiscreteValue& v) { b->Update(v); });

  using namespace datasets;
  auto vynit = std::make_shared<Vynit>(builder_, clock_);
  auto resp = std::make_shared<Responsiveness>(builder_, clock_);
  auto speed = std::make_shared<Speed>(builder_, clock_);
  auto progress = std::make_shared<SpeedProgress>(builder_, clock_);
  auto web = std::make_shared<Web>(builder_, clock_);
  auto scores = std::make_shared<Scores>(builder_, clock_);
  auto reliability = std::make_shared<Reliability>(builder_, clock_);
  auto digest = std::make_shared<DigestDataset>(builder_, clock_);
  auto telemetry = std::make_shared<SystemTelemetry>(builder_, clock_);
  // base lists the datasets measures are routed to; the WiFi and nearby-AP datasets join it only
  // when the platform supports them.
  std::vector<std::shared_ptr<datasets::Dataset>> base = {vynit,  resp,        speed,  progress, web,
                                                          scores, reliability, digest, telemetry};
  std::shared_ptr<WiFiLink> wifi;
  std::shared_ptr<NearbyAP> nearby;
  if (opts_.wifi_supported) {
    wifi = std::make_shared<WiFiLink>(builder_, clock_);
    base.push_back(wifi);
  }
  if (opts_.nearby_ap_supported) {
    nearby = std::make_shared<NearbyAP>(builder_, clock_);
    base.push_back(nearby);
  }

  // all starts with the nine core datasets only, so the optional WiFi and nearby-AP datasets are
  // appended after the aggregates, each once, with WiFi followed by its own aggregates.
  std::vector<std::shared_ptr<datasets::Dataset>> all(base.begin(), base.begin() + 9);
  // Builds aggregate datasets of src at each interval and appends them to all; the first failure
  // aborts Build.
  auto chain = [&](std::shared_ptr<datasets::Dataset> src, std::vector<Duration> ivs) -> Status {
    auto aggs = BuildAggregateDatasets(std::move(src), ivs, clock_);
    if (!aggs) return Fail(aggs.error());
    all.insert(all.end(), aggs->begin(), aggs->end());
    return Ok();
  };
  // Most sources get 1-minute and 30-minute aggregates; web and speed get only 1-minute ones and
  // the nearby-AP dataset none.
  for (auto& [src, ivs] :
       std::vector<std::pair<std::shared_ptr<datasets::Dataset>, std::vector<Duration>>>{{vynit, {1min, 30min}},
                                                                                         {resp, {1min, 30min}},
                                                                                         {scores, {1min, 30min}},
                                                                                         {reliability, {1min, 30min}},
                                                                                         {digest, {1min, 30min}},
                                                                                         {telemetry, {1min, 30min}},
                                                                                         {web, {1min}},
                                                                                         {speed, {1min}}}) {
    if (auto st = chain(src, ivs); !st) return st;
  }
  if (wifi) {
    all.push_back(wifi);
    if (auto st = chain(wifi, {1min, 30min}); !st) return st;
  }
  if (nearby) all.push_back(nearby);

  router_ = NewMeasureRouter(base);
  ManagerConfig cfg;
  cfg.DefaultRecordBufferSize = kUnknownBufferCapacity;
  cfg.MaxFetchDuration = 24h;
  // Buffer sizes must be in the config before the manager is created; e.g. a 30-minute aggregate
  // gets 48 slots, a day of half-hours.
  for (const auto& ds : all) cfg.RecordBufferSizes[ds->Key()] = BufferSizeFor(*ds);
  auto m = datasets::Manager::New(all, data_, std::move(cfg), clock_);
  if (!m) return Fail(m.error());
  manager_ = *m;

  for (const auto& ds : all) {
    // Per-second datasets keep a day; per-measurement datasets and the
    // aggregates two.
    const Duration iv = ds->Interval();
    // A 1-second dataset keeps 24h; a per-measurement dataset (interval zero) and a 1-minute
    // aggregate (1min is not below 1min) keep 48h.
    const auto retention = iv > Duration::zero() && iv < 1min ? 24h : 48h;
    // A retention failure is logged and skipped, so the store still builds with that dataset's
    // default retention.
    if (auto st = data_->SetRetention(ds->Key(), retention); !st) {
      log::Warn("failed to set dataset retention", {{"dataset", ds->Key()}, {"error", st.error()}});
    }
  }
  return Ok();
}

Status VynStore::Start(const Context& ctx) {
  Context run;
  {
    std::unique_lock l(mu_);
    // Start works once: after Stop, stopped_ stays set and the store cannot be restarted.
    if (started_ || stopped_) return Ok();
    // Default discrete keys are registered only once; if registration fails, started_ stays false
    // and a later Start retries it.
    if (!registered_) {
      if (auto st = discretes_->RegisterDefaults(); !st) return st;
      registered_ = true;
    }
    started_ = true;
    // The run context is a child of ctx, so Stop can cancel every component without cancelling the
    // caller's context.
    auto [c, cancel] = WithCancel(ctx);
    run_ctx_ = c;
    cancel_ = cancel;
    run = c;
  }
  // Runs after the lock is released because StartSummaryTask takes mu_ itself and needs run_ctx_,
  // which is set just above.
  StartSummaryTask();
  manager_->Start(run);
  data_->Start(run);
  return Ok();
}

Status VynStore::Stop() {
  {
    std::unique_lock l(mu_);
    // A store that was never started has no cancel_ to call, so Stop does nothing and cannot mark
    // it stopped.
    if (!started_ || stopped_) return Ok();
    stopped_ = true;
  }
  // Cancelling first lets the manager and data store see cancellation before they are told to
  // stop; the data store stops last and its status is returned.
  cancel_();
  StopSummaryTask();
  manager_->Stop();
  return data_->Stop();
}

// ---------------------------------------------------------------------------
// Measures

Status VynStore::RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) {
  router_->RecordInternetResponsiveness(m);
  return Ok();
}
Status VynStore::RecordFirstHopResponsiveness(const types::ResponsivenessMeasures& m) {
  router_->RecordFirstHopResponsiveness(m);
  return Ok();
}
Status VynStore::RecordVynitResponsiveness(std::string_view endpoint, const types::ResponsivenessMeasures* m) {
  router_->RecordVynitResponsiveness(endpoint, m);
  return Ok();
}
Status VynStore::RecordContentBandwidth(const types::BandwidthMeasures& m) {
  router_->RecordContentBandwidth(m);
  return Ok();
}
Status VynStore::RecordPeakBandwidth(const types::BandwidthMeasures& m) {
  router_->RecordPeakBandwidth(m);
  return Ok();
}
Status VynStore::RecordBandwidthProgress(const types::SpeedProgressMeasure& m) {
  router_->RecordBandwidthProgress(m);
  return Ok();
}
Status VynStore::RecordWiFiMeasures(const types::WiFiMeasures& m) {
  router_->RecordWiFiMeasures(m);
  return Ok();
}
// Taken by value so the copy can be anonymised at the current identifiable level before routing,
// leaving the caller's measures untouched.
Status VynStore::RecordWebContent(types::WebContentMeasures m) {
  m.AnonymizeAsNeeded(IdentifiableLevel());
  router_->RecordWebContent(m);
  return Ok();
}
Status VynStore::RecordSystemMeasures(const types::SystemMeasures& m) {
  router_->RecordSystemMeasures(m);
  return Ok();
}
Status VynStore::RecordNearbyAPs(std::vector<types::NearbyAPMeasure> aps) {
  // The level is read once so every access point in the batch is anonymised the same way.
  const std::string level = IdentifiableLevel();
  for (auto& ap : aps) ap.AnonymizeAsNeeded(level);
  router_->RecordNearbyAPs(aps);
  return Ok();
}

// ---------------------------------------------------------------------------
// Discrete values

Status VynStore::SetDiscrete(std::string_view key, types::Comparable value, Time t) {
  return discretes_->SetDiscrete(key, std::move(value), t);
}
Status VynStore::SetDiscreteString(std::string_view key, std::string v, Time t) {
  return discretes_->SetDiscreteString(key, std::move(v), t);
}
Status VynStore::SetDiscreteInt(std::string_view key, std::int64_t v, Time t) {
  return discretes_->SetDiscreteInt(key, v, t);
}
Status VynStore::SetDiscreteFloat(std::string_view key, double v, Time t) {
  return discretes_->SetDiscreteFloat(key, v, t);
}
Status VynStore::SetDiscreteMap(std::string_view key, types::Json v, Time t) {
  return discretes_->SetDiscreteMap(key, std::move(v), t);
}
Status VynStore::SetDiscreteFromExternal(std::string_view key, std::string_view json) {
  // External values carry no time of their own and are stamped with the store's clock.
  return discretes_->SetDiscreteFromExternal(key, json, clock_->Now());
}
Result<std::vector<types::DiscreteValue>> VynStore::Discrete(const std::vector<std::string>& keys) const {
  return discretes_->Discrete(keys);
}
Result<std::string> VynStore::DiscreteAsJSON(const std::vector<std::string>& keys) const {
  return discretes_->DiscreteAsJSON(keys);
}
void VynStore::ClearDiscrete() { discretes_->ClearDiscrete(); }
std::string VynStore::IdentifiableLevel() const { return discretes_->IdentifiableLevel(); }
void VynStore::SetIdentifiableLevel(std::string level) {
  log::Info("set identifiable level", {{"level", level}});
  discretes_->SetIdentifiableLevel(std::move(level));
}

bool VynStore::IsNetworkInterfaceConnected() const {
  // A lookup error counts as not connected rather than failing the caller.
  auto vals = discretes_->Discrete({"network_interface"});
  if (!vals) {
    log::Error("Failed to get network interface", {{"error", vals.error()}});
    return false;
  }
  // Only the first map-valued entry decides: connected when its "type" is a string other than
  // "None"; no such entry means not connected.
  for (const auto& v : *vals) {
    if (!v.Value || v.Value->kind() != types::Comparable::Kind::kMap) continue;
    const auto& obj = v.Value->Value();
    auto it = obj.find("type");
    return it != obj.end() && it->is_string() && it->get<std::string>() != "None";
  }
  return false;
}

// ---------------------------------------------------------------------------
// Records

Result<std::vector<datasets::RecordPtr>> VynStore::RecordsCreatedAfter(std::string_view key, Time t) const {
  // A null buffer means the manager has no dataset with this key.
  auto buf = manager_->RecordBuffer(key);
  if (!buf) return Fail(UnknownDataset(key));
  return buf->CreatedAfter(t);
}

Result<std::vector<datasets::RecordPtr>> VynStore::RecordsSince(std::string_view key, Time t) const {
  auto buf = manager_->RecordBuffer(key);
  if (!buf) return Fail(UnknownDataset(key));
  return buf->Since(t);
}

Result<std::vector<datasets::RecordPtr>> VynStore::LastRecords(std::string_view key, std::size_t buckets) const {
  auto buf = manager_->RecordBuffer(key);
  if (!buf) return Fail(UnknownDataset(key));
  return buf->LastBuckets(buckets);
}

Result<ByteSourcePtr> VynStore::StreamRecords(std::string_view key, Time start, Time end, FormatType type,
                                              bool compressed) const {
  // Only known datasets reach the store's paths.
  if (!manager_->Dataset(key)) return Fail(UnknownDataset(key));
  return data_->RecordReader(key, start, end, type, compressed);
}

std::size_t VynStore::BufferCapacity(std::string_view key) const {
  auto buf = manager_->RecordBuffer(key);
  // Unknown keys report the default capacity instead of an error.
  return buf ? buf->Capacity() : kUnknownBufferCapacity;
}

// ---------------------------------------------------------------------------
// Pushes

void VynStore::SetOnLocalAPIConfig(std::function<void(int port)> cb) {
  std::unique_lock l(mu_);
  on_local_api_ = std::move(cb);
}

Status VynStore::ConfigureDatasets(const config::Datasets& cfg) {
  // The callback is copied under a shared lock and called after it is released, so it may call
  // back into the store without deadlocking on mu_.
  std::function<void(int)> cb;
  {
    std::shared_lock l(mu_);
    cb = on_local_api_;
  }
  if (cb) {
    // Port 0 stands for a disabled local API, but a well-formed VYN_LOCAL_API_PORT overrides it
    // either way. The whole value must parse: "8080" gives 8080, while "8080x" or "" leave the
    // config port and only "8080x" is logged.
    int port = cfg.api.enabled ? cfg.api.port : 0;
    if (auto env = env_.Get("VYN_LOCAL_API_PORT"); !env.empty()) {
      int v = 0;
      auto [p, ec] = std::from_chars(env.data(), env.data() + env.size(), v);
      if (ec != std::errc() || p != env.data() + env.size()) {
        log::Error("invalid VYN_LOCAL_API_PORT", {{"value", env}});
      } else {
        port = v;
      }
    }
    cb(port);
  }
  const std::pair<const char*, const config::DataPush*> pushes[] = {{"cloud", &cfg.cloudPush}, {"remote", &cfg.push}};
  // history_ms is warned about for both pushers before any is configured, then cleared from the
  // copy handed to the factory.
  for (const auto& [key, push] : pushes) {
    if (!push->historyMs.empty())
      log::Warn("history_ms is only supported for temp pushes, ignoring", {{"pusher", key}});
  }
  for (const auto& [key, push] : pushes) {
    // An empty dataset list removes that pusher rather than configuring an empty one.
    if (push->datasets.empty()) {
      manager_->RemoveDataPusher(key);
      continue;
    }
    if (!opts_.pushers) {
      log::Debug("data pushers are not available, ignoring push configuration", {{"pusher", key}});
      continue;
    }
    config::DataPush p = *push;
    p.historyMs.clear();
    // A zero time to live keeps these pushers permanent; the first failure returns at once, so
    // "remote" is not configured if "cloud" fails.
    if (auto st = opts_.pushers->UpdateOrAddPusher(*manager_, key, p, Duration::zero()); !st) return st;
  }
  return Ok();
}

Status VynStore::AddTempDatasetPush(const config::DataPush& push, Duration ttl) {
  if (ttl <= Duration::zero()) return Failf("temp datasets push TTL must be > 0");
  if (push.datasets.empty()) return Failf("temp datasets push must include a dataset");
  // Each history entry must be positive and name a listed dataset: datasets {"speed"} with history
  // {"scores": 1000} is rejected.
  for (const auto& [ds, ms] : push.historyMs) {
    if (ms <= 0) return Failf("history_ms for {:?} must be > 0", ds);
    if (std::find(push.datasets.begin(), push.datasets.end(), ds) == push.datasets.end()) {
      return Failf("history_ms dataset {:?} is not in datasets", ds);
    }
  }
  if (!opts_.pushers) {
    log::Debug("data pushers are not available, ignoring temp push");
    return Ok();
  }
  // Temp pushers are keyed by "temp:" plus the URL, so adding the same URL again reconfigures the
  // existing pusher and resets its time to live.
  return opts_.pushers->UpdateOrAddPusher(*manager_, "temp:" + push.url, push, ttl);
}

void VynStore::RemoveTempDatasetPush(const std::string& url) {
  if (!manager_->RemoveDataPusher("temp:" + url)) {
    // The URL is redacted before logging.
    log::Warn("no temp datasets push to stop", {{"url", log::RedactURL(url)}});
  }
}

// Both the summary task and data pushes depend on the network; Resume restarts the summary task
// only if the store is running.
void VynStore::PauseNetworkDependencies() {
  StopSummaryTask();
  manager_->PausePush();
}

void VynStore::ResumeNetworkDependencies() {
  StartSummaryTask();
  manager_->ResumePush();
}

// ---------------------------------------------------------------------------
// Summary

Result<VynSummary> VynStore::GetVynSummary() {
  const Time now = clock_->Now();
  // Unset keys come back without a value and are skipped below.
  auto vals = discretes_->Discrete({"geoip", "device_info", "public_ip", "config_summary", "network_interface"});
  if (!vals) return Fail(vals.error());
  VynSummary s;
  s.version = std::string(kSummaryVersion);
  s.created_ts = Millis(now);
  std::string driver, model_name, model_id;
  for (const auto& v : *vals) {
    if (!v.Value) continue;
    if (v.Key != "network_interface") {
      // Every key except network_interface becomes a tag holding its compact JSON, with invalid
      // UTF-8 replaced instead of throwing.
      s.tags[v.Key] = SafeJson(v.Value->Value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      continue;
    }
    const auto& obj = v.Value->Value();
    if (!obj.is_object()) continue;
    auto text = [&](const char* k) {
      auto it = obj.find(k);
      return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Only these three fields are kept from the network_interface discrete; they are merged into
    // the tag built from the newest digest.
    driver = text("driver");
    model_name = text("model_name");
    model_id = text("model_id");
  }

  auto newest = summary_.NewestDigest();
  // Without any digest the summary has no network_interface tag and no scores, so SummaryTick will
  // not send it.
  if (!newest) return s;
  // A digest without dimensions falls back to empty dimensions so the fields below still read
  // defaults.
  const auto& dims = newest->Dims() ? newest->Dims() : datasets::Dimensions::Empty();
  nlohmann::ordered_json ni = nlohmann::ordered_json::object();
  ni["type"] = std::string(datasets::NetworkInterfaceTypeText(dims->Network.NetworkType));
  ni["name"] = dims->Network.NetworkName;
  ni["local_ip"] = dims->Network.PrivateIP;
  // Empty strings are left out instead of written as "".
  auto optional = [&](const char* k, const std::string& v) {
    if (!v.empty()) ni[k] = v;
  };
  optional("bssid", dims->Extra.BSSID);
  optional("mac_address", dims->Extra.MACAddress);
  optional("measure_endpoint", dims->Network.MeasureEndpoint);
  optional("measure_endpoint_name", dims->Extra.MeasureEndpointName);
  optional("driver", driver);
  optional("model", model_name);
  optional("model_id", model_id);
  s.tags["network_interface"] = SafeJson(ni.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));

  // Scores are taken for the digest's network; the first becomes the headline score.
  s.vyn_scores = summary_.Scores(dims->NetworkHash(), now);
  if (!s.vyn_scores.empty()) s.vyn_score = s.vyn_scores.front();
  return s;
}

void VynStore::StartSummaryTask() {
  std::lock_guard l(summary_mu_);
  // Without a cloud client there is nothing to submit, so no timer is armed.
  if (!cloud_saver_) {
    log::Info("cloud saver is not set, skipping summary refresh");
    return;
  }
  if (summary_running_) return;
  Context parent;
  {
    std::shared_lock sl(mu_);
    // Before Start or after Stop there is no live run context, so this does nothing; summary_mu_
    // is always taken before mu_ here.
    if (!run_ctx_ || stopped_) return;
    parent = *run_ctx_;
  }
  summary_running_ = true;
  auto [c, cancel] = WithCancel(parent);
  summary_ctx_ = c;
  summary_cancel_ = cancel;
  log::Info("started cloud summary");
  ArmSummary();
}

void VynStore::ArmSummary() {
  // The timer fires once; its callback runs the tick without summary_mu_ held, then re-arms under
  // the lock only if the task is still running.
  summary_timer_ = Timer(clock_, kSummaryEvery, [this] {
    SummaryTick();
    std::lock_guard l(summary_mu_);
    if (summary_running_) ArmSummary();
  });
}

void VynStore::StopSummaryTask() {
  Timer timer;
  std::shared_ptr<async::Backoff> submission;
  {
    std::lock_guard l(summary_mu_);
    if (!summary_running_) return;
    summary_running_ = false;
    // The timer is moved out and stopped, and the submission cancelled, only after summary_mu_ is
    // released; the timer callback itself takes summary_mu_.
    timer = std::move(summary_timer_);
    // Cancelling the summary context also reaches an in-flight submission, which runs under that
    // context.
    summary_cancel_();
    submission = submission_;
  }
  timer.Stop();
  if (submission) submission->Cancel();
  log::Info("stopped cloud summary");
}

void VynStore::SummaryTick() {
  // All checks and encoding run before summary_mu_ is taken, so a slow summary does not block
  // StopSummaryTask.
  if (!IsNetworkInterfaceConnected()) {
    log::Info("skipping summary - network interface is not connected");
    return;
  }
  auto summary = GetVynSummary();
  if (!summary) {
    log::Error("failed to get vyn summary", {{"error", summary.error()}});
    return;
  }
  if (summary->vyn_scores.empty()) {
    log::Warn("no Vyn Score, skipping sending summary to vyn cloud");
    return;
  }
  auto body = EncodeSummaryBody(*summary);
  if (!body) {
    log::Error("failed to get vyn summary", {{"error", body.error()}});
    return;
  }
  std::lock_guard l(summary_mu_);
  // Rechecked because StopSummaryTask may have run while the summary was being built.
  if (!summary_running_) return;
  // One submission at a time: a slow or retrying one is not joined by more.
  if (submission_ && !submission_->Done()) {
    log::Debug("previous summary submission still running, skipping");
    return;
  }
  // The client shared_ptr and the encoded payload are captured by value, so retries need neither
  // the store nor the summary.
  auto client = opts_.cloud;
  Context ctx = *summary_ctx_;
  async::BackoffOptions backoff;
  // Delays start at submit_initial_delay and double up to 20s: with the default 1s they run 1s,
  // 2s, 4s and so on, never above 20s.
  backoff.InitialDelay = opts_.submit_initial_delay;
  backoff.Factor = 2;
  backoff.MaxDelay = 20s;
  submission_ = async::RunWithBackoff(
      ctx, [client, ctx, payload = std::move(*body)]() -> Status { return client->SubmitSummary(ctx, payload); },
      [](const Error& e) {
        log::Warn("failed to submit summary", {{"error", e}});
      },
      3, backoff);
}

}  // namespace vyn::vynstore
