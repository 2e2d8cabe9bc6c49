/*
 * Tests ICMP packet handling with hand-built bytes, and the ICMP pinger over loopback and inside a
 * fresh network namespace. In the namespace the ping group range, CAP_NET_RAW, echo answering and
 * interfaces can be changed without touching the host. Tests that need ICMP privileges or a
 * namespace skip when the process lacks them instead of failing. Matching and parsing cases are
 * table-driven, each mutating one field of a known good packet so a single check is exercised at a
 * time.
 */
#include "sensor/pkg/anyping/icmp.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/pkg/anyping/icmp_packet.h"
#include "sensor/pkg/anyping/icmp_socket.h"
#include "sensor/pkg/anyping/round_trip.h"
#include "sensor/pkg/base/testutil/netns.h"

namespace vyn::anyping {
namespace {

using namespace std::chrono_literals;
using vyn::testutil::NetNS;

std::vector<std::uint8_t> IPv4Header(std::uint8_t proto, std::size_t total, std::array<std::uint8_t, 4> src,
                                     std::array<std::uint8_t, 4> dst) {
  // 0x45 means version 4 with a 5-word, 20-byte header; TTL 64 goes at byte 8, the protocol at
  // byte 9 and the addresses at 12 and 16, and the header checksum is left zero.
  std::vector<std::uint8_t> h(20);
  h[0] = 0x45;
  h[2] = static_cast<std::uint8_t>(total >> 8);
  h[3] = static_cast<std::uint8_t>(total);
  h[8] = 64;
  h[9] = proto;
  std::copy(src.begin(), src.end(), h.begin() + 12);
  std::copy(dst.begin(), dst.end(), h.begin() + 16);
  return h;
}

TEST(ICMPPacket, EchoChecksumVerifies) {
  // An odd length exercises the padded last word in Checksum.
  std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};  // odd length
  auto pkt = icmp::BuildEcho(4, 0x1234, 7, payload);
  // Summing a packet that holds its own correct checksum gives 0.
  EXPECT_EQ(icmp::Checksum(pkt), 0);  // a correct checksum sums to zero
  EXPECT_EQ(pkt[0], icmp::kEchoRequestV4);
  EXPECT_EQ(icmp::BuildEcho(6, 1, 1, payload)[0], icmp::kEchoRequestV6);
}

TEST(ICMPPacket, OnlyOurOwnRepliesMatch) {
  const std::vector<std::uint8_t> nonce = {9, 8, 7, 6, 5, 4, 3, 2};
  // Builds an echo request and rewrites only its type, leaving a stale checksum; IsOurEchoReply
  // never reads the checksum, so that does not matter.
  auto reply = [&](std::uint8_t type, std::uint16_t id, std::uint16_t seq, std::vector<std::uint8_t> payload) {
    auto p = icmp::BuildEcho(4, id, seq, payload);
    p[0] = type;
    return p;
  };
  auto ours = reply(icmp::kEchoReplyV4, 77, 5, nonce);
  EXPECT_TRUE(icmp::IsOurEchoReply(ours, 4, 77, 5, nonce));
  // With no identifier given, as on datagram sockets, sequence and nonce alone must match.
  EXPECT_TRUE(icmp::IsOurEchoReply(ours, 4, std::nullopt, 5, nonce));  // kernel-chosen identifier

  struct Case {
    const char* what;
    std::vector<std::uint8_t> pkt;
  } foreign[] = {
      {"other identifier", reply(icmp::kEchoReplyV4, 78, 5, nonce)},
      {"other sequence", reply(icmp::kEchoReplyV4, 77, 6, nonce)},
      {"other nonce (a forged or stale reply)", reply(icmp::kEchoReplyV4, 77, 5, {9, 8, 7, 6, 5, 4, 3, 1})},
      {"an echo request (our own packet looped back)", reply(icmp::kEchoRequestV4, 77, 5, nonce)},
      {"a v6 reply type on a v4 socket", reply(icmp::kEchoReplyV6, 77, 5, nonce)},
      {"payload shorter than the nonce", reply(icmp::kEchoReplyV4, 77, 5, {9, 8, 7})},
      {"header only", std::vector<std::uint8_t>(ours.begin(), ours.begin() + 8)},
      {"truncated header", std::vector<std::uint8_t>(ours.begin(), ours.begin() + 5)},
      {"empty", {}},
  };
  for (const auto& c : foreign) {
    // Each case differs from a matching reply in exactly one respect, so each one exercises a
    // single check.
    EXPECT_FALSE(icmp::IsOurEchoReply(c.pkt, 4, 77, 5, nonce)) << c.what;
  }
}

TEST(ICMPPacket, IPv4HeaderIsCheckedBeforeUse) {
  std::vector<std::uint8_t> icmpPart = {0, 0, 0, 0, 0, 1, 0, 2};
  // The total length of 28 is the 20-byte header plus the 8-byte ICMP part.
  auto good = IPv4Header(1, 28, {1, 1, 1, 1}, {2, 2, 2, 2});
  good.insert(good.end(), icmpPart.begin(), icmpPart.end());
  auto inner = icmp::ICMPOfIPv4(good);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->size(), 8u);

