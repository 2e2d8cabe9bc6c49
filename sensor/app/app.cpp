#include "sensor/app/app.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "sensor/builtin_collectors.h"
#include "sensor/events/keys.h"
#include "sensor/pkg/base/file.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/unix_time.h"
#include "sensor/pkg/httpx/json.h"
#include "sensor/pkg/logging/logging.h"
#include "sensor/vynstore/store/summary.h"
#include "shared/config/dirs.h"
#include "shared/config/options.h"
#include "shared/config/override_layer.h"

namespace vyn::app {

namespace {

// --- loopback ----------------------------------------------------------------

// The loopback settings as a local override layer, so that every later
// recomputation (environment, endpoint rewrite) keeps them.
class LoopbackLayer : public config::OverrideLayer {
 public:
  // measure_port becomes the endpoint port, so the sensor measures against its own sensor port.
  explicit LoopbackLayer(int measure_port) : port_(measure_port) {}
  // A fixed identity and no values: this layer changes the config only through ApplyToConfig.
  std::string ConfigUUID() const override { return "loopback"; }
  std::string ConfigSource() const override { return "loopback"; }
  vyntime::Time LastUpdated() const override { return vyntime::Time(); }
  std::optional<std::vector<std::string>> Get(std::string_view) const override { return std::nullopt; }
  config::FlatOverrides AsMap() const override { return {}; }
  // skipVerify is set since the endpoint is this sensor's own port, which serves the self-signed
  // loopback certificate.
  void ApplyToConfig(config::ConfigData& data, const Env&) const override {
    data.vynEndpoint = config::VynEndpoint{.host = "127.0.0.1", .port = port_, .name = "loopback", .skipVerify = true};
    data.serviceDiscovery.reset();
    data.logging.remoteLogging.enabled = false;
    if (data.datasets) {
      data.datasets->cloudPush.enabled = false;
      data.datasets->push.enabled = false;
      // What the pipeline produces can be read back on the local API.
      if (data.datasets->api.datasets.empty()) {
        data.datasets->api.datasets = {"responsiveness_1s", "reliability_1s", "scores_1s", "digest_1s", "scores_1m"};
      }
    }
    // Only a response recipe whose options read as ResponseCollectorConfig is changed, and it gets
    // a modified copy with ICMP on and first hop off, leaving the shared original untouched.
    if (auto it = data.recipes.find("response"); it != data.recipes.end()) {
      if (auto rc = config::OptionsAs<config::ResponseCollectorConfig>(it->second.collector.options)) {
        auto opts = std::make_shared<config::ResponseCollectorConfig>(*rc);
        opts->internet.enableICMP = true;
        opts->firstHop.isDisabled = true;
        it->second.collector.options = std::move(opts);
      }
    }
  }

 private:
  int port_;
};

// --- the API's view of the sensor -----------------------------------------------

class ByteReaderAdapter : public sensorapi::ByteReader {
 public:
  // Owns the byte source and closes it when the reader is destroyed, ignoring the close status.
  explicit ByteReaderAdapter(vynstore::ByteSourcePtr src) : src_(std::move(src)) {}
  ~ByteReaderAdapter() override { (void)src_->Close(); }
  Result<std::size_t> Read(std::span<char> buf) override { return src_->Read(buf); }

 private:
  vynstore::ByteSourcePtr src_;
};

// Adapter from the API server's backend interface to the sensor core, its store and config.
// GetUIValues, MeasureServerEnabled and DataApi read cfg_ directly and need it set; HasConfig
// reports whether it is.
class VynBackend : public sensorapi::Backend {
 public:
  VynBackend(std::shared_ptr<sensor::Vyn> vyn, std::shared_ptr<config::Config> cfg)
      : vyn_(std::move(vyn)), cfg_(std::move(cfg)) {}

