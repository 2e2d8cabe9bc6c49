// The sensor's HTTP API: route table, access rules and listeners.
//
// One Server owns the route table and serves it
//  - over TLS (HTTP/1.1 and HTTP/2) on the sensor port, client certificates
//    verified if given against the device CA pool;
//  - over plain HTTP on the optional local API port, limited to a few
//    read-only routes;
//  - in process (the HTTP bridge, teleport) through Routes().
// What a request may do follows from how it arrived: the listener that
// accepted it and the origin the in-process entry points set, never ports
// or headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/task.h"
#include "sensor/pkg/httpx/request.h"
#include "sensor/pkg/httpx/response.h"
#include "sensor/pkg/httpx/server.h"
#include "sensor/pkg/httpx/tls.h"
#include "sensor/pkg/measureserver/measureserver.h"
#include "sensor/sensorapi/backend.h"
#include "sensor/sensorapi/jwt.h"

namespace vyn::sensorapi {

enum class RoleType : int { kNone = 0, kMember = 1, kAdmin = 2 };

// How the caller was authenticated: "local", "short", "long", "unknown".
using UserAuthType = std::string;
inline constexpr std::string_view kAuthLocal = "local";
inline constexpr std::string_view kAuthShort = "short";
inline constexpr std::string_view kAuthLong = "long";
inline constexpr std::string_view kAuthUnknown = "unknown";

struct SensorAuth {
  RoleType role = RoleType::kNone;
  UserAuthType auth_type;
  std::string token;  // without "Bearer "; a secret
};

// Request value keys.
inline constexpr std::string_view kAuthKey = "auth";
inline constexpr std::string_view kLocalApiKey = "localAPI";

// The auth result attached to the request, or the zero value.
SensorAuth GetAuthContext(const httpx::Request& r);
// The request came through the local API listener (marked by its middleware).
bool IsLocalAPIRequest(const httpx::Request& r);

// The token fixed by the cloud service (build settings).
struct TokenSettings {
  std::string short_issuer = "https://core.vyn.example/";
  std::string short_audience = "https://sensors.vyn.example/";
  std::string default_long_issuer = "https://auth.vyn.example/oidc";
  // Checked on long tokens when non-empty.
  std::string long_audience;
  // PEM of the built-in verify key; empty: none is built in, so bearer
  // tokens verify only with a configured key.
  std::string builtin_verify_key_pem;
  Duration leeway = std::chrono::seconds(30);
};

struct AuthConfig;
using AuthOption = std::function<void(AuthConfig&)>;

struct AuthConfig {
  bool local_only = false;
  RoleType required_role = RoleType::kNone;
  UserAuthType required_auth_type;
  bool with_vyn = false;
  std::function<bool(const SensorAuth&)> custom_validator;
  bool skip_client_cert_validation = false;
  std::shared_ptr<const VerifyKey> jwt_verify_key;
  std::string long_token_issuer;
  std::optional<RoleType> local_request_role;
};

AuthOption WithVyn();
AuthOption LocalOnly();
AuthOption RequireAdmin();
AuthOption RequireMember();
AuthOption SkipClientCertValidation();
AuthOption RequireAuthType(UserAuthType t);
AuthOption WithCustomValidator(std::function<bool(const SensorAuth&)> fn);

// Adds "Access-Control-Allow-Origin: *".
httpx::Middleware MiddlewareCORS();
// Adds the Alt-Svc header naming the HTTP/3 port.
httpx::Middleware MiddlewareAltSvc(int port);
// gzip level 1 when the client accepts it; pooled compressors.
httpx::Middleware MiddlewareCompression();
// Only paths matching one of the patterns go on; others get 404.
httpx::Middleware MiddlewareLimitRoutes(const std::vector<std::string>& patterns);
// Marks requests as local-API ones.
httpx::Middleware MiddlewareLocalAPI();

// JSON error body {"message": msg}.
void WriteJsonError(httpx::ResponseWriter& w, int status, std::string_view message);

// Per-dataset read positions of incremental readers: up to max_entries
// clients per dataset, least recently used evicted.
class DatasetClientState {
 public:
  explicit DatasetClientState(std::shared_ptr<Clock> clock, std::size_t max_entries = 10)
      : clock_(std::move(clock)), max_entries_(max_entries) {}
  // 0 for an unknown client.
  std::int64_t MaxCreationTS(const std::string& dataset, const std::string& client);
  void UpdateMaxCreationTS(const std::string& dataset, const std::string& client, std::int64_t created_ms);
  std::size_t Clients(const std::string& dataset) const;

