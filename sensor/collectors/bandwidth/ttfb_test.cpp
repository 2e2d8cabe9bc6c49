#include "sensor/collectors/bandwidth/ttfb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "sensor/collectors/bandwidth/test_server.h"

namespace vyn::collectors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A DNS server on 127.0.0.1 that knows a few names: "localhost" is 127.0.0.1
// (no AAAA records); "big.test" has 40 A records (127.0.1.1-40, more than
// one UDP answer of 512 bytes carries); "missing.test" does not exist;
// everything else fails. With a TCP mode, UDP answers to known names come
// back truncated and empty, and TCP on the same port does what the mode
// says.
enum class TCPMode { kNone, kServe, kRefuse, kSilent };

// Served by one thread. The query counters are atomics because the test thread reads them while
// that thread runs; conns_ is touched only by that thread, and by the destructor after the join.
class FakeDNS {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
  // The TCP listener binds that same address and port, so a truncated answer can be retried over
  // TCP at the same server.
  explicit FakeDNS(TCPMode tcp = TCPMode::kNone) : tcp_(tcp) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // kRefuse opens no listener, so a TCP connect to the port is refused by the kernel. kNone
    // opens none either, but it never truncates, so TCP is never tried.
    if (tcp_ == TCPMode::kServe || tcp_ == TCPMode::kSilent) {
      tcp_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(tcp_fd_, 4);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set and the thread joined before any socket closes, so Serve never polls a closed
  // descriptor. Connections held by kSilent stay open until here.
  ~FakeDNS() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (tcp_fd_ >= 0) ::close(tcp_fd_);
    for (int c : conns_) ::close(c);
  }
  // Matches the "ip:port" server form that NewTrackingResolver takes.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_.load(); }
  int TCPQueries() const { return tcp_queries_.load(); }

