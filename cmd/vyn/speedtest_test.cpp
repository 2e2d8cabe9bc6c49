#include "cmd/vyn/speedtest_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/pkg/httpclient/testing/fixture.h"

namespace vyn::cmd {
namespace {

using httpclient::testpeer::SpeedServer;
using ::testing::HasSubstr;

TEST(SpeedtestArgs, Parsing) {
  auto a = ParseSpeedtestArgs({"https://127.0.0.1:9", "--engine", "vyn", "-t", "2.5", "-n", "3", "--bytes=5000",
                               "--cacert", "/tmp/ca.pem", "-k", "--json", "--content"});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->server, "https://127.0.0.1:9");
  EXPECT_EQ(a->engine, "vyn");
  EXPECT_EQ(a->duration, std::chrono::milliseconds(2500));
  EXPECT_EQ(a->connections, 3);
  EXPECT_EQ(a->bytes, 5000);
  EXPECT_EQ(a->caFile, "/tmp/ca.pem");
  EXPECT_TRUE(a->insecure && a->json && a->content);
  EXPECT_EQ(ParseSpeedtestArgs({"--duration=1m"})->duration, std::chrono::minutes(1));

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
  for (const auto& c : cases) {
    auto r = ParseSpeedtestArgs(c.args);
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.err));
  }
}

struct Captured {
  int code = -1;
  std::string out, err;
};

Captured RunCaptured(const SpeedtestArgs& a, bool bar = false) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Captured c;
  c.code = RunSpeedtest(a, Context::Background(), out, err, bar);
  auto slurp = [](std::FILE* f) {
    std::string s;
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

class SpeedtestCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!httpclient::testpeer::HaveProgram("node") || !httpclient::testpeer::HaveProgram("openssl")) return;
    if (auto s = SpeedServer::Start(); s) server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "node and openssl are needed for the loopback speed peer";
  }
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
  a.bytes = 2'000'000;
  a.duration = std::chrono::seconds(5);
  a.json = true;
  auto c = RunCaptured(a, true);
  ASSERT_EQ(c.code, 0) << c.out << c.err;
  EXPECT_EQ(c.err, "") << "no progress bar in JSON mode";
  auto j = nlohmann::json::parse(c.out);
  EXPECT_EQ(j["server_url"], a.server);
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
  EXPECT_THAT(c.out, HasSubstr("Server:   " + a.server + " (engine wave)\n"));
  EXPECT_THAT(c.out, ::testing::ContainsRegex("Download: [0-9.]+ [KMG]?bps\n"));
  EXPECT_THAT(c.out, ::testing::ContainsRegex("Upload:   [0-9.]+ [KMG]?bps\n"));
  // The bar redraws one line in place and clears it when a direction ends.
  EXPECT_THAT(c.err, HasSubstr("\r\033[Kdownload [="));
  EXPECT_THAT(c.err, HasSubstr("\r\033[Kupload   [="));
  EXPECT_THAT(c.err, ::testing::ContainsRegex("\\] +[0-9.]+ [KMG]?bps"));
  EXPECT_THAT(c.err, ::testing::EndsWith("\r\033[K"));
}

TEST_F(SpeedtestCommand, Failures) {
  SpeedtestArgs failing = Args("/status=500");
  // Time enough for connection set-up on a busy machine; the error ends the
  // test at once anyway.
  failing.duration = std::chrono::seconds(10);
  failing.json = true;
  auto c = RunCaptured(failing);
  EXPECT_EQ(c.code, 1);
  auto j = nlohmann::json::parse(c.out);
  EXPECT_EQ(j["error"], "download failed: download failed with HTTP status 500");
  EXPECT_FALSE(j.contains("upload_summary")) << "no upload after a failed download";

  failing.json = false;
  c = RunCaptured(failing);
  EXPECT_EQ(c.code, 1);
  EXPECT_THAT(c.out, HasSubstr("Download: failed\nUpload:   not run\n"));
  EXPECT_THAT(c.err, HasSubstr("vyn speedtest: download failed: download failed with HTTP status 500"));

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
         a.engine = "tr471";
         return a;
       }(),
       "the tr471 engine takes HOST[:PORT]"},
      {[&] {
         auto a = Args("");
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
    ~EnvGuard() {
      ::unsetenv("VYN_LOOPBACK");
      ::unsetenv("VYN_SENSOR_API_PORT");
    }
  } guard;
  ::setenv("VYN_LOOPBACK", "1", 1);
  ::setenv("VYN_SENSOR_API_PORT", std::to_string(server_->Port()).c_str(), 1);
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

}  // namespace
}  // namespace vyn::cmd