  sensorapi::VynInfo GetVynInfo() override {
    const auto info = vyn_->GetVynInfo();
    sensorapi::VynInfo out;
    out.vyn_id = info.VynID;
    out.name = info.Name;
    out.owners = info.Owners;
    // Each owner gets a link entry with its member type and an empty object.
    for (const auto& o : info.Owners) out.links.push_back({o, info.MemberType(o), sensorapi::Json::object()});
    return out;
  }
  Status RefreshVynInfo(const Context&) override {
    auto st = vyn_->RefreshVynInfoSync();
    // The core's refresh-in-progress error is mapped to the API's error of the same kind so the
    // server can recognise it; other errors pass through.
    if (!st && Is(st.error(), sensor::ErrVynRefreshInProgress())) return Fail(sensorapi::ErrVynRefreshInProgress());
    return st;
  }
  void RefreshVynInfoAndOverridesAsync() override {
    vyn_->RefreshVynInfo();
    vyn_->RefreshOverrides();
  }
  Result<sensorapi::DeviceInfo> GetDeviceInfo() override {
    auto d = vyn_->GetDeviceInfo();
    if (!d) return Fail(d.error());
    return sensorapi::DeviceInfo{d->Name,     d->FullName,    d->OperatingSystem, d->CPUCount,
                                 d->CPUModel, d->DeviceModel, d->TotalMemoryBytes};
  }
  // Start time as milliseconds since the epoch; nullopt when the core reports none.
  std::optional<std::int64_t> StartTimeMs() override {
    auto t = vyn_->StartTime();
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  }
  bool IsEmbedded() override { return vyn_->IsEmbedded(); }
  std::string Version() override { return "0.1.0"; }
  bool HasConfig() override { return cfg_ != nullptr; }
  std::map<std::string, std::vector<std::string>> GetUIValues() override { return cfg_->GetUIValues(); }
  Status UpdateLocalOverrides(std::string_view body) override { return vyn_->UpdateLocalConfigOverrides(body, false); }
  bool MeasureServerEnabled() override { return cfg_->SensorAPI().measureServerEnabled; }
  std::optional<sensorapi::DataApiSettings> DataApi() override {
    auto ds = cfg_->Datasets();
    if (!ds) return std::nullopt;
    return sensorapi::DataApiSettings{ds->api.datasets, ds->api.identifiable, ds->api.apiKey};
  }

  // The store's summary is serialised and reparsed into the API's JSON type; a parse exception
  // becomes an error result.
  Result<sensorapi::Json> Summary() override {
    auto s = vyn_->Store()->GetVynSummary();
    if (!s) return Fail(s.error());
    try {
      return sensorapi::Json::parse(vynstore::ToJson(*s));
    } catch (const std::exception& e) {
      return Failf("invalid summary: {}", e.what());
    }
  }
  Result<sensorapi::Json> Discrete(const std::vector<std::string>& keys) override {
    auto text = vyn_->Store()->DiscreteAsJSON(keys);
    if (!text) return Fail(text.error());
    try {
      return sensorapi::Json::parse(*text);
    } catch (const std::exception& e) {
      return Failf("invalid discrete values: {}", e.what());
    }
  }
  Status PostDiscrete(const std::string& key, std::string_view body) override {
    (void)key;
    return vyn_->Store()->SetDiscreteFromExternal(key, body);
  }
  // Records that fail to encode or to parse are skipped without failing the call. created_ms comes
  // from the original record's metadata even when an anonymised copy supplies the JSON.
  Result<std::vector<sensorapi::DatasetRecord>> RecordsCreatedAfter(const std::string& dataset, std::int64_t after_ms,
                                                                    bool anonymise) override {
    auto recs = vyn_->Store()->RecordsCreatedAfter(dataset, WallTimeFromUnixMilli(after_ms));
    if (!recs) return Fail(recs.error());
    std::vector<sensorapi::DatasetRecord> out;
    for (const auto& r : *recs) {
      datasets::RecordPtr rec = r;
      if (anonymise) rec = r->Anonymize();
      auto text = rec->Encode();
      if (!text) continue;
      sensorapi::DatasetRecord d;
      d.created_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(r->Metadata().CreationTS.time_since_epoch()).count();
      try {
        d.json = sensorapi::Json::parse(*text);
      } catch (...) {
        continue;
      }
      out.push_back(std::move(d));
    }
    return out;
  }
  Result<std::unique_ptr<sensorapi::ByteReader>> OpenRange(const std::string& dataset, std::int64_t start_ms,
                                                           std::int64_t end_ms, sensorapi::ExportFormat format,
                                                           bool gzip) override {
    // Any format other than kJsonArray streams as JSON lines.
    const auto type = format == sensorapi::ExportFormat::kJsonArray ? vynstore::FormatType::kJSONArray
                                                                    : vynstore::FormatType::kJSONLines;
    // The stamps come from the request.
    const vynstore::Time start = WallTimeFromUnixMilli(start_ms);
    // An end_ms of zero or less means no upper bound.
    const vynstore::Time end = end_ms > 0 ? WallTimeFromUnixMilli(end_ms) : vynstore::Time::max();
    auto src = vyn_->Store()->StreamRecords(dataset, start, end, type, gzip);
    if (!src) return Fail(src.error());
    return std::unique_ptr<sensorapi::ByteReader>(std::make_unique<ByteReaderAdapter>(std::move(*src)));
  }
  Result<sensorapi::Json> Catalog() override {
    auto c = vyn_->Store()->Catalog();
    // A store without a catalog answers with an empty object, not an error.
    if (!c) return sensorapi::Json::object();
    try {
      return sensorapi::Json::parse(c->ToJson());
    } catch (const std::exception& e) {
      return Failf("invalid catalog: {}", e.what());
    }
  }
  Result<std::string> TriggerEvent(const std::string& key, const sensorapi::Json& data) override {
    // A null data value triggers the event without a payload.
    if (data.is_null()) return vyn_->TriggerEvent(key);
    return vyn_->TriggerEvent(key, nlohmann::json(data));
  }
  std::vector<std::string> Logs() override { return vyn_->Logs(); }
  std::optional<sensorapi::Json> NearbyVyns() override {
    sensorapi::Json out = sensorapi::Json::object();
    for (const auto& [k, v] : vyn_->NearbyVyns()) out[k] = v.ToJson();
    return out;
  }

