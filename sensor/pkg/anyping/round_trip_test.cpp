/*
 * Tests RoundTripPinger against a scripted fake round tripper and a fake clock. It covers the
 * capped single ping, ticker-driven overlapping pings, losses versus loop-ending errors, shutdown
 * through stop or context, and refusal of a non-positive interval or timeout. Loops run on their
 * own thread. Before each Advance the test waits until the expected pings are armed and timers are
 * pending, so the step fires known timers.
 */
#include "sensor/pkg/anyping/round_trip.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "sensor/pkg/anyping/testutil/fake.h"

namespace vyn::anyping {
namespace {

using namespace std::chrono_literals;
using testutil::FakeRoundTripper;
using testutil::Step;
using testutil::WaitUntil;

// The counters are atomic because callbacks run on the ping tasks, not the test thread, and
// lostTimeout keeps the tick count of the last timeout passed to onLost.
struct Harness {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::Background(clock);
  std::atomic<int> recv{0};
  std::atomic<int> lost{0};
  std::atomic<Duration::rep> lostTimeout{0};
  OnPingRecvType onRecv = [this](Duration) { ++recv; };
  OnPingLostType onLost = [this](Duration t) {
    ++lost;
    lostTimeout = t.count();
  };
};

TEST(RoundTripPinger, ResultIsCappedAtTheTimeoutAndCallbacksSeeTheRealRTT) {
  // The fake answers at once but reports 900 ms, more than the 500 ms timeout.
  auto rt = std::make_shared<FakeRoundTripper>("icmp", "1.2.3.4", [](int) { return Step{0ms, Duration(900ms)}; });
  Duration seen{};
  auto r = RoundTripPinger::pingWithCallbacks(
      *rt, Context::Background(), 500ms, [&](Duration d) { seen = d; }, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 500ms);
  EXPECT_EQ(seen, 900ms);
  // A zero timeout is refused.
  EXPECT_FALSE(RoundTripPinger::pingWithCallbacks(*rt, Context::Background(), 0ms, nullptr, nullptr).has_value());
}

TEST(RoundTripPinger, PingNOverlapsSlowPingsOnTheTicker) {
  Harness h;
  // Each ping takes 1.5 s, longer than the 1 s interval, so consecutive pings overlap.
  auto rt = std::make_shared<FakeRoundTripper>("icmp", "1.2.3.4", [](int) { return Step{1500ms, Duration(20ms)}; });
  RoundTripPinger p(rt, ParseOptions({WithPingInterval(1s), WithMaxTimeout(5s)}));
  Status result;
  std::thread loop([&] { result = p.PingN(h.ctx, Stopper(), 3, h.onRecv, h.onLost); });
  auto settled = [&](int armed, std::size_t timers) {
    return WaitUntil([&] { return rt->armed() == armed && h.clock->PendingTimers() == timers; });
  };
  ASSERT_TRUE(settled(1, 2));  // ticker and the first ping
  h.clock->Advance(1s);
  // At 1 s the second ping starts, so the ticker and the pings due at 1.5 s and 2.5 s are pending.
  ASSERT_TRUE(settled(2, 3));
  h.clock->Advance(1s);
  ASSERT_TRUE(settled(3, 2));  // the last two pings; the ticker stopped after the third start
  // Moving to 4 s passes the pings due at 2.5 s and 3.5 s, so the loop can join them and return.
  h.clock->Advance(2s);
  loop.join();
  EXPECT_TRUE(result.has_value());
  auto starts = rt->starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1] - starts[0], 1s);  // not delayed by the 1.5 s ping before it
  EXPECT_EQ(starts[2] - starts[0], 2s);
  EXPECT_EQ(h.recv.load(), 3);
}

