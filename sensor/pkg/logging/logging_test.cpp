#include "sensor/pkg/logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include <nlohmann/json.hpp>

#include "sensor/pkg/logging/test_support.h"

namespace vyn::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

TEST(ParseLevelTest, ExactNamesOrInfoAndDEBUGWins) {
  const MapEnv plain;
  struct Case {
    std::string text;
    log::Level want;
  };
  const Case cases[] = {
      {"debug", log::Level::kDebug},  {"info", log::Level::kInfo},  {"warn", log::Level::kWarn},
      {"error", log::Level::kError},  {"DEBUG", log::Level::kInfo}, {"Warn", log::Level::kInfo},
      {"warning", log::Level::kInfo}, {"", log::Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text, plain), c.want) << c.text;

  const MapEnv debug{{"DEBUG", "1"}};
  for (const char* text : {"error", "warn", "info", "bogus"}) EXPECT_EQ(ParseLevel(text, debug), log::Level::kDebug);
  // Only exactly "1" switches it on.
  for (const char* value : {"true", "yes", "1 ", "0"}) {
    const MapEnv other{{"DEBUG", value}};
    EXPECT_EQ(ParseLevel("error", other), log::Level::kError) << value;
  }
}

// A pipe standing in for standard error.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    ::close(read_);
    ::close(write_);
  }
  int fd() const { return write_; }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// {time, rest}: the text between prefix and the first sep, and what follows sep.
std::pair<std::string, std::string> SplitTime(const std::string& line, std::string_view prefix, std::string_view sep) {
  if (!line.starts_with(prefix)) return {"", line};
  const size_t end = line.find(sep, prefix.size());
  if (end == std::string::npos) return {"", line};
  return {line.substr(prefix.size(), end - prefix.size()), line.substr(end + sep.size())};
}

class CollectingWriter : public Writer {
 public:
  Result<std::size_t> Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
    return record.size();
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

class LoggersTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = log::CurrentSink(); }
  void TearDown() override { log::SetSink(previous_); }

  Loggers Make() { return Loggers({.env = &env_, .clock = clock_, .console_fd = console_.fd()}); }

  LoggingOptions Options() {
    LoggingOptions o;
    o.config_dir = tmp_.path();
    return o;
  }

  fs::path LogFile() const { return tmp_.path() / "logs" / "vyn_2026-01-01.log"; }

  MapEnv env_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Pipe console_;
  TempDir tmp_;
  std::shared_ptr<log::Sink> previous_;
};

TEST_F(LoggersTest, ConfigurationErrorsAreReturnedAndChangeNothing) {
  struct Case {
    std::function<void(LoggingOptions&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {[](LoggingOptions& o) {
         o.file = {true, "info", "xml"};
       },
       "Unknown log file format: xml"},
      {[](LoggingOptions& o) {
         o.file = {true, "info", "JSON"};
       },
       "Unknown log file format: JSON"},
      {[](LoggingOptions& o) {
         o.console = {true, "info", "pretty"};
       },
       "Unknown log console format: pretty"},
      {[](LoggingOptions& o) {
         o.console = {true, "info", "syslog"};
       },
       "failed to init syslog handler: syslog logging is not supported on this platform"},
      {[](LoggingOptions& o) {
         o.file.enabled = true;
         o.config_dir = Fail(Error::New("no home directory"));
       },
       "Error getting file directory: no home directory"},
      {[](LoggingOptions& o) {
         o.file.enabled = true;
         o.config_dir = "/proc/version";  // a file: "logs" can not be made in it
       },
       "Error opening log file: mkdir /proc/version/logs: Not a directory"},
  };
  auto loggers = Make();
  auto sentinel = std::make_shared<CollectingWriter>();
  ASSERT_TRUE(loggers.Configure(nullptr, {sentinel}, Options()));
  const auto installed = log::CurrentSink();
  for (const auto& c : cases) {
    LoggingOptions o = Options();
    c.edit(o);
    auto st = loggers.Configure(nullptr, {}, o);
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(log::CurrentSink(), installed);
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "logs"));
}

