// The server on real listeners, driven by curl and nghttp: the access
// matrix, TLS settings, headers, the local API and malformed input.
#include "sensor/sensorapi/server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "sensor/pkg/base/process.h"
#include "sensor/pkg/httpx/inprocess.h"
#include "sensor/pkg/httpx/json.h"
#include "sensor/sensorapi/testutil.h"

namespace vyn::sensorapi {
namespace {

using namespace std::chrono_literals;
using httpx::testutil::Pki;
using nlohmann::json;

// Issuer the server is told to accept for long tokens (set in Make); Token stamps it into every
// claim set unless the extra claims replace it.
constexpr const char* kLongIssuer = "https://auth.test/oidc";

// One answer in a shape common to curl runs and in-process calls, so every test compares status,
// headers and body the same way.
struct Reply {
  int status = 0;  // 0: no HTTP answer (handshake refused, connection failed)
  // First word of the status line, for example "HTTP/2" or "HTTP/1.1"; left empty for in-process
  // answers.
  std::string proto;
  httpx::Headers header;
  std::string body;
  std::string err;
};

// Parses `curl -i` output (the last header block wins, as after a 100).
Reply ParseCurl(const httpx::testutil::CommandResult& r) {
  // Curl's stderr is kept even on success, so failing expectations can print it.
  Reply out;
  out.err = r.err;
  // A failed curl run, such as a refused TLS handshake or a closed port, leaves status 0, which
  // the tests read as "no HTTP answer".
  if (r.exit_code != 0) return out;
  std::string_view s = r.out;
  // Each pass consumes one header block. The loop repeats only when that block was a 100 Continue,
  // so the final block's status and headers win.
  for (;;) {
    auto end = s.find("\r\n\r\n");
    // Output without a blank line ends parsing with the fields read so far and an empty body.
    if (end == std::string_view::npos) return out;
    std::string_view head = s.substr(0, end);
    s.remove_prefix(end + 4);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    auto sp = status_line.find(' ');
    out.proto = std::string(status_line.substr(0, sp));
    // Takes the three characters after the first space, so "HTTP/2 200 " becomes 200 and "HTTP/1.1
    // 100 Continue" becomes 100.
    out.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
    // Cleared for every block so headers from an interim 100 answer never leak into the final
    // reply.
    out.header = {};
    while (line_end != std::string_view::npos) {
      // Steps past the CRLF of the line just handled; the status line is the first line handled.
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      auto colon = line.find(':');
      // A line without a colon ends the header fields of this block.
      if (colon == std::string_view::npos) break;
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      out.header.Add(line.substr(0, colon), v);
    }
    if (out.status != 100) break;
  }
  // Whatever follows the last consumed blank line is the body.
  out.body = std::string(s);
  return out;
}

// Options on a runtime that outlives the listeners made with them.
httpx::ServerOptions Shared() {
  // The shared_ptr is heap-allocated and never deleted, so the runtime is never destroyed, even at
  // static teardown, and every call hands out the same runtime.
  static auto* runtime = new std::shared_ptr<httpx::Runtime>(httpx::Runtime::New());
  httpx::ServerOptions o;
  o.runtime = *runtime;
  return o;
}

// Fixture whose tests share one PKI and one token signer for the whole suite, while each test gets
// a fresh fake backend, server and HTTP/2 TLS listener on an OS-chosen port.
class ServerTest : public ::testing::Test {
 protected:
  // Runs once before any test in the suite; the ASSERTs abort setup if the PKI or the signing key
  // cannot be made.
  static void SetUpTestSuite() {
    IgnoreBrokenPipes();
    auto pki = httpx::testutil::SharedPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
    auto signer = testutil::TokenSigner::New();
    ASSERT_TRUE(signer) << signer.error().Message();
    signer_ = *signer;
  }

  // Each test starts from default options; tests needing others call Make again with them.
  void SetUp() override { Make(); }

  // Rebuilds backend, server and listener. The old listener is reset first, so its port and
  // threads are gone before the new server is created.
  void Make(ServerOptions extra = {}) {
    listener_.reset();
    backend_ = std::make_shared<testutil::FakeBackend>();
    backend_->info.vyn_id = "sensor-self";
    // org-a grants role words as written, while org-r is a reader link;
    // TokenBindingAndRoleDerivation relies on both.
    backend_->info.links = {{"org-a", "owner", json{{"organization_id", "org-a"}}},
                            {"org-r", "reader", json{{"organization_id", "org-r"}}}};
    // Two records, created at 100 ms and 200 ms, for the dataset routes.
    backend_->records["scores_1m"] = {{100, json{{"n", 1}}}, {200, json{{"n", 2}}}};
    // Fields set below always override whatever the caller passed for them.
    ServerOptions o = std::move(extra);
    o.long_token_issuer = kLongIssuer;
    o.jwt_verify_key_pem = signer_->PublicPem();
    auto pool = httpx::CertPool::FromPem(pki_->ca_pem);
    ASSERT_TRUE(pool);
    o.client_cas = *pool;
    o.tokens.short_issuer = "https://core.test/";
    o.tokens.short_audience = "https://sensors.test/";
    o.local_api_keyed_host = "127.0.0.1";
    // The server is given the shared backend_, so tests can change backend_ fields after Make and
    // the server sees the change.
    auto s = Server::New(backend_, std::move(o));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = *s;
    auto cert = httpx::Certificate::FromPem(pki_->server_cert_pem, pki_->server_key_pem);
    ASSERT_TRUE(cert);
    server_->SetTLSCert(*cert);
    // Port 0 lets the OS pick; the real port is read back into port_ once the listener has
    // started.
    auto l = server_->ListenH2("127.0.0.1", 0, true);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    listener_->Start();
    port_ = listener_->Port();
  }

