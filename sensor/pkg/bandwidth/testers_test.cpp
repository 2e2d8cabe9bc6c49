// The engines against real peers on loopback: the Node.js speed server (an
// independent HTTP/1.1 and TLS stack) and the scripted UDP test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "sensor/pkg/bandwidth/testers.h"
#include "sensor/pkg/httpclient/testing/fixture.h"
#include "sensor/pkg/udpst/testing/fake_server.h"

namespace vyn::bandwidth {
namespace {

using httpclient::testpeer::SpeedServer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::Le;

// Collects progress callbacks (the wave engine calls from its monitor).
struct Progress {
  // Guards results, because the wave engine calls back from its monitor rather than the test
  // thread.
  std::mutex mu;
  std::vector<Result> results;
  ResultCallback Callback() {
    return [this](const Result& r) {
      std::lock_guard lock(mu);
      results.push_back(r);
    };
  }
  // Returns a copy taken under the lock, so the test can compare it with the summary's results
  // while no callback is still writing.
  std::vector<Result> Get() {
    std::lock_guard lock(mu);
    return results;
  }
};

// The Node.js speed server is started once for the whole suite and shared by every test; each test
// resets its counters.
class SpeedPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves server_ null, and SetUp then skips every test instead of failing it.
    if (!httpclient::testpeer::HaveProgram("node") || !httpclient::testpeer::HaveProgram("openssl")) return;
    auto s = SpeedServer::Start();
    if (s) server_ = std::move(*s);
    auto pki = httpclient::testpeer::SharedPKI();
    if (pki) {
      auto pool = httpclient::CertPool::FromPEM((*pki)->caPEM);
      if (pool) ca_ = *pool;
    }
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "node and openssl are needed for the loopback speed peer";
    // The server can start even when the PKI or CA pool failed, so a missing CA becomes a failure
    // here rather than a confusing TLS error later.
    ASSERT_TRUE(ca_);
    // Clears the server's counters, so the Stat checks in each test see only that test's traffic.
    server_->Reset();
  }

  // A configuration for the server, optionally with fault segments ("/rate=1000").
  Config Cfg(const std::string& faults = "") const {
    Config c;
    // Fault segments are appended to the base URL as path segments, and the speed server acts on
    // them.
    c.ServerURL = server_->BaseURL() + faults;
    c.TestIterations = 1;
    c.Connections = 1;
    c.MaxBytesPerTest = 1'000'000;
    c.MaxTestDuration = seconds(5);
    c.AdditionalRootCAs = ca_;
    return c;
  }
  static Timing Fast() {
    Timing t;
    // Shortens the pause after the priming HEAD so the cache-priming test does not wait long.
    t.primeCacheSleep = milliseconds(10);
    return t;
  }
  // Reads one counter from the server's stats object as a 64-bit integer.
  std::int64_t Stat(const char* key) const { return server_->Stats()[key].get<std::int64_t>(); }

  static inline std::unique_ptr<SpeedServer> server_;
  static inline std::shared_ptr<const httpclient::CertPool> ca_;
};

