/*
 * Tests the lag meter against a fake round tripper and a fake clock. Each test runs a measurement
 * or Start on its own thread, waits until the expected probes and timers are pending, then
 * advances the clock to drive answers, resends, caps and ticks. Callback effects are captured by a
 * Recorder, whose executor is waited idle before its vectors are read. The cases cover resend
 * timing and backoff, capping, the never-resent HTTPS path, how probe outcomes are classified,
 * retry delay arithmetic, start alignment with Stop, per-interval scheduling, refused settings,
 * and a pinger that resends on its own.
 */
#include "sensor/pkg/anyping/lag.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/pkg/anyping/round_trip.h"
#include "sensor/pkg/anyping/testutil/fake.h"

namespace vyn::anyping {
namespace {

using namespace std::chrono_literals;
using testutil::FakeRoundTripper;
using testutil::Step;
using testutil::WaitUntil;

// Everything the callbacks reported, in a form tests can inspect once the
// executor is idle.
// Shared with the callbacks, which may still run after a test case ends.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::shared_ptr<CallbackExecutor> executor = std::make_shared<CallbackExecutor>(2);
  std::mutex mu;
  std::vector<std::uint32_t> starts;
  std::vector<LagResult> ends, errors;
  std::vector<Duration> recv, lost;
  std::vector<std::uint32_t> actionStarts;
  std::vector<ActionPingResult> actionEnds;

  LagCallbacks Callbacks() {
    auto self = shared_from_this();
    return LagCallbacks{}
        .WithExecutor(executor)
        .WithLagStart([self](std::uint32_t id) { self->Add(self->starts, id); })
        .WithLagEnd([self](const LagResult& r) { self->Add(self->ends, r); })
        .WithLagError([self](const LagResult& r) { self->Add(self->errors, r); })
        .WithPingRecv([self](Duration d) { self->Add(self->recv, d); })
        .WithPingLost([self](Duration d) { self->Add(self->lost, d); })
        .WithActionPingStart([self](std::uint32_t ping, std::uint32_t) { self->Add(self->actionStarts, ping); })
        .WithActionPingEnd([self](const ActionPingResult& r) { self->Add(self->actionEnds, r); });
  }
  std::size_t ActionEnds() {
    std::lock_guard lock(mu);
    return actionEnds.size();
  }
  // Locked because callbacks and the test thread can touch the vectors at the same time.
  template <typename T>
  void Add(std::vector<T>& v, T x) {
    std::lock_guard lock(mu);
    v.push_back(std::move(x));
  }
  // The vectors may be read without mu only after this returns.
  void Settle() { ASSERT_TRUE(executor->WaitIdle()); }
};

struct Rig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::Background(clock);
  std::shared_ptr<FakeRoundTripper> rt;
  std::shared_ptr<LagMeter> meter;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

  Rig(std::string protocol, std::function<Step(int)> script, Duration maxLag = 5s, double mult = 1.5, int window = 10) {
    // The DNS address carries a port; the other protocols use a bare host.
    rt = std::make_shared<FakeRoundTripper>(protocol, protocol == "dns" ? "1.2.3.4:53" : "1.2.3.4", std::move(script));
    meter = LagMeter::NewLagMeter(maxLag, mult, window);
    meter->SetPinger(std::make_shared<RoundTripPinger>(rt, PingerOptions{}));
    meter->SetCallbacks(rec->Callbacks());
  }
  // Pending timers: the cap, the retry timer and one per probe answering
  // before the cap (a probe waiting beyond the cap needs no timer of its own).
  bool Settled(int probes, std::size_t timers) {
    // Polls until exactly that many probes are armed and that many timers are pending. This is how
    // each test knows the meter is waiting before it moves the clock.
    return WaitUntil([&] { return rt->armed() == probes && clock->PendingTimers() == timers; });
  }
};

