#include "sensor/pkg/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sensor/pkg/httpclient/testing/fixture.h"

namespace vyn::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testpeer::SpeedServer;

#define REQUIRE_NODE()                                                         \
  if (!testpeer::HaveProgram("node") || !testpeer::HaveProgram("openssl")) {   \
    GTEST_SKIP() << "node and openssl are needed for the loopback speed peer"; \
  }

std::shared_ptr<Client> MakeClient(Options o) {
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  return c ? *c : nullptr;
}

std::shared_ptr<const CertPool> TestCA() {
  auto pki = testpeer::SharedPKI();
  EXPECT_TRUE(pki.has_value());
  auto pool = CertPool::FromPEM((*pki)->caPEM);
  EXPECT_TRUE(pool.has_value());
  return *pool;
}

TEST(ValidateURL, AcceptsOnlyHttpAndHttpsWithAHost) {
  struct Case {
    std::string url;
    std::string err;  // "" = valid
  } cases[] = {
      {"https://127.0.0.1:8443/__down?bytes=1", ""},
      {"HTTP://[::1]:80/", ""},
      {"http://user:pw@127.0.0.1/", ""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"file://localhost/etc/passwd", "unsupported protocol scheme \"file\""},
      {"gopher://127.0.0.1:70/", "unsupported protocol scheme \"gopher\""},
      {"dict://127.0.0.1:11211/", "unsupported protocol scheme \"dict\""},
      {"127.0.0.1:24601", "unsupported protocol scheme \"\""},
      {"https:///path", "missing host in URL"},
      {"https://:443/", "missing host in URL"},
      {"https://127.0.0.1/a b", "invalid character in URL"},
  };
  for (const auto& c : cases) {
    auto st = ValidateURL(c.url);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_THAT(st.error().Message(), HasSubstr(c.err)) << c.url;
    }
  }
}

TEST(Client, RefusesOtherSchemesWithoutTouchingThem) {
  auto client = MakeClient(Options::API());
  auto r = client->Get(Context::Background(), "file:///etc/hostname");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "GET \"file:///etc/hostname\": unsupported protocol scheme \"file\"");
}

TEST(Client, ErrorsMaskTheURL) {
  // A closed loopback port: the connection is refused.
  auto client = MakeClient(Options::API());
  auto r = client->Get(Context::Background(), "http://user:secret@127.0.0.1:1/x?token=abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("GET \"http://[REDACTED]@127.0.0.1:1/x?token=[REDACTED]\": "));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("secret")));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("abc")));
}

TEST(CertPool, RejectsTextWithoutCertificates) {
  EXPECT_FALSE(CertPool::FromPEM("not a certificate").has_value());
  EXPECT_FALSE(CertPool::FromFile("/nonexistent/ca.pem").has_value());
}

// One Node.js peer per suite; each test starts from cleared counters.
template <bool kH2>
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testpeer::HaveProgram("node") || !testpeer::HaveProgram("openssl")) return;
    auto s = SpeedServer::Start({.tls = true, .h2 = kH2});
    if (s) server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    REQUIRE_NODE();
    ASSERT_TRUE(server_) << "the speed server did not start";
    server_->Reset();
  }
  std::string URL(const std::string& path) const { return server_->BaseURL() + path; }
  // Fetches 10 bytes from the peer as host (resolved to 127.0.0.1) with the
  // client options o; err is a part of the expected error, "" for success.
  void ExpectSmallDownload(const std::string& name, Options o, const std::string& host, const std::string& err) {
    const std::string port = std::to_string(server_->Port());
    o.resolve = {host + ":" + port + ":127.0.0.1"};
    auto client = MakeClient(o);
    auto r = client->Get(Context::Background(), "https://" + host + ":" + port + "/__down?bytes=10");
    if (err.empty()) {
      ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Message();
      EXPECT_EQ(r->status, 200) << name;
      EXPECT_EQ(r->body.size(), 10u) << name;
    } else {
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_THAT(r.error().Message(), HasSubstr(err)) << name;
    }
  }
  static inline std::unique_ptr<SpeedServer> server_;
};
using ClientPeer = PeerTest<false>;
using ClientH2Peer = PeerTest<true>;