  // The local API is stopped before the listener is destroyed, so no local listener outlives a
  // test.
  void TearDown() override {
    if (server_) server_->StopLocalAPI();
    listener_.reset();
  }

  // exp is the current Unix time plus exp_offset_s. For example, -3600 gives a token that expired
  // an hour ago. Keys in extra replace or add claims, including iss.
  std::string Token(const json& roles, std::int64_t exp_offset_s = 600, json extra = json::object()) {
    json claims = {
        {"iss", kLongIssuer},
        {"exp",
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
             exp_offset_s},
        {"organization_roles", roles}};
    for (auto& [k, v] : extra.items()) claims[k] = v;
    auto t = signer_->Sign(claims);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : std::string();
  }
  // Replaces the long issuer with the short issuer and audience set in Make, and binds the token
  // through cnf.kid to a certificate CN or a teleport peer id.
  std::string ShortToken(const std::string& kid, const json& roles) {
    return Token(roles, 600,
                 {{"iss", "https://core.test/"}, {"aud", "https://sensors.test/"}, {"cnf", {{"kid", kid}}}});
  }

  // kNone still verifies the server against the test CA but presents no client certificate.
  // kForeign presents one the server's client CA pool does not contain.
  enum class Cert { kNone, kTrusted, kForeign };
  Reply Curl(const std::string& url, std::vector<std::string> extra, Cert cert = Cert::kTrusted) {
    // curl's own 20 s limit fits inside the 30 s limit Run gets, so a hung request shows up as a
    // curl error, not a Run timeout.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "20", "--cacert", pki_->ca_file};
    if (cert == Cert::kTrusted)
      argv.insert(argv.end(), {"--cert", pki_->client_cert_file, "--key", pki_->client_key_file});
    if (cert == Cert::kForeign) {
      argv.insert(argv.end(), {"--cert", pki_->foreign_cert_file, "--key", pki_->foreign_key_file});
    }
    // Extra arguments go before the URL, so they can override the defaults above.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return ParseCurl(httpx::testutil::Run(argv, {}, 30s));
  }
  std::string Https(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Local(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->LocalAPIPort()) + path;
  }

  // Serves the request straight through the server's route table with no socket. The origin chosen
  // here is what the access layer sees.
  httpx::RecordedResponse InProcess(const std::string& method, const std::string& target, std::string body = {},
                                    httpx::RequestOrigin origin = httpx::RequestOrigin::kInProcessLocal,
                                    httpx::Headers headers = {}) {
    auto req = httpx::NewRequest(method, target, std::move(body), origin);
    EXPECT_TRUE(req);
    // The teleport peer id matches the kid used in the "short over teleport" case of
    // TokenBindingAndRoleDerivation.
    if (origin == httpx::RequestOrigin::kInProcessTeleport) req->source_vyn_id = "sensor-peer";
    for (const auto& [k, v] : headers.Fields()) req->header.Add(k, v);
    return httpx::Serve(server_->Routes(), *req);
  }