  // Rewrites the version/IHL byte and the protocol and truncates or extends the packet, each call
  // breaking one precondition.
  auto withLen = [&](std::uint8_t first, std::uint8_t proto, std::size_t size) {
    auto p = good;
    p[0] = first;
    p[9] = proto;
    p.resize(size);
    return p;
  };
  EXPECT_FALSE(icmp::ICMPOfIPv4(withLen(0x45, 1, 19)).has_value());   // shorter than a header
  // 0x4f asks for a 60-byte header in a 28-byte packet.
  EXPECT_FALSE(icmp::ICMPOfIPv4(withLen(0x4f, 1, 28)).has_value());   // header length beyond the packet
  // 0x44 gives a 16-byte header, below the 20-byte minimum.
  EXPECT_FALSE(icmp::ICMPOfIPv4(withLen(0x44, 1, 28)).has_value());   // header length below the minimum
  EXPECT_FALSE(icmp::ICMPOfIPv4(withLen(0x65, 1, 28)).has_value());   // not IPv4
  EXPECT_FALSE(icmp::ICMPOfIPv4(withLen(0x45, 17, 28)).has_value());  // UDP
}

TEST(ICMPPacket, QuotedEchoOfErrorMessages) {
  auto echo = icmp::BuildEcho(4, 0xabcd, 42, std::vector<std::uint8_t>{1, 2, 3, 4});
  // The quoted header's total length counts the whole echo request, but only its first 8 bytes are
  // quoted, as routers commonly do.
  auto quoted = IPv4Header(1, 20 + echo.size(), {10, 0, 0, 1}, {10, 9, 9, 9});
  quoted.insert(quoted.end(), echo.begin(), echo.begin() + 8);
  // A time exceeded message: 8-byte error header, then the quoted IPv4 header and the quoted ICMP
  // bytes, 36 bytes in all.
  std::vector<std::uint8_t> msg = {icmp::kTimeExceededV4, 0, 0, 0, 0, 0, 0, 0};
  msg.insert(msg.end(), quoted.begin(), quoted.end());

  auto q = icmp::ParseQuotedEchoV4(msg);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->type, icmp::kTimeExceededV4);
  EXPECT_EQ(q->id, 0xabcd);
  EXPECT_EQ(q->seq, 42);
  EXPECT_EQ(q->innerDestination, (std::array<std::uint8_t, 4>{10, 9, 9, 9}));

  auto mutate = [&](std::size_t at, std::uint8_t v) {
    auto m = msg;
    m[at] = v;
    return m;
  };
  EXPECT_FALSE(icmp::ParseQuotedEchoV4(mutate(0, icmp::kEchoReplyV4)).has_value());       // not an error message
  // Offset 8 + 9 is the quoted header's protocol byte; 17 is UDP.
  EXPECT_FALSE(icmp::ParseQuotedEchoV4(mutate(8 + 9, 17)).has_value());                   // quotes UDP
  // Offset 8 + 20 is the quoted ICMP type.
  EXPECT_FALSE(icmp::ParseQuotedEchoV4(mutate(8 + 20, icmp::kEchoReplyV4)).has_value());  // quotes a reply
  // An inner header of 60 bytes would end past the 28 bytes available after the error header.
  EXPECT_FALSE(icmp::ParseQuotedEchoV4(mutate(8, 0x4f)).has_value());  // inner header length beyond the data
  // 7 cuts into the error header, 27 into the quoted IPv4 header, and 35 leaves one byte short of
  // the 8 quoted ICMP bytes.
  for (std::size_t cut : {7u, 8u + 19u, 8u + 20u + 7u}) {
    EXPECT_FALSE(icmp::ParseQuotedEchoV4(std::span(msg).first(cut)).has_value()) << cut;
  }
}