TEST_F(SpeedPeer, BasicDownloadCountsEveryByte) {
  Config c = Cfg("/pop=AMS/");  // the trailing "/" is dropped
  c.MaxBytesPerTest = 2'000'000;
  // Two iterations of 2'000'000 bytes each: the server must count 4'000'000 down_bytes.
  c.TestIterations = 2;
  Progress progress;
  auto t = VynBandwidthTester::New(c, Fast());
  ASSERT_TRUE(t.has_value());
  (*t)->WithProgressCallback(progress.Callback());
  auto s = (*t)->MeasureBasicDownload(Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ(s->TestCount, 2);
  for (const Result& r : s->Results) {
    EXPECT_EQ(r.Direction, "download");
    EXPECT_EQ(r.Connections, 1);
    EXPECT_EQ(r.BytesAttempted, 2'000'000);
    EXPECT_EQ(r.BytesTransferred, 2'000'000);
    EXPECT_GT(r.Bandwidth, 10'000);
  }
  // One progress callback per iteration, in the same order as the summary's results.
  EXPECT_EQ(progress.Get(), s->Results);
  // The basic download reports the highest bandwidth of its iterations.
  EXPECT_EQ(s->ReportedBandwidth, s->MaxBandwidth);
  EXPECT_EQ(s->ServerPoP, "AMS");
  EXPECT_LE(s->StartTime, s->EndTime);
  auto stats = server_->Stats();
  EXPECT_EQ(stats["down_bytes"], 4'000'000);
  EXPECT_EQ(stats["content_type"], "application/octet-stream");
  EXPECT_EQ(stats["user_agent"], httpclient::UserAgent());
  EXPECT_EQ(stats["connections"], 2) << "the two iterations share a connection (plus the stats request)";
}

TEST_F(SpeedPeer, BasicDownloadCutByTheDeadlineIsAPartialResult) {
  // The server sends 400'000 B/s, which is 3.2e6 bit/s; the 10 MB cap cannot be reached within 1.5
  // s, so the deadline ends the transfer.
  Config c = Cfg("/rate=400000");
  c.MaxBytesPerTest = 10'000'000;
  c.MaxTestDuration = milliseconds(1500);
  auto t = VynBandwidthTester::New(c, Fast());
  ASSERT_TRUE(t.has_value());
  auto s = (*t)->MeasureBasicDownload(Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  const Result& r = s->Results.at(0);
  EXPECT_EQ(r.BytesAttempted, 10'000'000);
  EXPECT_THAT(r.BytesTransferred, AllOf(Ge(300'000), Le(1'000'000)));
  // Timing starts with the response header, after connection set-up.
  EXPECT_THAT(r.TestDuration, AllOf(Ge(milliseconds(500)), Le(milliseconds(1600))));
  // Bandwidth is derived exactly from the bytes that did arrive and the measured duration, even
  // for a cut-short transfer.
  EXPECT_DOUBLE_EQ(r.Bandwidth, BitsPerSecond(r.BytesTransferred, r.TestDuration));
  EXPECT_NEAR(r.Bandwidth, 3.2e6, 1.6e6);
}

TEST_F(SpeedPeer, BasicDownloadFailures) {
  struct Case {
    std::string name;
    Config cfg;
    std::string err;
  } cases[] = {
      {"slower than 10 kbit/s", Cfg("/rate=1000"), "download result is invalid"},
      {"status", Cfg("/status=500"), "download failed with HTTP status 500"},
      {"body ends early", Cfg("/short=100000"), "error reading response body: "},
      {"unknown CA",
       [&] {
         Config c = Cfg();
         c.AdditionalRootCAs = nullptr;
         return c;
       }(),
       "certificate"},
      {"refused",
       [&] {
         Config c = Cfg();
         // Nothing listens on port 1 on loopback, so the request fails at connect time and the
         // error names the request.
         c.ServerURL = "https://127.0.0.1:1";
         return c;
       }(),
       "GET \"https://127.0.0.1:1/__down?bytes=[REDACTED]\": "},
      {"not http",
       [&] {
         Config c = Cfg();
         c.ServerURL = "ftp://127.0.0.1:1";
         return c;
       }(),
       "error creating GET request: unsupported protocol scheme \"ftp\""},
  };
  for (auto& c : cases) {
    // Each failure case gets only one second, which keeps the slow-rate case short.
    c.cfg.MaxTestDuration = seconds(1);
    auto t = VynBandwidthTester::New(c.cfg, Fast());
    ASSERT_TRUE(t.has_value());
    auto s = (*t)->MeasureBasicDownload(Context::Background());
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_THAT(s.error().Message(), HasSubstr(c.err)) << c.name;
  }
  // Skipping verification reaches the same server without its CA.
  Config skip = Cfg();
  skip.AdditionalRootCAs = nullptr;
  // With verification skipped, the run succeeds even though the CA was removed.
  skip.SkipVerification = true;
  auto t = VynBandwidthTester::New(skip, Fast());
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE((*t)->MeasureBasicDownload(Context::Background()).has_value());
}

TEST_F(SpeedPeer, CachePrimingSendsAHeadFirst) {
  Config c = Cfg();
  // With PrimeCache on, the basic download first sends a HEAD request for the URL and then pauses
  // before downloading.
  c.PrimeCache = true;
  auto t = VynBandwidthTester::New(c, Fast());
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE((*t)->MeasureBasicDownload(Context::Background()).has_value());
  EXPECT_EQ(Stat("head_requests"), 1);
  EXPECT_EQ(Stat("down_requests"), 2);
}

TEST_F(SpeedPeer, BasicUploadPretestThenMainAttempt) {
  Config c = Cfg("/pop=FRA");
  c.MaxBytesPerTest = 3'000'000;
  Progress progress;
  // The basic upload comes from BasicTester, so the wave engine runs the same pre-test and main
  // attempt as the vyn engine.
  auto t = WaveBandwidthTester::New(c, Fast());
  ASSERT_TRUE(t.has_value());
  (*t)->WithProgressCallback(progress.Callback());
  auto s = (*t)->MeasureBasicUpload(Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  const Result& r = s->Results.at(0);
  EXPECT_EQ(r.Direction, "upload");
  // On loopback the 100 kB pre-test predicts far more than the cap.
  EXPECT_EQ(r.BytesAttempted, 3'000'000);
  EXPECT_EQ(r.BytesTransferred, 3'000'000);
  EXPECT_GT(r.Bandwidth, 10'000);
  EXPECT_EQ(s->ServerPoP, "FRA");
  // Only the main attempt is reported; the pre-test produces no progress callback.
  EXPECT_EQ(progress.Get().size(), 1u);
  auto stats = server_->Stats();
  EXPECT_EQ(stats["up_bytes"], 3'000'000);
  // Two sized uploads: the pre-test and the main attempt.
  EXPECT_EQ(stats["sized_uploads"], 2);
}

TEST_F(SpeedPeer, SlowPretestFallsBackToTheSmallerSize) {
  // 10 kB/s: the 100 kB pre-test cannot finish within its 300 ms; the 10 kB
  // one takes about a second, after which too little time is left for more.
  Config c = Cfg("/rate=10000");
  c.MaxTestDuration = seconds(3);
  Timing timing = Fast();
  // 300 ms is far too short for 100 kB at 10'000 B/s, which would take 10 s.
  timing.pretestAttemptLimit = milliseconds(300);
  auto t = VynBandwidthTester::New(c, timing);
  ASSERT_TRUE(t.has_value());
  auto s = (*t)->MeasureBasicUpload(Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  const Result& r = s->Results.at(0);
  EXPECT_EQ(r.BytesAttempted, 10'000);
  EXPECT_EQ(r.BytesTransferred, 10'000);
  // 10'000 B/s is 80'000 bit/s; the tolerance is half of that.
  EXPECT_NEAR(r.Bandwidth, 80'000, 40'000);
}

TEST_F(SpeedPeer, UploadResetsAreNamedAndWrapped) {
  // The peer resets every upload after 50 kB: the 100 kB pre-test moves on to
  // 10 kB, and the main attempt fails.
  Config c = Cfg("/rst=50000");
  auto t = VynBandwidthTester::New(c, Fast());
  ASSERT_TRUE(t.has_value());
  auto s = (*t)->MeasureBasicUpload(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "upload attempt failed: connection reset by peer, possibly due to a too-slow upload");
  // Is matches the reset sentinel inside the wrapped "upload attempt failed" error.
  EXPECT_TRUE(Is(s.error(), ErrConnectionResetSlowUpload()));

  // A reset after only 5 kB breaks even the 10 kB pre-test, so the error carries the "upload
  // pretest failed" prefix instead.
  Config tiny = Cfg("/rst=5000");
  t = VynBandwidthTester::New(tiny, Fast());
  ASSERT_TRUE(t.has_value());
  s = (*t)->MeasureBasicUpload(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "upload pretest failed: connection reset by peer, possibly due to a too-slow upload");

  // The first sized upload is the pre-test, so a rejecting status surfaces as a pre-test failure.
  Config refused = Cfg("/status=413");
  t = VynBandwidthTester::New(refused, Fast());
  s = (*t)->MeasureBasicUpload(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "upload pretest failed: upload failed with HTTP status 413");
}

TEST_F(SpeedPeer, VynPeakCountsMatchTheServer) {
  for (std::string_view dir : {kDownload, kUpload}) {
    // Both directions run inside one test, so counters are cleared before each one to keep the
    // byte totals per direction.
    server_->Reset();
    Config c = Cfg();
    c.Connections = 3;
    c.MaxTestDuration = seconds(4);
    Timing timing = Fast();
    timing.peakSizes = {200'000, 1'000'000};
    Progress progress;
    auto t = VynBandwidthTester::New(c, timing);
    ASSERT_TRUE(t.has_value());
    (*t)->WithProgressCallback(progress.Callback()).WithTCPSlowStartThreshold(0.1);
    auto s = dir == kDownload ? (*t)->MeasurePeakDownload(Context::Background())
                              : (*t)->MeasurePeakUpload(Context::Background());
    ASSERT_TRUE(s.has_value()) << dir << ": " << s.error().Message();
    ASSERT_GE(s->TestCount, 1) << dir;
    for (const Result& r : s->Results) {
      EXPECT_EQ(r.Direction, dir);
      EXPECT_THAT(r.Connections, AllOf(Ge(2), Le(3)));
      // BytesAttempted is one peak size times the connection count, for example 200'000 × 3 =
      // 600'000.
      EXPECT_TRUE(r.BytesAttempted == 200'000LL * r.Connections || r.BytesAttempted == 1'000'000LL * r.Connections);
      // Whole transfers finish well within the time: every byte arrives.
      EXPECT_EQ(r.BytesTransferred, r.BytesAttempted) << dir;
    }
    EXPECT_EQ(progress.Get(), s->Results);
    EXPECT_EQ(s->ReportedBandwidth, s->MaxBandwidth);
    auto stats = server_->Stats();
    // The summary's total must match, byte for byte, what the server received in that direction.
    EXPECT_EQ(s->TotalBytes, stats[dir == kDownload ? "down_bytes" : "up_bytes"].get<std::int64_t>()) << dir;
    if (dir == kUpload) {
      // Every peak upload request is counted as chunked, meaning none of them declares a length.
      EXPECT_EQ(stats["chunked_uploads"], stats["up_requests"]) << "peak uploads declare no length";
    }
  }
}

TEST_F(SpeedPeer, VynPeakFailsOnAServerError) {
  Config c = Cfg("/status=500");
  c.Connections = 2;
  Timing timing = Fast();
  // A single peak size keeps the failing run to one stage.
  timing.peakSizes = {100'000};
  auto t = VynBandwidthTester::New(c, timing);
  ASSERT_TRUE(t.has_value());
  auto s = (*t)->MeasurePeakDownload(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("download failed with HTTP status 500"));
}

// Short ticks, buckets and stage age let several wave stages and buckets fit into a test of one to
// two seconds.
Timing FastWave() {
  Timing t;
  t.primeCacheSleep = milliseconds(10);
  t.waveTick = milliseconds(25);
  t.waveDownloadBucket = milliseconds(100);
  t.waveUploadBucket = milliseconds(200);
  t.waveStageMinAge = milliseconds(300);
  t.waveDownloadSize = 4'000'000;
  t.waveUploadSize = 200'000;
  t.waveUploadMaxSize = 10'000'000;
  return t;
}

TEST_F(SpeedPeer, WaveDownloadStagesAndBuckets) {
  Config c = Cfg("/pop=LHR");
  c.MaxTestDuration = seconds(2);
  Progress progress;
  auto t = WaveBandwidthTester::New(c, FastWave());
  ASSERT_TRUE(t.has_value());
  (*t)->WithProgressCallback(progress.Callback());
  auto s = (*t)->MeasurePeakDownload(Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_GE(s->TestCount, 5);
  EXPECT_EQ(progress.Get(), s->Results);
  EXPECT_EQ(s->ReportedBandwidth, s->Percentile(75));
  EXPECT_EQ(s->ServerPoP, "LHR");
  for (const Result& r : s->Results) {
    EXPECT_EQ(r.Direction, "download");
    // The wave download results use 2, 4 or 6 connections; no other count is accepted.
    EXPECT_TRUE(r.Connections == 2 || r.Connections == 4 || r.Connections == 6) << r.Connections;
    EXPECT_GT(r.BytesTransferred, 0);
  }
  EXPECT_GE(s->Results.back().TestDuration, Duration::zero());
  auto stats = server_->Stats();
  // Bytes still in flight when the test ended were sent but never counted.
  EXPECT_GT(s->TotalBytes, 0);
  // The summary may count fewer bytes than the server sent, but never more.
  EXPECT_LE(s->TotalBytes, stats["down_bytes"].get<std::int64_t>());
  EXPECT_GE(stats["connections"].get<int>(), 5) << "the four-connection stage ran";
}

TEST_F(SpeedPeer, WaveUploadGrowsItsRequests) {
  Config c = Cfg();
  c.MaxTestDuration = milliseconds(1500);
  auto t = WaveBandwidthTester::New(c, FastWave());
  ASSERT_TRUE(t.has_value());
  auto s = (*t)->MeasurePeakUpload(Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_GE(s->TestCount, 2);
  // A bucket fast enough to call for requests over 1 MB larger makes them
  // grow (sanitizer builds on a busy machine may not get there).
  const std::int64_t size = (*t)->CurrentSize();
  // MaxBandwidth / 8 gives bytes per second; for example 80 Mbit/s gives 10 MB/s, and × 0.25 gives
  // 2.5 MB, which is at least 2.2 MB, so size must then have reached 2 MB.
  if (s->MaxBandwidth / 8 * 0.25 >= 2'200'000) {
    EXPECT_GE(size, 2'000'000);
  }
  // Size is either the initial waveUploadSize of 200'000 or a whole number of megabytes.
  EXPECT_TRUE(size == 200'000 || size % 1'000'000 == 0) << size;
  // Allows TotalBytes to exceed the server's count by up to waveUploadMaxSize.
  EXPECT_LE(s->TotalBytes, Stat("up_bytes") + 10'000'000);
  EXPECT_GE(Stat("sized_uploads"), 2);
}

TEST_F(SpeedPeer, WaveFailsOnAServerError) {
  Config c = Cfg("/status=503");
  c.MaxTestDuration = seconds(3);
  auto t = WaveBandwidthTester::New(c, FastWave());
  ASSERT_TRUE(t.has_value());
  auto began = std::chrono::steady_clock::now();
  auto s = (*t)->MeasurePeakDownload(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "download failed with HTTP status 503");
  // The test is allowed 3 s, yet the 503 must end it in under 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(2)) << "the first error ends the test";
}

// A caller that cancels a running peak test gets an error, not the partial
// figures of an aborted test; a caller's deadline only shortens it.
TEST_F(SpeedPeer, PeakTestsCancelledByTheCallerFail) {
  for (bool wave : {true, false}) {
    // At 2'000'000 B/s a 50'000'000-byte transfer would take 25 s, so the cancel at 600 ms always
    // lands mid-transfer.
    Config c = Cfg("/rate=2000000");
    c.Connections = 2;
    c.MaxTestDuration = seconds(5);
    Timing timing = FastWave();
    timing.peakSizes = {50'000'000};
    std::shared_ptr<BandwidthTester> t;
    if (wave) {
      t = *WaveBandwidthTester::New(c, timing);
    } else {
      t = *VynBandwidthTester::New(c, timing);
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The init-capture copies the cancel function into the thread's lambda.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(milliseconds(600));
      cancel();
    });
    auto s = t->MeasurePeakDownload(ctx);
    canceller.join();
    ASSERT_FALSE(s.has_value()) << (wave ? "wave" : "vyn");
    // One error matches both sentinels, the bandwidth-test timeout and the cancellation, as its
    // message shows.
    EXPECT_TRUE(Is(s.error(), ErrBandwidthTestTimedOut()));
    EXPECT_TRUE(Is(s.error(), ErrCanceled()));
    EXPECT_EQ(s.error().Message(), "bandwidth test timed out or was canceled: context canceled");

    // A deadline, unlike a cancel, only shortens the test: the same tester returns a summary with
    // the bytes it moved.
    auto [dctx, dcancel] = WithTimeout(Context::Background(), milliseconds(1500));
    auto d = t->MeasurePeakDownload(dctx);
    ASSERT_TRUE(d.has_value()) << (wave ? "wave: " : "vyn: ") << d.error().Message();
    EXPECT_GT(d->TotalBytes, 0);
  }
}

TEST(TR471, SubIntervalsBecomeResults) {
  using udpst::testing::FakeServer;
  using udpst::testing::Session;
  FakeServer server(AF_INET, [](Session& s) {
    if (!s.Accept(udpst::testing::AcceptedActivation(1, 20, 200))) return;
    // Every 1000 µs a burst of 2 payloads of 1000 bytes goes out for 1100 ms, about 2'000'000
    // payload bytes per second, or 16e6 bit/s of payload, well above the 1e6 bound checked below.
    s.ServeDownstream({.interval = std::chrono::microseconds(1000),
                       .burst = 2,
                       .payload = 1000,
                       .duration = milliseconds(1100),
                       .stop_code = 1});
  });
  Config c;
  c.ServerURL = server.Address();
  c.Connections = 1;
  c.MaxTestDuration = seconds(10);
  Progress progress;
  // TR471 is reached through the NewBandwidthTester factory rather than a concrete type.
  auto t = NewBandwidthTester(SpeedEngine::kTR471, c);
  ASSERT_TRUE(t.has_value());
  (*t)->WithProgressCallback(progress.Callback());
  auto s = (*t)->MeasurePeakDownload(Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Waits for the fake server's session to finish after the client has returned.
  server.Wait();
  ASSERT_GE(s->TestCount, 3);
  for (const Result& r : s->Results) {
    EXPECT_EQ(r.Direction, "download");
    EXPECT_EQ(r.Connections, 1);
    EXPECT_EQ(r.BytesAttempted, r.BytesTransferred);
    EXPECT_EQ(r.BytesTransferred % 1028, 0);
    EXPECT_GT(r.Bandwidth, 1e6);
  }
  EXPECT_EQ(progress.Get(), s->Results);
  EXPECT_EQ(s->ReportedBandwidth, s->MaxBandwidth);

  // A server that never answers: the client's error comes back.
  Config dead = c;
  dead.ServerURL = "127.0.0.1:1";
  dead.MaxTestDuration = seconds(5);
  Timing quick;
  // A 200 ms exchange timeout makes the unanswered run fail quickly instead of using its 5 s.
  quick.udpstOptions.ExchangeTimeout = milliseconds(200);
  auto d = NewBandwidthTester(SpeedEngine::kTR471, dead, quick);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE((*d)->MeasurePeakUpload(Context::Background()).has_value());
}

}  // namespace
}  // namespace vyn::bandwidth