  // Static inline so SetUpTestSuite fills them once for all tests.
  static inline std::shared_ptr<const Pki> pki_;
  static inline std::shared_ptr<testutil::TokenSigner> signer_;
  std::shared_ptr<testutil::FakeBackend> backend_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<httpx::Server> listener_;
  int port_ = 0;
};

// Every route class by every way of arriving and every kind of token.
TEST_F(ServerTest, AccessMatrix) {
  // Opens the plain local API so the kPlain cases have a listener to reach.
  ASSERT_TRUE(server_->ConfigureLocalAPI(Context::Background(), testutil::FreePort()));
  struct Route {
    std::string name, method, path, body;
    bool local_only, no_cert;
    // Minimum role needed: 0 anyone, 1 member, 2 admin, on the same scale as Tok::role.
    int role;
    std::string ok_body;  // "" = only the status is compared
    bool on_local_api;    // passes the local API's route limiter
  };
  // Five route classes; the loops below cross them with 5 connections, 5 tokens and 2 origins,
  // giving 250 cases.
  const std::vector<Route> routes = {
      {"any", "GET", "/api/v1/summary", "", false, false, 0, "{\"vyn_score\":{\"display\":87}}\n", true},
      {"member", "GET", "/api/v2/logs", "", false, false, 1, "[\"line one\",\"line two\"]\n", false},
      {"admin", "POST", "/api/v2/config", "{}", false, false, 2, "{\"status\":\"ok\"}\n", false},
      {"local-only", "GET", "/api/v1/nearby", "", true, false, 0, "null\n", false},
      {"no-cert", "GET", "/__down?bytes=5", "", false, true, 0, "", false},
  };
  // Values index conn_names and are walked in order from kInProcess to kTlsTrusted, so the enum
  // and the names must stay aligned.
  enum Conn { kInProcess, kPlain, kTlsNoCert, kTlsForeign, kTlsTrusted };
  const std::vector<std::string> conn_names = {"in-process", "local-api", "tls-no-cert", "tls-untrusted",
                                               "tls-trusted"};
  struct Tok {
    std::string name, value;
    // Role the token should grant. None, bad and expired tokens grant nothing (0).
    int role;
  };
  const std::vector<Tok> tokens = {
      {"none", "", 0},
      {"bad", "abc.def.ghi", 0},
      {"expired", Token({"org-a:admin"}, -3600), 0},
      {"member", Token({"org-a:member"}), 1},
      {"admin", Token({"org-a:admin"}), 2},
  };

  struct Want {
    int status;
    std::string body;
  };
  // The rules, stated independently of the implementation.
  auto expect = [&](const Route& rt, Conn conn, const Tok& tok, bool remote) -> Want {
    if (conn == kTlsForeign) return {0, ""};  // the handshake fails
    // For in-process requests, remote means a teleported request from a peer. For network
    // connections remote only adds a header claiming local origin, and none of these rules treat
    // it differently.
    bool in_local = conn == kInProcess && !remote;
    bool teleport = conn == kInProcess && remote;
    // This check comes first, so an admin token over trusted TLS still gets 401 on a local-only
    // route.
    if (rt.local_only && !in_local) return {401, "Access restricted to local requests only\n"};
    // The certificate rule applies only to TLS without a certificate; a foreign certificate never
    // gets this far.
    bool exempt = rt.no_cert || in_local || teleport || conn == kPlain;
    if (!exempt && conn == kTlsNoCert) return {401, "Valid client certificate required\n"};
    // A local in-process caller counts as admin whatever it sends. For example, token "none"
    // in-process local on the admin route expects 200.
    int role = in_local ? 2 : tok.role;
    if (rt.role > role) return {403, "Insufficient permissions\n"};
    // The local API's route limiter acts after the role check. So POST /api/v2/config on the plain
    // port with no token expects 403, not 404, as LocalApiLifecycle also checks.
    if (conn == kPlain && !rt.on_local_api) return {404, "404 page not found\n"};
    return {200, rt.ok_body};
  };

  struct Case {
    std::string label;
    Want want;
    std::function<Reply()> run;
  };
  std::vector<Case> cases;
  for (const auto& rt : routes) {
    for (int c = kInProcess; c <= kTlsTrusted; ++c) {
      for (const auto& tok : tokens) {
        for (bool remote : {false, true}) {
          Conn conn = static_cast<Conn>(c);
          std::string label = rt.name + " " + conn_names[c] + " token=" + tok.name + (remote ? " remote" : " local");
          Want want = expect(rt, conn, tok, remote);
          // Each case is deferred as a closure so the worker threads below can run the cases out
          // of order.
          std::function<Reply()> run;
          if (conn == kInProcess) {
            // Captures by value, because route, token and flags must outlive this loop iteration.
            run = [=, this] {
              httpx::Headers h;
              if (!tok.value.empty()) h.Add("Authorization", "Bearer " + tok.value);
              auto r = InProcess(
                  rt.method, rt.path, rt.body,
                  remote ? httpx::RequestOrigin::kInProcessTeleport : httpx::RequestOrigin::kInProcessLocal, h);
              Reply out;
              out.status = r.status;
              out.body = r.body;
              out.header = r.header;
              return out;
            };
          } else {
            // Setting -X explicitly keeps GET routes GET even though --data-binary would otherwise
            // make curl send POST.
            std::vector<std::string> args = {"-X", rt.method};
            if (!rt.body.empty()) args.insert(args.end(), {"--data-binary", rt.body});
            if (!tok.value.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + tok.value});
            // A network caller claiming to be the local user interface.
            if (remote) args.insert(args.end(), {"-H", "X-Vyn-Request-Origin: local"});
            // kPlain and kTlsNoCert both send no certificate; kPlain also differs by URL.
            Cert cert = conn == kTlsTrusted ? Cert::kTrusted : conn == kTlsForeign ? Cert::kForeign : Cert::kNone;
            std::string url = conn == kPlain ? Local(rt.path) : Https(rt.path);
            run = [=, this] { return Curl(url, args, cert); };
          }
          cases.push_back({label, want, run});
        }
      }
    }
  }

