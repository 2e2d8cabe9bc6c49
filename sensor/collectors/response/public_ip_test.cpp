/*
 * Tests PublicIPResolver against two loopback peers: FakeDNSServer, a thread that answers UDP
 * queries from a table keyed by question name with proper, mismatched, failing or no replies, and
 * TraceServer, an openssl s_server child serving a trace body over TLS with a test certificate.
 * Config sets a short DNS limit, no trace URL and a random source that keeps the configured order,
 * so each test decides which providers are asked and whether the fallback runs. ParseTraceBody is
 * checked on its own against a table of bodies.
 */
#include "sensor/collectors/response/public_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "sensor/collectors/response/dns_message.h"
#include "sensor/pkg/httpclient/testing/fixture.h"

namespace vyn::collectors {
namespace {

using namespace std::chrono_literals;

// A UDP name server on 127.0.0.1 that answers each question name the way
// its scenario says.
class FakeDNSServer {
 public:
  // kWrongIDFirst sends a reply with ID + 1 before the right one, kOtherQuestion echoes a question
  // changed in one letter, kSilent never replies and kRefused answers with rcode 5 and no records;
  // kTXT and kA answer plainly.
  enum class Kind { kTXT, kA, kWrongIDFirst, kOtherQuestion, kSilent, kRefused };
  struct Answer {
    Kind kind;
    std::string text;  // TXT string or dotted IPv4
  };

  // Binding port 0 on loopback lets the kernel pick a free port, which is read back for Address()
  // before Serve starts on its own thread.
  explicit FakeDNSServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve checks stop_ after each poll of at most 20 ms, so join returns soon after it is set; the
  // socket is closed only once the thread is gone.
  ~FakeDNSServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_; }
  // Whether the last query asked for recursion.
  bool LastRecursionDesired() const { return lastRD_; }

 private:
  void Serve() {
    std::vector<std::uint8_t> buf(1500);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Shorter than the 12-byte header, so it is neither answered nor counted.
      if (n < 12) continue;
      ++queries_;
      // RD is the low bit of the header's third byte.
      lastRD_ = (buf[2] & 0x01) != 0;
      // Question name (uncompressed in queries) and its end.
      std::size_t pos = 12;
      std::string name;
      // Each label is appended with a dot, so a query for good-a.test yields the map key
      // "good-a.test.".
      while (pos < static_cast<std::size_t>(n) && buf[pos] != 0) {
        const std::size_t len = buf[pos];
        name.append(reinterpret_cast<const char*>(&buf[pos + 1]), len).push_back('.');
        pos += 1 + len;
      }
      // Past the name's last label: one zero byte, then two bytes each of type and class.
      const std::size_t qend = pos + 5;  // zero label, type, class
      std::vector<std::uint8_t> question(buf.begin() + 12, buf.begin() + static_cast<long>(qend));
      auto it = answers_.find(name);
      if (it == answers_.end() || it->second.kind == Kind::kSilent) continue;
      const Answer& a = it->second;
      // 0x84 sets QR and AA and leaves RD clear; the fourth byte carries rcode, the question count
      // is one, and the answer count is one only when rcode is 0.
      auto reply = [&](std::uint16_t id, const std::vector<std::uint8_t>& q, std::uint16_t rcode) {
        std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(id >> 8),
                                         static_cast<std::uint8_t>(id),
                                         0x84,
                                         static_cast<std::uint8_t>(rcode),
                                         0,
                                         1,
                                         0,
                                         static_cast<std::uint8_t>(rcode == 0 ? 1 : 0),
                                         0,
                                         0,
                                         0,
                                         0};
        out.insert(out.end(), q.begin(), q.end());
        if (rcode == 0) {
          // Every kind except kA answers with a TXT record whatever type was asked, so the wrongid
          // and otherq cases get TXT records too.
          const bool txt = a.kind != Kind::kA;
          std::vector<std::uint8_t> rdata;
          if (txt) {
            rdata.push_back(static_cast<std::uint8_t>(a.text.size()));
            rdata.insert(rdata.end(), a.text.begin(), a.text.end());
          } else {
            rdata.resize(4);
            inet_pton(AF_INET, a.text.c_str(), rdata.data());
          }
          const std::uint16_t type = txt ? dnsmsg::kTypeTXT : dnsmsg::kTypeA;
          // The owner bytes 0xC0 0x0C point back to the question name at offset 12; the class is
          // copied from the question's last two bytes, TTL is zero, and only the low byte of the
          // type and of the rdata length is written, which fits these values.
          out.insert(out.end(), {0xC0, 0x0C, 0, static_cast<std::uint8_t>(type), q[q.size() - 2], q[q.size() - 1], 0, 0,
                                 0, 0, 0, static_cast<std::uint8_t>(rdata.size())});
          out.insert(out.end(), rdata.begin(), rdata.end());
        }
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      };
      const std::uint16_t id = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
      switch (a.kind) {
        case Kind::kWrongIDFirst:
          reply(static_cast<std::uint16_t>(id + 1), question, 0);
          reply(id, question, 0);
          break;
        case Kind::kOtherQuestion: {
          auto q = question;
          // Byte 0 is the first label's length, so this swaps the first letter (otherq becomes
          // ztherq) and leaves the message well-formed.
          q[1] = 'z';  // a different name of the same length
          reply(id, q, 0);
          break;
        }
        case Kind::kRefused:
          reply(id, question, 5);
          break;
        default:
          reply(id, question, 0);
      }
    }
  }

  std::map<std::string, Answer> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::atomic<bool> lastRD_{true};
  std::thread thread_;
};

