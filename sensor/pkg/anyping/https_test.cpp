/*
 * Tests the HTTPS round tripper against one Node.js HTTP/2 server that is started once for the
 * whole suite. The server writes the ports of its named endpoints to ports.json and keeps a
 * per-endpoint count of accepted connections in conns-<name> files. When node, the certificates,
 * the temporary directory or the server are unavailable, SetUpTestSuite records a reason, and
 * SetUp turns that reason into a skip for every test. Tests build trippers through Tripper by
 * endpoint name and mostly trust the run's CA through TrustTestCA. The suite state is static and
 * shared by all tests, so connection counts are compared as differences.
 */
#include "sensor/pkg/anyping/https.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/pkg/anyping/round_trip.h"
#include "sensor/pkg/base/file.h"
#include "sensor/pkg/base/testutil/netns.h"
#include "sensor/pkg/httpclient/testing/fixture.h"

// Declared so that posix_spawnp hands node this process's own environment, including the PATH used
// to find it.
extern char** environ;

namespace vyn::anyping {
namespace {

using namespace std::chrono_literals;

// A missing or unreadable file reads as empty, which callers take as no data yet: ports.json fails
// to parse, and a connection count reads as 0.
std::string ReadText(const std::string& path) { return ReadFile(path).value_or(""); }

// One Node.js HTTP/2 peer for the whole suite, with a certificate from a
// CA made for this run.
class HTTPSPinger : public ::testing::Test {
 protected:
  // Each step depends on the ones before it, so any failure stores a skip reason and returns at
  // once, leaving the later statics unset.
  static void SetUpTestSuite() {
    if (!vyn::testutil::Shell("command -v node")) {
      skip_ = "node is not installed";
      return;
    }
    auto pki = httpclient::testpeer::SharedPKI();
    if (!pki) {
      skip_ = "openssl could not make the test certificates: " + pki.error().Message();
      return;
    }
    pki_ = *pki;
    // mkdtemp rewrites the XXXXXX in place, so after the call tmpl holds the path of the directory
    // it created.
    char tmpl[] = "/tmp/vyn-h2-peer-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      skip_ = "no temporary directory for the test server";
      return;
    }
    dir_ = tmpl;
    std::string script = std::string(VYN_ANYPING_TESTDATA) + "/h2_server.js";
    // The script gets the directory for its ports and connection files, then the key and
    // certificate it serves.
    std::vector<std::string> args = {"node", script, dir_, pki_->keyFile, pki_->certFile};
    std::vector<char*> argv;
    // argv points into the strings owned by args, so args must stay alive until posix_spawnp has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp reports failure through its return value, not errno; any nonzero result means
    // node never started.
    if (::posix_spawnp(&server_, "node", nullptr, nullptr, argv.data(), environ) != 0) {
      skip_ = "could not start node";
      return;
    }
    // Waits up to 200 × 25 ms, about 5 s, for the server to publish its ports; a file that never
    // appears reads as empty and fails to parse below.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ + "/ports.json"); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    // With exceptions disabled, bad or empty input yields a discarded value instead of throwing,
    // which becomes a skip.
    auto ports = nlohmann::json::parse(ReadText(dir_ + "/ports.json"), nullptr, false);
    if (ports.is_discarded()) {
      skip_ = "the test server did not start";
      return;
    }
    // Each entry maps an endpoint name such as "ok" or "slow" to a port, stored as a loopback
    // host:port address ready for NewHTTPSRoundTripper.
    for (auto& [name, port] : ports.items()) ports_[name] = "127.0.0.1:" + std::to_string(port.get<int>());
  }

  static void TearDownTestSuite() {
    // server_ stays 0 unless the spawn succeeded, so only a started server is signalled; waitpid
    // reaps it so no zombie outlives the suite.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
    pki_.reset();
  }