  // A few curl processes at a time.
  std::vector<Reply> got(cases.size());
  // Each worker claims the next unrun index, so no case runs twice. Each writes only its own
  // preallocated slot in got, so no lock is needed.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  // Four workers at a time.
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (std::size_t k; (k = next++) < cases.size();) got[k] = cases[k].run();
    });
  }
  for (auto& t : workers) t.join();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    EXPECT_EQ(got[k].status, c.want.status) << c.label << " body=" << got[k].body << " err=" << got[k].err;
    // The body is not checked when no answer is expected (status 0) or when ok_body is empty.
    if (c.want.status != 0 && !c.want.body.empty()) {
      EXPECT_EQ(got[k].body, c.want.body) << c.label;
    }
    // The no-cert route was asked for bytes=5, so its body must be exactly five bytes long.
    if (c.want.status == 200 && c.label.starts_with("no-cert")) {
      EXPECT_EQ(got[k].body.size(), 5u) << c.label;
    }
    // Refusals by the access layer carry no CORS header.
    if (c.want.status == 401 || c.want.status == 403) {
      EXPECT_FALSE(got[k].header.Has("Access-Control-Allow-Origin")) << c.label;
    }
  }
}

// Needs no token: every request here is refused before any token check matters, because none
// carries a client certificate.
TEST_F(ServerTest, EveryRouteRefusesANetworkCallerWithoutCertificate) {
  // Only the measure routes skip the client certificate.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/v1/device"},
      {"POST", "/api/v1/device/link"},
      {"POST", "/api/v1/device/rename"},
      {"GET", "/api/v1/summary"},
      {"POST", "/api/v1/events/bandwidth.top.refresh/trigger"},
      {"GET", "/api/v1/logs"},
      {"GET", "/api/v2/config"},
      {"POST", "/api/v2/config"},
      {"GET", "/api/v2/device/linktoken"},
      {"POST", "/api/v2/invites/x/accept"},
      {"DELETE", "/api/v2/device/links/org-a"},
      {"GET", "/api/v2/logs"},
      {"POST", "/api/v2/device/rename"},
      {"POST", "/api/v2/device/deployment"},
      {"POST", "/api/v2/events/bandwidth.top.refresh/trigger"},
      {"GET", "/api/v2/datasets/scores_1m.json?id=a"},
      {"POST", "/mcp"},
      {"GET", "/api/v2/diagnostics"},
      {"GET", "/api/v3/discrete?key=a"},
      {"GET", "/api/v3/datasets/scores_1m.json/range"},
      {"GET", "/api/v3/datasets/catalog"},
  };
  // Refused over the network no matter what; these are also expected to answer 401 here.
  const std::vector<std::pair<std::string, std::string>> local_only = {
      {"GET", "/api/v1/nearby"},
      {"POST", "/api/v1/logs"},
      {"POST", "/api/v1/teleport/x/connect"},
      {"POST", "/api/v1/teleport/x/disconnect"},
      {"GET", "/api/v1/teleport/x/status"},
      {"GET", "/api/v2/invites/x"},
      {"GET", "/api/v2/user/sensor-token"},
      {"POST", "/api/v3/discrete/x"},
  };
  // One connection for all of them: curl's --next keeps it open.
  std::vector<std::string> args = {"curl", "-sS", "--max-time", "30", "--cacert", pki_->ca_file, "-w", "%{http_code} "};
  // Methods and paths are joined as "METHOD path" and split again at the first space below.
  std::vector<std::string> all;
  for (const auto& [m, p] : routes) all.push_back(m + " " + p);
  for (const auto& [m, p] : local_only) all.push_back(m + " " + p);
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto sp = all[i].find(' ');
    // --next resets curl's options, so each later request needs its own -sS, --cacert and -w
    // again.
    if (i > 0) args.insert(args.end(), {"--next", "-sS", "--cacert", pki_->ca_file, "-w", "%{http_code} "});
    // Bodies are discarded, so stdout holds only the status codes written by -w, for example "401
    // 401 ".
    args.insert(args.end(), {"-X", all[i].substr(0, sp), "-o", "/dev/null", Https(all[i].substr(sp + 1))});
  }
  auto r = httpx::testutil::Run(args, {}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  // One "401 " per request: 21 routes plus 8 local-only routes gives 29.
  for (std::size_t i = 0; i < all.size(); ++i) want += "401 ";
  EXPECT_EQ(r.out, want);

  // The same routes from the local user interface get past the access layer.
  for (const auto& [m, p] : routes) {
    // Every method gets body "{}", so POST routes that parse JSON have something to read. Only the
    // access-layer codes are ruled out, and handler errors are allowed.
    auto res = InProcess(m, p, "{}");
    EXPECT_NE(res.status, 401) << m << " " << p << ": " << res.body;
    EXPECT_NE(res.status, 403) << m << " " << p << ": " << res.body;
    EXPECT_NE(res.status, 404) << m << " " << p << ": " << res.body;
  }
}

