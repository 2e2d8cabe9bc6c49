// The listeners against real clients (curl, nghttp, h2load) and hand-made
// bad input, all on 127.0.0.1.
#include "sensor/pkg/httpx/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/process.h"
#include "sensor/pkg/httpx/json.h"
#include "sensor/pkg/httpx/router.h"
#include "sensor/pkg/httpx/stream.h"
#include "sensor/pkg/httpx/testutil.h"

namespace vyn::httpx {
namespace {

using namespace std::chrono_literals;
using testutil::CommandResult;
using testutil::RawConn;

// Bytes of the test pattern: position k holds k % 251.
const std::string& Pattern() {
  // Built once on first use: 251 * 4000 = 1,004,000 bytes, a whole number of 251-byte periods, so
  // wrapping a read position back to 0 continues the same sequence without a seam.
  static const std::string p = [] {
    std::string s(251 * 4000, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
    return s;
  }();
  return p;
}

// Checks data as if it began at offset 0 of the pattern; an empty string passes.
bool IsPattern(const std::string& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != i % 251) return false;
  }
  return true;
}

// Adds each byte as unsigned into 64 bits; order does not affect the sum, so the upload tests pair
// it with a byte count.
std::uint64_t Sum(std::string_view s) {
  std::uint64_t sum = 0;
  for (char c : s) sum += static_cast<unsigned char>(c);
  return sum;
}

// Shared between route handlers running on server threads and the test body, hence atomics; SetUp
// makes a fresh one for each test so counts never carry over.
struct Observed {
  std::atomic<bool> wait_cancelled{false};
  std::atomic<int> slow_started{0};
  std::atomic<int> slow_done{0};
};

// Builds the routes every test serves; only the handlers that report back to the test capture
// seen.
Handler TestRoutes(std::shared_ptr<Observed> seen) {
  Router r;
  (void)r.Handle("GET /info", [](ResponseWriter& w, Request& req) {
    // ordered_json keeps keys in insertion order, so the raw-text searches in later tests see a
    // stable layout.
    nlohmann::ordered_json j;
    j["listener"] = std::string(ListenerKindName(req.Listener()));
    j["proto"] = req.proto;
    j["network"] = req.origin == RequestOrigin::kNetwork;
    j["teleport"] = req.IsInProcessTeleport();
    j["source"] = req.source_vyn_id;
    j["remote"] = req.RemoteAddr();
    j["host"] = req.host;
    j["x_origin"] = req.header.Get("X-Vyn-Request-Origin");
    // The tls object is added only when the request carries TLS facts; the plain-listener check
    // relies on its absence.
    if (const auto* t = req.Tls()) {
      j["tls"] = {{"version", t->version},
                  {"alpn", t->alpn},
                  {"peer_certs", t->peer_certificates.size()},
                  {"chain", t->verified_chain.size()},
                  {"verified", t->PeerVerified()},
                  {"cn", t->peer_common_name}};
    }
    WriteJson(w, 200, j);
  });
  (void)r.Handle("GET /stream", [](ResponseWriter& w, Request& req) {
    auto q = req.Query();
    std::size_t n = std::stoull(q.Get("n"));
    // Sends n pattern bytes in writes of at most chunk bytes, 100000 when chunk is not given.
    std::size_t chunk = q.Has("chunk") ? std::stoull(q.Get("chunk")) : 100000;
    const auto& p = Pattern();
    std::size_t pos = 0;
    while (n > 0) {
      // Each write is also capped at what is left before the end of the pattern buffer. With
      // n=20,000,000 and chunk=300,000, three writes of 300,000 reach pos 900,000, the fourth is
      // 104,000, and pos wraps to 0.
      std::size_t take = std::min({n, chunk, p.size() - pos});
      // A failed write ends the handler at once instead of writing the rest.
      if (!w.Write(std::string_view(p).substr(pos, take))) return;
      n -= take;
      pos = (pos + take) % p.size();
    }
  });
  (void)r.Handle("POST /count", [](ResponseWriter& w, Request& req) {
    // Reads the body in 64 KiB pieces until a read returns 0 bytes; a read error becomes a 400
    // carrying the error's message.
    std::vector<char> buf(64 * 1024);
    std::uint64_t n = 0, sum = 0;
    for (;;) {
      auto got = req.body->Read(buf);
      if (!got) {
        WritePlainError(w, 400, got.error().Message());
        return;
      }
      if (*got == 0) break;
      n += *got;
      sum += Sum(std::string_view(buf.data(), *got));
    }
    // declared echoes req.content_length: the upload size when the client sent a length, -1 when
    // the body was streamed without one, as StreamsBodiesBothWays expects.
    WriteJson(w, 200, nlohmann::json{{"bytes", n}, {"sum", sum}, {"declared", req.content_length}});
  });
  (void)r.Handle("GET /short", [](ResponseWriter& w, Request&) {
    // Declares 100000 bytes but writes only 50000, so the response ends short of its own length.
    w.Header().Set("Content-Length", "100000");
    (void)w.Write(std::string(50000, 'x'));
  });
  (void)r.Handle("GET /throw", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
  (void)r.Handle("GET /wait", [seen](ResponseWriter& w, Request& req) {
    // Polls the request context every 5 ms for up to 10 s, records whether it ended, then still
    // tries to write.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!req.ctx.Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    seen->wait_cancelled = req.ctx.Done();
    (void)w.Write("late");
  });
  (void)r.Handle("GET /slow-ok", [seen](ResponseWriter& w, Request&) {
    // slow_started lets the shutdown test wait until both requests are inside the handler;
    // slow_done counts only those that got past the 300 ms sleep and the write.
    seen->slow_started++;
    std::this_thread::sleep_for(300ms);
    (void)w.Write("done");
    seen->slow_done++;
  });
  return r.AsHandler();
}

// Each test gets its own runtime and Observed; every server started through Start lives until
// TearDown.
class ServerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite.
  static void SetUpTestSuite() { IgnoreBrokenPipes(); }

  void SetUp() override {
    auto pki = testutil::SharedPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
    // Two I/O threads and up to 16 workers, shared by every server the test starts through Start.
    runtime_ = Runtime::New({.io_threads = 2, .max_workers = 16});
    seen_ = std::make_shared<Observed>();
  }
  void TearDown() override {
    // The servers are destroyed before the runtime they were given is stopped.
    servers_.clear();
    runtime_->Stop();
  }

  // Builds a server TLS context from the shared test PKI; it uses EXPECT instead of ASSERT because
  // gtest's ASSERT macros only work in functions returning void.
  std::shared_ptr<TlsContext> Tls(ClientAuth auth = ClientAuth::kVerifyIfGiven) {
    auto cert = Certificate::FromPem(pki_->server_cert_pem, pki_->server_key_pem);
    EXPECT_TRUE(cert) << cert.error().Message();
    auto pool = CertPool::FromPem(pki_->ca_pem);
    EXPECT_TRUE(pool) << pool.error().Message();
    TlsOptions o;
    // The callback ignores the name it is given and returns the one server certificate for every
    // handshake.
    o.certificate = [c = *cert](std::string_view) { return c; };
    o.client_auth = auth;
    o.client_cas = *pool;
    auto ctx = TlsContext::New(o);
    EXPECT_TRUE(ctx) << ctx.error().Message();
    return *ctx;
  }

  Server& Start(ServerOptions o, Handler h = nullptr) {
    o.runtime = runtime_;
    // Port 0 lets the OS pick a free port, read back later through Port(); a null handler means
    // the standard test routes.
    auto s = Server::Listen("127.0.0.1", 0, std::move(o), h ? h : TestRoutes(seen_));
    EXPECT_TRUE(s) << s.error().Message();
    (*s)->Start();
    // Held by unique_ptr, so the Server does not move when the vector grows and the returned
    // reference stays valid until TearDown.
    servers_.push_back(std::move(*s));
    return *servers_.back();
  }
  Server& StartTls(ServerOptions o = {}) {
    o.listener = ListenerKind::kTls;
    o.tls = Tls();
    return Start(std::move(o));
  }
  Server& StartPlain(ServerOptions o = {}) {
    o.listener = ListenerKind::kLocalApi;
    return Start(std::move(o));
  }

  std::string Url(const Server& s, const std::string& path, bool tls = true) {
    return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(s.Port()) + path;
  }

  // curl with the test CA; stdout is the body followed by "\n<status> <version>".
  CommandResult Curl(std::vector<std::string> args, const std::string& stdin_data = {}) {
    // -w prints a newline, then the status code and HTTP version, after the body; Body and
    // StatusLine split the output at that last newline.
    std::vector<std::string> argv = {"curl",     "-sS",         "--max-time", "30",
                                     "--cacert", pki_->ca_file, "-w",         "\n%{http_code} %{http_version}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv, stdin_data);
  }
  // The split is at the last newline, which -w always adds, so newlines inside the body stay in
  // it. For /throw the output "internal server error\n\n500 1.1" gives the body "internal server
  // error\n" and the status line "500 1.1".
  static std::string Body(const CommandResult& r) { return r.out.substr(0, r.out.rfind('\n')); }
  static std::string StatusLine(const CommandResult& r) { return r.out.substr(r.out.rfind('\n') + 1); }

  std::shared_ptr<const testutil::Pki> pki_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Observed> seen_;
  std::vector<std::unique_ptr<Server>> servers_;
};

TEST_F(ServerTest, ConnectionFactsReachTheHandler) {
  // The listener is set to drop X-Vyn-Request-Origin, which every case below sends with the value
  // local.
  auto& s = StartTls({.drop_request_headers = {"X-Vyn-Request-Origin"}});
  struct Case {
    std::string proto;
    bool client_cert;
    std::string want_proto, want_alpn;
  };
  // Both protocols, each with and without a client certificate; under kVerifyIfGiven the server
  // accepts either.
  for (const auto& c : std::vector<Case>{{"--http1.1", false, "HTTP/1.1", "http/1.1"},
                                         {"--http1.1", true, "HTTP/1.1", "http/1.1"},
                                         {"--http2", false, "HTTP/2.0", "h2"},
                                         {"--http2", true, "HTTP/2.0", "h2"}}) {
    std::vector<std::string> args = {c.proto, "-H", "X-Vyn-Request-Origin: local", Url(s, "/info")};
    if (c.client_cert) {
      // The certificate options go in front, so the URL stays the last argument.
      args.insert(args.begin(), {"--cert", pki_->client_cert_file, "--key", pki_->client_key_file});
    }
    auto r = Curl(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto j = nlohmann::json::parse(Body(r));
    SCOPED_TRACE(c.proto + (c.client_cert ? " with cert" : " without cert"));
    EXPECT_EQ(j["listener"], "tls");
    EXPECT_EQ(j["proto"], c.want_proto);
    EXPECT_TRUE(j["network"].get<bool>());
    EXPECT_EQ(j["x_origin"], "");  // dropped by the listener
    EXPECT_TRUE(j["remote"].get<std::string>().starts_with("127.0.0.1:"));
    EXPECT_EQ(j["host"], "127.0.0.1:" + std::to_string(s.Port()));
    EXPECT_EQ(j["tls"]["version"], "TLSv1.3");
    EXPECT_EQ(j["tls"]["alpn"], c.want_alpn);
    // Without a certificate, verified, cn and chain must be false, empty and 0.
    EXPECT_EQ(j["tls"]["verified"], c.client_cert);
    EXPECT_EQ(j["tls"]["cn"], c.client_cert ? "sensor-client-1" : "");
    EXPECT_EQ(j["tls"]["chain"], c.client_cert ? 2 : 0);  // leaf and CA
  }
  // A second, plain local-api server in the same test: its /info must carry no tls object at all.
  auto plain = Curl({Url(StartPlain(), "/info", false)});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  auto j = nlohmann::json::parse(Body(plain));
  EXPECT_EQ(j["listener"], "local-api");
  EXPECT_FALSE(j.contains("tls"));
}

TEST_F(ServerTest, HandshakesTheListenerMustRefuse) {
  auto& s = StartTls();
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // Every case must make curl fail. The foreign certificates come from a CA outside client_cas,
  // and the last case caps the client below the TLS 1.3 seen in ConnectionFactsReachTheHandler.
  for (const auto& c : std::vector<Case>{
           {"certificate from a foreign CA, HTTP/1.1",
            {"--http1.1", "--cert", pki_->foreign_cert_file, "--key", pki_->foreign_key_file}},
           {"certificate from a foreign CA, HTTP/2",
            {"--http2", "--cert", pki_->foreign_cert_file, "--key", pki_->foreign_key_file}},
           {"TLS 1.2 at most", {"--tls-max", "1.2"}},
       }) {
    auto args = c.args;
    args.push_back(Url(s, "/info"));
    auto r = Curl(args);
    EXPECT_NE(r.exit_code, 0) << c.name << ": " << r.out;
  }
  // The listener is unharmed.
  EXPECT_EQ(Curl({Url(s, "/info")}).exit_code, 0);
}

TEST_F(ServerTest, RequiredCertificateAndExtraPeerCheck) {
  // Built by hand instead of with Tls() to use kRequireAndVerify and add a verify_peer hook.
  auto cert = Certificate::FromPem(pki_->server_cert_pem, pki_->server_key_pem);
  auto pool = CertPool::FromPem(pki_->ca_pem);
  ASSERT_TRUE(cert && pool);
  std::atomic<bool> accept_peer{false};
  TlsOptions o;
  o.certificate = [c = *cert](std::string_view) { return c; };
  o.client_auth = ClientAuth::kRequireAndVerify;
  o.client_cas = *pool;
  // Refuses any chain other than one with two entries whose first has the common name
  // sensor-client-1; after that, accept_peer decides, read anew at each handshake.
  o.verify_peer = [&](const std::vector<std::string>& chain) -> Status {
    if (chain.size() != 2 || CommonNameOfDer(chain[0]) != "sensor-client-1") return Failf("unexpected chain");
    return accept_peer ? Ok() : Failf("refused by policy");
  };
  auto ctx = TlsContext::New(o);
  ASSERT_TRUE(ctx);
  auto& s = Start({.listener = ListenerKind::kMeasure, .tls = *ctx});
  std::vector<std::string> with_cert = {"--cert", pki_->client_cert_file, "--key", pki_->client_key_file,
                                        Url(s, "/info")};
  // Three attempts in order: no certificate fails, the certificate fails while accept_peer is
  // false, and it succeeds once accept_peer is set.
  EXPECT_NE(Curl({Url(s, "/info")}).exit_code, 0) << "no certificate";
  EXPECT_NE(Curl(with_cert).exit_code, 0) << "refused by the extra check";
  accept_peer = true;
  auto r = Curl(with_cert);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(Body(r).find("\"cn\":\"sensor-client-1\""), std::string::npos);
}

TEST_F(ServerTest, CertificateChosenPerHandshake) {
  // No certificate yet: handshakes fail, the listener stays up; once one
  // is there, the next handshake uses it.
  std::atomic<std::shared_ptr<const Certificate>> current;
  auto pool = CertPool::FromPem(pki_->ca_pem);
  ASSERT_TRUE(pool);
  TlsOptions o;
  // Loaded at every handshake; while current is null no certificate is available and the handshake
  // fails.
  o.certificate = [&current](std::string_view) { return current.load(); };
  o.client_auth = ClientAuth::kVerifyIfGiven;
  o.client_cas = *pool;
  auto ctx = TlsContext::New(o);
  ASSERT_TRUE(ctx);
  auto& s = Start({.listener = ListenerKind::kTls, .tls = *ctx});
  EXPECT_NE(Curl({Url(s, "/info")}).exit_code, 0);
  auto cert = Certificate::FromPem(pki_->server_cert_pem, pki_->server_key_pem);
  ASSERT_TRUE(cert);
  // Stored while the server runs; the next handshake picks it up without a restart.
  current.store(*cert);
  auto r = Curl({Url(s, "/info")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ServerTest, StreamsBodiesBothWays) {
  auto& s = StartTls();
  testutil::TempDir dir;
  // 500,000 pattern bytes, then pieces of 499,992 bytes (500,000 rounded down to a multiple of
  // 251) until at least 6,000,000: twelve pieces, 6,499,904 bytes in all.
  std::string upload = Pattern().substr(0, 500000);
  while (upload.size() < 6'000'000) upload += Pattern().substr(0, 500000 - 500000 % 251);
  auto file = dir.Write("upload.bin", upload);
  for (const std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // 20,000,000 bytes in 300,000-byte writes; the body must be exactly the pattern from offset 0.
    auto down = Curl({proto, Url(s, "/stream?n=20000000&chunk=300000")});
    ASSERT_EQ(down.exit_code, 0) << down.err;
    auto body = Body(down);
    EXPECT_EQ(body.size(), 20'000'000u);
    EXPECT_TRUE(IsPattern(body));

    // With a length, and streamed without one (chunked on HTTP/1.1).
    auto with_len = Curl({proto, "--data-binary", "@" + file, Url(s, "/count")});
    // --data-binary with @file sends a Content-Length, so declared must equal the upload size.
    ASSERT_EQ(with_len.exit_code, 0) << with_len.err;
    auto j = nlohmann::json::parse(Body(with_len));
    EXPECT_EQ(j["bytes"], upload.size());
    EXPECT_EQ(j["sum"], Sum(upload));
    EXPECT_EQ(j["declared"], upload.size());

    // -T - uploads curl's stdin with no length; Run feeds upload into that stdin.
    auto streamed = Curl({proto, "-X", "POST", "-T", "-", Url(s, "/count")}, upload);
    ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
    j = nlohmann::json::parse(Body(streamed));
    EXPECT_EQ(j["bytes"], upload.size());
    EXPECT_EQ(j["sum"], Sum(upload));
    // -1 marks a body that arrived without a declared length.
    EXPECT_EQ(j["declared"], -1);
  }
}

TEST_F(ServerTest, ShortBodyAndHandlerFailureNeverPassForSuccess) {
  auto& s = StartTls();
  for (const std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto r = Curl({proto, Url(s, "/short")});
    // curl must treat the missing 50000 bytes as an error, not as a finished transfer.
    EXPECT_NE(r.exit_code, 0) << "a body cut short must be reported as broken";
    auto t = Curl({proto, Url(s, "/throw")});
    // The exception turns into a complete 500 response with a fixed body, so curl itself succeeds.
    EXPECT_EQ(t.exit_code, 0);
    EXPECT_TRUE(StatusLine(t).starts_with("500")) << t.out;
    EXPECT_EQ(Body(t), "internal server error\n");
  }
}

TEST_F(ServerTest, OversizedHeadersAreRefused) {
  // HTTP/2 clients send at most 64 KiB of header block, so the limit here
  // is set below that.
  auto& s = StartTls({.max_header_bytes = 16 * 1024});
  // Eight headers of about 3,009 bytes each, roughly 24 KB, well above the 16 KiB limit; curl
  // reads them from the file through -H @file.
  testutil::TempDir dir;
  std::string headers;
  for (int i = 0; i < 8; ++i) headers += "X-Big-" + std::to_string(i) + ": " + std::string(3000, 'a') + "\n";
  auto file = dir.Write("headers.txt", headers);
  auto h1 = Curl({"--http1.1", "-H", "@" + file, Url(s, "/info")});
  EXPECT_TRUE(StatusLine(h1).starts_with("431")) << h1.out << h1.err;
  auto h2 = Curl({"--http2", "-H", "@" + file, Url(s, "/info")});
  EXPECT_TRUE(StatusLine(h2).starts_with("431")) << h2.out << h2.err;
  // After both refusals the listener still serves a normal request.
  EXPECT_EQ(Curl({Url(s, "/info")}).exit_code, 0);
}

TEST_F(ServerTest, Http2SettingsAndPeerViaNghttp) {
  // The test is skipped where nghttp is not on PATH.
  if (!testutil::HaveProgram("nghttp")) GTEST_SKIP() << "nghttp not installed";
  auto& s = StartTls();
  auto r = testutil::Run(
      {"nghttp", "-v", "--cert", pki_->client_cert_file, "--key", pki_->client_key_file, Url(s, "/info")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // nghttp -v prints the server's SETTINGS; these are the advertised concurrent stream limit and
  // initial window size.
  EXPECT_NE(r.out.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):64"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576"), std::string::npos);
  EXPECT_NE(r.out.find("\"verified\":true"), std::string::npos);
  EXPECT_NE(r.out.find("\"cn\":\"sensor-client-1\""), std::string::npos);

  testutil::TempDir dir;
  // 502,000 bytes uploaded with -d; the reply must count every one.
  std::string data = Pattern().substr(0, 251 * 2000);
  auto file = dir.Write("d.bin", data);
  auto up = testutil::Run({"nghttp", "-d", file, Url(s, "/count")});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_NE(up.out.find("\"bytes\":" + std::to_string(data.size())), std::string::npos) << up.out;
}

TEST_F(ServerTest, Http2LoadViaH2load) {
  if (!testutil::HaveProgram("h2load")) GTEST_SKIP() << "h2load not installed";
  auto& s = StartTls();
  // 2000 requests over 4 connections with up to 16 streams each, given 60 s to finish.
  auto r = testutil::Run({"h2load", "-n", "2000", "-c", "4", "-m", "16", Url(s, "/info")}, {}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("2000 succeeded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status codes: 2000 2xx"), std::string::npos) << r.out;
}

// HTTP/2 protocol violations end the connection, not the server.
TEST_F(ServerTest, Http2ProtocolErrors) {
  auto& s = StartTls();
  // Every case after the first sends the connection preface and a client SETTINGS frame before the
  // faulty frame, so the server gets as far as frame handling.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  struct Case {
    std::string name, bytes;
    bool goaway;
  };
  for (const auto& c : std::vector<Case>{
           {"bad preface", "GET / HTTP/1.1\r\n\r\n", false},
           {"SETTINGS of a bad size", preface + settings + std::string("\x00\x00\x05\x04\x00\x00\x00\x00\x00zzzzz", 14),
            true},
           {"DATA on stream 0", preface + settings + std::string("\x00\x00\x02\x00\x00\x00\x00\x00\x00hi", 11), true},
           {"bad HPACK", preface + settings + std::string("\x00\x00\x03\x01\x05\x00\x00\x00\x01\xff\xff\xff", 12),
            true},
           {"oversized frame", preface + settings + std::string("\xff\xff\xff\x00\x00\x00\x00\x00\x01", 9), true},
       }) {
    // A fresh TLS connection for each case, offering only h2 through ALPN; the server must select
    // it.
    auto conn = testutil::RawTls::Dial(s.Port(), "h2");
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->Alpn(), "h2");
    (*conn)->Send(c.bytes);
    auto start = std::chrono::steady_clock::now();
    // ReadAll waits up to 10 s but returns as soon as the server closes, so finishing in under 5 s
    // shows the server closed the connection rather than the wait running out.
    auto got = (*conn)->ReadAll(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name << ": the connection must be closed";
    // For the bad preface only the close is checked.
    if (!c.goaway) continue;
    // A GOAWAY frame (type 7) is in the answer before the close.
    bool goaway = false;
    // Walks the reply as HTTP/2 frames: a 9-byte header with a 3-byte big-endian length and the
    // type at byte 3. Length bytes 00 00 08 give len 8, so the next frame starts 17 bytes on; a
    // partial trailing header ends the loop.
    for (std::size_t i = 0; i + 9 <= got.size();) {
      std::size_t len = (static_cast<unsigned char>(got[i]) << 16) | (static_cast<unsigned char>(got[i + 1]) << 8) |
                        static_cast<unsigned char>(got[i + 2]);
      if (got[i + 3] == 7) goaway = true;
      i += 9 + len;
    }
    EXPECT_TRUE(goaway) << c.name;
  }
  // After all five cases, a normal HTTP/2 request still succeeds.
  EXPECT_EQ(Curl({"--http2", Url(s, "/info")}).exit_code, 0);
}

TEST_F(ServerTest, MalformedHttp1RequestsGetA4xx) {
  // The 4096-byte header limit makes the 8000-byte header case draw 431.
  auto& s = StartPlain({.max_header_bytes = 4096});
  struct Case {
    std::string name, bytes, want;
  };
  // Each raw request must draw the listed status line: 400 for malformed syntax or framing, 505
  // for an unsupported version, 417 for an unknown Expect, 431 for an oversized header block.
  for (const auto& c : std::vector<Case>{
           {"no Host", "GET /info HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
           {"two Hosts", "GET /info HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
           {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400"},
           {"header without colon", "GET /info HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400"},
           {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
           {"relative target", "GET info HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
           {"HTTP/2 on the plain port", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 505"},
           {"HTTP/3.1 request", "GET /info HTTP/3.1\r\nHost: x\r\n\r\n", "HTTP/1.1 505"},
           {"length and chunked",
            "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
            "HTTP/1.1 400"},
           {"bad chunk", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
           {"odd expectation", "GET /info HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n", "HTTP/1.1 417"},
           {"header block too large", "GET /info HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
            "HTTP/1.1 431"},
       }) {
    // One connection per case, so an earlier error cannot affect the next.
    auto conn = RawConn::Dial(s.Port());
    ASSERT_TRUE(conn);
    (*conn)->Send(c.bytes);
    auto got = (*conn)->ReadAll(5s);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got.substr(0, 80);
  }
  // The listener still serves after all the malformed requests.
  auto ok = Curl({Url(s, "/info", false)});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_TRUE(StatusLine(ok).starts_with("200"));
}

TEST_F(ServerTest, KeepAlivePipeliningHalfCloseAndContinue) {
  auto& s = StartPlain();
  {
    auto c = RawConn::Dial(s.Port());
    ASSERT_TRUE(c);
    // Two requests in one write: two answers, in order.
    (*c)->Send(
        "GET /info HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /count HTTP/1.1\r\nHost: b\r\nContent-Length: 3\r\n\r\nabc");
    // Waits for the second body; both answers must be present, and the first must carry host a.
    auto got = (*c)->ReadUntil("\"bytes\":3", 5s);
    auto first = got.find("HTTP/1.1 200");
    // Searched from just past the first match, so the same status line is not counted twice.
    auto second = got.find("HTTP/1.1 200", first + 1);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos) << got;
    EXPECT_NE(got.find("\"host\":\"a\""), std::string::npos);
  }
  {
    // The client half-closes after its request: the answer still arrives.
    auto c = RawConn::Dial(s.Port());
    ASSERT_TRUE(c);
    (*c)->Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    (*c)->ShutdownWrite();
    // ReadAll ends when the server closes or after 5 s; the full answer must arrive after the
    // client's FIN.
    auto got = (*c)->ReadAll(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_NE(got.find("\"bytes\":2"), std::string::npos);
  }
  {
    // Expect: 100-continue: the interim answer comes when the handler reads.
    auto c = RawConn::Dial(s.Port());
    ASSERT_TRUE(c);
    (*c)->Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // Only the interim status line and its blank line may arrive before the body is sent.
    auto interim = (*c)->ReadUntil("\r\n\r\n", 5s);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    (*c)->Send("body");
    // Reads up to the closing brace of the JSON reply.
    auto got = (*c)->ReadUntil("}", 5s);
    EXPECT_NE(got.find("\"bytes\":4"), std::string::npos) << got;
  }
  {
    // HTTP/1.0: answered with a length and closed.
    auto c = RawConn::Dial(s.Port());
    ASSERT_TRUE(c);
    (*c)->Send("GET /stream?n=1000 HTTP/1.0\r\n\r\n");
    // An HTTP/1.0 request without Host is accepted, and the answer still uses an HTTP/1.1 status
    // line.
    auto got = (*c)->ReadAll(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_NE(got.find("Content-Length: 1000"), std::string::npos);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
  }
}

TEST_F(ServerTest, SlowAndIdleClientsAreCutOff) {
  // All three timeouts are 300 ms; the three connections stall in different phases: silent,
  // mid-header, and mid-body.
  auto& s = StartPlain({.read_timeout = 300ms, .write_timeout = 300ms, .idle_timeout = 300ms});
  auto idle = RawConn::Dial(s.Port());
  auto slow_header = RawConn::Dial(s.Port());
  auto slow_body = RawConn::Dial(s.Port());
  ASSERT_TRUE(idle && slow_header && slow_body);
  (*slow_header)->Send("GET /info HTTP/1.1\r\nHo");
  (*slow_body)->Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a part");
  // The server must close each one within 3 s.
  EXPECT_TRUE((*idle)->ClosedWithin(3s));
  EXPECT_TRUE((*slow_header)->ClosedWithin(3s));
  EXPECT_TRUE((*slow_body)->ClosedWithin(3s));

  // A handler that overruns the write deadline: the client is let go and
  // the handler's context ends.
  auto r = Curl({Url(s, "/wait", false)});
  // curl fails because the write deadline ends the exchange before the handler writes.
  EXPECT_NE(r.exit_code, 0);
  // Polls for up to 2 s (200 × 10 ms) for the handler to see its context end.
  for (int i = 0; i < 200 && !seen_->wait_cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(seen_->wait_cancelled);
  // The listener keeps serving after cutting clients off.
  EXPECT_EQ(Curl({Url(s, "/info", false)}).exit_code, 0);
}

TEST_F(ServerTest, Http2StreamDeadlineResetsOnlyThatStream) {
  // The 5 s idle timeout outlasts the 300 ms stream deadlines, so only the stream's own deadline
  // can end /wait.
  auto& s = StartTls({.read_timeout = 300ms, .write_timeout = 300ms, .idle_timeout = 5s});
  auto r = Curl({"--http2", Url(s, "/wait")});
  EXPECT_NE(r.exit_code, 0);
  for (int i = 0; i < 200 && !seen_->wait_cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(seen_->wait_cancelled);
}

TEST_F(ServerTest, ConnectionCap) {
  // At most two connections at a time.
  auto& s = StartPlain({.max_connections = 2});
  auto a = RawConn::Dial(s.Port());
  auto b = RawConn::Dial(s.Port());
  ASSERT_TRUE(a && b);
  (*a)->Send("GET /info HTTP/1.1\r\nHost: x\r\n\r\n");
  (*b)->Send("GET /info HTTP/1.1\r\nHost: x\r\n\r\n");
  // Both connections within the cap get a 200.
  EXPECT_NE((*a)->ReadUntil("}", 5s).find("200"), std::string::npos);
  EXPECT_NE((*b)->ReadUntil("}", 5s).find("200"), std::string::npos);
  // The third connect still completes at the TCP level; the server must then close it within 3 s.
  auto c = RawConn::Dial(s.Port());
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->ClosedWithin(3s));
}

TEST_F(ServerTest, ShutdownLetsRunningExchangesFinish) {
  auto& s = StartTls();
  // Two clients run /slow-ok at the same time, one per protocol, each on its own thread.
  std::thread client([&] {
    auto r = Curl({"--http2", Url(s, "/slow-ok")});
    EXPECT_EQ(Body(r), "done") << r.err;
  });
  std::thread client1([&] {
    auto r = Curl({"--http1.1", Url(s, "/slow-ok")});
    EXPECT_EQ(Body(r), "done") << r.err;
  });
  // Waits up to 10 s until both handlers have started, so Shutdown arrives mid-exchange.
  for (int i = 0; i < 1000 && seen_->slow_started < 2; ++i) std::this_thread::sleep_for(10ms);
  // Both handlers need about 300 ms, well inside the 5 s allowed.
  s.Shutdown(5s);
  client.join();
  client1.join();
  EXPECT_EQ(seen_->slow_done.load(), 2);
  // After Shutdown, new requests fail.
  EXPECT_NE(Curl({Url(s, "/info")}).exit_code, 0);  // no longer accepting
}

TEST_F(ServerTest, ServeReturnsWhenContextEnds) {
  ServerOptions o;
  o.runtime = runtime_;
  // Listen without Start; Serve then blocks on a thread of the test.
  auto s = Server::Listen("127.0.0.1", 0, o, TestRoutes(seen_));
  ASSERT_TRUE(s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result = Failf("not returned");
  // result is written by t and read only after join.
  std::thread t([&] { result = (*s)->Serve(ctx); });
  auto conn = RawConn::Dial((*s)->Port());
  // A client connection is open before the context is cancelled.
  ASSERT_TRUE(conn);
  cancel();
  t.join();
  // A cancelled context counts as a normal return.
  EXPECT_TRUE(result) << result.error().Message();
  (*s)->Close();
  ServerOptions o2;
  o2.runtime = runtime_;
  auto s2 = Server::Listen("127.0.0.1", 0, o2, TestRoutes(seen_));
  ASSERT_TRUE(s2);
  std::thread t2([&] { result = (*s2)->Serve(Context::Background()); });
  // Gives Serve time to start; Close from another thread must then end Serve with ErrServerClosed.
  std::this_thread::sleep_for(50ms);
  (*s2)->Close();
  t2.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrServerClosed()));
}

// A byte stream of the caller's own making, as teleport has over its data
// channels; here simply a TCP socket.
class OwnStream : public ByteStream {
 public:
  // Takes the socket by value; the socket's executor becomes the stream's executor.
  explicit OwnStream(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  asio::any_io_executor GetExecutor() override { return s_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  // async_write keeps writing until all buffers are sent, as ByteStream::AsyncWrite requires.
  void AsyncWrite(std::vector<asio::const_buffer> b, IoHandler h) override {
    asio::async_write(s_, std::move(b), std::move(h));
  }
  void ShutdownSend() override {
    // The error_code overload reports failure instead of throwing; the error is ignored.
    boost::system::error_code ec;
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  void Close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  asio::ip::tcp::socket s_;
};

TEST_F(ServerTest, ServeStreamRunsTheSameHandlersOverAnyStream) {
  if (!testutil::HaveProgram("nghttp")) GTEST_SKIP() << "nghttp not installed";
  // The acceptor and sockets use the runtime's own io_context, as StreamOptions requires.
  auto& io = IoContextOf(*runtime_);
  for (auto protocol : {Protocol::kHttp2, Protocol::kHttp1}) {
    // A fresh acceptor on port 0 for each protocol.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    std::atomic<bool> closed{false};
    std::shared_ptr<StreamConnection> conn;
    // accept blocks this thread until the client below connects; the thread ends once ServeStream
    // has returned the connection.
    std::thread server([&] {
      // A strand, so every call and completion for the stream runs on one executor.
      asio::ip::tcp::socket sock(asio::make_strand(io));
      acceptor.accept(sock);
      StreamOptions so;
      so.server.runtime = runtime_;
      // Each request is marked as in-process teleport with a source id before the handler runs;
      // /info reports both.
      so.on_request = [](Request& r) {
        r.origin = RequestOrigin::kInProcessTeleport;
        r.source_vyn_id = "peer-sensor";
      };
      so.on_close = [&closed] { closed = true; };
      ConnectionInfo info;
      info.listener = ListenerKind::kNone;
      // kNone is reported by /info as none.
      conn = ServeStream(std::make_shared<OwnStream>(std::move(sock)), info, protocol, so, TestRoutes(seen_));
    });
    auto url = "http://127.0.0.1:" + std::to_string(port) + "/info";
    // nghttp for HTTP/2 and curl for HTTP/1.1, both over plain TCP.
    auto r = protocol == Protocol::kHttp2 ? testutil::Run({"nghttp", url}) : Curl({url});
    // conn is assigned inside the thread, so it is read only after join.
    server.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"teleport\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"source\":\"peer-sensor\""), std::string::npos);
    EXPECT_NE(r.out.find("\"listener\":\"none\""), std::string::npos);
    // Closes from the test thread, then waits up to 2 s for on_close to run.
    conn->Close();
    for (int i = 0; i < 200 && !closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed);
  }
}

TEST_F(ServerTest, BusyPortIsReportedAtListen) {
  auto& s = StartPlain();
  // Binds the same port as a server that is still running.
  auto again = Server::Listen("127.0.0.1", s.Port(), {.runtime = runtime_}, TestRoutes(seen_));
  ASSERT_FALSE(again);
  // The error must name the address that could not be bound.
  EXPECT_NE(again.error().Message().find("listen tcp 127.0.0.1:" + std::to_string(s.Port())), std::string::npos)
      << again.error().Message();
  // Listen must also refuse the host name localhost.
  EXPECT_FALSE(Server::Listen("localhost", 0, {.runtime = runtime_}, TestRoutes(seen_)));
}

// A server left to make its own runtime serves and is destroyed with open
// connections without touching its event loop after it is gone (checked by
// the sanitizer builds).
TEST_F(ServerTest, ServerWithItsOwnRuntime) {
  // No runtime in the options, so the server makes its own.
  auto s = Server::Listen("127.0.0.1", 0, {.listener = ListenerKind::kLocalApi}, TestRoutes(seen_));
  ASSERT_TRUE(s) << s.error().Message();
  (*s)->Start();
  auto r = Curl({Url(**s, "/info", false)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The body is empty here, so the status line is just the code and the HTTP version.
  EXPECT_EQ(StatusLine(r), "200 1.1");
  // Destroys the server through the unique_ptr held in the Result.
  s->reset();
}

}  // namespace
}  // namespace vyn::httpx