  void SetUp() override {
    // Skipping in SetUp also skips the test body, so tests can assume that ports_, dir_ and pki_
    // are filled.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The name must be a key written by the server; ports_[] would otherwise insert and use an empty
  // address.
  static std::shared_ptr<HTTPSRoundTripper> Tripper(const std::string& server, std::vector<Option> opts) {
    auto rt = NewHTTPSRoundTripper(ports_[server], ParseOptions(opts));
    EXPECT_TRUE(rt.has_value());
    return *rt;
  }
  static std::vector<Option> TrustTestCA() {
    // The additional pool holds only this run's CA, so the server's certificate verifies while the
    // system roots stay in use.
    return {WithAdditionalRootCAs(std::make_shared<CertPool>(CertPool{pki_->caPEM}))};
  }
  static int Connections(const std::string& server) {
    auto text = ReadText(dir_ + "/conns-" + server);
    // Returns 0 before the server has written the file, that is, before the endpoint's first
    // connection.
    return text.empty() ? 0 : std::stoi(text);
  }

  // An empty skip_ after SetUpTestSuite means every setup step succeeded.
  static inline std::string skip_;
  static inline std::shared_ptr<const httpclient::testpeer::TestPKI> pki_;
  static inline std::string dir_;  // the test server's files
  static inline pid_t server_ = 0;
  static inline std::map<std::string, std::string> ports_;
};

// Success depends only on the status: 200 and 404 both count as pings with a positive duration,
// and 503, being 500 or above, fails with the status in its message.
TEST_F(HTTPSPinger, StatusDecidesSuccess) {
  struct Case {
    const char* server;
    bool ok;
    const char* error;
  } cases[] = {
      {"ok", true, ""},
      {"notfound", true, ""},
      {"unavailable", false, "http ping failure: 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto rt = Tripper(c.server, TrustTestCA());
    auto r = rt->Ping(Context::Background(), 5s);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_GT(*r, 0ns);
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(HTTPSPinger, RoundTripIsRequestToFirstByte) {
  // The "slow" endpoint delays its answer by a 300 ms timer, so the measured round trip must
  // include that wait.
  auto rt = Tripper("slow", TrustTestCA());
  auto r = rt->Ping(Context::Background(), 5s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The server's 300 ms timer counts from its event loop's cached time,
  // which can lag behind real time by a few milliseconds under load.
  EXPECT_GE(*r, 250ms);
  // The upper bound shows the delay is counted once and that connection setup does not add
  // seconds.
  EXPECT_LT(*r, 1s);
  EXPECT_EQ(rt->IPVersion(), 4);

  // With a 100 ms timeout against the 300 ms server, Ping must return ErrPingerTimeout; the 250 ms
  // bound shows it stops before the answer arrives.
  auto start = std::chrono::steady_clock::now();
  auto late = rt->Ping(Context::Background(), 100ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrPingerTimeout()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(HTTPSPinger, OneConnectionIsReusedBySequentialAndOverlappingPings) {
  auto rt = Tripper("ok", TrustTestCA());
  // The server and its counters are shared across tests, so only the growth from this starting
  // count is checked.
  int before = Connections("ok");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt->Ping(Context::Background(), 5s).has_value());
  std::vector<std::thread> overlapping;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // Four pings in flight together on one tripper must all succeed without opening a second
    // connection.
    overlapping.emplace_back([&] { ok += rt->Ping(Context::Background(), 5s).has_value() ? 1 : 0; });
  }
  for (auto& t : overlapping) t.join();
  EXPECT_EQ(ok.load(), 4);
  // Three sequential and four overlapping pings add exactly one connection, so each later request
  // reuses the first kept-alive connection.
  EXPECT_EQ(Connections("ok") - before, 1);
}

TEST_F(HTTPSPinger, CertificateChecks) {
  auto port = ports_["ok"];
  // The system roots alone do not know the test CA.
  auto plain = Tripper("ok", {});
  auto r = plain->Ping(Context::Background(), 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("Head \"https://" + port + "\": ")) << r.error().Message();

  // An additional pool that does not hold the issuer: both checks failed.
  auto wrong = Tripper("ok", {WithAdditionalRootCAs(std::make_shared<CertPool>(CertPool{pki_->otherCAPEM}))});
  auto w = wrong->Ping(Context::Background(), 5s);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Message().starts_with("Head \"https://" + port +
                                              "\": failed to verify certificate against system or additional root "
                                              "CAs: x509: "))
      << w.error().Message();

  // Skipping verification through the URL.
  auto skipping = NewPingerFromURL("https://" + port + "#skipverify=1");
  ASSERT_TRUE(skipping.has_value());
  auto s = (*skipping)->Ping(Context::Background(), 5s);
  EXPECT_TRUE(s.has_value()) << s.error().Message();

  // A pool whose PEM holds no certificate fails construction itself, before any ping is tried.
  EXPECT_EQ(NewHTTPSRoundTripper(
                port, ParseOptions({WithAdditionalRootCAs(std::make_shared<CertPool>(CertPool{"not a certificate"}))}))
                .error()
                .Message(),
            "invalid additional root CAs: no certificates found in PEM data");
}

TEST_F(HTTPSPinger, RefusedConnectionCarriesTheOSError) {
  {
    // Port 1 on loopback: nobody listens there.
    auto rt = NewHTTPSRoundTripper("127.0.0.1:1", PingerOptions{});
    ASSERT_TRUE(rt.has_value());
    auto r = (*rt)->Ping(Context::Background(), 2s);
    ASSERT_FALSE(r.has_value());
    // The refusal keeps its OS errno, so Is can match it against ECONNREFUSED through any
    // wrapping.
    EXPECT_TRUE(Is(r.error(), ErrnoError(ECONNREFUSED))) << r.error().Message();
    // A refused connection is reported as an error rather than counted as a lost ping.
    EXPECT_FALSE(isMeasurementLoss(Context::Background(), r.error()));
  }
}

}  // namespace
}  // namespace vyn::anyping