TEST_F(ClientPeer, TrustDecisions) {
  auto pki = testpeer::SharedPKI();
  ASSERT_TRUE(pki.has_value());
  auto other = CertPool::FromPEM((*pki)->otherCAPEM);
  ASSERT_TRUE(other.has_value());
  struct Case {
    std::string name;
    bool skip;
    std::shared_ptr<const CertPool> roots;
    std::string host;  // resolved to 127.0.0.1
    std::string err;   // "" = success
  } cases[] = {
      {"skip verification", true, nullptr, "127.0.0.1", ""},
      {"system roots only", false, nullptr, "127.0.0.1", "certificate"},
      {"additional root", false, TestCA(), "127.0.0.1", ""},
      {"additional root, DNS name", false, TestCA(), "localhost", ""},
      {"unrelated root", false, *other, "127.0.0.1",
       "failed to verify certificate against system or additional root CAs: x509: "},
      {"name mismatch", false, TestCA(), "wrong.test", "wrong.test"},
  };
  for (const auto& c : cases) {
    Options o = Options::SpeedTest();
    o.skipVerify = c.skip;
    o.rootCAs = c.roots;
    ExpectSmallDownload(c.name, o, c.host, c.err);
  }
}

TEST_F(ClientPeer, PinnedServerCertificateIsTheOnlyTrust) {
  auto pki = testpeer::SharedPKI();
  ASSERT_TRUE(pki.has_value());
  struct Case {
    std::string name;
    std::string pinned;
    std::shared_ptr<const CertPool> roots;
    std::string host;
    std::string err;  // "" = success
  } cases[] = {
      {"the server's own certificate", (*pki)->certPEM, nullptr, "127.0.0.1", ""},
      // The CA that signed the server's certificate is not the pin, and a
      // pool that would verify the chain does not widen the pin.
      {"its issuing CA instead", (*pki)->caPEM, TestCA(), "127.0.0.1", "does not match the pinned certificate"},
      {"pinned, but another name", (*pki)->certPEM, nullptr, "wrong.test", "wrong.test"},
  };
  for (const auto& c : cases) {
    Options o = Options::API();
    o.pinnedServerCertPEM = c.pinned;
    o.rootCAs = c.roots;
    ExpectSmallDownload(c.name, o, c.host, c.err);
  }
}

TEST(Client, RefusesInconsistentIdentityOptions) {
  auto pki = testpeer::SharedPKI();
  if (!pki) GTEST_SKIP() << "openssl is needed for the test PKI";
  Options pinnedAndSkipped = Options::API();
  pinnedAndSkipped.pinnedServerCertPEM = (*pki)->certPEM;
  pinnedAndSkipped.skipVerify = true;
  Options badPin = Options::API();
  badPin.pinnedServerCertPEM = "not a certificate";
  Options certWithoutKey = Options::API();
  certWithoutKey.clientCertPEM = (*pki)->certPEM;
  for (const auto& o : {pinnedAndSkipped, badPin, certWithoutKey}) EXPECT_FALSE(Client::New(o).has_value());
}

TEST_F(ClientPeer, StreamsAndStopsEarlyWithoutError) {
  Options o = Options::SpeedTest();
  o.rootCAs = TestCA();
  auto client = MakeClient(o);
  Request req;
  req.url = URL("/pop=AMS/__down?bytes=5000000");
  std::int64_t seen = 0;
  int statusAtHeaders = 0;
  req.onHeaders = [&](const Response& r) {
    statusAtHeaders = r.status;
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    seen += static_cast<std::int64_t>(chunk.size());
    return seen < 1'000'000;
  };
  Response r;
  auto st = client->Perform(Context::Background(), req, &r);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(statusAtHeaders, 200);
  EXPECT_EQ(r.headers.Get("x-vyn-server-pop"), "AMS");
  EXPECT_GE(seen, 1'000'000);
  EXPECT_LT(seen, 5'000'000);
  EXPECT_EQ(r.bodyBytes, seen);
  EXPECT_TRUE(r.body.empty());
  ASSERT_TRUE(r.timing.headersReceived && r.timing.firstByte);
  EXPECT_LE(*r.timing.firstByte, *r.timing.headersReceived);
  EXPECT_LE(*r.timing.headersReceived, r.timing.end);
  EXPECT_EQ(r.primaryIP, "127.0.0.1");
  EXPECT_EQ(r.httpVersion, "1.1");
}