 private:
  struct Entry {
    std::int64_t max_creation_ms = 0;
    SteadyTime last_accessed;
    std::uint64_t seq = 0;  // breaks ties of equal times: older first
  };
  std::shared_ptr<Clock> clock_;
  std::size_t max_entries_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, Entry>> datasets_;
  std::uint64_t seq_ = 0;
};

struct ServerOptions {
  // Issuer of long tokens; "" = the built-in default.
  std::string long_token_issuer;
  // PEM of a P-256 public key for bearer tokens; "" = the built-in one.
  std::string jwt_verify_key_pem;
  // Role of in-process local requests; none = admin.
  std::optional<RoleType> local_request_role;
  // Trust anchors for client certificates (the device CA pool). Without
  // one, no client certificate can verify.
  std::shared_ptr<const httpx::CertPool> client_cas;
  // The server certificate; may be null (SetTLSCert then).
  std::shared_ptr<CertSource> cert_source;
  TokenSettings tokens;
  std::shared_ptr<Clock> clock;
  // Shared I/O and worker threads; null: one of the server's own.
  std::shared_ptr<httpx::Runtime> runtime;
  // Host of the local API when an API key is set ("" = every address).
  // Without a key it always binds 127.0.0.1.
  std::string local_api_keyed_host;
  // Timeouts of the sensor port and of the local API.
  Duration tls_read_timeout = std::chrono::seconds(20);
  Duration tls_write_timeout = std::chrono::seconds(20);
  Duration local_read_timeout = std::chrono::seconds(10);
  Duration local_write_timeout = std::chrono::seconds(10);
  // Concurrent measure transfers on the sensor port.
  int max_measure_transfers = measureserver::kDefaultMaxTransfers;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> New(std::shared_ptr<Backend> backend, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A fresh route table wrapped in the given server-wide middlewares (the
  // in-process handler when none are given).
  httpx::Handler Routes(const std::vector<httpx::Middleware>& middlewares = {});

  // Serves the TLS listener on every address until ctx ends (HTTP/3 is a
  // later addition). Logs "Starting sensor server".
  Status Start(const Context& ctx, int port);
  Status StartH2(const Context& ctx, int port, bool alt_svc);
  // Binds the TLS listener now and serves it on its own threads; for
  // callers that need the bound port (port 0) or their own stop.
  Result<std::unique_ptr<httpx::Server>> ListenH2(const std::string& host, int port, bool alt_svc);

  // Starts, moves or stops (port <= 0) the local API. Binds synchronously:
  // the result says whether it is listening. Same port and host: no-op.
  Status ConfigureLocalAPI(const Context& ctx, int port);
  // The local API's port, 0 when it is not running.
  int LocalAPIPort() const { return local_api_port_.load(); }
  void StopLocalAPI();

  // Replaces the server certificate (the certificate manager's listener).
  void SetTLSCert(std::shared_ptr<const httpx::Certificate> cert);
  std::shared_ptr<const httpx::Certificate> TLSCert() const;

  // The TLS settings (verify-if-given against the pool, TLS 1.3, the
  // current certificate per handshake).
  const std::shared_ptr<httpx::TlsContext>& TlsContext() const { return tls_; }

  // Authentication of one request (exposed for tests and other entry
  // points).
  SensorAuth ValidateAndGetAuth(const httpx::Request& r, const AuthConfig& config) const;
  httpx::Middleware MiddlewareAuth(std::vector<AuthOption> options);

  struct Handlers;

 private:
  explicit Server(std::shared_ptr<Backend> backend, ServerOptions options);
  std::shared_ptr<Clock> clock() const;

  std::shared_ptr<Backend> backend_;
  ServerOptions options_;
  mutable std::shared_mutex cert_mu_;
  std::shared_ptr<const httpx::Certificate> tls_cert_;
  std::shared_ptr<httpx::TlsContext> tls_;
  std::shared_ptr<const VerifyKey> jwt_verify_key_;
  mutable std::once_flag builtin_once_;
  mutable Result<std::shared_ptr<const VerifyKey>> builtin_key_ = Fail(Error::New("not loaded"));
  std::shared_ptr<measureserver::TransferLimiter> measure_limiter_;
  std::shared_ptr<DatasetClientState> dataset_state_;
  std::shared_ptr<httpx::Runtime> runtime_;

  // Local API.
  std::atomic<int> local_api_port_{0};
  std::mutex local_api_configure_mu_;  // held for a whole reconfiguration
  std::mutex local_api_mu_;
  std::string local_api_host_;
  std::unique_ptr<httpx::Server> local_api_server_;
  std::shared_ptr<Task> local_api_task_;
  CancelFunc local_api_cancel_;

  Result<std::shared_ptr<const VerifyKey>> VerifyKeyFor(const AuthConfig& config) const;
  friend struct Handlers;
};

// The first port from start to end (inclusive) free on both TCP and UDP.
// "no available port found in range %d-%d".
Result<int> DiscoverAvailablePort(int start, int end);
bool IsPortAvailable(int port);

}  // namespace vyn::sensorapi