TEST_F(LoggersTest, OutputsFollowTheSectionAndTheDefaults) {
  auto loggers = Make();
  auto remote = std::make_shared<CollectingWriter>();
  auto rolling = NewRollingBuffer(kRollingBufferSize);
  LoggingOptions o = Options();  // base defaults: remote and sensor_api on
  auto sink = loggers.Build(remote, {rolling}, o);
  ASSERT_TRUE(sink);
  std::vector<std::string> names;
  for (const auto& out : (*sink)->Outputs()) names.push_back(out.name);
  EXPECT_EQ(names, (std::vector<std::string>{"remote", "sensor_api"}));
  EXPECT_EQ((*sink)->Outputs()[0].level, log::Level::kError);
  EXPECT_TRUE((*sink)->Outputs()[0].utc);
  EXPECT_EQ((*sink)->Outputs()[1].level, log::Level::kInfo);

  // Remote needs both the switch and a buffer.
  o.remote.enabled = false;
  EXPECT_EQ((*loggers.Build(remote, {rolling}, o))->Outputs().size(), 1u);
  o.remote.enabled = true;
  EXPECT_EQ((*loggers.Build(nullptr, {rolling}, o))->Outputs().size(), 1u);
  o.sensor_api.enabled = false;
  EXPECT_TRUE((*loggers.Build(nullptr, {rolling}, o))->Outputs().empty());
  EXPECT_FALSE((*loggers.Build(nullptr, {}, o))->Enabled(log::Level::kError));
}

// The application configures file and console; the sensor then adds remote
// and its rolling buffer. Nothing is duplicated and the file is the same.
TEST_F(LoggersTest, SecondCallAddsRemoteAndRollingAndReusesTheFile) {
  auto loggers = Make();
  LoggingOptions o = Options();
  o.file.enabled = true;
  o.console = {true, "warn", "text"};
  ASSERT_TRUE(loggers.Configure(nullptr, {}, o));
  const auto file = loggers.FileWriter();
  ASSERT_NE(file, nullptr);
  log::Info("first", {{"n", 1}});

  auto remote = std::make_shared<CollectingWriter>();
  auto rolling = NewRollingBuffer(kRollingBufferSize);
  o.sensor_api.level = "debug";
  ASSERT_TRUE(loggers.Configure(remote, {rolling}, o));
  EXPECT_EQ(loggers.FileWriter(), file);
  std::vector<std::string> names;
  for (const auto& out : std::dynamic_pointer_cast<FanoutSink>(log::CurrentSink())->Outputs()) {
    names.push_back(out.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"file", "console", "remote", "sensor_api"}));

  log::Debug("dbg");
  log::Info("second");
  log::Warn("careful", {{"path", "/tmp/x y"}});
  log::Error("broken", {{"error", Error::New("boom")}});

  // Each output filters by its own level.
  const auto file_lines = Lines(ReadFile(LogFile()));
  ASSERT_EQ(file_lines.size(), 4u);  // first, second, careful, broken
  EXPECT_EQ(nlohmann::json::parse(file_lines[0])["msg"], "first");
  const auto console = Lines(console_.Drain());
  ASSERT_EQ(console.size(), 2u);
  // Records carry the process clock's time: local with an offset, UTC for
  // the remote buffer.
  const std::regex local_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+0[12]:00)");
  const std::regex utc_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const auto [console_time, console_rest] = SplitTime(console[0], "time=", " ");
  EXPECT_TRUE(std::regex_match(console_time, local_time)) << console[0];
  EXPECT_EQ(console_rest, "level=WARN msg=careful path=\"/tmp/x y\"");
  const auto remote_records = remote->Records();
  ASSERT_EQ(remote_records.size(), 1u);
  const auto [remote_time, remote_rest] = SplitTime(remote_records[0], R"({"time":")", R"(",)");
  EXPECT_TRUE(std::regex_match(remote_time, utc_time)) << remote_records[0];
  EXPECT_EQ(remote_rest, R"("level":"ERROR","msg":"broken","error":"boom"})"
                         "\n");
  const auto rolled = rolling->Get();
  ASSERT_EQ(rolled.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(rolled[0])["msg"], "dbg");
  // The file and the rolling buffer hold the same local-time JSON.
  EXPECT_EQ(rolled[3], file_lines[3] + "\n");
}