TEST(LagMeter, LostFirstProbeIsResentAfterTheRetryDelay) {
  // Probe 1 is never answered; probe 2, sent after the 10 ms retry delay,
  // is answered in 12 ms: lag = 10 + 12 ms.
  Rig rig("icmp", [](int call) { return call == 0 ? Step{1h, Duration(1ms)} : Step{12ms, Duration(12ms)}; });
  Result<LagResult> r = Fail(Error());
  std::thread t([&] { r = rig.meter->MeasureLag(rig.ctx); });
  // One probe is armed, and the timers are the cap and the 10 ms retry timer.
  ASSERT_TRUE(rig.Settled(1, 2));
  rig.clock->Advance(10ms);
  // After the retry the timers are the cap, the 15 ms retry timer and probe 2's 12 ms answer.
  ASSERT_TRUE(rig.Settled(2, 3));
  rig.clock->Advance(12ms);
  t.join();
  // Both probes have reported (the first one cancelled with the measurement).
  ASSERT_TRUE(WaitUntil([&] { return rig.rec->ActionEnds() == 2; }));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->LagID, 1u);
  // 10 ms of accumulated retry delay before probe 2, plus its 12 ms RTT.
  EXPECT_EQ(r->Lag, 22ms);
  EXPECT_EQ(r->RetryCount, 1);
  EXPECT_EQ(r->SuccessfulPingID, 2u);
  EXPECT_FALSE(r->Err);

  rig.rec->Settle();
  EXPECT_EQ(rig.rec->starts, std::vector<std::uint32_t>{1});
  ASSERT_EQ(rig.rec->ends.size(), 1u);
  EXPECT_TRUE(rig.rec->errors.empty());
  EXPECT_EQ(rig.rec->recv, std::vector<Duration>{12ms});
  EXPECT_TRUE(rig.rec->lost.empty());  // probe 1 was cancelled with the measurement, not lost
  EXPECT_EQ(rig.rec->actionStarts.size(), 2u);
  EXPECT_EQ(rig.rec->actionEnds.size(), 2u);
  // The success resets the delay from the window: 12 ms x 1.5.
  EXPECT_EQ(rig.meter->CurrentRetryDelay(), 18ms);
}

TEST(LagMeter, UnansweredMeasurementIsCappedAndReportedAsTimedOutLag) {
  // Every probe is lost. Resends back off x1.5 from 10 ms up to 1 s, so a
  // 5 s measurement sends 15 probes, and ends at the cap.
  Rig rig("icmp", [](int) { return Step{1h, Duration(1ms)}; });
  Result<LagResult> r = Fail(Error());
  std::thread t([&] { r = rig.meter->MeasureLag(rig.ctx); });
  Duration elapsed{};
  for (int probes = 1;; ++probes) {
    ASSERT_TRUE(WaitUntil([&] { return rig.rt->armed() == probes; })) << probes;
    Duration d = rig.meter->CurrentRetryDelay();  // already raised for this round
    EXPECT_LE(d, 1s);
    // A retry due after the cap needs no timer: the cap ends the wait.
    ASSERT_TRUE(rig.Settled(probes, elapsed + d < 5s ? 2 : 1)) << probes;
    if (elapsed + d >= 5s) break;
    rig.clock->Advance(d);
    elapsed += d;
  }
  // Reaching 5 s fires the cap, and MeasureLag builds the capped sample.
  rig.clock->Advance(5s - elapsed);
  t.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Lag, 5s);
  EXPECT_TRUE(r->TimedOut());
  // Zero because the capped result is built without the worker's retry count.
  EXPECT_EQ(r->RetryCount, 0);
  EXPECT_FALSE(r->SuccessfulPingID);
  EXPECT_EQ(rig.rt->calls(), 15);

  rig.rec->Settle();
  ASSERT_EQ(rig.rec->ends.size(), 1u);
  EXPECT_TRUE(rig.rec->ends[0].TimedOut());
  EXPECT_TRUE(rig.rec->errors.empty());
}

TEST(LagMeter, HTTPSIsNeverResent) {
  Rig rig("https", [](int) { return Step{1h, Duration(1ms)}; });
  Result<LagResult> r = Fail(Error());
  std::thread t([&] { r = rig.meter->MeasureLag(rig.ctx); });
  ASSERT_TRUE(rig.Settled(1, 1));  // the cap only: no retry timer
  rig.clock->Advance(5s);
  t.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut());
  // Without resend there is no retry timer to send a second probe.
  EXPECT_EQ(rig.rt->calls(), 1);
}