TEST_F(ClientPeer, HeaderHookCanRefuseTheBody) {
  auto client = MakeClient([] {
    Options o = Options::SpeedTest();
    o.skipVerify = true;
    return o;
  }());
  Request req;
  req.url = URL("/status=503/__down?bytes=100");
  req.onHeaders = [](const Response& r) { return r.status == 200; };
  Response r;
  ASSERT_TRUE(client->Perform(Context::Background(), req, &r).has_value());
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.bodyBytes, 0);
}

TEST_F(ClientPeer, UploadsWithAndWithoutDeclaredLength) {
  Options o = Options::SpeedTest();
  o.rootCAs = TestCA();
  auto client = MakeClient(o);
  for (std::int64_t declared : {std::int64_t{300'000}, std::int64_t{-1}}) {
    server_->Reset();
    std::int64_t left = 300'000;
    bool writtenFirst = false;
    Request req;
    req.method = "POST";
    req.url = URL("/__up?bytes=300000");
    req.headers.Add("Content-Type", "application/octet-stream");
    req.contentLength = declared;
    req.onRequestWritten = [&] { writtenFirst = (left == 300'000); };
    req.bodySource = [&](char* buf, std::size_t cap) -> vyn::Result<std::size_t> {
      std::size_t k = std::min<std::size_t>(cap, static_cast<std::size_t>(left));
      std::memset(buf, 'x', k);
      left -= static_cast<std::int64_t>(k);
      return k;
    };
    auto r = client->Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    auto body = nlohmann::json::parse(r->body);
    EXPECT_EQ(body["received"], 300000);
    EXPECT_TRUE(writtenFirst) << "the write hook runs before the first body read";
    ASSERT_TRUE(r->timing.requestWritten && r->timing.headersReceived);
    EXPECT_LE(*r->timing.requestWritten, *r->timing.headersReceived);
    auto stats = server_->Stats();
    EXPECT_EQ(stats["chunked_uploads"], declared < 0 ? 1 : 0);
    EXPECT_EQ(stats["sized_uploads"], declared < 0 ? 0 : 1);
    EXPECT_EQ(stats["content_type"], "application/octet-stream");
    EXPECT_EQ(stats["user_agent"], UserAgent());
  }
}

TEST_F(ClientPeer, BodySourceErrorAbortsTheRequest) {
  Options o = Options::SpeedTest();
  o.skipVerify = true;
  auto client = MakeClient(o);
  Request req;
  req.method = "POST";
  req.url = URL("/__up?bytes=100");
  req.bodySource = [](char*, std::size_t) -> vyn::Result<std::size_t> { return Failf("source broke"); };
  auto r = client->Do(Context::Background(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("source broke"));
}

TEST_F(ClientPeer, ReusesConnectionsOnlyWhenKeepAliveIsOn) {
  for (bool keep : {true, false}) {
    Options o = keep ? Options::SpeedTest() : Options::Probe(std::chrono::seconds(5));
    o.rootCAs = TestCA();
    auto client = MakeClient(o);
    server_->Reset();
    for (int i = 0; i < 3; ++i) {
      auto r = client->Get(Context::Background(), URL("/__down?bytes=1000"));
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
    // The stats request itself opens one more connection.
    EXPECT_EQ(server_->Stats()["connections"], keep ? 2 : 4) << (keep ? "keep-alive" : "fresh connections");
    EXPECT_EQ(client->IdleSessions(), keep ? 1u : 0u);
  }
}

TEST_F(ClientPeer, ContextEndsAStalledTransferAtOnce) {
  Options o = Options::SpeedTest();
  o.skipVerify = true;
  auto client = MakeClient(o);
  struct Case {
    std::string name;
    bool deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& c : cases) {
    auto [base, cancel] = WithCancel(Context::Background());
    Context ctx = base;
    CancelFunc stop = cancel;
    std::pair<Context, CancelFunc> timed;
    if (c.deadline) {
      timed = WithTimeout(base, std::chrono::milliseconds(300));
      ctx = timed.first;
    }
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop();
      });
    }
    // 2 KB/s of 1 MB: would take minutes.
    Request req;
    req.url = URL("/rate=2000/__down?bytes=1000000");
    req.onBody = [](std::string_view) { return true; };
    Response r;
    auto began = std::chrono::steady_clock::now();
    auto st = client->Perform(ctx, req, &r);
    auto took = std::chrono::steady_clock::now() - began;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(Is(st.error(), c.deadline ? ErrDeadlineExceeded() : ErrCanceled())) << st.error().Message();
    EXPECT_LT(took, std::chrono::milliseconds(900)) << c.name;
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_GT(r.bodyBytes, 0) << c.name;
  }
}

TEST_F(ClientPeer, TransportFailuresMapToSentinels) {
  Options o = Options::SpeedTest();
  o.skipVerify = true;
  o.maxBodyBytes = 100'000;
  auto client = MakeClient(o);
  struct Case {
    std::string path;
    bool stream;
    const Error* sentinel;
  } cases[] = {
      {"/rst=200000/__down?bytes=1000000", true, &ErrConnectionReset()},
      {"/__down?bytes=100001", false, &ErrBodyTooLarge()},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = URL(c.path);
    if (c.stream) req.onBody = [](std::string_view) { return true; };
    auto r = client->Do(Context::Background(), req);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(Is(r.error(), *c.sentinel)) << c.path << ": " << r.error().Message();
  }
  // The profile's own limit.
  Options limited = Options::SpeedTest();
  limited.skipVerify = true;
  limited.requestTimeout = std::chrono::milliseconds(300);
  auto r = MakeClient(limited)->Get(Context::Background(), URL("/delay=3000/__down?bytes=1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout())) << r.error().Message();
}

TEST_F(ClientPeer, KeepsCookiesAcrossRequests) {
  Options o = Options::SpeedTest();
  o.skipVerify = true;
  auto client = MakeClient(o);
  ASSERT_TRUE(client->Get(Context::Background(), URL("/cookie")).has_value());
  auto r = client->Get(Context::Background(), URL("/echo"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(nlohmann::json::parse(r->body)["headers"]["cookie"], "session=abc123");
}

TEST_F(ClientPeer, RedirectsNeverLeaveHttp) {
  Options o = Options::API();
  o.skipVerify = true;
  o.followRedirects = true;
  auto client = MakeClient(o);
  auto ok = client->Get(Context::Background(), URL("/redirect?to=/echo"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  auto bad = client->Get(Context::Background(), URL("/redirect?to=file:///etc/hostname"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), Not(HasSubstr("localhost")));
}

TEST_F(ClientPeer, InterfacePinning) {
  Options o = Options::SpeedTest();
  o.skipVerify = true;
  o.interfaceName = "vyn-no-such-if0";
  auto r = MakeClient(o)->Get(Context::Background(), URL("/__down?bytes=1"));
  ASSERT_FALSE(r.has_value());
  if (::geteuid() == 0) {
    o.interfaceName = "lo";
    auto pinned = MakeClient(o)->Get(Context::Background(), URL("/__down?bytes=1"));
    EXPECT_TRUE(pinned.has_value()) << pinned.error().Message();
  }
}

// With HTTP/2 on offer, parallel transfers would share one connection;
// the speed-test profile keeps them on separate TCP connections.
TEST_F(ClientH2Peer, ParallelRequestsAreSeparateConnections) {
  for (bool h11 : {true, false}) {
    Options o = Options::SpeedTest();
    o.rootCAs = TestCA();
    o.http11Only = h11;
    auto client = MakeClient(o);
    server_->Reset();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    std::vector<std::string> versions(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto r = client->Get(Context::Background(), URL("/__down?bytes=200000"));
        if (r && r->status == 200) {
          ++ok;
          versions[i] = r->httpVersion;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 4);
    auto stats = server_->Stats();
    if (h11) {
      EXPECT_EQ(stats["h1_requests"], 5);  // the four and the stats request
      EXPECT_EQ(stats["h2_requests"], 0);
      EXPECT_EQ(stats["connections"], 5);
      EXPECT_THAT(versions, ::testing::Each("1.1"));
    } else {
      EXPECT_EQ(stats["h2_requests"], 4);
      EXPECT_THAT(versions, ::testing::Each("2"));
    }
  }
}

}  // namespace
}  // namespace vyn::httpclient
