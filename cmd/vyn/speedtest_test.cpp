/*
 * Exercises the vyn speedtest command through ParseSpeedtestArgs, a direct RunSpeedtest against a
 * loopback speed peer, RunSpeedtestThroughSensor following a test the sensor performs, and
 * RunSpeedtestAuto choosing between them from an access file in a data directory. Capture gives
 * each run two temporary files as stdout and stderr and returns their text with the exit code, so
 * every test checks output and code the same way. Tests that need the peer share one server per
 * suite and skip when node or openssl is missing. The sensor-following tests script a fake API and
 * a fake clock, so their time limits are checked in simulated time.
 */
#include "cmd/vyn/speedtest_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/pkg/bandwidth/bandwidth.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/httpclient/testing/fixture.h"

namespace vyn::cmd {
namespace {

using httpclient::testpeer::SpeedServer;
using ::testing::HasSubstr;

// Values come as the next argument or after '=' (--bytes=5000), and -t takes fractional seconds:
// "2.5" is read as 2500 ms.
TEST(SpeedtestArgs, Parsing) {
  auto a = ParseSpeedtestArgs({"https://127.0.0.1:9", "--engine", "vyn", "-t", "2.5", "-n", "3", "--bytes=5000",
                               "--cacert", "/tmp/ca.pem", "-k", "--json", "--content"});
  // On failure the parser's message is printed, so the output shows which option was refused.
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->server, "https://127.0.0.1:9");
  EXPECT_EQ(a->engine, "vyn");
  EXPECT_EQ(a->duration, std::chrono::milliseconds(2500));
  EXPECT_EQ(a->connections, 3);
  EXPECT_EQ(a->bytes, 5000);
  EXPECT_EQ(a->caFile, "/tmp/ca.pem");
  EXPECT_TRUE(a->insecure && a->json && a->content);
  // --duration sets the same field as -t and takes a unit suffix: "1m" is one minute.
  EXPECT_EQ(ParseSpeedtestArgs({"--duration=1m"})->duration, std::chrono::minutes(1));
  // Standalone mode and its data directory parse without any server argument.
  auto s = ParseSpeedtestArgs({"--standalone", "--data-dir", "/tmp/d"});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->standalone);
  EXPECT_EQ(s->dataDir, "/tmp/d");

  // Each case must be refused with a message containing the given text; HasSubstr lets the parser
  // add context around it. Zero and hour-long durations, 65 connections, negative bytes and a
  // second positional argument are all out of range.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--engine", "fast"}, "unsupported speed test engine: fast"},
      {{"--engine"}, "missing value for --engine"},
      {{"-t", "0"}, "invalid -t value \"0\""},
      {{"-t", "2h"}, "invalid -t value \"2h\""},
      {{"-n", "65"}, "invalid -n value \"65\""},
      {{"--bytes", "-1"}, "invalid --bytes value \"-1\""},
      {{"--verbose"}, "unknown option \"--verbose\""},
      {{"a", "b"}, "more than one server given"},
  };
  // PrintToString puts the failing argument list into the assertion message.
  for (const auto& c : cases) {
    auto r = ParseSpeedtestArgs(c.args);
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.err));
  }
}

// Exit code and the full stdout and stderr text of one command run.
struct Captured {
  int code = -1;
  std::string out, err;
};

// Runs a command body against two anonymous temporary files in place of the real streams, then
// reads both back. The body must leave them open, since slurp rewinds and closes each one after
// run returns.
template <typename Run>
Captured Capture(Run run) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Captured c;
  c.code = run(out, err);
  auto slurp = [](std::FILE* f) {
    std::string s;
    // Rewind first: the run left the file position at the end of what it wrote.
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  c.out = slurp(out);
  c.err = slurp(err);
  return c;
}

// bar is passed through to RunSpeedtest to turn the progress bar on for err.
Captured RunCaptured(const SpeedtestArgs& a, bool bar = false) {
  return Capture([&](std::FILE* out, std::FILE* err) { return RunSpeedtest(a, Context::Background(), out, err, bar); });
}

