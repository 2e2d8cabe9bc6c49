/*
 * Builds and runs the sensor API Server. New sets up the TLS context, whose certificate callback
 * reads the current certificate under a shared lock while the cert source replaces it through
 * SetTLSCert. ListenH2 and StartH2 serve the TLS port. ConfigureLocalAPI and StopLocalAPI start
 * and stop the plain local API listener on a background task, under two mutexes. The file also
 * holds the sentinel errors, Backend defaults that fail, port probing, and DatasetClientState, an
 * LRU record of how far each client has read a dataset.
 */
#include "sensor/sensorapi/server.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sensor/pkg/base/log.h"

namespace vyn::sensorapi {

const Error& ErrVynRefreshInProgress() {
  // Each sentinel is a function-local static, built once, and the same object is returned on every
  // call.
  static const Error e = Error::Sentinel("vyn refresh in progress");
  return e;
}
const Error& ErrNotAuthorizedToTeleport() {
  static const Error e = Error::Sentinel("not authorized to teleport to this vyn");
  return e;
}
const Error& ErrDeploymentTokenAlreadyLinked() {
  static const Error e = Error::Sentinel("deployment token failed, device is already linked");
  return e;
}
const Error& ErrDeploymentTokenInvalid() {
  static const Error e = Error::Sentinel("deployment token is invalid");
  return e;
}
const Error& ErrTeleportClientNotFound() {
  static const Error e = Error::Sentinel("teleport client not found");
  return e;
}
const Error& ErrCloudNotAvailable() {
  static const Error e = Error::Sentinel("cloud client is not available");
  return e;
}

std::string VynInfo::MemberType(std::string_view organization_id) const {
  // The first link whose organization_id matches wins; no match gives "".
  for (const auto& l : links) {
    if (l.organization_id == organization_id) return l.member_type;
  }
  return "";
}

// Default Backend operations: cloud calls fail with ErrCloudNotAvailable and teleport lookups fail
// with ErrTeleportClientNotFound.
Result<DeviceToken> Backend::GetDeviceToken(const Context&) { return Fail(ErrCloudNotAvailable()); }
Status Backend::LinkDevice(const Context&, const std::string&, const std::string&) {
  return Fail(ErrCloudNotAvailable());
}
Status Backend::RenameDevice(const Context&, const std::string&, const DeviceAuthorization&) {
  return Fail(ErrCloudNotAvailable());
}
Result<Json> Backend::GetInvite(const Context&, const std::string&) { return Fail(ErrCloudNotAvailable()); }
Status Backend::AcceptInvite(const Context&, const std::string&) { return Fail(ErrCloudNotAvailable()); }
Status Backend::RemoveDeviceLink(const Context&, const std::string&) { return Fail(ErrCloudNotAvailable()); }
Status Backend::ApplyDeploymentToken(const Context&, const std::string&) { return Fail(ErrCloudNotAvailable()); }
Result<std::string> Backend::GetUserSensorToken(const Context&, const std::string&) {
  return Fail(ErrCloudNotAvailable());
}
Status Backend::TeleportConnect(const Context&, const std::string&) { return Failf("teleport is not available"); }
Status Backend::TeleportDisconnect(const std::string&) { return Fail(ErrTeleportClientNotFound()); }
Result<Json> Backend::TeleportStatus(const std::string&) { return Fail(ErrTeleportClientNotFound()); }

namespace {

// Headers that mean something only on in-process requests; network
// listeners drop them before any handler runs.
const std::vector<std::string> kInProcessHeaders = {"X-Vyn-Request-Origin", "X-Vyn-Source-Vyn-ID"};

// These go to MiddlewareLimitRoutes. The ^ anchors make them prefixes, so "/api/v1/summary/x"
// passes and "/x/api/v1/summary" does not.
const std::vector<std::string> kLocalApiRoutes = {"^/api/v1/device", "^/api/v1/summary", "^/api/v2/datasets", "^/mcp"};

bool IsLoopbackAddr(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr.rfind("[::1]", 0) == 0 || addr.rfind("[::ffff:127.", 0) == 0;
}

bool KeyMatches(std::string_view presented, std::string_view key) {
  // A different length is rejected before comparing. CRYPTO_memcmp takes the same time wherever
  // the bytes differ.
  return presented.size() == key.size() && CRYPTO_memcmp(presented.data(), key.data(), key.size()) == 0;
}

}  // namespace

Server::Server(std::shared_ptr<Backend> backend, ServerOptions options)
    : backend_(std::move(backend)), options_(std::move(options)) {}

// Stopping here joins the local API task before the members it uses are destroyed.
Server::~Server() { StopLocalAPI(); }

std::shared_ptr<Clock> Server::clock() const { return options_.clock ? options_.clock : SystemClock(); }

Result<std::shared_ptr<Server>> Server::New(std::shared_ptr<Backend> backend, ServerOptions options) {
  // New fails on a missing backend, an unparsable verify PEM or a TLS setup error; with no PEM,
  // jwt_verify_key_ stays null.
  if (!backend) return Failf("sensor API needs a backend");
  std::shared_ptr<Server> s(new Server(std::move(backend), std::move(options)));
  if (!s->options_.jwt_verify_key_pem.empty()) {
    auto key = VerifyKey::FromPem(s->options_.jwt_verify_key_pem);
    if (!key) return Fail(Error::Wrap("failed to parse JWT verify key", key.error()));
    s->jwt_verify_key_ = *key;
  }
  // The callbacks hold only a weak_ptr, so neither the TLS context nor the cert source keeps the
  // Server alive. After the Server is gone the handshake gets a null certificate.
  std::weak_ptr<Server> weak = s;
  httpx::TlsOptions tls;
  tls.certificate = [weak](std::string_view) -> std::shared_ptr<const httpx::Certificate> {
    auto self = weak.lock();
    return self ? self->TLSCert() : nullptr;
  };
  // Client certificates are requested, and checked only if given, just when a CA pool is
  // configured.
  tls.client_auth = s->options_.client_cas ? httpx::ClientAuth::kVerifyIfGiven : httpx::ClientAuth::kNone;
  tls.client_cas = s->options_.client_cas;
  auto ctx = httpx::TlsContext::New(std::move(tls));
  if (!ctx) return Fail(Error::Wrap("failed to set up TLS", ctx.error()));
  s->tls_ = *ctx;
  s->measure_limiter_ = std::make_shared<measureserver::TransferLimiter>(s->options_.max_measure_transfers);
  s->dataset_state_ = std::make_shared<DatasetClientState>(s->clock());
  s->runtime_ = s->options_.runtime ? s->options_.runtime : httpx::Runtime::New();
  if (s->options_.cert_source) {
    // The current certificate is installed before the listener is registered, so the first
    // handshake already has one.
    s->SetTLSCert(s->options_.cert_source->Current());
    s->options_.cert_source->AddListener([weak](std::shared_ptr<const httpx::Certificate> cert) {
      if (auto self = weak.lock()) self->SetTLSCert(std::move(cert));
    });
  }
  return s;
}

void Server::SetTLSCert(std::shared_ptr<const httpx::Certificate> cert) {
  // Replacement takes the lock exclusively, while handshakes read concurrently through TLSCert's
  // shared lock.
  std::unique_lock lock(cert_mu_);
  tls_cert_ = std::move(cert);
}

std::shared_ptr<const httpx::Certificate> Server::TLSCert() const {
  std::shared_lock lock(cert_mu_);
  return tls_cert_;
}

Result<std::unique_ptr<httpx::Server>> Server::ListenH2(const std::string& host, int port, bool alt_svc) {
  // The range is checked before narrowing to uint16; port 0 lets the OS pick a port.
  if (port < 0 || port > 65535) return Failf("invalid port {}", port);
  auto bound = std::make_shared<std::atomic<int>>(port);
  std::vector<httpx::Middleware> mws = {MiddlewareCORS()};
  if (alt_svc) {
    // The port is known for sure only after the bind (port 0 in tests).
    mws.push_back([bound](httpx::Handler next) -> httpx::Handler {
      return [bound, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
        int p = bound->load();
        w.Header().Set("Alt-Svc", fmt::format("h3=\":{}\"; ma=86400, h3-29=\":{}\"; ma=86400", p, p));
        next(w, r);
      };
    });
  }
  httpx::ServerOptions so;
  so.listener = httpx::ListenerKind::kTls;
  so.name = "sensor-api";
  so.tls = tls_;
  so.read_timeout = options_.tls_read_timeout;
  so.write_timeout = options_.tls_write_timeout;
  so.max_header_bytes = 1 << 20;
  so.drop_request_headers = kInProcessHeaders;
  so.runtime = runtime_;
  so.clock = options_.clock;
  auto srv = httpx::Server::Listen(host, static_cast<std::uint16_t>(port), std::move(so), Routes(mws));
  if (!srv) return Fail(srv.error());
  // Requests read this after the bind, so a port-0 test listener advertises its real port, e.g.
  // 54321, rather than 0.
  bound->store((*srv)->Port());
  return srv;
}

Status Server::StartH2(const Context& ctx, int port, bool alt_svc) {
  auto srv = ListenH2("", port, alt_svc);
  if (!srv) {
    log::Error("sensor server listener failed", {{"port", port}, {"error", srv.error()}});
    return Fail(srv.error());
  }
  // Serve blocks until ctx ends or the listener fails.
  auto st = (*srv)->Serve(ctx);
  if (ctx.Done()) log::Info("shutting down h2 server");
  // ErrServerClosed after cancellation is a normal shutdown, so it becomes Ok; every other error
  // is returned.
  if (!st && ctx.Done() && Is(st.error(), httpx::ErrServerClosed())) return Ok();
  return st;
}

Status Server::Start(const Context& ctx, int port) {
  log::Info("Starting sensor server", {{"port", port}});
  // The sensor port always binds every address ("" host) and always advertises Alt-Svc.
  return StartH2(ctx, port, true);
}

void Server::StopLocalAPI() {
  std::lock_guard lock(local_api_mu_);
  // The order is cancel, join, then free the server: the task holds a raw pointer to
  // local_api_server_, so Serve must return before reset.
  local_api_cancel_();
  local_api_cancel_ = CancelFunc();
  if (local_api_task_) {
    local_api_task_->Join();
    local_api_task_.reset();
  }
  local_api_server_.reset();
  local_api_port_.store(0);
  local_api_host_.clear();
}

Status Server::ConfigureLocalAPI(const Context& ctx, int port) {
  // This mutex serialises whole reconfigurations. local_api_mu_ is released before StopLocalAPI
  // because that call locks it again and std::mutex is not recursive.
  std::lock_guard serial(local_api_configure_mu_);
  auto api = backend_->DataApi();
  bool keyed = api && !api->api_key.empty();
  // Without a key the API is for this machine only.
  std::string host = keyed ? options_.local_api_keyed_host : std::string("127.0.0.1");
  {
    std::lock_guard lock(local_api_mu_);
    // Same positive port and same host is a no-op. Adding a key changes the host to
    // local_api_keyed_host and forces a restart on the same port.
    if (port > 0 && port == local_api_port_.load() && host == local_api_host_) return Ok();
  }
  StopLocalAPI();
  // port <= 0 only stops.
  if (port <= 0) return Ok();

  std::lock_guard lock(local_api_mu_);
  log::Info("starting local API", {{"port", port}});
  httpx::Handler routes = Routes({MiddlewareCORS(), MiddlewareLocalAPI(), MiddlewareLimitRoutes(kLocalApiRoutes)});
  // The guard holds the backend weakly and reads the key on every request, so a key change applies
  // at once; the bind host is still the one chosen here. A destroyed backend means no key, so only
  // loopback callers get through.
  std::weak_ptr<Backend> wb = backend_;
  // The data API key, when set, is required before anything else runs;
  // without one only this machine may call.
  httpx::Handler guarded = [wb, routes](httpx::ResponseWriter& w, httpx::Request& r) {
    auto be = wb.lock();
    auto settings = be ? be->DataApi() : std::nullopt;
    std::string key = settings ? settings->api_key : std::string();
    if (key.empty()) {
      if (!IsLoopbackAddr(r.RemoteAddr())) return httpx::WritePlainError(w, 401, "Valid API key required");
    } else {
      std::string presented = r.header.Get("X-Vyn-API-Key");
      if (presented.empty()) {
        std::string auth = r.header.Get("Authorization");
        // "Authorization: Bearer abc" yields "abc"; 7 is the length of "Bearer ". X-Vyn-API-Key,
        // when present, takes precedence.
        if (auth.rfind("Bearer ", 0) == 0) presented = auth.substr(7);
      }
      if (!KeyMatches(presented, key)) return httpx::WritePlainError(w, 401, "Valid API key required");
    }
    routes(w, r);
  };
  httpx::ServerOptions so;
  so.listener = httpx::ListenerKind::kLocalApi;
  so.name = "local-api";
  so.read_timeout = options_.local_read_timeout;
  so.write_timeout = options_.local_write_timeout;
  so.max_header_bytes = 1 << 20;
  so.drop_request_headers = kInProcessHeaders;
  so.runtime = runtime_;
  so.clock = options_.clock;
  auto srv = httpx::Server::Listen(host, static_cast<std::uint16_t>(port), std::move(so), std::move(guarded));
  if (!srv) {
    log::Error("local API server error", {{"port", port}, {"error", srv.error()}});
    return Fail(srv.error());
  }
  local_api_server_ = std::move(*srv);
  local_api_host_ = host;
  // Stores the port actually bound, which matters when it differs from the one requested.
  local_api_port_.store(static_cast<int>(local_api_server_->Port()));
  // A child context lets StopLocalAPI end this listener without cancelling the caller's ctx.
  auto [cctx, cancel] = WithCancel(ctx);
  local_api_cancel_ = cancel;
  httpx::Server* raw = local_api_server_.get();
  int bound = static_cast<int>(raw->Port());
  std::atomic<int>* port_slot = &local_api_port_;
  // raw and port_slot stay valid for the task's life because StopLocalAPI, which the destructor
  // also calls, joins the task before resetting the server.
  local_api_task_ = Go("local-api", [raw, cctx = cctx, bound, port_slot]() -> Status {
    auto st = raw->Serve(cctx);
    // Only this listener's own port is cleared; a newer one keeps its port.
    int expected = bound;
    // For example, an old listener on 8080 that exits after a new one bound 8081 leaves the slot
    // at 8081.
    port_slot->compare_exchange_strong(expected, 0);
    log::Info("stopping local API", {{"port", bound}});
    // Ordinary shutdown errors are not logged; the task always reports Ok.
    if (!st && !Is(st.error(), httpx::ErrServerClosed()) && !Is(st.error(), ErrCanceled())) {
      log::Error("local API server error", {{"port", bound}, {"error", st.error()}});
    }
    return Ok();
  });
  // Returns once bound, while serving continues on the task.
  return Ok();
}

bool IsPortAvailable(int port) {
  // Port 0 and out-of-range ports are reported unavailable. The port must bind, and for TCP also
  // listen, on both TCP and UDP.
  if (port <= 0 || port > 65535) return false;
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    // Bind the way the listeners do: dual-stack, address reuse.
    int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (ok && type == SOCK_STREAM) ok = ::listen(fd, 1) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

Result<int> DiscoverAvailablePort(int start, int end) {
  // The range is inclusive and scanned upward: 8080–8082 tries three ports, and start > end goes
  // straight to the error.
  for (int p = start; p <= end; ++p) {
    if (IsPortAvailable(p)) return p;
  }
  return Failf("no available port found in range {}-{}", start, end);
}

std::int64_t DatasetClientState::MaxCreationTS(const std::string& dataset, const std::string& client) {
  // An exclusive lock is needed because a hit refreshes last_accessed and seq, marking the client
  // recently used. Unknown datasets or clients return 0 without adding anything.
  std::unique_lock lock(mu_);
  auto d = datasets_.find(dataset);
  if (d == datasets_.end()) return 0;
  auto e = d->second.find(client);
  if (e == d->second.end()) return 0;
  e->second.last_accessed = clock_->SteadyNow();
  e->second.seq = ++seq_;
  return e->second.max_creation_ms;
}

void DatasetClientState::UpdateMaxCreationTS(const std::string& dataset, const std::string& client,
                                             std::int64_t created_ms) {
  std::unique_lock lock(mu_);
  // operator[] creates the dataset's client map on its first update.
  auto& clients = datasets_[dataset];
  auto e = clients.find(client);
  if (e != clients.end()) {
    // The stored maximum only moves forward; an older created_ms is ignored but still counts as an
    // access.
    if (created_ms > e->second.max_creation_ms) e->second.max_creation_ms = created_ms;
    e->second.last_accessed = clock_->SteadyNow();
    e->second.seq = ++seq_;
    return;
  }
  // When a dataset is full (10 clients by default), the client with the oldest last_accessed is
  // evicted. On equal times the smaller seq, the one touched earlier, goes.
  if (clients.size() >= max_entries_) {
    auto oldest = clients.begin();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (it->second.last_accessed < oldest->second.last_accessed ||
          (it->second.last_accessed == oldest->second.last_accessed && it->second.seq < oldest->second.seq)) {
        oldest = it;
      }
    }
    clients.erase(oldest);
  }
  clients[client] = Entry{created_ms, clock_->SteadyNow(), ++seq_};
}

std::size_t DatasetClientState::Clients(const std::string& dataset) const {
  // A read-only count under a shared lock; unlike MaxCreationTS it does not refresh any entry.
  std::shared_lock lock(mu_);
  auto d = datasets_.find(dataset);
  return d == datasets_.end() ? 0 : d->second.size();
}

}  // namespace vyn::sensorapi