TEST_F(ServerTest, TokenBindingAndRoleDerivation) {
  struct Case {
    std::string name;
    std::string token;
    httpx::RequestOrigin origin;  // kNetwork = curl with the trusted certificate
    int want;                     // status of POST /api/v2/config (admin)
    int want_member;              // status of GET /api/v2/logs (member)
  };
  // net cases go through curl with the trusted client certificate; tp cases are in-process
  // teleport requests.
  const auto net = httpx::RequestOrigin::kNetwork;
  const auto tp = httpx::RequestOrigin::kInProcessTeleport;
  const std::vector<Case> cases = {
      // A short token bound to the verified certificate's CN.
      {"short bound to CN", ShortToken("sensor-client-1", {"org-a:admin"}), net, 200, 200},
      {"short for another sensor", ShortToken("sensor-other", {"org-a:admin"}), net, 403, 403},
      {"short over teleport", ShortToken("sensor-peer", {"org-a:admin"}), tp, 200, 200},
      {"short without cnf",
       Token({"org-a:admin"}, 600, {{"iss", "https://core.test/"}, {"aud", "https://sensors.test/"}}), net, 403, 403},
      // The reader link gives member whatever the role word.
      {"reader link", Token({"org-r:admin"}), net, 403, 200},
      // The first organisation this sensor belongs to decides.
      {"first entry decides", Token({"org-a:viewer", "org-r:admin", "org-a:admin"}), net, 403, 403},
      {"unknown orgs skipped", Token({"org-x:admin", "bad", "a:b:c", "org-a:admin"}), net, 200, 200},
      {"long token of another issuer", Token({"org-a:admin"}, 600, {{"iss", "https://evil.test/"}}), net, 403, 403},
      {"Bearer only", "", net, 403, 403},
  };
  for (const auto& c : cases) {
    // "Bearer only" sends the scheme with no token after it; every other case appends its token
    // after a space.
    std::string header = c.name == "Bearer only" ? "Authorization: Bearer" : "Authorization: Bearer " + c.token;
    if (c.origin == net) {
      auto a = Curl(Https("/api/v2/config"), {"-X", "POST", "--data-binary", "{}", "-H", header});
      auto m = Curl(Https("/api/v2/logs"), {"-H", header});
      EXPECT_EQ(a.status, c.want) << c.name << ": " << a.body << a.err;
      EXPECT_EQ(m.status, c.want_member) << c.name << ": " << m.body << m.err;
    } else {
      // In-process cases always append a space, even when the token is empty.
      httpx::Headers h{{"Authorization", "Bearer " + c.token}};
      EXPECT_EQ(InProcess("POST", "/api/v2/config", "{}", c.origin, h).status, c.want) << c.name;
      EXPECT_EQ(InProcess("GET", "/api/v2/logs", "", c.origin, h).status, c.want_member) << c.name;
    }
  }
}

// In the access matrix local in-process callers are admin; setting local_request_role to member
// lowers them, so the admin route gets 403 and the member route 200.
TEST_F(ServerTest, LocalRequestRoleSetting) {
  ServerOptions o;
  o.local_request_role = RoleType::kMember;
  Make(std::move(o));
  auto r = InProcess("POST", "/api/v2/config", "{}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Insufficient permissions\n");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(InProcess("GET", "/api/v2/logs").status, 200);
}