// Fixture for runs against the loopback speed peer. server_ is static, so each suite, including
// SensorDiscovery which derives from this class, starts one peer in SetUpTestSuite and shares it
// across its tests.
class SpeedtestCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without either program server_ stays empty, and SetUp then skips each test instead of
    // failing it.
    if (!httpclient::testpeer::HaveProgram("node") || !httpclient::testpeer::HaveProgram("openssl")) return;
    // A failed start also leaves server_ empty, which SetUp reports as a skip.
    if (auto s = SpeedServer::Start(); s) server_ = std::move(*s);
  }
  // Releases the peer when the suite ends, before the next suite starts its own.
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "node and openssl are needed for the loopback speed peer";
  }
  // faults is appended to the peer's base URL as a path, as in "/pop=AMS" or "/status=500", and
  // the tests below see its effect in the results; the CA file lets the client verify the peer,
  // and one second keeps runs short.
  SpeedtestArgs Args(const std::string& faults) const {
    SpeedtestArgs a;
    a.server = server_->BaseURL() + faults;
    a.caFile = (*httpclient::testpeer::SharedPKI())->caFile;
    a.duration = std::chrono::seconds(1);
    return a;
  }
  static inline std::unique_ptr<SpeedServer> server_;
};

TEST_F(SpeedtestCommand, ContentTestAsJson) {
  SpeedtestArgs a = Args("/pop=AMS");
  a.content = true;
  // In content mode a fixed byte count goes each way, so total_bytes and bytes_attempted below
  // equal this number exactly.
  a.bytes = 2'000'000;
  a.duration = std::chrono::seconds(5);
  a.json = true;
  // The bar is asked for although json is on, to check that JSON mode keeps stderr empty anyway.
  auto c = RunCaptured(a, true);
  ASSERT_EQ(c.code, 0) << c.out << c.err;
  EXPECT_EQ(c.err, "") << "no progress bar in JSON mode";
  auto j = nlohmann::json::parse(c.out);
  EXPECT_EQ(j["server_url"], a.server);
  // engine was left unset here; the result reports it as wave.
  EXPECT_EQ(j["engine"], "wave");
  EXPECT_EQ(j["test_type"], "content");
  EXPECT_EQ(j["server_pop"], "AMS");
  EXPECT_GT(j["download_kbps"], 10);
  EXPECT_GT(j["upload_kbps"], 10);
  EXPECT_EQ(j["download_summary"]["total_bytes"], 2'000'000);
  EXPECT_EQ(j["upload_summary"]["results"][0]["bytes_attempted"], 2'000'000);
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(SpeedtestCommand, PeakTestWithProgressBar) {
  // About 4 MB/s per connection keeps the bytes of the test small.
  SpeedtestArgs a = Args("/rate=4000000");
  a.duration = std::chrono::seconds(3);
  auto c = RunCaptured(a, true);
  ASSERT_EQ(c.code, 0) << c.out << c.err;
  // Text mode prints the server line with its engine, then one line per direction with an optional
  // K, M or G prefix on bps.
  EXPECT_THAT(c.out, HasSubstr("Server:   " + a.server + " (engine wave)\n"));
  EXPECT_THAT(c.out, ::testing::ContainsRegex("Download: [0-9.]+ [KMG]?bps\n"));
  EXPECT_THAT(c.out, ::testing::ContainsRegex("Upload:   [0-9.]+ [KMG]?bps\n"));
  // The bar redraws one line in place and clears it when a direction ends.
  EXPECT_THAT(c.err, HasSubstr("\r\033[Kdownload [="));
  EXPECT_THAT(c.err, HasSubstr("\r\033[Kupload   [="));
  EXPECT_THAT(c.err, ::testing::ContainsRegex("\\] +[0-9.]+ [KMG]?bps"));
  // The stream must end with a carriage return and erase-line, so no half-drawn bar stays on the
  // terminal after the upload.
  EXPECT_THAT(c.err, ::testing::EndsWith("\r\033[K"));
}

TEST_F(SpeedtestCommand, Failures) {
  SpeedtestArgs failing = Args("/status=500");
  // Time enough for connection set-up on a busy machine; the error ends the
  // test at once anyway.
  failing.duration = std::chrono::seconds(10);
  failing.json = true;
  // Exit code 1 marks a failed measurement, as against 2 for the usage errors further down.
  auto c = RunCaptured(failing);
  EXPECT_EQ(c.code, 1);
  auto j = nlohmann::json::parse(c.out);
  EXPECT_EQ(j["error"], "download failed: download failed with HTTP status 500");
  // The upload is skipped once the download fails, so its summary key is absent rather than empty.
  EXPECT_FALSE(j.contains("upload_summary")) << "no upload after a failed download";

  // Text mode reports the same failure as a result table on stdout and a one-line error on stderr.
  failing.json = false;
  c = RunCaptured(failing);
  EXPECT_EQ(c.code, 1);
  EXPECT_THAT(c.out, HasSubstr("Download: failed\nUpload:   not run\n"));
  EXPECT_THAT(c.err, HasSubstr("vyn speedtest: download failed: download failed with HTTP status 500"));

  // These errors are found before any transfer and exit with 2; each lambda builds its args fresh
  // from the fixture.
  struct Case {
    SpeedtestArgs args;
    std::string err;
  } usage[] = {
      {[&] {
         auto a = Args("");
         a.server = "ftp://127.0.0.1:1";
         a.engine = "wave";
         return a;
       }(),
       "unsupported protocol scheme \"ftp\""},
      {[&] {
         auto a = Args("");
         // The fixture gives a URL as server, which the tr471 engine refuses with a hint asking
         // for HOST[:PORT].
         a.engine = "tr471";
         return a;
       }(),
       "the tr471 engine takes HOST[:PORT]"},
      {[&] {
         auto a = Args("");
         // A CA file that cannot be read is reported as a usage error, not as a failed download.
         a.caFile = "/nonexistent/ca.pem";
         return a;
       }(),
       "failed to read certificates from \"/nonexistent/ca.pem\""},
  };
  for (const auto& u : usage) {
    auto r = RunCaptured(u.args);
    EXPECT_EQ(r.code, 2) << u.err;
    EXPECT_THAT(r.err, HasSubstr(u.err));
  }
}

TEST_F(SpeedtestCommand, LoopbackModeWithoutAServerTestsTheSensorItself) {
  // The peer stands in for the loopback sensor: its port as the sensor API
  // port, and a certificate that this run does not trust.
  struct EnvGuard {
    // Unsets both variables on every exit from the test, including an ASSERT's early return, so
    // later tests do not inherit loopback mode.
    ~EnvGuard() {
      ::unsetenv("VYN_LOOPBACK");
      ::unsetenv("VYN_SENSOR_API_PORT");
    }
  } guard;
  ::setenv("VYN_LOOPBACK", "1", 1);
  ::setenv("VYN_SENSOR_API_PORT", std::to_string(server_->Port()).c_str(), 1);
  // server is left empty, so only the environment can name the target.
  SpeedtestArgs a;
  a.content = true;
  a.bytes = 1'000'000;
  a.duration = std::chrono::seconds(5);
  a.json = true;
  auto c = RunCaptured(a);
  ASSERT_EQ(c.code, 0) << c.out << c.err;
  auto j = nlohmann::json::parse(c.out);
  EXPECT_EQ(j["server_url"], "https://127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_EQ(j["engine"], "wave");
  EXPECT_EQ(j["download_summary"]["total_bytes"], 1'000'000);
}

// --- through a running sensor --------------------------------------------------

nlohmann::json Progress(const std::string& uuid, const std::string& phase, const std::string& direction,
                        double bps = 0) {
  // A speed_progress_results record as the follower reads it; only uuid, phase, direction and
  // bandwidth vary between calls.
  return {{"test_uuid", uuid},
          {"test_type", "top"},
          {"test_phase", phase},
          {"direction", direction},
          {"bandwidth", bps},
          {"bytes_transferred", 1000},
          {"speed_test_server", "https://127.0.0.1:7443"},
          {"speed_test_engine", 2}};
}

// The sensor's API as the follower sees it: each poll of a dataset hands
// out the next scripted batch (then nothing).
class FakeSensorAPI : public SensorAPI {
 public:
  // Each public field is what the matching call hands back; tests set them before the run.
  Status check = Ok();
  Result<std::string> trigger = std::string("test-1");
  // Each pop_front hands out one whole JSON array; once drained, polls get an empty array.
  std::deque<nlohmann::json> progress;  // one batch per poll
  std::deque<nlohmann::json> results;
  // The event key passed to Trigger, so tests can check which test type was requested.
  std::string triggered;

  Status Check(const Context&) override { return check; }
  Result<std::string> Trigger(const Context&, const std::string& key) override {
    triggered = key;
    return trigger;
  }
  // The third argument is ignored: queue order alone decides what each poll sees.
  Result<nlohmann::json> Records(const Context&, const std::string& dataset, const std::string&) override {
    // Any dataset other than the progress one draws from results.
    auto& q = dataset == "speed_progress_results" ? progress : results;
    if (q.empty()) return nlohmann::json::array();
    auto batch = q.front();
    q.pop_front();
    return batch;
  }
};

// waited is the simulated time the follower spent, read from the fake clock.
struct SensorRun {
  Captured c;
  Duration waited{};
};

// Runs the follower with a fake clock whose sleep advances time instead of blocking, so
// minute-long limits pass at once and the total wait can be bounded in the tests.
SensorRun RunViaFake(FakeSensorAPI& api, const SpeedtestArgs& a) {
  auto clock = std::make_shared<FakeClock>();
  const SteadyTime start = clock->SteadyNow();
  FollowOptions fo;
  fo.clock = clock;
  fo.sleep = [clock](const Context&, Duration d) {
    clock->Advance(d);
    return true;
  };
  SensorRun r;
  r.c = Capture([&](std::FILE* out, std::FILE* err) {
    return RunSpeedtestThroughSensor(a, api, Context::Background(), out, err, false, fo);
  });
  r.waited = clock->SteadyNow() - start;
  return r;
}

TEST(SpeedtestThroughSensor, FollowsItsOwnTestToTheResult) {
  FakeSensorAPI api;
  // A concurrent test-0 at a far higher bandwidth comes first; its figures must not show up in
  // test-1's results.
  const auto other = Progress("test-0", "running", "download", 1e9);
  // Four polls walk test-1 through started, running, download complete, then upload complete, one
  // batch per poll.
  api.progress = {
      nlohmann::json::array({other, Progress("test-1", "started", "download")}),
      nlohmann::json::array({Progress("test-1", "running", "download", 80e6)}),
      nlohmann::json::array(
          {Progress("test-1", "complete", "download", 95.5e6), Progress("test-1", "started", "upload")}),
      nlohmann::json::array({Progress("test-1", "complete", "upload", 41.25e6)}),
  };
  // The result record is there once the test ends; an older test's comes
  // first.
  api.results = {nlohmann::json::array(), nlohmann::json::array(),
                 nlohmann::json::array({{{"test_uuid", "test-0"}, {"download_status", 2}},
                                        {{"test_uuid", "test-1"},
                                         {"download_status", 1},
                                         {"upload_status", 1},
                                         {"download_kbps", 95500},
                                         {"upload_kbps", 41250},
                                         {"server_pop", "LOOP"},
                                         {"speed_test_server", "https://127.0.0.1:7443"},
                                         {"speed_test_engine", 2}}})};

  // Default args ask for the top test in text mode.
  SpeedtestArgs a;
  auto text = RunViaFake(api, a);
  // The expected lines are test-1's figures, 95.5e6 and 41.25e6 formatted; test-0's 1e9 must not
  // appear.
  EXPECT_EQ(api.triggered, "bandwidth.top.refresh");
  ASSERT_EQ(text.c.code, 0) << text.c.err;
  EXPECT_EQ(text.c.out,
            "Server:   https://127.0.0.1:7443 (engine wave, PoP LOOP)\n"
            "Download: " +
                bandwidth::FormatBandwidth(95.5e6) +
                "\n"
                "Upload:   " +
                bandwidth::FormatBandwidth(41.25e6) + "\n");

  // A second follow where both directions are already complete in the first poll and the result
  // record has no kbps fields, yet the JSON reports 95500 and 41250: the progress bandwidths
  // 95.5e6 and 41.25e6 divided by 1000.
  FakeSensorAPI api2;
  api2.progress = {nlohmann::json::array(
      {Progress("test-1", "complete", "download", 95.5e6), Progress("test-1", "complete", "upload", 41.25e6)})};
  api2.results = {nlohmann::json::array({{{"test_uuid", "test-1"},
                                          {"download_status", 1},
                                          {"upload_status", 1},
                                          {"speed_test_server", "https://127.0.0.1:7443"},
                                          {"speed_test_engine", 2}}})};
  a.json = true;
  a.content = true;
  auto json = RunViaFake(api2, a);
  // content=true selects the content trigger key instead of the top one.
  EXPECT_EQ(api2.triggered, "bandwidth.content.refresh");
  ASSERT_EQ(json.c.code, 0) << json.c.err;
  auto j = nlohmann::json::parse(json.c.out);
  EXPECT_EQ(j["path"], "sensor");
  EXPECT_EQ(j["test_uuid"], "test-1");
  EXPECT_EQ(j["test_type"], "content");
  EXPECT_EQ(j["engine"], "wave");
  EXPECT_EQ(j["server_url"], "https://127.0.0.1:7443");
  EXPECT_EQ(j["download_kbps"], 95500);
  EXPECT_EQ(j["upload_kbps"], 41250);
  EXPECT_FALSE(j.contains("error"));
}

TEST(SpeedtestThroughSensor, FailuresAreOneLineAndBounded) {
  // Default follow limits, so the expected waits below track whatever the defaults are.
  const FollowOptions limits;
  // name labels the case in failure messages; maxWait bounds the simulated time the follower may
  // spend before giving up.
  struct Case {
    std::string name;
    std::function<void(FakeSensorAPI&)> script;
    std::string err;
    Duration maxWait;
    std::string out;  // expected in stdout ("" = nothing printed)
  } cases[] = {
      {"client refused",
       [](FakeSensorAPI& f) {
         // A failed Check stops before any trigger, so no simulated time passes and stdout stays
         // empty.
         f.check = Failf("the sensor refused this client (401 Valid client certificate required)");
       },
       "vyn speedtest: the sensor refused this client (401 Valid client certificate required)\n", Duration::zero(), ""},
      {"trigger refused",
       [](FakeSensorAPI& f) {
         f.trigger = Failf("the sensor refused POST /api/v1/events/bandwidth.top.refresh/trigger (500 queue full)");
       },
       "vyn speedtest: the sensor refused POST /api/v1/events/bandwidth.top.refresh/trigger (500 queue full)\n",
       Duration::zero(), ""},
      {"never started", [](FakeSensorAPI&) {},
       "vyn speedtest: the sensor did not start the test within 1m30s (is another test running?)\n",
       limits.startLimit + limits.poll, ""},
      {"started, never ends",
       [](FakeSensorAPI& f) { f.progress = {nlohmann::json::array({Progress("test-1", "started", "download")})}; },
       "vyn speedtest: no result from the sensor within 5m0s\n", limits.overallLimit + limits.poll, ""},
      {"download failed",
       [](FakeSensorAPI& f) {
         // With no result record the follower waits out the failed grace period before reporting,
         // bounded by failedGrace plus one poll.
         f.progress = {nlohmann::json::array(
             {Progress("test-1", "started", "download"), Progress("test-1", "failed", "download")})};
       },
       "vyn speedtest: download failed: the sensor reported the test as failed (its log says why)\n",
       limits.failedGrace + limits.poll, "Download: failed\nUpload:   not run\n"},
      {"download failed, result recorded",
       [](FakeSensorAPI& f) {
         // Same failure, but the record is there on the first results poll, so the follower ends
         // within one poll and still prints upload as not run despite the record's upload status.
         f.progress = {nlohmann::json::array(
             {Progress("test-1", "started", "download"), Progress("test-1", "failed", "download")})};
         // The record calls both directions failed; the upload never ran.
         f.results = {nlohmann::json::array({{{"test_uuid", "test-1"}, {"download_status", 2}, {"upload_status", 2}}})};
       },
       "vyn speedtest: download failed: the sensor reported the test as failed (its log says why)\n", limits.poll,
       "Download: failed\nUpload:   not run\n"},
      {"upload failed, result recorded",
       [](FakeSensorAPI& f) {
         // Download completes and upload fails; only the upload line must say failed.
         f.progress = {nlohmann::json::array(
             {Progress("test-1", "complete", "download", 1e6), Progress("test-1", "failed", "upload")})};
         f.results = {nlohmann::json::array({{{"test_uuid", "test-1"}, {"download_status", 1}, {"upload_status", 2}}})};
       },
       "vyn speedtest: upload failed: the sensor reported the test as failed (its log says why)\n", limits.poll,
       "Upload:   failed\n"},
  };
  // Each case starts from a fresh fake and default args.
  for (const auto& c : cases) {
    FakeSensorAPI api;
    c.script(api);
    auto r = RunViaFake(api, SpeedtestArgs{});
    EXPECT_EQ(r.c.code, 1) << c.name;
    EXPECT_EQ(r.c.err, c.err) << c.name;
    // Bounds apply to simulated time on the fake clock.
    EXPECT_LE(r.waited, c.maxWait) << c.name;
    // An empty expected output demands that stdout stays empty; otherwise it must contain the
    // given text.
    if (c.out.empty()) {
      EXPECT_EQ(r.c.out, "") << c.name;
    } else {
      EXPECT_THAT(r.c.out, HasSubstr(c.out)) << c.name;
    }
  }
}

// A data directory with an access file naming a port.
class SensorDiscovery : public SpeedtestCommand {
 protected:
  // Each test gets a private data root under the temp directory, named by pid, with the sensor
  // data directory created empty inside it.
  void SetUp() override {
    SpeedtestCommand::SetUp();
    // A skipped base SetUp means no peer; stop before touching the filesystem or environment.
    if (IsSkipped()) return;
    // remove_all clears whatever an earlier run with the same pid left behind.
    root_ = std::filesystem::temp_directory_path() / ("vyn_speedtest_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    // SensorDataDir maps the root to the directory where the command looks for the access file.
    auto dir = SensorDataDir(root_.string());
    ASSERT_TRUE(dir.has_value());
    dataDir_ = *dir;
    std::filesystem::create_directories(dataDir_);
    // Whatever runs here, it stays on loopback: a fallback to a standalone
    // run tests the speed peer standing in for the sensor's measure routes.
    ::setenv("VYN_LOOPBACK", "1", 1);
    ::setenv("VYN_SENSOR_API_PORT", std::to_string(server_->Port()).c_str(), 1);
  }
  // Undoes SetUp: the environment, any listening socket from Port(true) and the data root.
  void TearDown() override {
    ::unsetenv("VYN_LOOPBACK");
    ::unsetenv("VYN_SENSOR_API_PORT");
    if (listener_ >= 0) ::close(listener_);
    std::filesystem::remove_all(root_);
  }
  // Replaces the access file with raw text, which a test may make malformed on purpose.
  void WriteAccess(const std::string& text) { std::ofstream(dataDir_ / std::string(kSensorAccessFile)) << text; }
  // A port with a listener (answers) or without one (refuses).
  int Port(bool answering) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The listening socket stays open until TearDown so the port keeps accepting; a closed one
    // leaves the port with no listener.
    if (answering) {
      ::listen(fd, 4);
      listener_ = fd;
    } else {
      ::close(fd);
    }
    // sin_port is in network byte order.
    return ntohs(a.sin_port);
  }
  // A well-formed access file for port, carrying the shared test certificate and key.
  std::string Access(int port) const {
    auto pki = httpclient::testpeer::SharedPKI();
    return nlohmann::json{{"port", port}, {"certificate", (*pki)->certPEM}, {"key", (*pki)->keyPEM}}.dump();
  }
  // a is taken by value so dataDir can point at this test's root without changing the caller's
  // copy.
  Captured Run(SpeedtestArgs a) {
    a.dataDir = root_.string();
    return Capture(
        [&](std::FILE* out, std::FILE* err) { return RunSpeedtestAuto(a, Context::Background(), out, err, false); });
  }
  std::filesystem::path root_, dataDir_;
  int listener_ = -1;
};

// A sensor answers, so the test would run there; -n and -k only apply to a local run and are
// refused with exit 2 and a hint to use --standalone.
TEST_F(SensorDiscovery, TestsOnlyOverridesWhenASensorAnswers) {
  WriteAccess(Access(Port(true)));
  SpeedtestArgs a;
  a.connections = 2;
  a.insecure = true;
  auto r = Run(a);
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("-n, -k only apply to tests run here"));
  EXPECT_THAT(r.err, HasSubstr("--standalone"));
}

TEST_F(SensorDiscovery, StaleOrMissingAccessFileRunsTheTestHere) {
  SpeedtestArgs a;
  a.content = true;
  a.bytes = 200'000;
  a.json = true;
  // First run: no access file at all.
  auto none = Run(a);
  // Second run: the file names a port with no listener.
  WriteAccess(Access(Port(false)));
  auto stale = Run(a);
  // Both must fall back to a local run, marked path standalone, and move exactly the requested
  // 200,000 bytes.
  for (const auto* r : {&none, &stale}) {
    ASSERT_EQ(r->code, 0) << r->err;
    auto j = nlohmann::json::parse(r->out);
    EXPECT_EQ(j["path"], "standalone");
    EXPECT_EQ(j["download_summary"]["total_bytes"], 200'000);
  }
}

TEST_F(SensorDiscovery, StandaloneRunTestsTheRunningSensorAndChecksItsIdentity) {
  // The speed peer stands in for the running sensor; the environment's port
  // leads nowhere, so only the access file can lead to the peer.
  ::setenv("VYN_SENSOR_API_PORT", std::to_string(Port(false)).c_str(), 1);
  auto pki = httpclient::testpeer::SharedPKI();
  // certificate is written to the access file as the sensor's identity; code is the expected exit,
  // 0 when it is the peer's CA and 1 when the download fails on the other one.
  struct Case {
    std::string name;
    std::string certificate;  // what the access file says the sensor is
    int code;
  } cases[] = {
      {"the peer's own trust anchor", (*pki)->caPEM, 0},
      {"another identity", (*pki)->otherCAPEM, 1},
  };
  for (const auto& c : cases) {
    // The access file points at the peer's real port; only its certificate field differs between
    // cases.
    WriteAccess(
        nlohmann::json{{"port", server_->Port()}, {"certificate", c.certificate}, {"key", (*pki)->keyPEM}}.dump());
    SpeedtestArgs a;
    a.standalone = true;
    a.content = true;
    a.bytes = 100'000;
    a.json = true;
    auto r = Run(a);
    // Even the failing case prints JSON with path and server_url, so the target came from the file
    // before the identity check failed.
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["path"], "standalone") << c.name;
    EXPECT_EQ(j["server_url"], "https://127.0.0.1:" + std::to_string(server_->Port())) << c.name;
    if (c.code != 0) {
      EXPECT_THAT(j["error"].get<std::string>(), HasSubstr("download failed")) << c.name;
    }
  }
}

TEST_F(SensorDiscovery, MalformedAccessFileIsAnError) {
  // port must be a number; a quoted string makes the file malformed, which is a usage error with
  // exit 2 rather than a fallback.
  WriteAccess("{\"port\": \"7443\"}");
  auto r = Run(SpeedtestArgs{});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("is malformed"));
}

}  // namespace
}  // namespace vyn::cmd
