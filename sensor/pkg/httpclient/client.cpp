/*
 * Runs HTTP exchanges over libcurl for one set of Options. New checks the options and builds a
 * share object, so that every request of a client uses the same DNS cache and TLS sessions, and
 * the same cookies when cookies are on. Perform validates the URL and takes a Session (a multi
 * handle with one easy handle) from the idle pool, or creates one. It resets and configures the
 * easy handle, then drives it with curl_multi_perform and curl_multi_poll while also polling the
 * Context's descriptor. The callbacks OnHeader, OnBody and OnRead write into a Transfer on
 * Perform's stack. Afterwards the error is picked from the multi result, the Context, the callback
 * flags and the curl code, and the session returns to the pool through Release.
 */
#include "sensor/pkg/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/version/version.h"

namespace vyn::httpclient {

// Each sentinel is a function-local static, built on the first call, so every call returns the
// same object.
const Error& ErrTimeout() {
  static const Error e = Error::Sentinel("request timed out");
  return e;
}
const Error& ErrConnectionReset() {
  static const Error e = Error::Sentinel("connection reset by peer");
  return e;
}
const Error& ErrBodyTooLarge() {
  static const Error e = Error::Sentinel("response body too large");
  return e;
}

namespace {

std::once_flag g_curl_init;
void GlobalInit() {
  // call_once makes curl_global_init run once per process, even when several threads call New at
  // the same time.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex g_agent_mu;
// Callers must hold g_agent_mu. The string is allocated with new and never deleted, so it stays
// valid while static objects are destroyed at exit.
std::string& AgentLocked() {
  // The build date is not embedded yet; the documented default stands in.
  static auto* agent = new std::string(
      fmt::format("Vyn/{} ({}/{}; {})", version::Version(), version::OS(), version::Arch(), "20250101"));
  return *agent;
}

// Compares byte by byte after tolower; the unsigned char cast keeps tolower defined for bytes
// above 0x7f. For example, "content-type" equals "Content-Type", and strings of different lengths
// fail at once.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Leading spaces and tabs are removed; trailing CR and LF are removed as well, because header
// lines can end in CRLF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string UserAgent() {
  std::lock_guard lock(g_agent_mu);
  return AgentLocked();
}

void SetUserAgent(std::string agent) {
  std::lock_guard lock(g_agent_mu);
  AgentLocked() = std::move(agent);
}

Status ValidateURL(std::string_view url) {
  auto sep = url.find("://");
  std::string scheme = sep == std::string_view::npos ? std::string() : Lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return Failf("unsupported protocol scheme {:?}", sep == std::string_view::npos ? "" : url.substr(0, sep));
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // rfind is used so that user-info which itself contains '@' is dropped completely.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    // A bracket without a closing bracket gives an empty host, which fails the check below.
    host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return Failf("missing host in URL {:?}", log::RedactURL(url));
  // Spaces, control bytes and DEL anywhere in the URL reject it; the host check runs first, so a
  // URL that has no host reports that error instead.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return Failf("invalid character in URL {:?}", log::RedactURL(url));
  }
  return Ok();
}

// --- Headers -----------------------------------------------------------

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Every field matching case-insensitively is removed, and the new field is then appended, so it
// moves to the end of the order.
void Headers::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return IEquals(f.first, name); });
  Add(std::move(name), std::move(value));
}

// Returns the first match in insertion order.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return IEquals(f.first, name); });
}

// --- Profiles ----------------------------------------------------------

Options Options::SpeedTest() {
  Options o;
  o.http11Only = true;
  o.keepAlive = true;
  o.idleConnTimeout = std::chrono::seconds(2);
  o.maxIdleConns = 4;
  o.cookies = true;
  o.requestTimeout = Duration::zero();
  return o;
}

// With keepAlive false, Perform forces a fresh connection and forbids its reuse; with maxIdleConns
// 0, Release discards every session.
Options Options::Probe(Duration timeout) {
  Options o;
  o.keepAlive = false;
  o.tcpKeepAlive = false;
  o.connectTimeout = timeout;
  o.requestTimeout = timeout;
  o.maxIdleConns = 0;
  return o;
}

// Other fields keep their defaults, including connection reuse with a 2 s idle limit and 4 idle
// sessions.
Options Options::API() {
  Options o;
  o.http11Only = false;
  o.requestTimeout = std::chrono::seconds(30);
  return o;
}

// --- Client ------------------------------------------------------------