// A TXT question in the CHAOS class unless told otherwise, with one server.
DNSProvider Provider(const std::string& name, const std::string& query, const std::string& server,
                     std::uint16_t qtype = dnsmsg::kTypeTXT, std::uint16_t qclass = dnsmsg::kClassCHAOS) {
  return {name, query, qtype, qclass, {server}};
}

// traceURL stays empty, so the DNS result is final; the 300 ms limit keeps the silent cases short.
PublicIPConfig Config(std::vector<DNSProvider> providers) {
  PublicIPConfig c;
  c.providers = std::move(providers);
  c.dnsTimeout = 300ms;
  c.traceTimeout = 5s;
  c.random = std::make_shared<FixedRandom>(std::vector<double>{0.99});  // keeps the configured order
  return c;
}

TEST(PublicIPTest, DnsAnswersAreCheckedBeforeUse) {
  using K = FakeDNSServer::Kind;
  FakeDNSServer dns({
      {"good-txt.test.", {K::kTXT, "203.0.113.7"}},
      {"good-v6.test.", {K::kTXT, "2001:db8::7"}},
      {"good-a.test.", {K::kA, "203.0.113.8"}},
      {"bogus.test.", {K::kTXT, "203.0.113.7; <script>"}},
      {"wrongid.test.", {K::kWrongIDFirst, "203.0.113.9"}},
      {"otherq.test.", {K::kOtherQuestion, "203.0.113.10"}},
      {"silent.test.", {K::kSilent, ""}},
      {"refused.test.", {K::kRefused, ""}},
  });
  struct Case {
    const char* query;
    std::uint16_t qtype, qclass;
    const char* want;  // empty: must fail
  };
  const Case cases[] = {
      {"good-txt.test", dnsmsg::kTypeTXT, dnsmsg::kClassCHAOS, "203.0.113.7"},
      {"good-v6.test.", dnsmsg::kTypeTXT, dnsmsg::kClassIN, "2001:db8::7"},
      {"good-a.test.", dnsmsg::kTypeA, dnsmsg::kClassIN, "203.0.113.8"},
      {"bogus.test.", dnsmsg::kTypeTXT, dnsmsg::kClassIN, ""},
      {"wrongid.test.", dnsmsg::kTypeA, dnsmsg::kClassIN, "203.0.113.9"},  // the stray reply is skipped
      {"otherq.test.", dnsmsg::kTypeA, dnsmsg::kClassIN, ""},
      {"silent.test.", dnsmsg::kTypeA, dnsmsg::kClassIN, ""},
      {"refused.test.", dnsmsg::kTypeA, dnsmsg::kClassIN, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    PublicIPResolver r(Config({Provider("p", c.query, dns.Address(), c.qtype, c.qclass)}));
    auto ip = r.Lookup(Context::Background());
    if (*c.want) {
      ASSERT_TRUE(ip) << ip.error().Message();
      EXPECT_EQ(*ip, c.want);
    } else {
      EXPECT_FALSE(ip);
    }
  }
  // Only the last query, the refused case, is checked here.
  EXPECT_FALSE(dns.LastRecursionDesired()) << "provider queries ask the authoritative server only";
}

TEST(PublicIPTest, TriesAtMostTwoProvidersThenFallsBackToTheTracePage) {
  using K = FakeDNSServer::Kind;
  FakeDNSServer dns(
      {{"bad1.test.", {K::kTXT, "nope"}}, {"bad2.test.", {K::kSilent, ""}}, {"good.test.", {K::kTXT, "203.0.113.7"}}});
  {
    // b is reached after a answers with text that is not an address.
    PublicIPResolver r(Config({Provider("a", "bad1.test", dns.Address()), Provider("b", "good.test", dns.Address())}));
    auto ip = r.Lookup(Context::Background());
    ASSERT_TRUE(ip) << ip.error().Message();
    EXPECT_EQ(*ip, "203.0.113.7");
  }
  // a fails with non-address text and b by time-out; c would answer but lies past the two-provider
  // limit, so the DNS error ends the lookup.
  PublicIPResolver r(Config({Provider("a", "bad1.test", dns.Address()), Provider("b", "bad2.test", dns.Address()),
                             Provider("c", "good.test", dns.Address())}));
  auto ip = r.Lookup(Context::Background());
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Message(), "no answer found");
}