TEST(LagMeter, OutcomesOfTheProbe) {
  struct Case {
    const char* what;
    Step step;
    bool end;  // onLagEnd, else onLagError
    Duration lag;
    bool timedOut;
    bool lostCallback;
  } cases[] = {
      {"answer", Step{0ms, Duration(40ms)}, true, 40ms, false, false},
      {"answer slower than the cap", Step{0ms, Duration(7s)}, true, 5s, true, false},
      {"network unreachable", Step{0ms, Fail(SysError("sendto", ENETUNREACH))}, true, 5s, true, true},
      {"other error", Step{0ms, Fail(SysError("read", ECONNREFUSED))}, false, 0s, false, false},
  };
  // Traces: a 40 ms answer gives lag 40 ms. A 7 s answer reaches the 5 s cap, so lag is 5 s and
  // timed out. ENETUNREACH counts as a lost ping, so lag is the cap and OnPingLost fires.
  // ECONNREFUSED gives lag 0 and goes to OnLagError.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The protocol resends, but each step answers without the clock moving, so MeasureLag can run
    // on this thread and no retry fires.
    Rig rig("dns", [&](int) { return c.step; });
    auto r = rig.meter->MeasureLag(rig.ctx);
    // The probe's OnActionPingEnd can arrive after MeasureLag returns, so the test waits for it
    // before settling.
    ASSERT_TRUE(WaitUntil([&] { return rig.rec->ActionEnds() == 1; }));
    rig.rec->Settle();
    EXPECT_EQ(r.has_value(), c.end);
    ASSERT_EQ(rig.rec->ends.size(), c.end ? 1u : 0u);
    ASSERT_EQ(rig.rec->errors.size(), c.end ? 0u : 1u);
    const LagResult& got = c.end ? rig.rec->ends[0] : rig.rec->errors[0];
    EXPECT_EQ(got.Lag, c.lag);
    EXPECT_EQ(got.TimedOut(), c.timedOut);
    EXPECT_EQ(rig.rec->lost.size(), c.lostCallback ? 1u : 0u);
  }
}

TEST(LagMeter, RetryDelayArithmetic) {
  struct Case {
    const char* what;
    double mult;
    int window;
    std::vector<Duration> rtts;
    Duration reset;                   // after the RTTs
    std::vector<Duration> increases;  // successive increaseRetryDelay results
  } cases[] = {
      {"empty window", 1.5, 10, {}, 10ms, {15ms, 22500us}},
      {"largest recent RTT", 1.5, 10, {20ms, 5ms}, 30ms, {45ms, 67500us}},
      {"window forgets old RTTs", 1.5, 2, {500ms, 20ms, 20ms}, 30ms, {45ms}},
      {"capped at 1 s", 1.5, 10, {2s}, 1s, {1s}},
      {"multiplier below 1 raised to 1", 0.5, 10, {20ms}, 20ms, {20ms, 20ms}},
      {"multiplier 0", 0, 10, {}, 10ms, {10ms}},
      {"multiplier not a number", std::nan(""), 10, {40ms}, 40ms, {40ms}},
      {"window 0 holds one", 2, 0, {30ms, 10ms}, 20ms, {40ms}},
  };
  // Traces: a window of {20, 5} ms x 1.5 resets to 30 ms. A window of 2 keeps only {20, 20}. 2 s x
  // 1.5 caps at 1 s. Multipliers 0, 0.5 and NaN become 1, so an empty window gives the 10 ms
  // minimum. Window 0 holds only the last 10 ms, and x 2 gives 20 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = LagMeter::NewLagMeter(5s, c.mult, c.window);
    // Every new meter starts at the minimum delay before any RTT is recorded.
    EXPECT_EQ(m->CurrentRetryDelay(), 10ms);
    for (auto d : c.rtts) m->RecordRTT(d);
    m->resetRetryDelay();
    EXPECT_EQ(m->CurrentRetryDelay(), c.reset);
    for (auto want : c.increases) {
      m->increaseRetryDelay();
      EXPECT_EQ(m->CurrentRetryDelay(), want);
    }
  }
}