 private:
  // The answer to one query (without a length prefix).
  std::vector<std::uint8_t> Answer(const std::uint8_t* buf, std::size_t n, bool truncate) {
    // The question name starts after the 12-byte header as length-prefixed labels ending in a zero
    // byte. For example, "big.test" is 3 b i g 4 t e s t 0, so the loop leaves at at 21.
    std::string name;
    std::size_t at = 12;
    while (at < n && buf[at] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&buf[at + 1]), buf[at]);
      at += buf[at] + 1;
    }
    // The zero byte, the 2-byte QTYPE and the 2-byte QCLASS follow the labels. For "localhost", at
    // is 22, QTYPE is bytes 23 to 24 and qend is 27.
    const std::size_t qend = at + 5;
    const int qtype = (buf[at + 1] << 8) | buf[at + 2];
    std::vector<std::uint8_t> out(buf, buf + qend);
    out[2] = 0x81;  // response, recursion desired
    out[3] = 0x80;  // recursion available, NOERROR
    out[6] = out[7] = 0;
    const bool known = name == "localhost" || name == "big.test";
    // Only known names are truncated, with TC set and no records. Other names still get NXDOMAIN
    // or SERVFAIL over UDP in every TCP mode.
    if (known && truncate) {
      out[2] |= 0x02;  // TC, no records
    } else if (name == "localhost" && qtype == 1) {
      out[7] = 1;
      // Each record is 16 bytes: a pointer 0xC00C back to the question name at offset 12, type A,
      // class IN, TTL 60, data length 4 and the address. A localhost AAAA query matches no branch
      // and gets NOERROR with no records.
      out.insert(out.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
    } else if (name == "big.test" && qtype == 1) {
      out[7] = 40;
      for (std::uint8_t i = 1; i <= 40; ++i) {
        // Forty 16-byte records after the 26-byte header and question give a 666-byte message.
        out.insert(out.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 1, i});
      }
    } else if (name == "missing.test") {
      out[3] = 0x83;  // NXDOMAIN
    } else if (!known) {
      out[3] = 0x82;  // SERVFAIL
    }
    return out;
  }

  // poll waits at most 20 ms, so stop_ is checked at least that often. A pending TCP connection is
  // served first and blocks UDP until ServeTCP returns.
  void Serve() {
    std::uint8_t buf[512];
    while (!stop_) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
      if (::poll(p, tcp_fd_ >= 0 ? 2 : 1, 20) <= 0) continue;
      if (tcp_fd_ >= 0 && (p[1].revents & POLLIN)) ServeTCP();
      if (!(p[0].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // 17 bytes is the shortest query Answer can read: a 12-byte header, a root name's zero byte,
      // and QTYPE and QCLASS. Shorter packets are dropped uncounted.
      if (n < 17) continue;
      ++queries_;
      // Every TCP mode truncates, including kRefuse, whose retry has nowhere to go.
      auto out = Answer(buf, static_cast<std::size_t>(n), tcp_ != TCPMode::kNone);
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  // Each accepted connection counts as a TCP query, silent ones too, and is served once. Reading
  // stops when the 2-byte length prefix and that many bytes have arrived, after 1 s without data,
  // or at end of stream.
  void ServeTCP() {
    const int c = ::accept(tcp_fd_, nullptr, nullptr);
    if (c < 0) return;
    ++tcp_queries_;
    if (tcp_ == TCPMode::kSilent) {
      conns_.push_back(c);  // held open, never answered
      return;
    }
    // 514 is the 2-byte prefix plus a 512-byte message.
    std::uint8_t buf[514];
    std::size_t have = 0;
    while (have < 2 || have < 2 + ((static_cast<std::size_t>(buf[0]) << 8) | buf[1])) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::recv(c, buf + have, sizeof buf - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    // A message must be longer than 17 bytes to be answered. It is answered untruncated, so
    // big.test gets all 40 records.
    if (have > 2 + 17) {
      auto out = Answer(buf + 2, have - 2, false);
      // Big-endian length prefix: 666 bytes become 0x02 0x9A.
      std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(out.size() >> 8),
                                          static_cast<std::uint8_t>(out.size())};
      framed.insert(framed.end(), out.begin(), out.end());
      // In two writes, so the reader has to put the message together.
      ::send(c, framed.data(), 5, MSG_NOSIGNAL);
      std::this_thread::sleep_for(5ms);
      ::send(c, framed.data() + 5, framed.size() - 5, MSG_NOSIGNAL);
    }
    ::close(c);
  }

  TCPMode tcp_;
  int fd_ = -1;
  int tcp_fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::atomic<int> tcp_queries_{0};
  std::thread thread_;
};

// An address on loopback where nothing listens for UDP.
std::string DeadDNS() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.2:" + std::to_string(ntohs(a.sin_port));
}

TEST(TrackingResolver, RecordsEveryDialAndWhetherItAnswered) {
  FakeDNS dns;
  // The dead server comes first, so the fallback to the second server is exercised and both dials
  // are recorded in order.
  auto r = NewTrackingResolver({DeadDNS(), dns.Address()});
  const Context ctx = Context::Background();

  auto ok = r->Resolve(ctx, "localhost", 5s);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // Only the IPv4 address, because the fake returns no AAAA records for localhost.
  EXPECT_THAT(ok->addresses, ElementsAre("127.0.0.1"));
  EXPECT_TRUE(ok->lookedUp);
  ASSERT_EQ(ok->dials.size(), 2u);
  EXPECT_EQ(ok->dials[0].host, "127.0.0.2");
  EXPECT_FALSE(ok->dials[0].answered);
  EXPECT_EQ(ok->dials[1].host, "127.0.0.1");
  EXPECT_TRUE(ok->dials[1].answered);

  // An IP literal yields no lookup and no dials.
  auto literal = r->Resolve(ctx, "::1", 5s);
  ASSERT_TRUE(literal.has_value());
  EXPECT_FALSE(literal->lookedUp);
  EXPECT_TRUE(literal->dials.empty());

  // These cover NXDOMAIN, SERVFAIL and a name that is not valid; each must carry ErrDNSLookup so a
  // caller can retry with another resolver.
  for (const char* bad : {"missing.test", "servfail.test", "bad name!"}) {
    auto e = r->Resolve(ctx, bad, 5s);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_TRUE(Is(e.error(), ErrDNSLookup())) << bad << ": " << e.error().Message();
  }

  // The context is cancelled before the call, and the error must be recognisable as a
  // cancellation.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  auto c = r->Resolve(cancelled, "localhost", 5s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled()));
}

TEST(TrackingResolver, TruncatedAnswersAreAskedAgainOverTCP) {
  const Context ctx = Context::Background();
  {
    FakeDNS dns(TCPMode::kServe);
    auto r = NewTrackingResolver({dns.Address()});
    auto big = r->Resolve(ctx, "big.test", 5s);
    ASSERT_TRUE(big.has_value()) << big.error().Message();
    ASSERT_EQ(big->addresses.size(), 40u);
    EXPECT_EQ(big->addresses.front(), "127.0.1.1");
    EXPECT_EQ(big->addresses.back(), "127.0.1.40");
    ASSERT_EQ(big->dials.size(), 1u);
    EXPECT_TRUE(big->dials[0].answered);
    // Exactly one UDP query (the truncated one) and one TCP connection reached the server.
    EXPECT_EQ(dns.Queries(), 1);
    EXPECT_EQ(dns.TCPQueries(), 1);
  }
  // A server that truncates but cannot be reached over TCP is a failed
  // lookup with the reason, within the lookup's time: never a hang, never
  // the empty truncated answer taken as "no such host".
  struct Case {
    std::string name;
    TCPMode mode;
    std::string err;
  } cases[] = {
      {"tcp refused", TCPMode::kRefuse, "truncated answer, retry over tcp: dial tcp: Connection refused"},
      {"tcp silent", TCPMode::kSilent, "truncated answer, retry over tcp: read tcp: i/o timeout"},
  };
  // Each case gets a 1 s lookup limit, and the test allows 3 s in all so that scheduling does not
  // fail it.
  for (const auto& c : cases) {
    FakeDNS dns(c.mode);
    auto r = NewTrackingResolver({dns.Address()});
    const auto start = std::chrono::steady_clock::now();
    auto res = r->Resolve(ctx, "localhost", 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_THAT(res.error().Message(), HasSubstr(c.err)) << c.name;
    EXPECT_TRUE(Is(res.error(), ErrDNSLookup())) << c.name;
    EXPECT_LT(took, 3s) << c.name;
  }
}

// Comment and search lines are skipped, whitespace around fields is trimmed, a bare "nameserver"
// is dropped and IPv6 addresses gain brackets, the form the tracking resolver expects.
TEST(ResolverConfig, NameserversAndBooleans) {
  EXPECT_THAT(ParseResolvConf("# comment\nnameserver 10.0.0.1\nsearch lan\nnameserver fe80::1\n  nameserver  9.9.9.9 \n"
                              "nameserver\n"),
              ElementsAre("10.0.0.1", "[fe80::1]", "9.9.9.9"));
  struct Case {
    const char* text;
    std::optional<bool> want;
  };
  // Letter case does not matter; "yes" and the empty text give no value.
  for (const Case& c : std::initializer_list<Case>{{"1", true},
                                                   {"t", true},
                                                   {"TRUE", true},
                                                   {"True", true},
                                                   {"0", false},
                                                   {"F", false},
                                                   {"yes", {}},
                                                   {"", {}}}) {
    EXPECT_EQ(ParseBool(c.text), c.want) << c.text;
  }
}

class ProbeTest : public ::testing::Test {
 protected:
  // Tests are skipped, not failed, when the local server cannot start; why holds the reason.
  void SetUp() override {
    std::string why;
    srv_ = testing::LocalSpeedServer::Start(&why);
    if (!srv_) GTEST_SKIP() << why;
  }
  std::string SlowURL(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(srv_->Port()) + "/slow";
  }
  std::unique_ptr<testing::LocalSpeedServer> srv_;
};

TEST_F(ProbeTest, TimesTheFirstByteAndTheLookup) {
  FakeDNS dns;
  auto own = NewTrackingResolver({DeadDNS(), dns.Address()});
  // The server's own CA lets verification pass without skipverify.
  const ProbeOptions o{.timeout = 10s, .rootCAs = srv_->ca};

  // An IP literal needs no lookup.
  auto lit = ProbeURL(Context::Background(), SlowURL("127.0.0.1"), *own, o);
  ASSERT_TRUE(lit.has_value()) << lit.error().Message();
  // DNS 0 and no queries at the fake show that an IP literal bypasses the resolver.
  EXPECT_EQ(lit->DNS, 0u);
  // TTFB is in microseconds: /slow waits at least 150 ms before its first byte, and 1 s of slack
  // is allowed.
  EXPECT_GE(lit->TTFB, 150'000u);
  EXPECT_LT(lit->TTFB, 150'000u + 1'000'000u);
  EXPECT_EQ(lit->ServerPoP, "fra2");
  EXPECT_EQ(lit->DNSResolver, "");
  EXPECT_EQ(dns.Queries(), 0);

  // A name goes through our resolver; the connection goes where it said.
  auto named = ProbeURL(Context::Background(), SlowURL("localhost"), *own, o);
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  EXPECT_GT(named->DNS, 0u);
  // TTFB counts from before the lookup, so it includes the DNS time.
  EXPECT_GE(named->TTFB, 150'000u + named->DNS);
  EXPECT_EQ(named->DNSResolver, "127.0.0.1");
  // The dead server is reported by host alone, without its port.
  EXPECT_THAT(named->DNSFailedResolvers, ElementsAre("127.0.0.2"));
  EXPECT_EQ(named->URL, SlowURL("localhost"));
  EXPECT_GE(dns.Queries(), 1);
}

TEST_F(ProbeTest, AgreesWithCurl) {
  if (!httpclient::testpeer::HaveProgram("curl")) GTEST_SKIP() << "curl not installed";
  auto sys = NewSystemResolver();
  // Certificate checks off on both sides: loading trust stores is not what
  // is compared. The first probe warms up the TLS library.
  const std::string url = SlowURL("127.0.0.1");
  (void)ProbeURL(Context::Background(), url + "#skipverify=1", *sys, {.timeout = 10s});
  auto ours = ProbeURL(Context::Background(), url + "#skipverify=1", *sys, {.timeout = 10s});
  ASSERT_TRUE(ours.has_value()) << ours.error().Message();
  // curl's -k skips verification, matching #skipverify=1, and time_starttransfer is printed in
  // seconds.
  const std::string cmd = "curl -s -k -o /dev/null -w '%{time_starttransfer}' " + url;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  double curl_s = 0;
  ASSERT_EQ(std::fscanf(p, "%lf", &curl_s), 1);
  ::pclose(p);
  // Both are dominated by the server's delay; allow scheduling noise.
  EXPECT_NEAR(ours->TTFB / 1e6, curl_s, 0.1);
}

TEST_F(ProbeTest, TransportAndSafetyErrors) {
  auto sys = NewSystemResolver();
  const Context ctx = Context::Background();
  // Without our CA the certificate is refused, unless the URL says to skip.
  auto refused = ProbeURL(ctx, SlowURL("127.0.0.1"), *sys, {.timeout = 5s});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("error making request"));
  auto skipped = ProbeURL(ctx, SlowURL("127.0.0.1") + "#skipverify=1", *sys, {.timeout = 5s});
  EXPECT_TRUE(skipped.has_value()) << skipped.error().Message();
  // Only web URLs are fetched: no local files, no other protocols.
  for (const char* url : {"file:///etc/passwd", "gopher://127.0.0.1:70/", "dict://127.0.0.1:2628/d:x"}) {
    auto r = ProbeURL(ctx, url, *sys, {.timeout = 5s});
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_THAT(r.error().Message(), HasSubstr("error creating request")) << url;
  }
}

}  // namespace
}  // namespace vyn::collectors