TEST_F(ServerTest, TlsSettingsAndHeaders) {
  // HTTP/2 by ALPN, Alt-Svc and CORS on TCP answers.
  auto r = Curl(Https("/api/v1/device"), {"--http2"});
  // With --http2 curl negotiates HTTP/2 over ALPN; the proto check confirms it was used.
  ASSERT_EQ(r.status, 200) << r.err;
  EXPECT_EQ(r.proto, "HTTP/2");
  // Alt-Svc advertises h3 on the same port number as the TLS listener, with a max age of 86400
  // seconds.
  EXPECT_EQ(r.header.Get("Alt-Svc"), fmt::format("h3=\":{}\"; ma=86400, h3-29=\":{}\"; ma=86400", port_, port_));
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
  auto dev = json::parse(r.body);
  EXPECT_EQ(dev["api_version"], "3.0.0");
  EXPECT_EQ(dev["privileged_access"], false);

  // Any Origin gets "*"; preflights get no special answer.
  auto origin = Curl(Https("/api/v1/summary"), {"-H", "Origin: https://a.example.test"});
  EXPECT_EQ(origin.header.Get("Access-Control-Allow-Origin"), "*");
  auto preflight = Curl(Https("/api/v1/summary"), {"-X", "OPTIONS", "-H", "Origin: https://a.example.test"});
  // OPTIONS is not answered as a CORS preflight, so it falls to the router's 405.
  EXPECT_EQ(preflight.status, 405);

  // TLS 1.2 is refused.
  auto old = Curl(Https("/api/v1/device"), {"--tls-max", "1.2"});
  // Status 0 means curl got no HTTP answer, because the handshake was refused when TLS 1.2 was the
  // highest version offered.
  EXPECT_EQ(old.status, 0);

  // gzip on the compressed routes only; the framing describes the
  // compressed body, never the handler's uncompressed length.
  for (const auto& proto : {"--http1.1", "--http2"}) {
    // --compressed makes curl decompress, so the body is compared in plain form.
    auto z = Curl(Https("/api/v1/summary"), {proto, "--compressed"});
    ASSERT_EQ(z.status, 200) << z.err;
    EXPECT_EQ(z.header.Get("Content-Encoding"), "gzip") << proto;
    EXPECT_EQ(z.header.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(z.body, "{\"vyn_score\":{\"display\":87}}\n");
    // Without --compressed, curl leaves the body as sent, so it must start with the gzip magic
    // bytes 1f 8b.
    auto raw = Curl(Https("/api/v1/summary"), {proto, "-H", "Accept-Encoding: deflate, gzip"});
    ASSERT_GE(raw.body.size(), 2u);
    EXPECT_EQ(raw.body.substr(0, 2), "\x1f\x8b");
    // Content-Length may be absent (chunked HTTP/1.1, or HTTP/2 framing). When present, it must
    // equal the compressed size.
    if (raw.header.Has("Content-Length")) {
      EXPECT_EQ(raw.header.Get("Content-Length"), std::to_string(raw.body.size()));
    }
    // The device route is not among the compressed routes, so it stays identity-encoded even when
    // gzip is offered.
    auto plain = Curl(Https("/api/v1/device"), {proto, "-H", "Accept-Encoding: deflate, gzip"});
    EXPECT_FALSE(plain.header.Has("Content-Encoding")) << proto;
  }

  // nghttp: a bearer token over HTTP/2 with the client certificate.
  if (httpx::testutil::HaveProgram("nghttp")) {
    auto n =
        httpx::testutil::Run({"nghttp", "-s", "--cert", pki_->client_cert_file, "--key", pki_->client_key_file, "-H",
                              "Authorization: Bearer " + Token({"org-a:member"}), "-v", Https("/api/v2/logs")},
                             {}, 30s);
    EXPECT_NE(n.out.find(":status: 200"), std::string::npos) << n.out << n.err;
    EXPECT_NE(n.out.find("line one"), std::string::npos);
    // No client certificate and no token, so the request must be refused with 401.
    auto refused = httpx::testutil::Run({"nghttp", "-v", Https("/api/v2/logs")}, {}, 30s);
    EXPECT_NE(refused.out.find(":status: 401"), std::string::npos) << refused.out;
  }
}

TEST_F(ServerTest, CertificateArrivesAndIsReplaced) {
  // Clearing the certificate leaves the listener up but unable to complete any handshake.
  server_->SetTLSCert(nullptr);
  EXPECT_EQ(Curl(Https("/api/v1/device"), {}).status, 0);  // no certificate yet: handshake fails
  auto cert = httpx::Certificate::FromPem(pki_->server_cert_pem, pki_->server_key_pem);
  ASSERT_TRUE(cert);
  server_->SetTLSCert(*cert);
  EXPECT_EQ(Curl(Https("/api/v1/device"), {}).status, 200);
  // A renewal takes effect with the next handshake: a certificate the client
  // does not trust is now served.
  auto foreign = httpx::Certificate::FromPem(httpx::testutil::ReadFile(pki_->foreign_cert_file),
                                             httpx::testutil::ReadFile(pki_->foreign_key_file));
  ASSERT_TRUE(foreign);
  server_->SetTLSCert(*foreign);
  EXPECT_EQ(Curl(Https("/api/v1/device"), {}).status, 0);
  // -k skips verification and gets 200, which shows the handshake now uses the foreign
  // certificate, not the old one.
  auto insecure = Curl(Https("/api/v1/device"), {"-k"});
  EXPECT_EQ(insecure.status, 200);
}

TEST_F(ServerTest, LocalApiLifecycle) {
  int port = testutil::FreePort();
  ASSERT_TRUE(server_->ConfigureLocalAPI(Context::Background(), port));
  EXPECT_EQ(server_->LocalAPIPort(), port);
  auto r = Curl(Local("/api/v1/summary"), {}, Cert::kNone);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
  // Alt-Svc is only sent on the TLS listener's answers.
  EXPECT_FALSE(r.header.Has("Alt-Svc"));
  // The route limiter, and a local-only route answering 401 before it.
  EXPECT_EQ(Curl(Local("/api/v2/config"), {}, Cert::kNone).body, "404 page not found\n");
  // The local-only 401 comes before the route limiter.
  EXPECT_EQ(Curl(Local("/api/v1/nearby"), {}, Cert::kNone).status, 401);
  EXPECT_EQ(Curl(Local("/api/v2/config"), {"-X", "POST", "--data-binary", "{}"}, Cert::kNone).status, 403);
  // Debug paths are not reachable on the local API.
  EXPECT_EQ(Curl(Local("/debug/pprof/"), {}, Cert::kNone).status, 404);

  // The same port again changes nothing.
  ASSERT_TRUE(server_->ConfigureLocalAPI(Context::Background(), port));
  EXPECT_EQ(server_->LocalAPIPort(), port);
  EXPECT_EQ(Curl(Local("/api/v1/summary"), {}, Cert::kNone).status, 200);

  // 0 stops it.
  ASSERT_TRUE(server_->ConfigureLocalAPI(Context::Background(), 0));
  EXPECT_EQ(server_->LocalAPIPort(), 0);
  // Nothing listens on the old port any more, so curl fails and status is 0.
  EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(port) + "/api/v1/summary", {}, Cert::kNone).status, 0);

  // A busy port is reported at once and leaves the API stopped; the same
  // call succeeds once the port is free.
  auto blocker =
      httpx::Server::Listen("127.0.0.1", static_cast<std::uint16_t>(port), Shared(), httpx::NotFoundHandler());
  ASSERT_TRUE(blocker);
  EXPECT_FALSE(server_->ConfigureLocalAPI(Context::Background(), port));
  EXPECT_EQ(server_->LocalAPIPort(), 0);
  // Destroys the blocking listener and frees the port.
  blocker->reset();
  ASSERT_TRUE(server_->ConfigureLocalAPI(Context::Background(), port));
  EXPECT_EQ(server_->LocalAPIPort(), port);

  // Ending the parent context stops it and clears the port.
  auto [ctx, cancel] = WithCancel(Context::Background());
  int port2 = testutil::FreePort();
  ASSERT_TRUE(server_->ConfigureLocalAPI(ctx, port2));
  EXPECT_EQ(server_->LocalAPIPort(), port2);
  cancel();
  // Stopping after cancel happens asynchronously, so this polls for up to 100 × 20 ms = 2 s.
  for (int i = 0; i < 100 && server_->LocalAPIPort() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->LocalAPIPort(), 0);
  ASSERT_TRUE(server_->ConfigureLocalAPI(Context::Background(), port2));
  EXPECT_EQ(server_->LocalAPIPort(), port2);
}

