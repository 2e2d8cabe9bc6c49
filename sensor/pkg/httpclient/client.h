// The HTTP client every part of the program uses for outgoing requests.
//
// One Client holds one set of Options (a "profile": timeouts, TLS trust,
// interface pin, protocol version, size caps, connection reuse) and a small
// pool of idle connections. Requests are driven by libcurl on the calling
// thread; the request's Context ends a transfer at once (its descriptor is
// polled next to the sockets), so a cancelled or expired test never waits
// for a stalled peer.
//
// Only http and https URLs are accepted, for requests and redirects alike.
// URLs appear in errors and logs with user-info and query values masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpclient/tls.h"

namespace vyn::httpclient {

// Sentinels, compared with Is(). Errors that carry them keep the transport's
// own wording as their text.
const Error& ErrTimeout();          // "request timed out" (the profile's own time limits)
const Error& ErrConnectionReset();  // "connection reset by peer"
const Error& ErrBodyTooLarge();     // "response body too large"

// The User-Agent sent when a request sets none. Defaults to
// "Vyn/<version> (<os>/<arch>; <build date>)"; the application may replace it.
std::string UserAgent();
void SetUserAgent(std::string agent);

// Checks that url is an absolute http or https URL with a host:
// "unsupported protocol scheme %q", "missing host in URL %q" (URL masked).
Status ValidateURL(std::string_view url);

// Case-insensitive header list that keeps repeated fields in order.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Options {
  // Connection set-up (TCP and TLS) limit; 0: the transport's default.
  Duration connectTimeout = std::chrono::seconds(30);
  // Whole-exchange limit on top of the request's Context; 0: none.
  Duration requestTimeout{0};

  // TLS: verification off entirely, or the system roots plus rootCAs.
  bool skipVerify = false;
  std::shared_ptr<const CertPool> rootCAs;

  // Trust exactly this server certificate (PEM) and nothing else: the
  // peer's leaf must equal it, the host name is still checked. For peers
  // whose identity was handed over out of band (a local sensor).
  std::string pinnedServerCertPEM;
  // A client certificate (PEM, leaf first) and its private key (PEM) shown
  // to servers that ask for one. Only API profiles set these; throughput
  // tests and probes never present a client identity. The key is a secret:
  // it is never logged.
  std::string clientCertPEM;
  std::string clientKeyPEM;

  // Sends through this interface only ("" = the routing table decides).
  // Binding to a device needs CAP_NET_RAW on Linux.
  std::string interfaceName;

  // HTTP/1.1 only: every parallel request is its own TCP connection.
  bool http11Only = true;
  // Reuse connections between requests of this client; false opens a fresh
  // connection per request and closes it afterwards.
  bool keepAlive = true;
  Duration idleConnTimeout = std::chrono::seconds(2);
  int maxIdleConns = 4;
  bool tcpKeepAlive = true;

  // An in-memory cookie jar shared by the client's requests.
  bool cookies = true;
  bool followRedirects = false;
  int maxRedirects = 10;

  // Largest body kept in Response::body when the request streams nothing
  // itself; larger ones fail with ErrBodyTooLarge.
  std::int64_t maxBodyBytes = 16 << 20;
  // Transfer buffer sizes in bytes; 0: the transport's defaults.
  long readBufferSize = 0;
  long writeBufferSize = 0;

  // "" : UserAgent().
  std::string userAgent;
  // Pre-resolved addresses, "host:port:address" (the request then does no
  // lookup of its own for that host and port).
  std::vector<std::string> resolve;

  // Profiles.
  // Throughput tests: HTTP/1.1, reuse for 2 s, at most 4 idle connections,
  // no compression, no overall time limit (the test's Context decides).
  static Options SpeedTest();
  // One-shot probes: a fresh connection per request, no keep-alive, connect
  // and overall limits of `timeout`.
  static Options Probe(Duration timeout);
  // Calls to services: HTTP/2 allowed, 30 s per request.
  static Options API();
};

struct Timing {
  SteadyTime start{};
  // The request header is out (for bodies: the first body read).
  std::optional<SteadyTime> requestWritten;
  // First byte of the response.
  std::optional<SteadyTime> firstByte;
  // The final (non-1xx) response header block is complete.
  std::optional<SteadyTime> headersReceived;
  SteadyTime end{};
};

struct Response {
  int status = 0;
  Headers headers;
  // The body, when the request had no onBody sink.
  std::string body;
  // Body bytes received (streamed or kept).
  std::int64_t bodyBytes = 0;
  // The sink or the header hook asked to stop early.
  bool stopped = false;
  std::string primaryIP;
  int primaryPort = 0;
  // "1.1", "2".
  std::string httpVersion;
  Timing timing;
};

// Fills buf with up to cap body bytes; 0 ends the body. An error aborts the
// request with that error.
using BodySource = std::function<vyn::Result<std::size_t>(char* buf, std::size_t cap)>;
// Receives the response body as it arrives. False stops the transfer early
// (not an error: Response::stopped is set).
using BodySink = std::function<bool(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // A fixed body; or bodySource with contentLength (-1: chunked).
  std::optional<std::string> body;
  BodySource bodySource;
  std::int64_t contentLength = -1;

  BodySink onBody;
  // Called once the request header is out (bodies: at the first body read).
  std::function<void()> onRequestWritten;
  // Called when the final response header block is complete; false stops
  // the transfer without reading the body (Response::stopped is set).
  std::function<bool(const Response&)> onHeaders;
};

class Client {
 public:
  static vyn::Result<std::shared_ptr<Client>> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one exchange. out is filled as far as the exchange got, also when
  // it fails (status and headers once they arrived, timings, bytes). Errors:
  // the Context's error when it ended (Is(err, ErrCanceled()) or
  // ErrDeadlineExceeded()), ErrTimeout, ErrConnectionReset, ErrBodyTooLarge,
  // the body source's error, TLS and transport failures. Errors before the
  // response header arrived are prefixed with the method and masked URL.
  Status Perform(const Context& ctx, const Request& request, Response* out);
  vyn::Result<Response> Do(const Context& ctx, const Request& request);
  vyn::Result<Response> Get(const Context& ctx, const std::string& url);

  const Options& GetOptions() const { return options_; }
  // Idle pooled connections (for tests).
  std::size_t IdleSessions() const;

  struct Session;

 private:
  explicit Client(Options options);
  std::unique_ptr<Session> Acquire();
  void Release(std::unique_ptr<Session> s, bool reusable);

  Options options_;
  std::string pinnedDER_;  // of options_.pinnedServerCertPEM
  struct Shared;
  std::unique_ptr<Shared> shared_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

}  // namespace vyn::httpclient