struct Client::Shared {
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind, so the DNS cache, TLS sessions and cookie jar are locked
  // separately. The access mode is ignored: shared and exclusive requests both take the mutex.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Shared*>(p)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) { static_cast<Shared*>(p)->locks[data].unlock(); }

  // Client declares idle_ after shared_, so pooled sessions are destroyed before this share is
  // cleaned up.
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

// One transfer handle with its own connection cache (one connection), used
// by one request at a time.
struct Client::Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Set by Release and compared with idleConnTimeout by Acquire.
  SteadyTime idleSince{};
  // Each session has its own verifier, so a TLS error recorded during one transfer belongs to that
  // session's transfer.
  PeerVerifier verifier;

  Session(std::shared_ptr<const CertPool> pool, std::string pinnedDER)
      : verifier(std::move(pool), std::move(pinnedDER)) {}
  ~Session() {
    // The easy handle is detached from the multi handle before either is cleaned up.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

// Per-exchange state the transport callbacks see.
struct Transfer {
  // These pointers refer to objects that live for one Perform call. The flags below are read after
  // the transfer to choose the error.
  const Request* req = nullptr;
  Response* out = nullptr;
  const Options* opts = nullptr;
  Clock* clock = nullptr;
  std::size_t bodyOffset = 0;
  bool stopped = false;
  bool tooLarge = false;
  bool sourceFailed = false;
  Error sourceError;
  // libcurl writes its readable error text here, through CURLOPT_ERRORBUFFER.
  char errbuf[CURL_ERROR_SIZE] = {};
};

// libcurl calls this once for each header line, including the status line of every response in a
// 1xx or redirect chain.
size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t len = size * n;
  const SteadyTime now = t->clock->SteadyNow();
  Response& r = *t->out;
  // Stamped on the first header byte of any response, including a 1xx one.
  if (!r.timing.firstByte) r.timing.firstByte = now;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block: an informational answer, a redirect or the final one.
    r.headers.Clear();
    // Trace: for "HTTP/1.1 200 OK", sp is 8, ver is "1.1", and from_chars reads "200" from the
    // rest. For "HTTP/2 204", ver is "2" and the code is 204. If there is no space, the status
    // stays 0.
    auto sp = line.find(' ');
    std::string_view ver = line.substr(5, sp == std::string_view::npos ? std::string_view::npos : sp - 5);
    r.httpVersion = std::string(ver);
    int code = 0;
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
    }
    r.status = code;
    return len;
  }
  if (line.empty()) {
    // The blank line ends a block. 1xx blocks are skipped, and headersReceived is stamped only
    // once.
    if (r.status < 200 || r.timing.headersReceived) return len;
    // A 3xx with Location is an intermediate block that curl will follow, so it does not count as
    // the final header.
    if (t->opts->followRedirects && r.status >= 300 && r.status < 400 && r.headers.Has("Location")) return len;
    r.timing.headersReceived = now;
    if (t->req->onHeaders && !t->req->onHeaders(r)) {
      t->stopped = true;
      // Returning fewer bytes than given makes curl abort with CURLE_WRITE_ERROR, which Perform
      // treats as success when stopped is set.
      return 0;
    }
    return len;
  }
  // Lines without a colon are skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    r.headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t len = size * n;
  Response& r = *t->out;
  // Counts every chunk, including one that is then refused for size.
  r.bodyBytes += static_cast<std::int64_t>(len);
  // A sink receives every chunk, and maxBodyBytes is not applied.
  if (t->req->onBody) {
    if (!t->req->onBody(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  // Example with the default cap of 16 << 20 = 16777216: a stored body of 16777000 plus a 300-byte
  // chunk is 16777300, which is over the cap. The chunk is not appended, and returning 0 aborts
  // the transfer.
  if (t->opts->maxBodyBytes > 0 && static_cast<std::int64_t>(r.body.size() + len) > t->opts->maxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  r.body.append(data, len);
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t cap = size * n;
  // Only the first read stamps requestWritten and runs onRequestWritten, because the stamp is set
  // afterwards.
  if (!t->out->timing.requestWritten) {
    t->out->timing.requestWritten = t->clock->SteadyNow();
    if (t->req->onRequestWritten) t->req->onRequestWritten();
  }
  if (t->req->body) {
    const std::string& b = *t->req->body;
    // bodyOffset tracks what has been sent. A 10-byte body read with cap 4 yields 4, 4, 2, then 0,
    // and 0 ends the upload.
    size_t k = std::min(cap, b.size() - t->bodyOffset);
    std::memcpy(buf, b.data() + t->bodyOffset, k);
    t->bodyOffset += k;
    return k;
  }
  // With neither a body nor a source, the body is empty.
  if (!t->req->bodySource) return 0;
  auto got = t->req->bodySource(buf, cap);
  if (!got) {
    t->sourceFailed = true;
    t->sourceError = got.error();
    // CURL_READFUNC_ABORT makes curl stop the transfer; Perform then reports sourceError.
    return CURL_READFUNC_ABORT;
  }
  // Clamped to cap in case the source reports more bytes than it was allowed to write.
  return std::min(*got, cap);
}

CURLcode OnSSLContext(CURL*, void* sslctx, void* arg) {
  // libcurl passes the OpenSSL SSL_CTX before the handshake, and the session's verifier installs
  // its trust and pin checks into it.
  static_cast<PeerVerifier*>(arg)->InstallInto(static_cast<SSL_CTX*>(sslctx));
  return CURLE_OK;
}

// curl reads the list during the transfer, so each SList in Perform must live until the transfer
// ends; it is freed when Perform returns.
struct SList {
  curl_slist* list = nullptr;
  void Add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
  ~SList() {
    if (list) curl_slist_free_all(list);
  }
};

// Only for these codes does Perform prefer the verifier's recorded error to curl's text.
bool IsTLSFailure(CURLcode c) {
  switch (c) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

Client::~Client() = default;

vyn::Result<std::shared_ptr<Client>> Client::New(Options options) {
  GlobalInit();
  std::string pinned;
  if (!options.pinnedServerCertPEM.empty()) {
    // A pin means exactly one certificate is trusted, which would be meaningless if verification
    // were off.
    if (options.skipVerify) return Failf("a pinned server certificate cannot be combined with skipped verification");
    auto der = CertificateDER(options.pinnedServerCertPEM);
    if (!der) return Fail(Error::Wrap("invalid pinned server certificate", der.error()));
    pinned = std::move(*der);
  }
  // A certificate and a key must be given together; giving only one of them is rejected.
  if (options.clientCertPEM.empty() != options.clientKeyPEM.empty()) {
    return Failf("a client certificate needs both the certificate and its key");
  }
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Client> c(new Client(std::move(options)));
  c->pinnedDER_ = std::move(pinned);
  c->shared_->share = curl_share_init();
  // If share creation fails, c is destroyed, and Shared's destructor skips the null share.
  if (!c->shared_->share) return Failf("failed to create http client: out of memory");
  CURLSH* sh = c->shared_->share;
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::Lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, c->shared_.get());
  // DNS answers and TLS sessions are always shared between requests; cookies are shared only when
  // cookies are on.
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (c->options_.cookies) curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  return c;
}

// Under mu_, evicts sessions that have been idle longer than idleConnTimeout (one idle for 3 s
// with a 2 s limit is stale), then takes the most recently released session. Ages use
// steady_clock, not the Context's clock.
std::unique_ptr<Client::Session> Client::Acquire() {
  std::vector<std::unique_ptr<Session>> stale;
  std::unique_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    const SteadyTime now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idleSince > options_.idleConnTimeout) {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (!idle_.empty()) {
      s = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // Stale sessions are destroyed here, after mu_ is released, so curl cleanup never runs under the
  // lock.
  stale.clear();
  if (s) return s;
  s = std::make_unique<Session>(options_.rootCAs, pinnedDER_);
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  // The handles may be null if allocation fails; Perform checks for that. MAXCONNECTS 1 keeps at
  // most one cached connection per session.
  if (s->multi) curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
  return s;
}

void Client::Release(std::unique_ptr<Session> s, bool reusable) {
  // When reuse is off or no idle slots exist, the session is destroyed here, along with its
  // connection.
  if (!reusable || !options_.keepAlive || options_.maxIdleConns <= 0) return;
  s->idleSince = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // If the pool is already full, s is destroyed when the function returns.
  if (static_cast<int>(idle_.size()) < options_.maxIdleConns) idle_.push_back(std::move(s));
}

std::size_t Client::IdleSessions() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Status Client::Perform(const Context& ctx, const Request& req, Response* out) {
  *out = Response{};
  const std::string where = fmt::format("{} {:?}", req.method, log::RedactURL(req.url));
  if (auto v = ValidateURL(req.url); !v) return Fail(Error::Wrap(where, v.error()));
  Clock& clock = *ctx.GetClock();
  out->timing.start = clock.SteadyNow();
  // A Context that has already ended fails before a session is taken.
  if (ctx.Done()) return Fail(Error::Wrap(where, ctx.Err()));

  auto session = Acquire();
  if (!session->multi || !session->easy) return Fail(Error::Wrap(where, Error::New("out of memory")));
  CURL* e = session->easy;
  // Reset clears the previous request's options but keeps the handle's connection cache.
  curl_easy_reset(e);
  // Discards a TLS error left behind by this session's previous transfer.
  session->verifier.TakeError();

  Transfer t;
  t.req = &req;
  t.out = out;
  t.opts = &options_;
  t.clock = &clock;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // NOSIGNAL stops curl from using signals, which a multi-threaded program needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Never through a proxy from the environment: requests go where the URL says.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // CURL_HTTP_VERSION_2TLS tries HTTP/2 over https and uses HTTP/1.1 for plain http.
  curl_easy_setopt(
      e, CURLOPT_HTTP_VERSION,
      options_.http11Only ? static_cast<long>(CURL_HTTP_VERSION_1_1) : static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (options_.connectTimeout > Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.connectTimeout).count()));
  }
  if (options_.requestTimeout > Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.requestTimeout).count()));
  }
  // CURLOPT_MAXAGE_CONN takes whole seconds, with a floor of 1: 2 s gives 2, and 500 ms truncates
  // to 0 and is raised to 1.
  if (options_.keepAlive) {
    curl_easy_setopt(
        e, CURLOPT_MAXAGE_CONN,
        std::max(
            1L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.idleConnTimeout).count())));
  } else {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, options_.tcpKeepAlive ? 1L : 0L);
  // The jar lives in the share; naming no file switches the engine on.
  if (options_.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  if (options_.followRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
  }
  if (options_.readBufferSize > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, options_.readBufferSize);
  if (options_.writeBufferSize > 0) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, options_.writeBufferSize);
  if (!options_.interfaceName.empty()) {
    // The "if!" prefix tells curl that the value is an interface name only, not an address or host
    // name.
    std::string pin = "if!" + options_.interfaceName;
    curl_easy_setopt(e, CURLOPT_INTERFACE, pin.c_str());
  }
  SList resolve;
  for (const auto& r : options_.resolve) resolve.Add(r);
  if (resolve.list) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.list);

  if (options_.skipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without extra roots or a pin, curl's default trust store is used and no callback is
    // installed.
    if (options_.rootCAs || !pinnedDER_.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &session->verifier);
    }
  }

  if (!options_.clientCertPEM.empty()) {
    // The transport copies the blobs (flag bit 0), so the handle never
    // points into the options.
    constexpr unsigned int kBlobCopy = 1;
    curl_blob cert{const_cast<char*>(options_.clientCertPEM.data()), options_.clientCertPEM.size(), kBlobCopy};
    curl_blob key{const_cast<char*>(options_.clientKeyPEM.data()), options_.clientKeyPEM.size(), kBlobCopy};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }

  // Method and body.
  const bool hasBody = req.body.has_value() || static_cast<bool>(req.bodySource);
  // For a source, contentLength is passed on, and -1 means the size is unknown.
  const std::int64_t bodyLen = req.body ? static_cast<std::int64_t>(req.body->size()) : req.contentLength;
  // Method mapping: HEAD sends no body. GET without a body is a plain GET. POST uses the read
  // callback, or an explicit empty body of length 0. Any other method with a body is sent as an
  // upload and renamed unless it is PUT, which includes a GET with a body. Any other method
  // without a body is sent as a custom method.
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !hasBody) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (hasBody) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLen));
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  } else if (hasBody) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodyLen));
    if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  SList headers;
  // The request's headers are passed in their insertion order.
  for (const auto& [k, v] : req.headers.All()) headers.Add(k + ": " + v);
  if (!req.headers.Has("User-Agent")) {
    // options_.userAgent is preferred, then the process-wide agent.
    headers.Add("User-Agent: " + (options_.userAgent.empty() ? UserAgent() : options_.userAgent));
  }
  // No "Expect: 100-continue" round trip before bodies: it would stall
  // uploads and skew their timing.
  if (!req.headers.Has("Expect")) headers.Add("Expect:");
  // A name with an empty value makes curl omit its own default Content-Type.
  if (hasBody && !req.headers.Has("Content-Type")) headers.Add("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // curl can refuse a response early when its declared length is over the cap
  // (CURLE_FILESIZE_EXCEEDED); OnBody checks the running total when no length is declared.
  if (!req.onBody && options_.maxBodyBytes > 0) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBodyBytes));
  }

  // Drive the transfer, waking for socket activity or the context ending.
  CURLM* m = session->multi;
  curl_multi_add_handle(m, e);
  curl_waitfd wfd{};
  wfd.fd = ctx.Fd();
  wfd.events = CURL_WAIT_POLLIN;
  bool ctxEnded = false;
  Error multiErr;
  // Loops until no transfer is running, the Context has ended, or the multi handle fails. Each
  // poll waits at most 1000 ms and wakes early on socket activity or when the Context's descriptor
  // becomes readable.
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      multiErr = Errorf("{}", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (ctx.Done()) {
      ctxEnded = true;
      break;
    }
    mc = curl_multi_poll(m, &wfd, 1, 1000, nullptr);
    if (mc != CURLM_OK) {
      multiErr = Errorf("{}", curl_multi_strerror(mc));
      break;
    }
  }
  CURLcode code = CURLE_OK;
  bool gotResult = false;
  int left = 0;
  // Drains every queued message, but only the done message for this easy handle counts.
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      code = msg->data.result;
      gotResult = true;
    }
  }
  // A result that arrived together with the context's end still counts.
  if (gotResult) ctxEnded = false;
  // Info is read before the handle is removed from the multi handle.
  long osErrno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  char* ip = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) out->primaryIP = ip;
  long port = 0;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) out->primaryPort = static_cast<int>(port);
  // Without a body, OnRead never ran. PRETRANSFER_TIME_T is in microseconds, so a value of 1500
  // gives start plus 1.5 ms; 0 means the stage was never reached, and the field stays unset.
  if (!out->timing.requestWritten) {
    curl_off_t pre = 0;
    if (curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
      out->timing.requestWritten = out->timing.start + std::chrono::microseconds(pre);
    }
  }
  curl_multi_remove_handle(m, e);
  // Drops the handle's list of cookie files, which a reset leaves behind.
  if (options_.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);
  out->timing.end = clock.SteadyNow();
  out->stopped = t.stopped;

  Error err;
  // Errors are checked in a fixed order: multi error, Context end, success, a stop requested by a
  // callback, size cap, body source, and finally curl's own code.
  if (!multiErr && !ctxEnded && !gotResult) multiErr = Error::New("transfer ended without a result");
  if (multiErr) {
    err = multiErr;
  } else if (ctxEnded) {
    // The Context's own error when it has one; otherwise ErrCanceled.
    err = ctx.Err() ? ctx.Err() : ErrCanceled();
  } else if (code == CURLE_OK) {
    err = Error();
  } else if (t.stopped && code == CURLE_WRITE_ERROR) {
    err = Error();
  } else if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    err = ErrBodyTooLarge();
  } else if (t.sourceFailed) {
    err = t.sourceError;
  } else {
    std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
    Error tlsErr = IsTLSFailure(code) ? session->verifier.TakeError() : Error();
    if (tlsErr) {
      err = tlsErr;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      err = Error::WithCauses(text, {ErrTimeout()});
    } else if (osErrno == ECONNRESET || text.find("reset by peer") != std::string::npos) {
      err = Error::WithCauses(text, {ErrConnectionReset()});
    } else {
      err = Error::New(text);
    }
  }
  // The session (handles and their connection cache) is fine to reuse
  // either way; the transport drops connections it cannot reuse.
  Release(std::move(session), true);
  if (!err) return Ok();
  // Only errors that arrive before the final header block carry the method and masked URL.
  if (!out->timing.headersReceived) err = Error::Wrap(where, err);
  return Fail(err);
}

vyn::Result<Response> Client::Do(const Context& ctx, const Request& request) {
  Response r;
  // On failure, the partly filled Response is discarded and only the error is returned.
  if (auto st = Perform(ctx, request, &r); !st) return Fail(st.error());
  return r;
}

vyn::Result<Response> Client::Get(const Context& ctx, const std::string& url) {
  // A default Request: the GET method, no headers and no body.
  Request req;
  req.url = url;
  return Do(ctx, req);
}

}  // namespace vyn::httpclient