 private:
  std::shared_ptr<sensor::Vyn> vyn_;
  std::shared_ptr<config::Config> cfg_;
};

// A certificate source with one fixed certificate.
class FixedCert : public sensorapi::CertSource {
 public:
  // Hands out the same certificate each time; listeners are dropped, since there is never a change
  // to report.
  explicit FixedCert(std::shared_ptr<const httpx::Certificate> c) : cert_(std::move(c)) {}
  std::shared_ptr<const httpx::Certificate> Current() override { return cert_; }
  void AddListener(std::function<void(std::shared_ptr<const httpx::Certificate>)>) override {}

 private:
  std::shared_ptr<const httpx::Certificate> cert_;
};

// DER bytes of cert, or an empty string on failure; i2d_X509 allocates der, which is freed after
// the copy.
std::string CertificateDer(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0 || !der) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Copies the whole contents of a memory BIO; the BIO keeps ownership of data.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Copies the config's logging settings into the logging library's option type, one output at a
// time.
logging::LoggingOptions LoggingOptionsOf(const config::Config& cfg) {
  const config::Logging l = cfg.Logging();
  auto conv = [](const config::LoggingType& t) { return logging::LoggingType{t.enabled, t.level, t.format}; };
  logging::LoggingOptions lo;
  lo.file = conv(l.fileLogging);
  lo.console = conv(l.consoleLogging);
  lo.remote = conv(l.remoteLogging);
  lo.sensor_api = conv(l.sensorAPI);
  lo.config_dir = cfg.ConfigDir();
  return lo;
}

// --- local command-line clients of loopback mode ---------------------------------

// The access file for local clients: the sensor port and the identity they
// trust and present. Written atomically with mode 0600 into the private
// data directory.
Result<std::pair<std::filesystem::path, std::string>> WriteAccessFile(const Env& env, int port,
                                                                      const LoopbackIdentity& id) {
  // Fails when the data directory cannot be resolved; the returned text is what RemoveAccessFile
  // later compares against.
  auto dir = config::GetDataDir(env);
  if (!dir) return Fail(dir.error());
  nlohmann::ordered_json j;
  j["port"] = port;
  j["certificate"] = id.certificate_pem;
  j["key"] = id.key_pem;
  // ordered_json keeps the keys in the order port, certificate, key, and the trailing newline is
  // part of the text that is stored and compared.
  std::string text = j.dump() + "\n";
  const std::filesystem::path path = *dir / std::string(kLoopbackAccessFile);
  if (auto st = WriteFileAtomic(path, text, 0600); !st) return Fail(st.error());
  return std::make_pair(path, std::move(text));
}

// Removes the access file, unless a later sensor on the same data directory
// has replaced it with its own.
void RemoveAccessFile(const std::filesystem::path& path, const std::string& text) {
  // An empty path means no file was written, or it was already removed.
  if (path.empty()) return;
  auto current = ReadFile(path);
  // A read failure also leaves the file in place.
  if (!current || *current != text) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) log::Warn("failed to remove loopback access file", {{"path", path.string()}, {"error", ec.message()}});
}

// The speed-test triggers for the holder of the loopback identity. The
// trigger routes ask for a member role, which only cloud tokens give; a
// loopback sensor has no cloud, so the client that proves it holds the
// access file's key (its certificate is the one the TLS handshake verified)
// may start the two speed tests, and nothing else beyond what the route
// table grants any verified client.
httpx::Handler LoopbackClientRoutes(httpx::Handler routes, std::string identity_der,
                                    std::weak_ptr<sensor::Vyn> weak_vyn) {
  // Only matching trigger requests are handled here; everything else, including triggers for other
  // keys or from other clients, goes to routes unchanged.
  return [routes = std::move(routes), der = std::move(identity_der), weak_vyn](httpx::ResponseWriter& w,
                                                                               httpx::Request& r) {
    static constexpr std::string_view kPrefix = "/api/v1/events/";
    static constexpr std::string_view kSuffix = "/trigger";
    const httpx::TlsInfo* tls = r.Tls();
    // After the TLS layer verified the client, identity is checked by comparing its first
    // certificate's DER bytes with the sensor's own. The length test keeps prefix and suffix from
    // overlapping and the key from being empty.
    if (r.method == "POST" && tls != nullptr && tls->PeerVerified() && tls->peer_certificates.front() == der &&
        r.path.starts_with(kPrefix) && r.path.ends_with(kSuffix) && r.path.size() > kPrefix.size() + kSuffix.size()) {
      // "/api/v1/events/abc/trigger" gives the key "abc".
      const std::string key = r.path.substr(kPrefix.size(), r.path.size() - kPrefix.size() - kSuffix.size());
      if (key == events::kBandwidthTopRefresh || key == events::kBandwidthContentRefresh) {
        auto vyn = weak_vyn.lock();
        // The handler holds the core only weakly, so a request during shutdown gets 503 instead of
        // keeping the core alive.
        if (!vyn) return httpx::WritePlainError(w, 503, "server is shutting down");
        w.Header().Set("Access-Control-Allow-Origin", "*");
        return httpx::WriteJson(w, 200, sensorapi::Json{{"status", "ok"}, {"eventID", vyn->TriggerEvent(key)}});
      }
    }
    routes(w, r);
  };
}

}  // namespace