TEST_F(ServerTest, LocalApiKeyAndDatasets) {
  // Only scores_1m is listed, identifiable is false (records come back anonymised), and the local
  // API requires this key.
  backend_->data_api = DataApiSettings{{"scores_1m"}, false, "s3cret-key"};
  ASSERT_TRUE(server_->ConfigureLocalAPI(Context::Background(), testutil::FreePort()));
  struct Case {
    std::vector<std::string> args;
    int want;
  };
  // Only an exact match passes: a one-character prefix or an extra trailing character is rejected
  // in either header.
  const std::vector<Case> cases = {
      {{}, 401},
      {{"-H", "X-Vyn-API-Key: wrong"}, 401},
      {{"-H", "X-Vyn-API-Key: s3cret-ke"}, 401},
      {{"-H", "Authorization: Bearer s3cret-keyX"}, 401},
      {{"-H", "X-Vyn-API-Key: s3cret-key"}, 200},
      {{"-H", "Authorization: Bearer s3cret-key"}, 200},
  };
  for (const auto& c : cases) {
    auto r = Curl(Local("/api/v1/summary"), c.args, Cert::kNone);
    // Labels a failure with the header sent, or with nothing for the no-header case.
    EXPECT_EQ(r.status, c.want) << (c.args.empty() ? "" : c.args[1]);
    if (c.want == 401) {
      EXPECT_EQ(r.body, "Valid API key required\n");
    }
  }
  const std::vector<std::string> key = {"-H", "X-Vyn-API-Key: s3cret-key"};
  // Only listed datasets, anonymised when identifiable is false.
  auto other = Curl(Local("/api/v2/datasets/other.json?id=a"), key, Cert::kNone);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "{\"message\":\"dataset not found: other\"}\n");
  auto listed = Curl(Local("/api/v2/datasets/scores_1m.json?id=a"), key, Cert::kNone);
  ASSERT_EQ(listed.status, 200);
  // The fake backend adds "anonymised":true to each record when asked to anonymise; both records
  // are newer than the requested point.
  EXPECT_EQ(json::parse(listed.body), json::parse(R"([{"n":1,"anonymised":true},{"n":2,"anonymised":true}])"));
  // Over TLS the records are served as stored.
  auto tls = Curl(Https("/api/v2/datasets/scores_1m.json?id=a"), {});
  // The TLS listener needs no key, and its answer is not anonymised.
  EXPECT_EQ(json::parse(tls.body), json::parse(R"([{"n":1},{"n":2}])"));
}