// The kernel answers echo on loopback: real round trips over whichever
// socket kind this process may open.
TEST(ICMPPinger, LoopbackRoundTrips) {
  // Covers IPv4 and both the bracketed and the bare IPv6 forms of the URL.
  for (const char* url : {"icmp://127.0.0.1", "icmp://[::1]", "icmp://::1"}) {
    SCOPED_TRACE(url);
    auto p = NewPingerFromURL(url);
    ASSERT_TRUE(p.has_value());
    auto rtt = (*p)->Ping(Context::Background(), 2s);
    // Without any ICMP socket the test cannot run, so it skips rather than fails.
    if (!rtt && Is(rtt.error(), ErrNotPermitted())) GTEST_SKIP() << "no ICMP privileges: " << rtt.error().Message();
    ASSERT_TRUE(rtt.has_value()) << rtt.error().Message();
    EXPECT_GT(*rtt, 0ns);
    EXPECT_LT(*rtt, 1s);
  }
}

// Overlapping pings on raw sockets see each other's replies; each must
// take only its own.
TEST(ICMPPinger, OverlappingPingsEachGetTheirOwnReply) {
  // 16 threads × 10 pings must give 160 successes; on raw sockets each socket receives the others'
  // replies, so this depends on identifier, sequence and nonce matching.
  auto rt = NewICMPRoundTripper("127.0.0.1", PingerOptions{});
  std::atomic<int> ok{0}, denied{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = rt->Ping(Context::Background(), 2s);
        if (r) ++ok;
        if (!r && Is(r.error(), ErrNotPermitted())) ++denied;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (denied > 0) GTEST_SKIP() << "no ICMP privileges";
  EXPECT_EQ(ok.load(), 160);
}

TEST(ICMPPinger, CancelledContextEndsThePing) {
  auto rt = NewICMPRoundTripper("127.0.0.1", PingerOptions{});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Ping is called, so SendEcho returns the context's error before opening a
  // socket, and the test needs no privileges.
  cancel();
  auto r = rt->Ping(ctx, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

class ICMPInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<NetNS>("icmp");
    // Skips when no namespace can be made, giving NetNS's reason.
    if (!ns_->ok()) GTEST_SKIP() << NetNS::Reason();
  }
  std::unique_ptr<NetNS> ns_;
};

TEST_F(ICMPInNamespace, DatagramSocketWhenTheGroupRangeAllowsIt) {
  // A group range of 0 to 2147483647 lets every group open datagram ICMP sockets, which are then
  // expected for both families.
  ASSERT_TRUE(ns_->Exec("echo 0 2147483647 > /proc/sys/net/ipv4/ping_group_range"));
  ns_->Run([] {
    for (int version : {4, 6}) {
      auto s = OpenICMPSocket(version);
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_FALSE(s->raw()) << version;
    }
    auto rt = NewICMPRoundTripper("127.0.0.1", PingerOptions{});
    auto rtt = rt->Ping(Context::Background(), 2s);
    EXPECT_TRUE(rtt.has_value()) << rtt.error().Message();
    auto rt6 = NewICMPRoundTripper("::1", PingerOptions{});
    auto rtt6 = rt6->Ping(Context::Background(), 2s);
    EXPECT_TRUE(rtt6.has_value()) << rtt6.error().Message();
  });
}

TEST_F(ICMPInNamespace, NoPrivilegesGivesErrNotPermitted) {
  // The namespace keeps the kernel's closed group range; dropping
  // CAP_NET_RAW leaves neither socket kind.
  ASSERT_TRUE(ns_->Exec("echo 1 0 > /proc/sys/net/ipv4/ping_group_range"));
  ns_->Run([] {
    // Drops CAP_NET_RAW for this thread only, so the raw socket fallback is refused as well.
    ASSERT_TRUE(vyn::testutil::DropNetRawOnThisThread());
    auto p = NewPinger("icmp", "127.0.0.1");
    ASSERT_TRUE(p.has_value());
    auto r = (*p)->Ping(Context::Background(), 1s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrNotPermitted())) << r.error().Message();
    // The error must satisfy both checks and must not be counted as a lost ping.
    EXPECT_TRUE(isPermissionError(r.error()));
    EXPECT_FALSE(isMeasurementLoss(Context::Background(), r.error()));
  });
}