TEST_F(LoggersTest, DebugOneForcesEveryOutputToDebug) {
  env_.Set("DEBUG", "1");
  auto loggers = Make();
  auto remote = std::make_shared<CollectingWriter>();
  auto rolling = NewRollingBuffer(10);
  LoggingOptions o = Options();
  o.console = {true, "error", "json"};
  ASSERT_TRUE(loggers.Configure(remote, {rolling}, o));
  log::Debug("deep");
  EXPECT_EQ(remote->Records().size(), 1u);
  EXPECT_EQ(rolling->Get().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(console_.Drain())["level"], "DEBUG");
}

TEST_F(LoggersTest, EphemeralModeWritesNoFileAndSaysSoOnce) {
  env_.Set("VYN_EPHEMERAL_MODE", "1");
  auto loggers = Make();
  LoggingOptions o = Options();
  o.file = {true, "info", "not-even-checked"};
  o.console = {true, "info", "json"};
  ASSERT_TRUE(loggers.Configure(nullptr, {}, o));
  ASSERT_TRUE(loggers.Configure(nullptr, {}, o));
  EXPECT_EQ(loggers.FileWriter(), nullptr);
  EXPECT_FALSE(fs::exists(tmp_.path() / "logs"));
  const auto lines = Lines(console_.Drain());
  ASSERT_EQ(lines.size(), 1u);
  auto rec = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(rec["msg"], "VYN_EPHEMERAL_MODE - skipping logging to disk");
  EXPECT_EQ(rec["level"], "INFO");
}

// End to end through the facade: every file line is valid JSON for jq, and
// no secret reaches any output.
TEST_F(LoggersTest, FileLinesAreJSONForJqAndCarryNoSecrets) {
  auto loggers = Make();
  auto remote = std::make_shared<CollectingWriter>();
  auto rolling = NewRollingBuffer(kRollingBufferSize);
  LoggingOptions o = Options();
  o.file.enabled = true;
  o.console = {true, "info", "text"};
  ASSERT_TRUE(loggers.Configure(remote, {rolling}, o));
  log::Info("token applied", {{"token", log::Redacted{"tok-SECRET"}}});
  log::Error("push failed", {{"url", "https://svc:pw-SECRET@127.0.0.1:8443/in"},
                             {"error", Error::New("Post \"https://svc:pw-SECRET@127.0.0.1:8443/in\": EOF")}});
  log::Warn("peer said", {{"body", "line1\nline2 \"quoted\" \xff"}});
  ASSERT_TRUE(loggers.FlushFile());

  const std::string file_text = ReadFile(LogFile());
  std::string all = file_text + console_.Drain();
  for (const auto& r : remote->Records()) all += r;
  for (const auto& r : rolling->Get()) all += r;
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  EXPECT_EQ(Lines(file_text).size(), 3u);

  if (std::system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  const std::string cmd =
      "jq -e -c 'select(.time and .level and .msg) | [.msg, .token // .url // .body]' '" + LogFile().string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(Lines(out), (std::vector<std::string>{R"(["token applied","[REDACTED]"])",
                                                  R"(["push failed","https://[REDACTED]@127.0.0.1:8443/in"])",
                                                  "[\"peer said\",\"line1\\nline2 \\\"quoted\\\" \xef\xbf\xbd\"]"}));
}

TEST_F(LoggersTest, ProcessFunctionsReturnErrorsWithoutInstalling) {
  LoggingOptions o;
  o.console = {true, "info", "yaml"};
  auto st = ConfigureLoggers(nullptr, {}, o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Unknown log console format: yaml");
  EXPECT_EQ(log::CurrentSink(), previous_);
  EXPECT_TRUE(FlushFileLogger().has_value());  // no file yet: nothing to do
}

}  // namespace
}  // namespace vyn::logging
