/*
 * Tests the hop probe at two levels. The status tables, the JSON form and input refusals need no
 * network. The HopTopology fixture builds three network namespaces and runs the real probe, raw
 * and datagram, inside the client's namespace via Run, and the whole fixture is skipped when
 * namespaces cannot be made. Route lookups are also compared with the output of ip route get.
 */
#include "sensor/pkg/hopping/hopping.h"

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/pkg/anyping/errors.h"
#include "sensor/pkg/base/testutil/netns.h"
#include "sensor/pkg/hopping/route.h"

namespace vyn::hopping {
namespace {

using namespace std::chrono_literals;
using vyn::testutil::NetNS;

// The (3, 13) row shows an unlisted unreachable code collapsing to general failure.
TEST(Hopping, StatusTable) {
  struct Case {
    std::uint8_t type, code;
    std::uint32_t status;
  } icmp[] = {
      {0, 0, kIPSuccess},
      {11, 0, kIPTTLExpiredTransit},
      {11, 1, kIPTTLExpiredReassem},
      {3, 0, kIPDestNetUnreachable},
      {3, 1, kIPDestHostUnreachable},
      {3, 2, kIPDestProtUnreachable},
      {3, 3, kIPDestPortUnreachable},
      {3, 4, kIPPacketTooBig},
      {3, 13, kIPGeneralFailure},
      {12, 0, kIPParamProblem},
      {4, 0, kIPSourceQuench},
  };
  for (const auto& c : icmp) EXPECT_EQ(StatusOfICMP(c.type, c.code), c.status) << int(c.type) << "/" << int(c.code);
  EXPECT_EQ(StatusOfLocalError(EHOSTUNREACH), kIPDestHostUnreachable);
  EXPECT_EQ(StatusOfLocalError(ENETUNREACH), kIPDestNetUnreachable);

  // Each status goes through HopFromReply with hop 1 and a 3 ms RTT. A success must copy the peer,
  // RTT and hop back; a failure must match the exact message, which embeds the numeric status for
  // unmapped codes.
  struct Outcome {
    std::uint32_t status;
    const char* error;  // empty: a HopInfo
  } outcomes[] = {
      {kIPSuccess, ""},
      {kIPTTLExpiredTransit, ""},
      {kIPReqTimedOut, "no response from hop"},
      {kIPDestNetUnreachable, "no route to host"},
      {kIPDestPortUnreachable, "no route to host"},
      {kIPBadRoute, "no route to host"},
      {kIPBadDestination, "no route to host"},
      {kIPGeneralFailure, "no route to host"},
      {kIPTTLExpiredReassem, "windows icmp hop probe failed with status 11014"},
      {kIPSourceQuench, "windows icmp hop probe failed with status 11016"},
  };
  for (const auto& o : outcomes) {
    auto r = HopFromReply(TraceReply{"10.0.0.1", o.status, 3ms}, 1);
    if (*o.error == '\0') {
      ASSERT_TRUE(r.has_value()) << o.status;
      EXPECT_EQ(r->PeerIP, "10.0.0.1");
      EXPECT_EQ(r->RTT, 3ms);
      EXPECT_EQ(r->Hop, 1);
    } else {
      ASSERT_FALSE(r.has_value()) << o.status;
      EXPECT_EQ(r.error().Message(), o.error);
    }
  }
  // Besides the text, sentinel identity is checked with Is, because callers branch on it.
  EXPECT_TRUE(Is(HopFromReply({"", kIPReqTimedOut, {}}, 1).error(), ErrNoResponseFromHop()));
  EXPECT_TRUE(Is(HopFromReply({"", kIPDestHostUnreachable, {}}, 1).error(), ErrNoRouteToHost()));
  // 1500 microseconds renders as "1.5ms", and keys keep insertion order because the JSON type is
  // ordered.
  EXPECT_EQ(HopInfo({"10.0.0.1", 1500us, 1}).ToJson().dump(), R"({"peer_ip":"10.0.0.1","rtt":"1.5ms","hop":1})");
}

// Input checks run before any socket is opened. IPv6 and unparsable text share one message, and
// hops must lie within 1..255. For IPv6 at hop 1 the route-table fallback also fails, so the
// probe's message is what comes back.
TEST(Hopping, RefusedInputs) {
  auto bg = Context::Background();
  EXPECT_EQ(PingHop(bg, "2001:db8::1", 1, 1s).error().Message(), "windows hop ping only supports IPv4 destinations");
  EXPECT_EQ(PingHop(bg, "not-an-ip", 2, 1s).error().Message(), "windows hop ping only supports IPv4 destinations");
  EXPECT_EQ(PingHop(bg, "192.0.2.1", 0, 1s).error().Message(), "hop 0 out of range");
  EXPECT_EQ(PingHop(bg, "192.0.2.1", 256, 1s).error().Message(), "hop 256 out of range");
  EXPECT_EQ(pingHopRouteTable(bg, "192.0.2.1", 2).error().Message(),
            "route-table first-hop discovery only supports hop 1");
  // A context cancelled before the call makes pingHopICMP return the cancellation error without
  // probing.
  auto [ctx, cancel] = WithCancel(bg);
  cancel();
  EXPECT_TRUE(Is(pingHopICMP(ctx, "192.0.2.1", 1, 1s).error(), ErrCanceled()));

  // A fresh Pinger is unpinned and reports the default protocol "icmp".
  Pinger p;
  EXPECT_FALSE(p.Pinned());
  p.PinLocalIP("10.0.0.5");
  EXPECT_TRUE(p.Pinned());
  EXPECT_EQ(p.LocalIP(), "10.0.0.5");
  EXPECT_EQ(p.Protocol(), "icmp");
}

// client (10.50.1.2) -- router (10.50.1.1 | 10.50.2.1, forwarding) -- destination (10.50.2.2)
class HopTopology : public ::testing::Test {
 protected:
  // If any of the three namespaces cannot be created, the test is skipped with NetNS::Reason()
  // rather than failed.
  void SetUp() override {
    client_ = std::make_unique<NetNS>("hopc");
    router_ = std::make_unique<NetNS>("hopr");
    dest_ = std::make_unique<NetNS>("hopd");
    if (!client_->ok() || !router_->ok() || !dest_->ok()) GTEST_SKIP() << NetNS::Reason();
    // Each veth pair is created inside one test namespace with its peer in
    // the other, so the names never meet the host's own.
    ASSERT_TRUE(client_->Exec("ip link add c0 type veth peer name r0 netns " + router_->name()));
    ASSERT_TRUE(dest_->Exec("ip link add d0 type veth peer name r1 netns " + router_->name()));
    ASSERT_TRUE(
        client_->Exec("ip addr add 10.50.1.2/24 dev c0 && ip link set c0 up && "
                      "ip route add default via 10.50.1.1"));
    // Forwarding on the router lets hop 2 reach the destination. Tests that turn it off make the
    // router drop transit echoes silently.
    ASSERT_TRUE(
        router_->Exec("ip addr add 10.50.1.1/24 dev r0 && ip addr add 10.50.2.1/24 dev r1 && "
                      "ip link set r0 up && ip link set r1 up && sysctl -qw net.ipv4.ip_forward=1"));
    // The destination's default route lets its echo replies travel back to 10.50.1.2.
    ASSERT_TRUE(
        dest_->Exec("ip addr add 10.50.2.2/24 dev d0 && ip link set d0 up && "
                    "ip route add default via 10.50.2.1"));
  }
  // Widening ping_group_range to every group id lets the client open datagram ICMP sockets, which
  // the second pass of the socket-kind test relies on.
  void OpenPingGroupRange() { ASSERT_TRUE(client_->Exec("echo 0 2147483647 > /proc/sys/net/ipv4/ping_group_range")); }

