/*
 * Tests the DNS query bytes and the response check, then pings a local UDP responder over
 * loopback. The cases are an answer that comes after junk, silence, a closed port, and a pinger
 * URL on port 53 inside a network namespace. The Responder runs its own thread and echoes each
 * query back with the response bit set, so no real DNS server is needed.
 */
#include "sensor/pkg/anyping/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/pkg/anyping/round_trip.h"
#include "sensor/pkg/base/testutil/netns.h"

namespace vyn::anyping {
namespace {

using namespace std::chrono_literals;

TEST(DNSMessage, QueryLayout) {
  auto q = dnsmsg::BuildQuery(0xbeef, "a.example");
  ASSERT_TRUE(q.has_value());
  // A header with ID 0xbeef, zero flags and one question, then the name as length-prefixed labels
  // ending in 0, then type 1 and class 1.
  std::vector<std::uint8_t> want = {0xbe, 0xef, 0, 0,   0,   1,   0,   0,   0,   0,   0, 0,  // header, RD clear
                                    1,    'a',  7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  EXPECT_EQ(*q, want);
  EXPECT_EQ(*dnsmsg::BuildQuery(0xbeef, "a.example."), want);  // already fully qualified
  EXPECT_FALSE(dnsmsg::BuildQuery(1, "a..b").has_value());
  // A single 64-byte label is one byte over the label limit.
  EXPECT_FALSE(dnsmsg::BuildQuery(1, std::string(64, 'x')).has_value());

  std::vector<std::uint8_t> resp = want;
  // Setting the top bit of byte 2 turns the query into a response with the same ID.
  resp[2] |= 0x80;
  EXPECT_TRUE(dnsmsg::IsResponseTo(resp, 0xbeef));
  EXPECT_FALSE(dnsmsg::IsResponseTo(resp, 0xbeee));                       // other ID
  EXPECT_FALSE(dnsmsg::IsResponseTo(want, 0xbeef));                       // a query, not a response
  EXPECT_FALSE(dnsmsg::IsResponseTo(std::span(resp).first(11), 0xbeef));  // short
}

// A UDP DNS responder on 127.0.0.1 run by the test. Per query it can first
// send junk (a short packet and a response with another ID), then answer
// after a delay, or stay silent.
class Responder {
 public:
  enum class Mode { kAnswer, kJunkThenAnswer, kSilent };

  // Port 0 lets the kernel choose a free port; getsockname reads the chosen port back into port_.
  explicit Responder(Mode mode, int port = 0, Duration delay = 0ms) : mode_(mode), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts only after fd_ and port_ are set, because Serve reads fd_.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    // Serve checks stop_ at least every 50 ms, so the join returns soon after this.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll lets the loop see stop_ even when no datagram arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Anything shorter than a full 12-byte header is neither counted nor answered.
      if (n < 12) continue;
      ++queries_;
      if (mode_ == Mode::kSilent) continue;
      std::vector<std::uint8_t> answer(buf, buf + n);
      // The answer is the query echoed back with the response bit set, so it carries the query's
      // ID.
      answer[2] |= 0x80;
      auto send = [&](const std::vector<std::uint8_t>& m) {
        ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      };
      if (mode_ == Mode::kJunkThenAnswer) {
        // The first piece of junk is the first 5 bytes of the answer, which is shorter than a
        // header.
        send(std::vector<std::uint8_t>(answer.begin(), answer.begin() + 5));
        auto other = answer;
        // The second piece of junk is a full response whose ID has its low byte flipped, so 0xbeef
        // becomes 0xbe10.
        other[1] ^= 0xff;
        send(other);
      }
      if (delay_ > 0ns) std::this_thread::sleep_for(delay_);
      send(answer);
    }
  }

  Mode mode_;
  Duration delay_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  // Atomic because the test thread reads it while Serve increments it.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(DNSPinger, MeasuresTheAnswerWithItsID) {
  Responder server(Responder::Mode::kJunkThenAnswer, 0, 30ms);
  ASSERT_TRUE(server.ok());
  DNSRoundTripper rt(server.Address());
  auto rtt = rt.Ping(Context::Background(), 2s);
  ASSERT_TRUE(rtt.has_value()) << rtt.error().Message();
  // The junk arrived first; only the real answer (after 30 ms) ends the ping.
  EXPECT_GE(*rtt, 30ms);
  EXPECT_LT(*rtt, 1s);
}

TEST(DNSPinger, SilenceIsATimeoutAndRefusalAnError) {
  Responder silent(Responder::Mode::kSilent);
  DNSRoundTripper rt(silent.Address());
  auto r = rt.Ping(Context::Background(), 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPingerTimeout()));
  // Exactly one query arrives, so the pinger does not resend within its timeout.
  EXPECT_EQ(silent.queries(), 1);

  // Nobody listens on the port: the ICMP port unreachable ends the ping at
  // once with an error that is not a lost ping.
  std::string closed;
  {
    // The responder closes its socket when it leaves this scope, which leaves the port with no
    // listener.
    Responder gone(Responder::Mode::kSilent);
    closed = gone.Address();
  }
  DNSRoundTripper refused(closed);
  auto e = refused.Ping(Context::Background(), 2s);
  ASSERT_FALSE(e.has_value());
  // The refusal comes up from recv as ECONNREFUSED, and its errno sentinel lowercases the first
  // letter of the OS text.
  EXPECT_EQ(e.error().Message(), "read: connection refused");
  // ECONNREFUSED is not one of the network or host down/unreachable errors, so it is reported as a
  // failure rather than counted as a lost ping.
  EXPECT_FALSE(isMeasurementLoss(Context::Background(), e.error()));
}

TEST(DNSPinger, PingerURLOnPort53InANamespace) {
  vyn::testutil::NetNS ns("dns");
  // Binding port 53 needs the namespace; where one cannot be made, the test is skipped.
  if (!ns.ok()) GTEST_SKIP() << vyn::testutil::NetNS::Reason();
  ns.Run([] {
    Responder server(Responder::Mode::kAnswer, 53);
    ASSERT_TRUE(server.ok());
    // Goes through the URL route rather than building a DNSRoundTripper directly.
    auto p = NewPingerFromURL("dns://127.0.0.1:53");
    ASSERT_TRUE(p.has_value());
    auto rtt = (*p)->Ping(Context::Background(), 2s);
    EXPECT_TRUE(rtt.has_value()) << rtt.error().Message();
  });
}

}  // namespace
}  // namespace vyn::anyping
