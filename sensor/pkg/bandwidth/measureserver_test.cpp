// The testers against the measure routes the sensor itself serves (our own
// server stack, offering HTTP/2 next to HTTP/1.1 as the sensor API does).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensor/pkg/bandwidth/testers.h"
#include "sensor/pkg/base/process.h"
#include "sensor/pkg/httpclient/testing/fixture.h"
#include "sensor/pkg/httpx/router.h"
#include "sensor/pkg/httpx/server.h"
#include "sensor/pkg/measureserver/measureserver.h"

namespace vyn::bandwidth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class MeasureRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when openssl is missing, because the shared test PKI that the server
    // certificate comes from needs it.
    IgnoreBrokenPipes();
    if (!httpclient::testpeer::HaveProgram("openssl")) GTEST_SKIP() << "openssl is needed for the test PKI";
    auto pki = httpclient::testpeer::SharedPKI();
    ASSERT_TRUE(pki.has_value()) << pki.error().Message();
    auto pool = httpclient::CertPool::FromPEM((*pki)->caPEM);
    ASSERT_TRUE(pool.has_value());
    ca_ = *pool;
    auto cert = httpx::Certificate::FromPem((*pki)->certPEM, (*pki)->keyPEM);
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    httpx::TlsOptions t;
    // The callback ignores the name it is passed and hands out the same certificate for every
    // connection; the lambda keeps its own copy, so it outlives the local cert.
    t.certificate = [c = *cert](std::string_view) { return c; };
    auto tls = httpx::TlsContext::New(t);
    ASSERT_TRUE(tls.has_value());
    // The runtime is kept in the fixture and passed to the server, so TearDown can stop it after
    // the server is gone.
    runtime_ = httpx::Runtime::New({.io_threads = 2, .max_workers = 16});
    measureserver::HandlerOptions options;
    options.limiter = nullptr;
    // One PoP middleware wraps both routes, so every test expects ServerPoP "ams1" from both basic
    // and peak runs, in both directions.
    const httpx::Middleware pop = measureserver::PoPLayer("ams1");
    httpx::Router router;
    ASSERT_TRUE(router.Handle("GET /__down", httpx::Chain(measureserver::MeasureDownloadHandler(options), {pop})));
    ASSERT_TRUE(router.Handle("POST /__up", httpx::Chain(measureserver::MeasureUploadHandler(options), {pop})));
    // Port 0 lets the system pick a free port on loopback; Cfg reads the real one back through
    // server_->Port().
    auto s = httpx::Server::Listen(
        "127.0.0.1", 0, {.listener = httpx::ListenerKind::kTls, .tls = *tls, .runtime = runtime_}, router.AsHandler());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    server_->Start();
  }
  void TearDown() override {
    // The server is destroyed before the runtime it was given is stopped, so nothing is still
    // serving on a stopped runtime.
    server_.reset();
    if (runtime_) runtime_->Stop();
  }
  Config Cfg() const {
    Config c;
    // Only the port changes between runs, so each test builds its URL from the port the listener
    // actually got.
    c.ServerURL = "https://127.0.0.1:" + std::to_string(server_->Port()) + "/";
    c.Connections = 3;
    // The basic tests later expect exactly this 2'000'000 to arrive in their first result, so the
    // cap doubles as the expected transfer size.
    c.MaxBytesPerTest = 2'000'000;
    c.MaxTestDuration = seconds(5);
    // Adds the test PKI's CA to the trusted roots so the client accepts the loopback server's
    // certificate.
    c.AdditionalRootCAs = ca_;
    return c;
  }

  std::shared_ptr<const httpclient::CertPool> ca_;
  std::shared_ptr<httpx::Runtime> runtime_;
  std::unique_ptr<httpx::Server> server_;
};

TEST_F(MeasureRoutes, BasicAndVynPeakTests) {
  Timing timing;
  // Two small peak sizes keep the peak stages short against a loopback server.
  timing.peakSizes = {200'000, 1'000'000};
  auto t = VynBandwidthTester::New(Cfg(), timing);
  ASSERT_TRUE(t.has_value());
  const Context ctx = Context::Background();
  // One tester runs both directions in turn, so PoP tracking and client reuse are checked across a
  // download followed by an upload.
  for (bool download : {true, false}) {
    auto basic = download ? (*t)->MeasureBasicDownload(ctx) : (*t)->MeasureBasicUpload(ctx);
    ASSERT_TRUE(basic.has_value()) << download << ": " << basic.error().Message();
    EXPECT_EQ(basic->Results.at(0).BytesTransferred, 2'000'000) << download;
    EXPECT_EQ(basic->ServerPoP, "ams1");
    auto peak = download ? (*t)->MeasurePeakDownload(ctx) : (*t)->MeasurePeakUpload(ctx);
    ASSERT_TRUE(peak.has_value()) << download << ": " << peak.error().Message();
    ASSERT_GE(peak->TestCount, 1);
    // Against this server each peak transfer is expected to finish in full, so transferred must
    // equal attempted for every result.
    for (const Result& r : peak->Results) EXPECT_EQ(r.BytesTransferred, r.BytesAttempted) << download;
    EXPECT_EQ(peak->ServerPoP, "ams1");
  }
}

TEST_F(MeasureRoutes, WaveTest) {
  Timing timing;
  timing.waveTick = milliseconds(25);
  timing.waveDownloadBucket = milliseconds(100);
  timing.waveUploadBucket = milliseconds(200);
  timing.waveStageMinAge = milliseconds(300);
  timing.waveDownloadSize = 4'000'000;
  timing.waveUploadSize = 200'000;
  timing.waveUploadMaxSize = 10'000'000;
  Config c = Cfg();
  // A 1500 ms limit together with the short wave ticks and buckets still has to produce at least
  // two results per direction.
  c.MaxTestDuration = milliseconds(1500);
  auto t = WaveBandwidthTester::New(c, timing);
  ASSERT_TRUE(t.has_value());
  for (bool download : {true, false}) {
    auto s =
        download ? (*t)->MeasurePeakDownload(Context::Background()) : (*t)->MeasurePeakUpload(Context::Background());
    ASSERT_TRUE(s.has_value()) << download << ": " << s.error().Message();
    EXPECT_GE(s->TestCount, 2) << download;
    EXPECT_GT(s->TotalBytes, 0);
    // The wave engine reports the 75th percentile of its results, not the maximum.
    EXPECT_EQ(s->ReportedBandwidth, s->Percentile(75));
    EXPECT_EQ(s->ServerPoP, "ams1");
  }
}

}  // namespace
}  // namespace vyn::bandwidth