  std::unique_ptr<NetNS> client_, router_, dest_;
};

TEST_F(HopTopology, FirstHopAndDestinationOnBothSocketKinds) {
  // The raw pass runs first because the range is widened only before the datagram pass.
  for (bool datagram : {false, true}) {
    SCOPED_TRACE(datagram ? "datagram socket" : "raw socket");
    if (datagram) OpenPingGroupRange();
    client_->Run([&] {
      auto first = PingHop(Context::Background(), "10.50.2.2", 1, 2s);
      ASSERT_TRUE(first.has_value()) << first.error().Message();
      EXPECT_EQ(first->PeerIP, "10.50.1.1");
      EXPECT_EQ(first->Hop, 1);
      EXPECT_GT(first->RTT, 0ns);  // measured, not the route table's 0

      auto second = PingHop(Context::Background(), "10.50.2.2", 2, 2s);
      ASSERT_TRUE(second.has_value()) << second.error().Message();
      EXPECT_EQ(second->PeerIP, "10.50.2.2");  // the destination itself answered

      // The router has no route onwards: unreachable, no fallback for hop 2.
      auto nowhere = PingHop(Context::Background(), "10.60.0.1", 2, 2s);
      ASSERT_FALSE(nowhere.has_value());
      EXPECT_TRUE(Is(nowhere.error(), ErrNoRouteToHost())) << nowhere.error().Message();
    });
  }
}

// Six threads probe at once, alternating hop 1 and hop 2 towards the same destination. Each must
// get the peer of its own hop, which depends on the per-probe sequence number (and the id on raw
// sockets) rejecting answers meant for another thread.
TEST_F(HopTopology, ConcurrentProbesEachTakeTheirOwnAnswer) {
  client_->Run([&] {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        // New threads start in their creator's namespace.
        auto r = PingHop(Context::Background(), "10.50.2.2", 1 + i % 2, 2s);
        if (r && r->PeerIP == (i % 2 == 0 ? "10.50.1.1" : "10.50.2.2")) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
  });
}

// With forwarding off, the direct probe hears nothing within 300 ms. PingHop for hop 1 then
// returns the route table's gateway with a zero RTT, while hop 2 has no fallback and keeps the
// no-response error.
TEST_F(HopTopology, SilentRouterFallsBackToTheRouteTableForHopOne) {
  // Without forwarding the router drops transit packets without a word.
  ASSERT_TRUE(router_->Exec("sysctl -qw net.ipv4.ip_forward=0"));
  client_->Run([&] {
    auto direct = pingHopICMP(Context::Background(), "10.50.2.2", 1, 300ms);
    ASSERT_FALSE(direct.has_value());
    EXPECT_TRUE(Is(direct.error(), ErrNoResponseFromHop()));

    auto viaTable = PingHop(Context::Background(), "10.50.2.2", 1, 300ms);
    ASSERT_TRUE(viaTable.has_value()) << viaTable.error().Message();
    EXPECT_EQ(viaTable->PeerIP, "10.50.1.1");
    EXPECT_EQ(viaTable->RTT, 0ns);
    EXPECT_EQ(viaTable->Hop, 1);

    auto hop2 = PingHop(Context::Background(), "10.50.2.2", 2, 300ms);
    ASSERT_FALSE(hop2.has_value());
    EXPECT_TRUE(Is(hop2.error(), ErrNoResponseFromHop()));
  });
}

// With echo ignored, the on-link router stays silent at hop 1. Its route has no gateway, so the
// fallback fails too and the probe's no-response error is returned.
TEST_F(HopTopology, OnLinkDestinationThatDoesNotAnswer) {
  ASSERT_TRUE(router_->Exec("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
  client_->Run([&] {
    // No gateway on the way: the route table has nothing to offer either.
    auto r = PingHop(Context::Background(), "10.50.1.1", 1, 300ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrNoResponseFromHop())) << r.error().Message();
  });
}

TEST_F(HopTopology, RouteLookupMatchesIpRouteGet) {
  client_->Run([&] {
    auto via = LookupRoute("10.50.2.2");
    ASSERT_TRUE(via.has_value()) << via.error().Message();
    EXPECT_EQ(via->gateway, "10.50.1.1");
    EXPECT_EQ(via->iface, "c0");
    EXPECT_EQ(via->prefsrc, "10.50.1.2");
    auto onlink = LookupRoute("10.50.1.1");
    ASSERT_TRUE(onlink.has_value());
    EXPECT_EQ(onlink->gateway, "");
    EXPECT_FALSE(LookupRoute("2001:db8::1").has_value());
  });
  // The oracle agrees.
  EXPECT_TRUE(client_->Exec("ip route get 10.50.2.2 | grep -q \"via 10.50.1.1 dev c0 src 10.50.1.2\""));
  ASSERT_TRUE(client_->Exec("ip route del default"));
  client_->Run([&] {
    auto none = LookupRoute("10.50.2.2");
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(Is(none.error(), anyping::ErrnoError(ENETUNREACH))) << none.error().Message();
    // No route at all: the send fails locally and that error is returned
    // as it is (the route table has nothing either).
    auto r = PingHop(Context::Background(), "10.50.2.2", 1, 300ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), anyping::ErrnoError(ENETUNREACH))) << r.error().Message();
  });
}

// DropNetRawOnThisThread removes raw-socket privilege from this thread only. The probe then fails
// with ErrNotPermitted, while the route lookup still answers for hop 1.
TEST_F(HopTopology, MissingPrivileges) {
  client_->Run([&] {
    ASSERT_TRUE(vyn::testutil::DropNetRawOnThisThread());
    auto probe = pingHopICMP(Context::Background(), "10.50.2.2", 1, 300ms);
    ASSERT_FALSE(probe.has_value());
    EXPECT_TRUE(Is(probe.error(), anyping::ErrNotPermitted())) << probe.error().Message();
    // Hop 1 still finds the gateway in the route table; other hops report
    // the missing privileges.
    auto hop1 = PingHop(Context::Background(), "10.50.2.2", 1, 300ms);
    ASSERT_TRUE(hop1.has_value());
    EXPECT_EQ(hop1->PeerIP, "10.50.1.1");
    auto hop2 = PingHop(Context::Background(), "10.50.2.2", 2, 300ms);
    ASSERT_FALSE(hop2.has_value());
    EXPECT_TRUE(Is(hop2.error(), anyping::ErrNotPermitted()));
  });
}

}  // namespace
}  // namespace vyn::hopping