TEST(LagMeter, StartAlignsToTheSecondAndStopReportsNothingForCutMeasurements) {
  Rig rig("icmp", [](int) { return Step{1h, Duration(1ms)}; });
  rig.meter->SetStartOffset(20ms);
  rig.clock->Advance(300ms);  // wall clock at hh:mm:00.300
  const SteadyTime t0 = rig.clock->SteadyNow();
  Status result = Fail(Error());
  std::thread t([&] { result = rig.meter->Start(rig.ctx, 1s); });
  // The only pending timer is the 720 ms alignment wait until hh:mm:01.020.
  ASSERT_TRUE(WaitUntil([&] { return rig.meter->IsRunning() && rig.clock->PendingTimers() == 1; }));
  // A second Start while the first runs is refused at once, without blocking.
  EXPECT_EQ(rig.meter->Start(rig.ctx, 1s).error().Message(), "lag meter is already running");
  rig.clock->Advance(720ms);  // hh:mm:01.020: the first measurement starts
  ASSERT_TRUE(WaitUntil([&] { return rig.rt->armed() == 1; }));
  EXPECT_EQ(rig.rt->starts().at(0) - t0, 720ms);
  // Stop reaches pingWithRetry through the shared Stopper. The cut measurement fails with
  // ErrCanceled, which ReportError does not log.
  rig.meter->Stop();
  t.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(rig.meter->IsRunning());
  // The measurement is over once its cancelled probe reported.
  ASSERT_TRUE(WaitUntil([&] { return rig.rec->ActionEnds() == 1; }));
  rig.rec->Settle();
  EXPECT_EQ(rig.rec->starts.size(), 1u);
  EXPECT_TRUE(rig.rec->ends.empty());  // no lag of 0 for the cut measurement
  EXPECT_TRUE(rig.rec->errors.empty());
}

TEST(LagMeter, MeasuresOncePerInterval) {
  Rig rig("dns", [](int) { return Step{5ms, Duration(5ms)}; });
  auto [ctx, cancel] = WithCancel(rig.ctx);
  Status result = Fail(Error());
  std::thread t([&, ctx = ctx] { result = rig.meter->Start(ctx, 1s); });
  const SteadyTime t0 = rig.clock->SteadyNow();
  for (std::size_t m = 1; m <= 3; ++m) {
    // Ticker, cap, retry timer and the probe's 5 ms.
    ASSERT_TRUE(rig.Settled(static_cast<int>(m), 4)) << m;
    rig.clock->Advance(5ms);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(rig.rec->mu);
      return rig.rec->ends.size() == m;
    }));
    // Only the ticker is left: the cap is cancelled when MeasureLag returns, and the retry timer
    // when the probe answers.
    ASSERT_TRUE(WaitUntil([&] { return rig.clock->PendingTimers() == 1; }));  // the ticker
    // 5 ms plus 995 ms brings the clock to the next whole second, where the ticker launches the
    // next measurement.
    rig.clock->Advance(995ms);
  }
  // Cancelling the context ends Start's loop, which still returns success.
  cancel();
  t.join();
  EXPECT_TRUE(result.has_value());
  auto starts = rig.rt->starts();
  ASSERT_GE(starts.size(), 3u);
  // There is no start offset, so the first measurement runs at once and the later ones at each 1 s
  // tick.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(starts[i] - t0, std::chrono::seconds(i));
  rig.rec->Settle();
  // Each lag is the 5 ms RTT with no accumulated delay, since each retry delay (10 ms, then 7.5 ms
  // from the window) outlasts the answer.
  for (const auto& e : rig.rec->ends) EXPECT_EQ(e.Lag, 5ms);
}

TEST(LagMeter, RefusesSettingsThatWouldMisbehave) {
  auto rt = std::make_shared<FakeRoundTripper>("icmp", "1.2.3.4", [](int) { return Step{}; });
  auto zeroCap = LagMeter::NewLagMeter(0s, 1.5, 10);
  zeroCap->SetPinger(std::make_shared<RoundTripPinger>(rt, PingerOptions{}));
  EXPECT_EQ(zeroCap->MeasureLag(Context::Background()).error().Message(),
            "invalid lag settings: ping timeout 0s must be positive");
  EXPECT_EQ(zeroCap->Start(Context::Background(), 1s).error().Message(),
            "invalid lag settings: ping timeout 0s must be positive");
  auto ok = LagMeter::NewLagMeter(5s, 1.5, 10);
  EXPECT_EQ(ok->Start(Context::Background(), 0s).error().Message(),
            "invalid lag settings: ping interval 0s must be positive");
  EXPECT_EQ(ok->MeasureLag(Context::Background()).error().Message(), "lag meter has no pinger");
  EXPECT_EQ(ok->URL(), "");
  // None of the refusals reached the round tripper.
  EXPECT_EQ(rt->calls(), 0);
}