TEST_F(ICMPInNamespace, UnansweredAndUnroutablePingsAreLosses) {
  // The kernel in the namespace ignores echo requests, so the ping can only end by its timeout.
  ASSERT_TRUE(ns_->Exec("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
  ns_->Run([] {
    auto rt = NewICMPRoundTripper("127.0.0.1", PingerOptions{});
    auto start = std::chrono::steady_clock::now();
    auto r = rt->Ping(Context::Background(), 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrPingerTimeout())) << r.error().Message();
    // The wait must last the full 300 ms and end well before 2 s.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);

    // No route at all: the OS error is a measurement loss, and the
    // round-trip pinger reports it as a lost ping.
    auto unroutable = NewICMPRoundTripper("10.255.0.1", PingerOptions{});
    auto u = unroutable->Ping(Context::Background(), 300ms);
    ASSERT_FALSE(u.has_value());
    EXPECT_TRUE(Is(u.error(), ErrnoError(ENETUNREACH))) << u.error().Message();
    RoundTripPinger pinger(unroutable, PingerOptions{});
    Duration lost{};
    // Through the round-trip pinger, ENETUNREACH turns into ErrPingerTimeout, and the second
    // callback receives the 300 ms timeout as the lost duration.
    auto viaPinger = RoundTripPinger::pingWithCallbacks(*unroutable, Context::Background(), 300ms, nullptr,
                                                        [&](Duration t) { lost = t; });
    ASSERT_FALSE(viaPinger.has_value());
    EXPECT_TRUE(Is(viaPinger.error(), ErrPingerTimeout()));
    EXPECT_EQ(lost, 300ms);
  });
}

TEST_F(ICMPInNamespace, PinnedInterfaceSendsFromItsAddress) {
  // Both ends live in the test's own namespace.
  const std::string a = "vyn0";
  ASSERT_TRUE(
      ns_->Exec("ip link add vyn0 type veth peer name vyn1 && ip addr add 10.77.0.1/24 dev vyn0 && "
                "ip addr add 10.77.0.2/24 dev vyn1 && ip link set vyn0 up && ip link set vyn1 up"));
  ns_->Run([&] {
    // vyn0's IPv4 address is found, while IPv6 gives nothing because the interface has only a
    // link-local IPv6 address and loopback addresses are skipped.
    EXPECT_EQ(interfaceSourceIP(a, true), "10.77.0.1");
    EXPECT_EQ(interfaceSourceIP(a, false), "");    // only link-local IPv6 there
    EXPECT_EQ(interfaceSourceIP("lo", true), "");  // loopback addresses are skipped

    auto pinned = NewICMPRoundTripper("10.77.0.2", ParseOptions({WithInterfaceName(a)}));
    EXPECT_EQ(pinned->SourceIP(), "10.77.0.1");
    auto rtt = pinned->Ping(Context::Background(), 2s);
    EXPECT_TRUE(rtt.has_value()) << rtt.error().Message();

    // lo gives no source address, so SourceIP stays empty and Ping fails without sending.
    auto unresolved = NewICMPRoundTripper("10.77.0.2", ParseOptions({WithInterfaceName("lo")}));
    auto r = unresolved->Ping(Context::Background(), 1s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "cannot bind ping to interface \"lo\": source address not yet resolved");
  });
}

}  // namespace
}  // namespace vyn::anyping