// Generates a fresh P-256 key and a self-signed certificate for CN "vyn loopback". Each step runs
// only while ok holds, and the key and certificate are freed on every path.
Result<LoopbackIdentity> MakeLoopbackIdentity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Failf("failed to generate key");
  X509* x = X509_new();
  std::string cert_pem, key_pem;
  bool ok = x != nullptr;
  if (ok) {
    // Version value 2 encodes X.509 v3, which the subjectAltName extension requires.
    X509_set_version(x, 2);
    // The serial is the current Unix time in seconds.
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(time(nullptr)));
    // Backdated by one hour; valid until 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vyn loopback"), -1, -1,
                               0);
    // Issuer equals subject: the certificate signs itself.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // The names clients may use to reach the sensor: IPv4 and IPv6 loopback and localhost.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    ok = ext && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    // Signed with its own key over SHA-256.
    ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO* cb = BIO_new(BIO_s_mem());
    BIO* kb = BIO_new(BIO_s_mem());
    // Certificate and private key are written as PEM into memory BIOs; the key is not encrypted.
    ok =
        PEM_write_bio_X509(cb, x) == 1 && PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) {
      cert_pem = BioText(cb);
      key_pem = BioText(kb);
    }
    BIO_free(cb);
    BIO_free(kb);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) return Failf("failed to make the loopback certificate");
  return LoopbackIdentity{std::move(cert_pem), std::move(key_pem)};
}

// A fresh identity as a loaded certificate; its PEM texts are not kept.
Result<std::shared_ptr<const httpx::Certificate>> LoopbackCertificate() {
  auto id = MakeLoopbackIdentity();
  if (!id) return Fail(id.error());
  return httpx::Certificate::FromPem(id->certificate_pem, id->key_pem);
}

// The destructor stops the app and ignores any error.
App::~App() { (void)Stop(); }

// 0 while there is no server.
int App::LocalAPIPort() const { return server_ ? server_->LocalAPIPort() : 0; }

Status App::Stop() {
  // Stop runs once; later calls, the destructor's included, return Ok.
  if (stopped_) return Ok();
  stopped_ = true;
  // The access file goes first, so clients stop being pointed at this sensor before its listeners
  // close.
  RemoveAccessFile(access_path_, access_text_);
  access_path_.clear();
  // The local API stops, then the sensor-port listener is shut down with a two-second limit.
  if (server_) server_->StopLocalAPI();
  if (sensor_listener_) sensor_listener_->Shutdown(std::chrono::seconds(2));
  Status st;
  if (vyn_) st = vyn_->Stop();
  // The app context is cancelled only after the core has stopped, and the listener object is
  // released last.
  cancel_();
  sensor_listener_.reset();
  return st;
}