TEST(RoundTripPinger, LossesAreCountedAndOtherErrorsEndTheLoop) {
  Harness h;
  auto rt = std::make_shared<FakeRoundTripper>("dns", "1.2.3.4:53", [](int call) {
    // An unreachable host counts as a measurement loss and goes to onLost, while the refusal from
    // the third call on is not a loss and ends the loop.
    if (call == 0) return Step{0ms, Fail(SysError("read", EHOSTUNREACH))};
    if (call == 1) return Step{10s, Duration(1ms)};  // beyond the 2 s timeout
    return Step{0ms, Fail(SysError("read", ECONNREFUSED))};
  });
  RoundTripPinger p(rt, ParseOptions({WithPingInterval(1s), WithMaxTimeout(2s)}));
  Status result;
  std::thread loop([&] { result = p.PingOngoing(h.ctx, Stopper(), h.onRecv, h.onLost); });
  // The first ping has already failed, which leaves only the ticker's timer.
  ASSERT_TRUE(WaitUntil([&] { return rt->calls() == 1 && h.clock->PendingTimers() == 1; }));
  h.clock->Advance(1s);  // second ping starts; it would time out at 3 s
  ASSERT_TRUE(WaitUntil([&] { return rt->armed() == 1 && h.clock->PendingTimers() == 2; }));
  h.clock->Advance(1s);  // third ping: refused, ends the loop
  loop.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "read: connection refused");
  // The unreachable ping counted as lost; the second one was cancelled
  // with the loop, which is not a loss.
  EXPECT_EQ(h.lost.load(), 1);
  // onLost receives the 2 s timeout, not an elapsed time.
  EXPECT_EQ(Duration(h.lostTimeout.load()), 2s);
}

TEST(RoundTripPinger, StopAndContextEndTheLoopWithSuccess) {
  for (bool viaStop : {true, false}) {
    SCOPED_TRACE(viaStop ? "stop" : "context");
    Harness h;
    auto rt = std::make_shared<FakeRoundTripper>("icmp", "1.2.3.4", [](int) { return Step{10s, Duration(1ms)}; });
    RoundTripPinger p(rt, ParseOptions({WithPingInterval(1s), WithMaxTimeout(30s)}));
    Stopper stop;
    auto [ctx, cancel] = WithCancel(h.ctx);
    // Starting as a failure means the success check below only passes once PingN has assigned its
    // result.
    Status result = Fail(Error::New("not run"));
    // A count of -1 sets no limit, so only stop or the context can end the loop.
    std::thread loop([&, ctx = ctx] { result = p.PingN(ctx, stop, -1, h.onRecv, h.onLost); });
    // One 10 s ping is in flight and the ticker is pending.
    ASSERT_TRUE(WaitUntil([&] { return rt->armed() == 1 && h.clock->PendingTimers() == 2; }));
    viaStop ? stop.Stop() : cancel();
    loop.join();
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(h.lost.load(), 0);  // cancelled pings are not losses
    // Neither the stopped ticker nor the cancelled ping leaves a timer behind.
    EXPECT_EQ(h.clock->PendingTimers(), 0u);
  }
}

TEST(RoundTripPinger, FloodingSettingsAreRefused) {
  auto rt = std::make_shared<FakeRoundTripper>("icmp", "1.2.3.4", [](int) { return Step{}; });
  RoundTripPinger zeroInterval(rt, ParseOptions({WithPingInterval(0s)}));
  EXPECT_EQ(zeroInterval.PingN(Context::Background(), Stopper(), 3, nullptr, nullptr).error().Message(),
            "invalid ping interval 0s: must be positive");
  // With only the timeout set, the default interval passes its check and the timeout check is
  // reached.
  RoundTripPinger negativeTimeout(rt, ParseOptions({WithMaxTimeout(-1s)}));
  EXPECT_EQ(negativeTimeout.PingN(Context::Background(), Stopper(), 3, nullptr, nullptr).error().Message(),
            "invalid ping timeout -1s: must be positive");
  // Both settings are refused before any round trip.
  EXPECT_EQ(rt->calls(), 0);
}

}  // namespace
}  // namespace vyn::anyping