TEST(PublicIPTest, TraceBodyParsing) {
  struct Case {
    const char* body;
    const char* want;  // empty: no address
  };
  // Covers plain lines, CRLF lines, a last line without a newline, trailing shell text, a key that
  // only ends in "ip=" and an empty body.
  const Case cases[] = {
      {"fl=1\nh=example\nip=203.0.113.7\nts=1\n", "203.0.113.7"},
      {"ip=2001:db8::1\r\nloc=XX\r\n", "2001:db8::1"},
      {"visit_scheme=https\nip=203.0.113.7", "203.0.113.7"},
      {"ip=not-an-address\n", ""},
      {"ip=203.0.113.7 && reboot\n", ""},
      {"xip=203.0.113.7\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto ip = ParseTraceBody(c.body);
    if (*c.want) {
      ASSERT_TRUE(ip);
      EXPECT_EQ(*ip, c.want);
    } else {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error().Message(), "could not resolve public ip");
    }
  }
}

// openssl s_server -WWW serving a trace page over TLS on 127.0.0.1.
class TraceServer {
 public:
  static std::unique_ptr<TraceServer> Start(const httpclient::testpeer::TestPKI& pki, const std::string& body) {
    auto s = std::unique_ptr<TraceServer>(new TraceServer());
    // The directory, named by the process ID, holds cdn-cgi/trace, which s_server -WWW serves from
    // its working directory under the same URL path.
    s->dir_ = std::filesystem::temp_directory_path() / ("vyn-trace-" + std::to_string(getpid()));
    std::filesystem::create_directories(s->dir_ / "cdn-cgi");
    std::ofstream(s->dir_ / "cdn-cgi" / "trace") << body;
    // A free port: bind to 0, read it back, release it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    s->port_ = ntohs(sa.sin_port);
    close(fd);
    const std::string accept = "127.0.0.1:" + std::to_string(s->port_);
    // The child moves into that directory and execs openssl; exit status 127 means one of the two
    // failed.
    s->pid_ = fork();
    if (s->pid_ == 0) {
      if (chdir(s->dir_.c_str()) != 0) _exit(127);
      execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert",
             pki.certFile.c_str(), "-key", pki.keyFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until it listens.
    for (int i = 0; i < 200; ++i) {
      // Up to 200 attempts 25 ms apart, about five seconds; when none connects, returning nullptr
      // destroys s, whose destructor stops the child and removes the directory.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sa.sin_port = htons(s->port_);
      const bool ok = connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(c);
      if (ok) return s;
      std::this_thread::sleep_for(25ms);
    }
    return nullptr;
  }
  // SIGTERM and then waitpid, so the child is reaped before its directory is removed; the
  // error_code form keeps a failed removal from throwing.
  ~TraceServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/cdn-cgi/trace"; }

 private:
  TraceServer() = default;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(PublicIPTest, TraceFallbackOverVerifiedHttps) {
  if (!httpclient::testpeer::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  auto pki = httpclient::testpeer::SharedPKI();
  ASSERT_TRUE(pki) << pki.error().Message();
  auto server = TraceServer::Start(**pki, "fl=1\nip=203.0.113.44\nts=2\n");
  ASSERT_TRUE(server);

  // The silent provider makes the DNS method fail after 300 ms, so Lookup turns to the trace page.
  FakeDNSServer dns({{"silent.test.", {FakeDNSServer::Kind::kSilent, ""}}});
  auto cfg = Config({Provider("a", "silent.test", dns.Address())});
  cfg.traceURL = server->URL();

  // Without our CA the page's certificate is not trusted.
  {
    PublicIPResolver r(cfg);
    EXPECT_FALSE(r.Lookup(Context::Background()));
  }
  // With the test CA's PEM added, the same page now verifies and its address is returned.
  cfg.rootCAsPEM = (*pki)->caPEM;
  PublicIPResolver r(cfg);
  auto ip = r.Lookup(Context::Background());
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ(*ip, "203.0.113.44");
}

}  // namespace
}  // namespace vyn::collectors