TEST(PortDiscovery, SkipsPortsTakenOnTcpOrUdp) {
  // A base port from a free TCP port; the next ones are usually free too.
  int base = 0;
  // Up to 20 tries to find three consecutive available ports starting at a fresh free TCP port.
  for (int attempt = 0; attempt < 20 && base == 0; ++attempt) {
    int p = testutil::FreePort();
    // Keeps base + 2 and the next port inside the valid port range.
    if (p + 3 < 65535 && IsPortAvailable(p) && IsPortAvailable(p + 1) && IsPortAvailable(p + 2)) base = p;
  }
  ASSERT_NE(base, 0);
  // A TCP listener on base makes discovery skip to base + 1.
  auto tcp = httpx::Server::Listen("", static_cast<std::uint16_t>(base), Shared(), httpx::NotFoundHandler());
  ASSERT_TRUE(tcp);
  // The range's upper bound is inclusive, as the next check returning base + 2 shows.
  EXPECT_EQ(DiscoverAvailablePort(base, base + 2).value_or(-1), base + 1);

  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(base + 1));
  // A UDP bind on base + 1 alone is enough for discovery to skip that port.
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(DiscoverAvailablePort(base, base + 2).value_or(-1), base + 2);
  // Both ports in base..base+1 are now taken, so discovery fails with an error naming the range.
  auto none = DiscoverAvailablePort(base, base + 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), fmt::format("no available port found in range {}-{}", base, base + 1));
  ::close(udp);
}

TEST_F(ServerTest, MalformedInputGetsCleanRefusals) {
  ServerOptions o;
  // A 1 s read deadline lets the slow-client check below finish well inside its 5 s wait.
  o.local_read_timeout = 1s;
  Make(std::move(o));
  ASSERT_TRUE(server_->ConfigureLocalAPI(Context::Background(), testutil::FreePort()));
  auto port = static_cast<std::uint16_t>(server_->LocalAPIPort());
  // In "HTTP/1.1 400 Bad Request" characters 9–11 are the code. A reply shorter than 12 bytes is
  // returned whole, so a failure shows it.
  auto status_of = [](const std::string& reply) { return reply.size() >= 12 ? reply.substr(9, 3) : reply; };

  struct Case {
    std::string name, request, want_status;
  };
  // Path cleanup produces 404, not 400: dot segments and a double slash are not rewritten to the
  // real route.
  const std::vector<Case> cases = {
      {"bad request line", "GET /a\x01b HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"bad escape", "GET /api/v1/summary%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"dot segments", "GET /api/v1/../v1/summary HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
      {"double slash", "GET //api/v1/summary HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
      {"oversized header",
       "GET /api/v1/summary HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", "431"},
      {"bad content length", "POST /api/v1/summary HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since the server may close after an error answer.
    auto conn = httpx::testutil::RawConn::Dial(port);
    ASSERT_TRUE(conn);
    (*conn)->Send(c.request);
    auto reply = (*conn)->ReadUntil("\r\n\r\n", 10s);
    EXPECT_EQ(status_of(reply), c.want_status) << c.name << ": " << reply.substr(0, 200);
  }

  // A slow client is cut off at the read deadline while others are served.
  auto slow = httpx::testutil::RawConn::Dial(port);
  ASSERT_TRUE(slow);
  (*slow)->Send("GET /api/v1/summary HTTP/1.1\r\nHo");
  // Another client is served while the slow one is still pending.
  EXPECT_EQ(Curl(Local("/api/v1/summary"), {}, Cert::kNone).status, 200);
  EXPECT_TRUE((*slow)->ClosedWithin(5s));

  // A client that half-closes after its request still gets the answer.
  auto half = httpx::testutil::RawConn::Dial(port);
  ASSERT_TRUE(half);
  (*half)->Send("GET /api/v1/summary HTTP/1.1\r\nHost: x\r\n\r\n");
  (*half)->ShutdownWrite();
  auto reply = (*half)->ReadAll(5s);
  EXPECT_EQ(status_of(reply), "200");
  EXPECT_NE(reply.find("vyn_score"), std::string::npos);

  // A garbage TLS client does not stop the TLS listener.
  auto junk = httpx::testutil::RawConn::Dial(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(junk);
  (*junk)->Send(std::string(300, '\x16'));
  EXPECT_TRUE((*junk)->ClosedWithin(5s));
  EXPECT_EQ(Curl(Https("/api/v1/summary"), {}).status, 200);
}

}  // namespace
}  // namespace vyn::sensorapi