// A pinger whose transport resends by itself: the meter hands it the
// whole measurement and routes its packet events to the current callbacks.
class ResendPinger : public Pinger, public PingerWithResend {
 public:
  // Decides each PingWithResend result from the lag ID, start time and cap.
  std::function<LagResult(std::uint32_t, WallTime, Duration)> script;
  std::atomic<int> subscribes{0}, unsubscribes{0};
  OnPingRecvType onRecv;
  OnPingLostType onLost;

  std::string Address() const override { return "127.0.0.1:443"; }
  int IPVersion() const override { return 4; }
  PingerOptions Options() const override { return {}; }
  Result<Duration> Ping(const Context&, Duration) override { return 1ms; }
  Status PingN(const Context&, const Stopper&, int, OnPingRecvType, OnPingLostType) override { return Ok(); }
  PingProtocol Protocol() const override { return "h3"; }
  Status ResolveHostname(Duration) override { return Ok(); }
  void EnablePacketLogging() override {}
  LagResult PingWithResend(const Context&, std::uint32_t lagID, WallTime start, Duration timeout,
                           const LagCallbacks&) override {
    return script(lagID, start, timeout);
  }
  // Counts calls and keeps the handlers, so the test can fire packet events directly.
  void SubscribePacketEvents(OnPingRecvType r, OnPingLostType l) override {
    ++subscribes;
    onRecv = std::move(r);
    onLost = std::move(l);
  }
  void UnsubscribePacketEvents() override {
    ++unsubscribes;
    onRecv = nullptr;
    onLost = nullptr;
  }
};

TEST(LagMeter, PingerWithResendMeasuresAndReceivesCurrentCallbacks) {
  auto h3 = std::make_shared<ResendPinger>();
  h3->script = [](std::uint32_t id, WallTime start, Duration) {
    LagResult r{id, start, 320ms, 17u, 1, Error()};
    if (id == 2) r.Err = ErrInconclusive();  // connection closed under it: not reported
    return r;
  };
  auto meter = LagMeter::NewLagMeter(5s, 1.5, 10);
  auto first = std::make_shared<Recorder>(), second = std::make_shared<Recorder>();
  // With no pinger set yet, SetCallbacks has nothing to subscribe; SetPinger makes the first
  // subscription.
  meter->SetCallbacks(first->Callbacks());
  meter->SetPinger(h3);
  EXPECT_EQ(h3->subscribes.load(), 1);
  EXPECT_EQ(meter->URL(), "h3://127.0.0.1:443");

  auto r = meter->MeasureLag(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Lag, 320ms);
  EXPECT_EQ(r->SuccessfulPingID, 17u);
  // ErrInconclusive takes MeasureLag's OnLagEnd path, so this call still succeeds.
  EXPECT_TRUE(meter->MeasureLag(Context::Background()).has_value());
  first->Settle();
  EXPECT_EQ(first->ends.size(), 1u);  // the inconclusive one is dropped
  EXPECT_EQ(first->starts.size(), 2u);

  // Events fired before the swap go to the callbacks current at that moment.
  h3->onRecv(5ms);
  meter->SetCallbacks(second->Callbacks());
  // SetCallbacks subscribes again, even though the handlers already read the meter's current
  // callbacks on each event.
  EXPECT_EQ(h3->subscribes.load(), 2);
  h3->onRecv(6ms);
  h3->onLost(5s);
  first->Settle();
  second->Settle();
  EXPECT_EQ(first->recv, std::vector<Duration>{5ms});
  EXPECT_EQ(second->recv, std::vector<Duration>{6ms});
  EXPECT_EQ(second->lost, std::vector<Duration>{5s});

  // Clearing the pinger unsubscribes the old one.
  meter->SetPinger(nullptr);
  EXPECT_EQ(h3->unsubscribes.load(), 1);
  EXPECT_FALSE(meter->HasPinger());
}

}  // namespace
}  // namespace vyn::anyping
