// The transport-independent request.
//
// Every entry point (the TLS and plain listeners, an HTTP/3 listener, the
// HTTP bridge, teleport) builds the same Request and calls the same Handler.
// What the request may be trusted for comes from how it arrived, which the
// entry point states explicitly: the origin (network or in-process) and, for
// network requests, the facts of the connection as the listener that
// accepted it saw them. Nothing here is derived from ports or headers.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpx/headers.h"
#include "sensor/pkg/httpx/url.h"

namespace vyn::httpx {

// Which listener accepted the connection. Set by the listener, never by the
// peer.
enum class ListenerKind {
  kNone,      // no listener: in-process requests
  kTls,       // the TLS (HTTP/1.1 + HTTP/2) listener
  kQuic,      // an HTTP/3 listener
  kLocalApi,  // the plain-HTTP local API listener
  kMeasure,   // a standalone measurement listener
  kOther,     // anything else (tests, tools)
};
std::string_view ListenerKindName(ListenerKind k);

// How the request entered the process. Network listeners always say
// kNetwork; only the in-process entry points (bridge, teleport) say
// otherwise.
enum class RequestOrigin { kNetwork, kInProcessLocal, kInProcessTeleport };

// What the TLS handshake established.
struct TlsInfo {
  std::string version;      // "TLSv1.3"
  std::string cipher;       // "TLS_AES_128_GCM_SHA256"
  std::string alpn;         // negotiated protocol, "" when none
  std::string server_name;  // SNI, "" when none
  // DER certificates as the peer presented them, leaf first.
  std::vector<std::string> peer_certificates;
  // The chain that verification built (leaf first, trust anchor last);
  // empty unless the peer's certificate was verified against the pool.
  std::vector<std::string> verified_chain;
  // Subject CN of the peer's leaf certificate, "" when none.
  std::string peer_common_name;

  bool HasPeerCertificate() const { return !peer_certificates.empty(); }
  // A certificate was presented and chains to the trusted pool.
  bool PeerVerified() const { return !peer_certificates.empty() && !verified_chain.empty(); }
};

// The facts of one network connection, shared by its requests.
struct ConnectionInfo {
  std::uint64_t id = 0;
  ListenerKind listener = ListenerKind::kOther;
  std::string listener_name;  // for logs
  std::string local_addr;     // "127.0.0.1:7443", "[::1]:7443"
  std::string remote_addr;
  std::uint16_t local_port = 0;
  std::optional<TlsInfo> tls;  // empty for plain connections
};

// A streamed request body. One reader thread at a time.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes (blocking until at least one is there).
  // 0 means the body has ended. Errors: the connection or stream went away,
  // the read deadline passed, the framing was malformed.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// A body that has nothing in it.
std::shared_ptr<Body> EmptyBody();

// "http: request body too large".
const Error& ErrBodyTooLarge();
// Reads the whole body; more than limit bytes is ErrBodyTooLarge().
Result<std::string> ReadAll(Body& body, std::size_t limit);

struct Request {
  std::string method;     // "GET"
  std::string target;     // the request target as received
  std::string raw_path;   // escaped path, no query
  std::string path;       // decoded path
  std::string raw_query;  // without "?"
  std::string host;       // Host header or :authority
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Headers header;
  // Declared body length, -1 when unknown (chunked or HTTP/2 without one).
  std::int64_t content_length = 0;
  std::shared_ptr<Body> body = EmptyBody();

  RequestOrigin origin = RequestOrigin::kNetwork;
  // The calling sensor of an in-process teleport request (set by the
  // teleport server only).
  std::string source_vyn_id;
  // Null for in-process requests.
  std::shared_ptr<const ConnectionInfo> conn;

  // Ends when the client goes away, the exchange's deadline passes or the
  // server closes.
  Context ctx;

  // Filled by the router.
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> path_values;

  // The listener that accepted the request; kNone for in-process ones.
  ListenerKind Listener() const { return conn ? conn->listener : ListenerKind::kNone; }
  // The TLS facts, or null when the request did not come over TLS.
  const TlsInfo* Tls() const { return conn && conn->tls ? &*conn->tls : nullptr; }
  std::string RemoteAddr() const { return conn ? conn->remote_addr : std::string(); }
  bool IsInProcessLocal() const { return origin == RequestOrigin::kInProcessLocal; }
  bool IsInProcessTeleport() const { return origin == RequestOrigin::kInProcessTeleport; }

  // The decoded value of a {name} wildcard of the matched route, "" if none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // Query parameters (parsed on each call).
  QueryValues Query() const { return ParseQuery(raw_query); }

  // Values that middleware attach for the handlers further down (the
  // authentication result, listener markers). Copies of the request share
  // nothing: each holds its own map.
  template <typename T>
  void SetValue(const std::string& key, T value) {
    values_[key] = std::move(value);
  }
  template <typename T>
  const T* GetValue(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace vyn::httpx