// Steps run in a fixed order: directories and config, sensor port and loopback layer, core, API
// server, sensor-port listener, core start, loopback network event, access file, local API.
// Failures in config, core creation, identity, server creation and core start return an error;
// port discovery, listener, network event, access file and local API failures are only logged.
Result<std::unique_ptr<App>> NewApp(const Context& parent, Options options) {
  std::unique_ptr<App> app(new App());
  app->opts_ = options;
  std::tie(app->ctx_, app->cancel_) = WithCancel(parent);
  // Without an Env in options the process-wide default environment is used, and VYN_DATA_DIR below
  // is set on it.
  ProcessEnv& env = options.Env ? *options.Env : DefaultEnv();

  if (!options.EnableSensor) return Failf("this build runs the sensor only");
  // DataDir reaches the config code through VYN_DATA_DIR, set before the directories are made.
  if (!options.DataDir.empty()) env.Set("VYN_DATA_DIR", options.DataDir.string());
  if (auto st = config::MakeConfigDir(env); !st) return Fail(st.error());
  if (auto st = config::MakeDataDir(env); !st) return Fail(st.error());

  config::Config::Options co;
  co.clientType = options.ClientType;
  co.env = &env;
  auto cfg = config::Config::Create(co);
  if (!cfg) {
    log::Error("Error reading config", {{"error", cfg.error()}});
    return Fail(cfg.error());
  }
  app->config_ = *cfg;
  if (options.ConfigureLoggers) {
    if (auto st = logging::ConfigureLoggers(nullptr, {}, LoggingOptionsOf(*app->config_)); !st) {
      log::Error("error configuring loggers", {{"error", st.error()}});
    }
  }

  // The sensor port: the first port free on TCP and UDP from the
  // configured one up to ten above it.
  int port = app->config_->SensorAPI().port;
  // When no port in the range is free, the configured port is kept and the error logged.
  if (auto p = sensorapi::DiscoverAvailablePort(port, port + 10)) {
    port = *p;
  } else {
    log::Error("Error discovering sensor port", {{"error", p.error()}});
  }
  app->sensor_port_ = port;

  // Installed as the local override layer, replacing any local layer already there.
  if (options.Loopback) {
    auto layer = std::make_shared<LoopbackLayer>(port);
    auto st =
        app->config_->UpdateOverrideLayers([layer](config::OverrideLayers& layers, std::string_view) -> Result<bool> {
          layers.local = layer;
          return true;
        });
    if (!st) return Fail(st.error());
  }

  log::Info("Starting Vyn", {{"client", options.ClientType}, {"loopback", options.Loopback}});
  // The core is given a no-op cloud client.
  app->cloud_ = std::make_shared<vyncloud::NoOpClient>();

  sensor::VynOptions vo;
  vo.cloud = app->cloud_;
  vo.sensor_port = static_cast<std::uint16_t>(port);
  vo.hal = options.Hardware ? options.Hardware : hardware::NewLinuxHardware();
  vo.env = &env;
  vo.collectors = sensor::BuiltCollectors({.hal = vo.hal, .loopback = options.Loopback});
  // When the caller configures no loggers, the core's logger hook is replaced by one that does
  // nothing.
  if (!options.ConfigureLoggers) {
    vo.configure_loggers = [](auto, auto, const config::Logging&) { return Ok(); };
  }
  auto vyn = sensor::NewVyn(std::move(vo));
  if (!vyn) {
    log::Error("Error creating vyn", {{"error", vyn.error()}});
    return Fail(vyn.error());
  }
  app->vyn_ = *vyn;
  if (!options.PinnedInterface.empty()) app->vyn_->PinInterface(options.PinnedInterface);

  // The API: TLS with the measure routes on the sensor port, plain HTTP on
  // the local API port.
  sensorapi::ServerOptions so;
  std::optional<LoopbackIdentity> identity;
  std::string identity_der;
  if (options.Loopback) {
    auto id = MakeLoopbackIdentity();
    if (!id) return Fail(id.error());
    auto cert = httpx::Certificate::FromPem(id->certificate_pem, id->key_pem);
    if (!cert) return Fail(cert.error());
    // The sensor's own identity is the one client certificate it trusts:
    // local clients get it through the access file.
    auto pool = httpx::CertPool::FromPem(id->certificate_pem);
    if (!pool) return Fail(pool.error());
    so.cert_source = std::make_shared<FixedCert>(*cert);
    so.client_cas = *pool;
    // One set of I/O and worker threads for the API server and the sensor
    // port's listener below.
    so.runtime = httpx::Runtime::New();
    // DER of the leaf certificate: the exact bytes LoopbackClientRoutes compares with each
    // client's certificate.
    identity_der = CertificateDer((*cert)->Leaf());
    identity = std::move(*id);
  }
  // Outside loopback mode so keeps its defaults: no cert source, client CAs or runtime are set.
  auto server = sensorapi::Server::New(std::make_shared<VynBackend>(app->vyn_, app->config_), so);
  if (!server) {
    log::Error("Error creating core server", {{"error", server.error()}});
    return Fail(server.error());
  }
  app->server_ = *server;
  std::weak_ptr<sensorapi::Server> weak_server = app->server_;
  const Context app_ctx = app->ctx_;
  // The callback holds the server weakly, so a call after the server is gone does nothing.
  app->vyn_->Store()->SetOnLocalAPIConfig([weak_server, app_ctx](int p) {
    if (auto s = weak_server.lock()) {
      if (auto st = s->ConfigureLocalAPI(app_ctx, p); !st) {
        log::Error("error configuring local api", {{"error", st.error()}});
      }
    }
  });

  if (options.Loopback && so.cert_source) {
    // The sensor port as the API server's own TLS listener serves it, with
    // the speed-test triggers for local clients in front.
    httpx::ServerOptions ho;
    ho.listener = httpx::ListenerKind::kTls;
    ho.name = "sensor-api";
    // The listener reuses the server's TLS context, so it presents the loopback certificate and
    // verifies clients against it.
    ho.tls = app->server_->TlsContext();
    ho.read_timeout = so.tls_read_timeout;
    ho.write_timeout = so.tls_write_timeout;
    ho.max_header_bytes = 1 << 20;
    ho.drop_request_headers = {"X-Vyn-Request-Origin", "X-Vyn-Source-Vyn-ID"};
    ho.runtime = so.runtime;
    ho.clock = so.clock;
    // The trigger check runs in front of the normal routes, which get the CORS middleware.
    auto handler = LoopbackClientRoutes(app->server_->Routes({sensorapi::MiddlewareCORS()}), identity_der, app->vyn_);
    auto listener = httpx::Server::Listen("127.0.0.1", static_cast<std::uint16_t>(port), std::move(ho), handler);
    if (!listener) {
      log::Error("error starting sensor Server", {{"error", listener.error()}});
    } else {
      app->sensor_listener_ = std::move(*listener);
      app->sensor_listener_->Start();
    }
  }

  // On a failed start everything set up so far is torn down before returning.
  if (auto st = app->vyn_->Start(app->ctx_, app->config_); !st) {
    log::Error("Error starting vyn", {{"error", st.error()}});
    (void)app->Stop();
    return Fail(st.error());
  }

  if (options.Loopback) {
    // No network collector speaks for the loopback path: say once that the
    // network is there, which also starts the responsiveness collector.
    events::Result iface = {{"type", "Ethernet"}, {"name", "lo"}};
    if (auto st = app->vyn_->Store()->SetDiscreteMap("network_interface", iface, SystemClock()->Now()); !st) {
      log::Error("error setting network interface", {{"error", st.error()}});
    }
    app->vyn_->TriggerEvent(std::string(events::kNetworkChanged), iface);
  }

  // The access file is written only when the listener is up, so at start it never names a port
  // with nothing serving it.
  if (identity && app->sensor_listener_) {
    auto written = WriteAccessFile(env, port, *identity);
    if (!written) {
      log::Error("failed to write loopback access file", {{"error", written.error()}});
    } else {
      std::tie(app->access_path_, app->access_text_) = std::move(*written);
    }
  }

  int local_port = 0;
  if (auto ds = app->config_->Datasets()) local_port = ds->api.port;
  // Loopback mode always gets a local API, on the default port unless the datasets config names
  // one.
  if (options.Loopback && local_port <= 0) local_port = kLoopbackLocalAPIPort;
  // Configured only when the server is not already on that port.
  if (local_port > 0 && app->server_->LocalAPIPort() != local_port) {
    if (auto st = app->server_->ConfigureLocalAPI(app->ctx_, local_port); !st) {
      log::Error("error starting local api", {{"error", st.error()}, {"port", local_port}});
    }
  }
  return app;
}

}  // namespace vyn::app
