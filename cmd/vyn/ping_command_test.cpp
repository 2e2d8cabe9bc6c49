#include "cmd/vyn/ping_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vyn::cmd {
namespace {

using namespace std::chrono_literals;

// "-i 0.01" is read as a plain number of seconds and gives 10ms, while "-W 200ms" carries its own
// unit, so both spellings are covered by one call.
TEST(PingArgs, Parsing) {
  auto a = ParsePingArgs({"icmp://127.0.0.1", "-c", "3", "-i", "0.01", "-W", "200ms", "--lag", "--json"});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->url, "icmp://127.0.0.1");
  EXPECT_EQ(a->count, 3);
  EXPECT_EQ(a->interval, 10ms);
  EXPECT_EQ(a->timeout, 200ms);
  EXPECT_TRUE(a->lag);
  EXPECT_TRUE(a->json);

  // Each case pairs the words after "ping" with the exact error text, compared verbatim, so
  // rewording any parser message means updating this table.
  struct Bad {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{}, "missing URL"},
      {{"icmp://x", "-c", "0"}, "invalid -c value \"0\""},
      {{"icmp://x", "-c"}, "option -c needs a value"},
      {{"icmp://x", "-i", "0"}, "-i must be at least 1ms"},
      {{"icmp://x", "-i", "-1s"}, "-i must be at least 1ms"},
      {{"icmp://x", "-i", "soon"}, "invalid -i value \"soon\""},
      {{"icmp://x", "-W", "0"}, "-W must be positive"},
      {{"icmp://x", "--flood"}, "unknown option --flood"},
      {{"icmp://x", "icmp://y"}, "unexpected argument \"icmp://y\""},
  };
  for (const auto& b : bad) {
    auto r = ParsePingArgs(b.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), b.error);
  }
}

struct Captured {
  std::string out, err;
  int rc = 0;
};

// `open_memstream` buffers are only complete after `fclose`, so both streams are closed before the
// bytes are copied out and the malloc'd buffers freed.
Captured RunCaptured(const PingArgs& a) {
  char* obuf = nullptr;
  char* ebuf = nullptr;
  std::size_t olen = 0, elen = 0;
  std::FILE* out = ::open_memstream(&obuf, &olen);
  std::FILE* err = ::open_memstream(&ebuf, &elen);
  Captured c;
  c.rc = RunPing(a, Context::Background(), out, err);
  std::fclose(out);
  std::fclose(err);
  c.out.assign(obuf, olen);
  c.err.assign(ebuf, elen);
  std::free(obuf);
  std::free(ebuf);
  return c;
}

TEST(Ping, LoopbackICMPLinesAndSummary) {
  auto c = RunCaptured(*ParsePingArgs({"icmp://127.0.0.1", "-c", "3", "-i", "0.01"}));
  // Without ICMP rights the failure text lands in out, and the test skips instead of failing.
  if (c.out.find("not permitted") != std::string::npos) GTEST_SKIP() << "no ICMP privileges";
  EXPECT_EQ(c.rc, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("PING icmp://127.0.0.1 (127.0.0.1)"), std::string::npos) << c.out;
  // With -c 3 the last probe line shows seq=3, so sequence numbers count from 1.
  EXPECT_NE(c.out.find("seq=3 time="), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("3 probes sent, 3 received, 0% loss"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("rtt min/avg/max/mdev = "), std::string::npos) << c.out;
}

// The socket binds to port 0 so the kernel picks a free loopback port, which `getsockname` reads
// back for the dns URL.
TEST(Ping, SilentServerInJSON) {
  // A UDP socket that never answers: every probe times out.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto args = *ParsePingArgs(
      {"dns://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "-c", "2", "-i", "50ms", "-W", "100ms", "--json"});
  auto c = RunCaptured(args);
  ::close(fd);
  // No probe was answered, so the exit status is 1, not 0 or the usage status 2.
  EXPECT_EQ(c.rc, 1);
  std::istringstream lines(c.out);
  std::vector<nlohmann::json> objs;
  for (std::string line; std::getline(lines, line);) objs.push_back(nlohmann::json::parse(line));
  // JSON output is one object per line: two lost probes followed by one summary.
  ASSERT_EQ(objs.size(), 3u) << c.out;
  EXPECT_EQ(objs[0]["type"], "probe");
  EXPECT_EQ(objs[0]["lost"], true);
  EXPECT_EQ(objs[2]["type"], "summary");
  EXPECT_EQ(objs[2]["sent"], 2);
  EXPECT_EQ(objs[2]["received"], 0);
  EXPECT_EQ(objs[2]["loss_pct"], 100.0);
  // With nothing received the summary leaves out avg_ms entirely instead of writing zero or null.
  EXPECT_FALSE(objs[2].contains("avg_ms"));
}

// In lag mode the probe lines show lag= and retries=, and the summary reports lag statistics.
TEST(Ping, LagModeReportsRetries) {
  auto c = RunCaptured(*ParsePingArgs({"icmp://127.0.0.1", "-c", "2", "-i", "20ms", "--lag"}));
  if (c.rc != 0 && c.out.find("not permitted") != std::string::npos) GTEST_SKIP() << "no ICMP privileges";
  EXPECT_EQ(c.rc, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("seq=1 lag="), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("retries="), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("lag min/avg/max/mdev"), std::string::npos) << c.out;
}

TEST(Ping, UnusableURL) {
  auto c = RunCaptured(*ParsePingArgs({"ftp://127.0.0.1"}));
  EXPECT_EQ(c.rc, 2);
  // An unsupported scheme gives exit status 2 and exactly one diagnostic line on err, listing the
  // supported protocols.
  EXPECT_EQ(c.err, "vyn ping: anyping URL has unsupported protocol: ftp (supported: [icmp dns https h3])\n");
}

}  // namespace
}  // namespace vyn::cmd
