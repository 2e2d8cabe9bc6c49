// End-to-end runs of the client against the scripted loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "sensor/pkg/udpst/pdu.h"
#include "sensor/pkg/udpst/testing/fake_server.h"
#include "sensor/pkg/udpst/udpst.h"

namespace vyn::udpst {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AcceptedActivation;
using testing::FakeServer;
using testing::Session;

// Builds a one-connection downstream config with a 10 s test time; Up reuses it and only flips the
// direction.
Config Down(const std::string& server, int conns = 1) {
  Config c;
  c.Server = server;
  c.Direction = Direction::kDownstream;
  c.Connections = conns;
  c.TestDuration = seconds(10);
  return c;
}

Config Up(const std::string& server, int conns = 1) {
  Config c = Down(server, conns);
  c.Direction = Direction::kUpstream;
  return c;
}

// Success maps to "<ok>", so an error-text comparison fails with a readable message when a run
// unexpectedly succeeds.
std::string ErrText(const vyn::Result<Result>& r) { return r ? "<ok>" : r.error().Message(); }

// Runs fn on another thread while moving the fake clock forward in small
// steps, once `ready` is set, until fn returns.
// `timers` is how many clock timers the client holds once it waits in the
// phase under test, so time only moves when it is there.
template <typename F>
auto Pump(FakeClock& clock, std::shared_future<void> ready, std::size_t timers, F fn) {
  // std::launch::async puts fn on its own thread, because this thread has to keep advancing the
  // fake clock while fn blocks.
  auto fut = std::async(std::launch::async, fn);
  ready.wait();
  // Waits until the client holds the expected number of timers, so time does not move before the
  // client sleeps in the phase under test.
  EXPECT_TRUE(clock.AwaitTimers(timers));
  Duration advanced{};
  // Polls every 200 µs of real time and adds 5 ms of fake time per pass. It stops after 60 s of
  // fake time (12,000 steps), and fut.get() then waits for fn however long it takes.
  while (fut.wait_for(std::chrono::microseconds(200)) != std::future_status::ready && advanced < seconds(60)) {
    clock.Advance(milliseconds(5));
    advanced += milliseconds(5);
  }
  return fut.get();
}

// Each case answers the first setup with one response code and expects the client's error,
// prefixed with the connection index and server address. Codes 3 and 11 are covered in
// ModifierRenegotiation, because the client retries on them instead of failing.
TEST(ClientTest, SetupAnswerCodes) {
  struct Case {
    std::uint8_t code;
    const char* error;
  };
  const Case cases[] = {
      {2, "server rejected protocol version 20"},
      {4, "server requires authentication (response 4)"},
      {8, "server requires authentication (response 8)"},
      {9, "server requires a max bandwidth"},
      {10, "server capacity exceeded"},
      {12, "server rejected multi-connection parameters"},
      {13, "server connection allocation failure"},
      {0, "unexpected setup response 0"},
      {14, "unexpected setup response 14"},
  };
  for (const auto& c : cases) {
    // A fresh server is built for each case, so every case starts a new exchange on a new address.
    FakeServer server(AF_INET, [&](Session& s) {
      if (auto req = s.NextSetup()) s.AnswerSetup(*req, c.code);
    });
    auto r = udpst::Run(Context(), Down(server.Address()));
    EXPECT_EQ(ErrText(r), fmt::format("connection 0 to {}: {}", server.Address(), c.error));
  }
}

// Each case scripts a sequence of setup answers and records the modifier bitmap of every setup the
// client sent. In {3, 11, 1}, the client starts with 1, and the jumbo mismatch 3 toggles that bit
// to 0. The MTU mismatch 11 then adds 2. The final 1 is accepted, and the default activation
// answer rejects the test.
TEST(ClientTest, ModifierRenegotiation) {
  struct Case {
    std::vector<std::uint8_t> codes;
    std::vector<std::uint8_t> modifiers;  // as the client sent them
    const char* error;
  };
  const Case cases[] = {
      {{3, 3}, {1, 0}, "jumbo datagram setting does not match server"},
      {{11, 11}, {1, 3}, "traditional MTU setting does not match server"},
      {{3, 11, 1}, {1, 0, 2}, "test activation rejected by server (response 0)"},
      {{11, 3, 1}, {1, 3, 2}, "test activation rejected by server (response 0)"},
      {{3, 11, 3}, {1, 0, 2}, "jumbo datagram setting does not match server"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> seen;
    {
      FakeServer server(AF_INET, [&](Session& s) {
        for (auto code : c.codes) {
          auto req = s.NextSetup();
          if (!req) return;
          seen.push_back(req->ModifierBitmap);
          s.AnswerSetup(*req, code);
        }
        // The activation is only answered when the last scripted setup answer is the accepted
        // code. The default ActivationPdu then rejects it.
        if (c.codes.back() == kSetupOk && s.NextActivation()) s.AnswerActivation(ActivationPdu{});  // CmdResponse 0
      });
      auto r = udpst::Run(Context(), Down(server.Address()));
      EXPECT_EQ(ErrText(r), fmt::format("connection 0 to {}: {}", server.Address(), c.error));
    }
    EXPECT_EQ(seen, c.modifiers);
  }
}

// The client's requests, byte for byte.
TEST(ClientTest, RequestBytesOnTheWire) {
  // The setup bytes must be identical in both directions; the activation differs only in its
  // direction byte.
  for (auto dir : {Direction::kDownstream, Direction::kUpstream}) {
    FakeServer server(AF_INET, [&](Session& s) {
      auto req = s.NextSetup();
      if (!req) return;
      s.AnswerSetup(*req, kSetupOk);
      if (s.NextActivation()) s.AnswerActivation(ActivationPdu{});
    });
    Options opts;
    opts.Rand = std::make_shared<FixedRandom>(std::vector{0.5});  // MCIdent 32768
    Config cfg = Down(server.Address());
    cfg.Direction = dir;
    // 12 s is passed through the test-time clamp before it is written into the activation.
    cfg.TestDuration = seconds(12);
    auto r = udpst::Run(Context(), cfg, nullptr, opts);
    // The default activation answer rejects the test, so the run fails; only the bytes the client
    // sent matter here.
    ASSERT_FALSE(r);
    // Waits for the session to finish before its logs are read.
    server.Wait();

    // Only the first 16 bytes of the 56-byte setup are spelled out; every later byte must be zero.
    std::vector<std::uint8_t> setup(56, 0);
    const std::uint8_t setup_head[] = {0xAC, 0xE1, 0x00, 0x14, 0x00, 0x01, 0x80, 0x00,
                                       0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    std::copy(std::begin(setup_head), std::end(setup_head), setup.begin());
    // The activation goes to the test address taken from the setup answer, so the setup is the
    // only datagram on the control socket.
    ASSERT_EQ(server.ControlDatagrams().size(), 1u);
    EXPECT_EQ(server.ControlDatagrams()[0], setup);

    // The activation is 104 bytes. Apart from the head and the two sub-interval period bytes, it
    // must be zero.
    std::vector<std::uint8_t> act(104, 0);
    const std::uint8_t act_head[] = {
        0xAC, 0xE2, 0x00, 0x14, dir == Direction::kDownstream ? std::uint8_t{2} : std::uint8_t{1},
        0x00, 0x00, 0x1E, 0x00, 0x5A,
        0x00, 0x32, 0x00, 0x0C, 0x00,
        0x00, 0xFF, 0xFF, 0x00, 0x0A,
        0x00, 0x03, 0x00, 0x0A, 0x01,
        0x00, 0x00, 0x00};
    std::copy(std::begin(act_head), std::end(act_head), act.begin());
    act[56] = 0x03;  // SubIntPeriod 1000
    act[57] = 0xE8;
    EXPECT_EQ(server.Sessions().at(0)->Log().raw_activation, act);
  }
}

// Answers from anywhere but the address the exchange talks to are ignored:
// a forged setup answer naming another test port, a forged rejection of
// the activation.
TEST(ClientTest, ForgedAnswersAreIgnored) {
  FakeServer server(AF_INET, [](Session& s) {
    auto req = s.NextSetup();
    if (!req) return;
    // The forged answer comes first, so a client that took the first reply would aim its
    // activation at the wrong port.
    s.AnswerSetupForged(*req, kSetupOk);
    s.AnswerSetup(*req, kSetupOk);
    if (!s.NextActivation()) return;
    ActivationPdu rejected;
    rejected.CmdResponse = 0;
    // The forged rejection also arrives before the real acceptance; the run only succeeds if the
    // client ignores it.
    s.AnswerActivationForged(rejected);
    s.AnswerActivation(AcceptedActivation(1, 20, 200));
    // Load from the forged port must not count either.
    LoadHdr forged;
    forged.PDUID = kLoadPduId;
    // Sequence number 1000 counted as the first load would show up as sequence-error loss in the
    // first status.
    forged.SeqNo = 1000;
    forged.PayloadSize = 1000;
    auto bytes = Encode(forged);
    s.SendRaw(bytes, /*forged=*/true);
    // Serves 600 ms of load at one datagram per 2 ms, then sends stop code 1, so the run ends
    // normally.
    s.ServeDownstream(
        {.interval = std::chrono::microseconds(2000), .burst = 1, .duration = milliseconds(600), .stop_code = 1});
  });
  auto r = udpst::Run(Context(), Down(server.Address()));
  ASSERT_TRUE(r) << ErrText(r);
  server.Wait();
  auto log = server.Sessions().at(0)->Log();
  ASSERT_FALSE(log.statuses.empty());
  // Only the first status is checked, because that is where the forged sequence number would have
  // shown up.
  EXPECT_EQ(log.statuses.front().SeqErrLoss, 0u) << "the forged sequence number 1000 was counted";
}

TEST(ClientTest, SilenceTimesOutTheExchange) {
  struct Case {
    bool answer_setup;
    bool test_address;  // the timeout names the test address, else the control one
  };
  // With no setup answer, the timeout names the control address. Once the setup is answered, the
  // unanswered activation times out against the test port.
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    auto clock = std::make_shared<FakeClock>();
    std::promise<void> silent;
    std::shared_future<void> ready = silent.get_future().share();
    std::uint16_t test_port = 0;
    FakeServer server(AF_INET, [&](Session& s) {
      // The test port is read inside the session, because the expected message for the second case
      // contains it.
      test_port = s.TestPort();
      auto req = s.NextSetup();
      if (req && c.answer_setup) {
        s.AnswerSetup(*req, kSetupOk);
        s.NextActivation();
      }
      // Releases Pump only after the server has gone silent. Pump then waits for the single
      // exchange timer before advancing time.
      silent.set_value();
    });
    // Context::Background(clock) gives the client the fake clock, so the exchange timeout passes
    // in fake time rather than real time.
    auto r = Pump(*clock, ready, 1, [&] { return udpst::Run(Context::Background(clock), Down(server.Address())); });
    std::string target = c.test_address ? fmt::format("127.0.0.1:{}", test_port) : server.Address();
    EXPECT_EQ(ErrText(r),
              fmt::format("connection 0 to {}: timeout awaiting response from {}", server.Address(), target));
  }
}

TEST(ClientTest, NoTrafficAfterActivation) {
  // Runs the same scenario through both config builders, compared by function pointer below.
  for (auto cfg_fn : {&Down, &Up}) {
    // Downstream waits with a read deadline and the test's time limit;
    // upstream adds the send loop's wake-up.
    std::size_t timers = cfg_fn == &Down ? 2 : 3;
    auto clock = std::make_shared<FakeClock>();
    std::promise<void> accepted;
    std::shared_future<void> ready = accepted.get_future().share();
    FakeServer server(AF_INET, [&](Session& s) {
      // Accepts a 5 s test and then sends nothing at all.
      s.Accept(AcceptedActivation(5, 50, 1000, {1000, 200, 1, 0, 0, 0, 0}));
      accepted.set_value();
    });
    auto r = Pump(*clock, ready, timers,
                  [&] { return udpst::Run(Context::Background(clock), cfg_fn(server.Address(), 1)); });
    ASSERT_FALSE(r);
    // No load or status ever arrives. The last valid time therefore stays at activation, less than
    // 5 s after it, so the silence counts as a failure rather than the normal end of a test.
    EXPECT_TRUE(Is(r.error(), ErrNoTrafficReceived()));
    EXPECT_EQ(r.error().Message(),
              fmt::format("connection 0 to {}: no traffic received from server", server.Address()));
  }
}

TEST(ClientTest, Downstream) {
  std::vector<SubInterval> progress;
  std::mutex mu;
  // Sends 2 datagrams of 1000 payload bytes every 1 ms for 1.1 s, then stop code 1.
  FakeServer server(AF_INET, [](Session& s) {
    if (!s.Accept(AcceptedActivation(1, 20, 200))) return;
    s.ServeDownstream({.interval = std::chrono::microseconds(1000),
                       .burst = 2,
                       .payload = 1000,
                       .duration = milliseconds(1100),
                       .stop_code = 1});
  });
  auto r = udpst::Run(Context(), Down(server.Address()), [&](const SubInterval& s) {
    std::lock_guard lock(mu);
    progress.push_back(s);
  });
  ASSERT_TRUE(r) << ErrText(r);
  server.Wait();

  // One second in 200 ms sub-intervals: at most five. (Rates are checked
  // loosely: these runs share a busy machine; the benchmark measures them.)
  ASSERT_GE(r->SubIntervals.size(), 3u);
  // 1 s of test time at 200 ms per sub-interval gives at most 5 reports.
  ASSERT_LE(r->SubIntervals.size(), 5u);
  for (std::size_t i = 0; i < r->SubIntervals.size(); ++i) {
    const SubInterval& s = r->SubIntervals[i];
    EXPECT_EQ(s.Index, static_cast<int>(i) + 1);
    EXPECT_EQ(s.Connections, 1);
    // Every datagram counts its payload plus 28 bytes of IPv4 and UDP headers.
    EXPECT_EQ(s.Bytes, s.Datagrams * (1000 + 28));
    EXPECT_GT(s.Duration, milliseconds(150));
    // About 2,000 datagrams of 1,028 wire bytes a second: 16.4 Mb/s.
    EXPECT_GT(s.Mbps, 2.0);
    EXPECT_LT(s.Mbps, 30.0);
  }
  // The progress callback must see exactly the sub-intervals the result holds, in the same order.
  EXPECT_EQ(progress, r->SubIntervals);

  auto log = server.Sessions().at(0)->Log();
  ASSERT_GT(log.statuses.size(), 20u);
  // The client numbers its statuses from 1 with no gaps.
  for (std::size_t i = 0; i < log.statuses.size(); ++i) EXPECT_EQ(log.statuses[i].SpduSeqNo, i + 1);
  EXPECT_EQ(log.statuses.back().TestAction, 1) << "the final status echoes the stop code";
  EXPECT_GE(log.statuses.back().SubIntSeqNo, 3u);
  EXPECT_NE(log.statuses.back().RttMinimum, 0xFFFFFFFFu) << "the server echoed status times";

  // The client's status on the wire: unused fields zero, no checksum.
  const auto& raw = log.raw_status;
  // The status is 204 bytes. Only its first two bytes and the ranges that must stay zero are
  // checked.
  ASSERT_EQ(raw.size(), 204u);
  EXPECT_EQ(raw[0], 0xFE);
  EXPECT_EQ(raw[1], 0xED);
  for (std::size_t off = 8; off < 36; ++off) EXPECT_EQ(raw[off], 0) << "SR at " << off;
  for (std::size_t off = 137; off < 140; ++off) EXPECT_EQ(raw[off], 0) << off;
  for (std::size_t off = 160; off < 204; ++off) EXPECT_EQ(raw[off], 0) << off;
}

TEST(ClientTest, DownstreamLoadSequence) {
  FakeServer server(AF_INET, [](Session& s) {
    // Accepts a 5 s test with 1 s sub-intervals, so the stop below arrives before any sub-interval
    // completes.
    if (!s.Accept(AcceptedActivation(5, 50, 1000))) return;
    // 4 before 3 gives one out-of-order datagram, and the second 3 gives one duplicate.
    for (std::uint32_t seq : {1, 2, 4, 3, 3}) {
      LoadHdr h;
      h.SeqNo = seq;
      // One jumbo datagram: longer than a receive slot, still counted whole.
      h.PayloadSize = seq == 4 ? 8972 : 700;
      s.SendLoad(h, h.PayloadSize);
    }
    LoadHdr stop;
    stop.SeqNo = 5;
    stop.TestAction = 2;
    std::optional<StatusPdu> last;
    // Resends the stop load up to 100 times, waiting 20 ms for a status each time, until a status
    // echoes action 2.
    for (int i = 0; i < 100 && !(last && last->TestAction == 2); ++i) {
      s.SendLoad(stop, 700);
      last = s.NextStatus(milliseconds(20));
    }
  });
  auto r = udpst::Run(Context(), Down(server.Address()));
  // Stopped before any sub-interval completed.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoTrafficReceived())) << ErrText(r);
  server.Wait();
  // Each status carries only its own trial interval's counters, so the totals are summed over all
  // of them.
  std::uint32_t datagrams = 0, bytes = 0, ooo = 0, dup = 0;
  auto log = server.Sessions().at(0)->Log();
  for (const auto& st : log.statuses) {
    datagrams += st.TiRxDatagrams;
    bytes += st.TiRxBytes;
    ooo += st.SeqErrOoo;
    dup += st.SeqErrDup;
  }
  // Only the five scripted loads count, 4 × 700 + 8972 = 11,772 bytes; the stop datagrams are not
  // in the totals.
  EXPECT_EQ(datagrams, 5u);
  EXPECT_EQ(bytes, 4u * 700 + 8972);
  EXPECT_EQ(ooo, 1u);
  EXPECT_EQ(dup, 1u);
  ASSERT_FALSE(log.statuses.empty());
  EXPECT_EQ(log.statuses.back().TestAction, 2);
}

// The test ran its full time and the load stopped without a stop code: a
// success once the gap is seen.
TEST(ClientTest, DownstreamGapAfterTheTestTimeIsSuccess) {
  FakeServer server(AF_INET, [](Session& s) {
    // Serves load for 1050 ms of a 1 s test with 500 ms sub-intervals, and never sends a stop
    // code.
    if (!s.Accept(AcceptedActivation(1, 20, 500))) return;
    s.ServeDownstream({.interval = std::chrono::microseconds(1000), .burst = 1, .duration = milliseconds(1050)});
  });
  Options opts;
  // With a 300 ms gap, the silence is noticed about 1.35 s in. The last load came about 1.05 s
  // after activation, which is past the 1 s test time, so the run succeeds.
  opts.TrafficGap = milliseconds(300);
  auto r = udpst::Run(Context(), Down(server.Address()), nullptr, opts);
  ASSERT_TRUE(r) << ErrText(r);
  // 1000 ms / 500 ms gives two sub-intervals.
  EXPECT_EQ(r->SubIntervals.size(), 2u);
}

TEST(ClientTest, Upstream) {
  const SendingRate rate{1000, 1000, 2, 0, 0, 0, 0};  // 2 x 1000 B every ms
  FakeServer server(AF_INET, [&](Session& s) {
    if (!s.Accept(AcceptedActivation(1, 20, 200, rate))) return;
    // The server sends statuses every 20 ms and stops the test after 1.1 s with code 1.
    s.ServeUpstream({.rate = rate,
                     .trial_int = milliseconds(20),
                     .sub_int_period = milliseconds(200),
                     .duration = milliseconds(1100),
                     .stop_code = 1});
  });
  auto r = udpst::Run(Context(), Up(server.Address()));
  ASSERT_TRUE(r) << ErrText(r);
  server.Wait();
  ASSERT_GE(r->SubIntervals.size(), 3u);
  ASSERT_LE(r->SubIntervals.size(), 5u);
  for (const auto& s : r->SubIntervals) {
    // Upstream sizes also count 28 header bytes per datagram.
    EXPECT_EQ(s.Bytes, s.Datagrams * (1000 + 28));
    EXPECT_GT(s.Mbps, 2.0);
    EXPECT_LT(s.Mbps, 25.0);
  }
  auto log = server.Sessions().at(0)->Log();
  ASSERT_TRUE(log.stop_echo) << "the client's last datagram echoes the stop code";
  EXPECT_EQ(log.stop_echo->TestAction, 1);
  // 1.1 s at two loads per ms would be about 2,200 loads; 500 leaves room for a slow machine.
  EXPECT_GT(log.loads, 500u);
  // The load is checked at the 1000-byte payload size the rate asks for.
  ASSERT_EQ(log.raw_load.size(), 1000u);
  const std::uint8_t head[] = {0xBE, 0xEF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0xE8};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), log.raw_load.begin()));
  EXPECT_EQ(log.raw_load[30], 0);
  EXPECT_EQ(log.raw_load[31], 0);
}

// Statuses written out one by one: sub-interval reports on each change of
// SubIntSeqNo (up to the test's sub-interval count), sequence errors
// echoed in the load that follows.
TEST(ClientTest, UpstreamStatusSequence) {
  struct Step {
    std::uint32_t spdu_seq;
    std::uint32_t sub_int;
    std::uint16_t want_err;
  };
  // Sequence 2 to 4 skips one number, so error 1 is echoed. Repeating 4 is echoed as 0xFFFF, and
  // error 0 is echoed once numbering continues. Sub-interval 0 in the first step is never
  // reported, and the repeat of 7 is ignored.
  const Step steps[] = {{1, 0, 0}, {2, 1, 0}, {4, 1, 1}, {4, 2, 0xFFFF}, {5, 3, 0},
                        {6, 5, 0}, {7, 6, 0}, {8, 7, 0}, {9, 7, 0}};
  std::vector<std::uint16_t> echoed;
  FakeServer server(AF_INET, [&](Session& s) {
    const SendingRate rate{10000, 300, 1, 0, 0, 0, 0};  // one load every 10 ms
    if (!s.Accept(AcceptedActivation(1, 50, 200, rate))) return;
    // Each status gets a new SpduTimeSec, so the load echoing it can be told apart from earlier
    // ones.
    std::uint32_t stamp = 100;
    for (const auto& st : steps) {
      StatusPdu p;
      p.SpduSeqNo = st.spdu_seq;
      p.SR = rate;
      p.SubIntSeqNo = st.sub_int;
      // The counters scale with the sub-interval number. Sub-interval 5, for example, carries 50
      // datagrams and 5000 bytes.
      p.SisSav.RxDatagrams = 10 * st.sub_int;
      p.SisSav.RxBytes = 1000 * st.sub_int;
      p.SisSav.DeltaTime = 200'000;
      p.SpduTimeSec = ++stamp;
      s.SendStatus(p);
      // The first load that echoes this status carries its sequence error.
      for (int i = 0; i < 500; ++i) {
        auto l = s.NextLoad(milliseconds(100));
        if (l && l->hdr.SpduTimeSec == stamp) {
          echoed.push_back(l->hdr.SpduSeqErr);
          break;
        }
      }
    }
    // A stop status, after which the server waits for a load echoing action 2.
    StatusPdu stop;
    stop.SpduSeqNo = 10;
    stop.TestAction = 2;
    s.SendStatus(stop);
    for (int i = 0; i < 500; ++i) {
      auto l = s.NextLoad(milliseconds(100));
      if (l && l->hdr.TestAction == 2) break;
    }
  });
  auto r = udpst::Run(Context(), Up(server.Address()));
  ASSERT_TRUE(r) << ErrText(r);
  server.Wait();
  std::vector<std::uint16_t> want;
  for (const auto& st : steps) want.push_back(st.want_err);
  EXPECT_EQ(echoed, want);
  // Changes at sub-intervals 1, 2, 3, 5, 6, 7; the test has room for five.
  ASSERT_EQ(r->SubIntervals.size(), 5u);
  const std::uint32_t reported[] = {1, 2, 3, 5, 6};
  for (std::size_t i = 0; i < 5; ++i) {
    const SubInterval& s = r->SubIntervals[i];
    EXPECT_EQ(s.Index, static_cast<int>(i) + 1);
    EXPECT_EQ(s.Datagrams, 10u * reported[i]);
    // Bytes are the reported RxBytes plus 28 per datagram. For sub-interval 5 that is 5000 + 50 ×
    // 28 = 6400.
    EXPECT_EQ(s.Bytes, 1000u * reported[i] + 10u * reported[i] * 28);
    EXPECT_EQ(s.Duration, milliseconds(200));
  }
}

TEST(ClientTest, SeveralConnectionsShareOneTest) {
  FakeServer server(AF_INET, [](Session& s) {
    if (!s.Accept(AcceptedActivation(1, 20, 250))) return;
    s.ServeDownstream({.interval = std::chrono::microseconds(2000),
                       .burst = 1,
                       .payload = 500,
                       .duration = milliseconds(1050),
                       .stop_code = 1});
  });
  // Three connections to one server, each with its own session.
  auto r = udpst::Run(Context(), Down(server.Address(), 3));
  ASSERT_TRUE(r) << ErrText(r);
  server.Wait();
  auto sessions = server.Sessions();
  ASSERT_EQ(sessions.size(), 3u);
  std::vector<int> indexes;
  // Every setup carries the same nonzero MCIdent and a count of 3, while the indexes cover 0 to 2
  // once each.
  for (auto& s : sessions) {
    auto setup = s->Log().setups.at(0);
    indexes.push_back(setup.MCIndex);
    EXPECT_EQ(setup.MCCount, 3);
    EXPECT_EQ(setup.MCIdent, sessions[0]->Log().setups.at(0).MCIdent);
    EXPECT_NE(setup.MCIdent, 0);
  }
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
  ASSERT_GE(r->SubIntervals.size(), 3u);
  // The first sub-interval aggregates all three connections.
  EXPECT_EQ(r->SubIntervals[0].Connections, 3);
  EXPECT_EQ(r->SubIntervals[0].Bytes, r->SubIntervals[0].Datagrams * (500 + 28));
}

TEST(ClientTest, AFailingConnectionEndsTheOthers) {
  FakeServer server(AF_INET, [](Session& s) {
    auto setup = s.NextSetup();
    if (!setup) return;
    s.AnswerSetup(*setup, kSetupOk);
    if (!s.NextActivation()) return;
    // Connection 1's activation is refused with response 2. The others accept a 5 s test and get
    // 500 ms of load with no stop code.
    if (setup->MCIndex == 1) {
      ActivationPdu no;
      no.CmdResponse = 2;
      s.AnswerActivation(no);
      return;
    }
    s.AnswerActivation(AcceptedActivation(5, 50, 1000));
    s.ServeDownstream({.interval = std::chrono::microseconds(5000), .burst = 1, .duration = milliseconds(500)});
  });
  auto start = std::chrono::steady_clock::now();
  auto r = udpst::Run(Context(), Down(server.Address(), 3));
  // Finishing within 2 s shows the healthy connections were cut short rather than waiting out
  // their 5 s test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  EXPECT_EQ(ErrText(r),
            fmt::format("connection 1 to {}: test activation rejected by server (response 2)", server.Address()));
}

TEST(ClientTest, CancellationWakesBlockedConnections) {
  for (auto cfg_fn : {&Down, &Up}) {
    std::promise<void> accepted;
    auto ready = accepted.get_future();
    std::atomic<int> sessions{0};
    FakeServer server(AF_INET, [&](Session& s) {
      // A 30 s test with no load, so both connections stay blocked until cancelled.
      s.Accept(AcceptedActivation(30, 50, 1000, {1000, 100, 1, 0, 0, 0, 0}));
      // Cancels only once both sessions have accepted, so both connections are inside their test
      // phase.
      if (++sessions == 2) accepted.set_value();
    });
    auto [ctx, cancel] = WithCancel(Context());
    // ctx is copied into the lambda; the structured binding itself cannot be captured by reference
    // here.
    auto fut = std::async(std::launch::async, [&, ctx = ctx] { return udpst::Run(ctx, cfg_fn(server.Address(), 2)); });
    ready.wait();
    auto start = std::chrono::steady_clock::now();
    cancel();
    // Bounds the wait at 2 s, so a connection that never wakes fails the test instead of hanging
    // it.
    ASSERT_EQ(fut.wait_for(seconds(2)), std::future_status::ready) << "a blocked connection did not wake";
    auto r = fut.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled())) << ErrText(r);
  }
}

// IPv6: 48 header bytes per datagram, payload sizes 20 bytes smaller in
// the upstream direction; the server checksums everything it sends and the
// client is told to do the same.
TEST(ClientTest, IPv6WithChecksums) {
  const SendingRate rate{1000, 1000, 1, 0, 0, 0, 0};
  Options opts;
  opts.SendChecksums = true;
  {
    FakeServer server(
        AF_INET6,
        [](Session& s) {
          if (!s.Accept(AcceptedActivation(1, 20, 500))) return;
          s.ServeDownstream({.interval = std::chrono::microseconds(1000),
                             .burst = 1,
                             .payload = 1000,
                             .duration = milliseconds(1050),
                             .stop_code = 1});
        },
        /*checksums=*/true);
    auto r = udpst::Run(Context(), Down(server.Address()), nullptr, opts);
    ASSERT_TRUE(r) << ErrText(r);
    ASSERT_FALSE(r->SubIntervals.empty());
    // IPv6 adds 48 header bytes per datagram instead of 28.
    EXPECT_EQ(r->SubIntervals[0].Bytes, r->SubIntervals[0].Datagrams * (1000 + 48));
    server.Wait();
    auto raw = server.Sessions().at(0)->Log().raw_status;
    ASSERT_EQ(raw.size(), 204u);
    EXPECT_NE(raw[202] | raw[203], 0) << "the client checksummed its status";
    // A ones-complement sum of 0xFFFF over the whole status holds only if the client wrote a
    // matching checksum.
    EXPECT_EQ(OnesComplementSum(raw), 0xFFFF);
  }
  {
    FakeServer server(
        AF_INET6,
        [&](Session& s) {
          if (!s.Accept(AcceptedActivation(1, 20, 500, rate))) return;
          s.ServeUpstream({.rate = rate,
                           .trial_int = milliseconds(20),
                           .sub_int_period = milliseconds(500),
                           .duration = milliseconds(1050),
                           .stop_code = 1});
        },
        /*checksums=*/true);
    auto r = udpst::Run(Context(), Up(server.Address()), nullptr, opts);
    ASSERT_TRUE(r) << ErrText(r);
    server.Wait();
    auto log = server.Sessions().at(0)->Log();
    // 1000 − 20 = 980 bytes of payload under IPv6.
    EXPECT_EQ(log.raw_load.size(), 980u);
    EXPECT_TRUE(log.stop_echo);
  }
}

TEST(ClientTest, ResolveErrorsComeFirst) {
  Config c = Down("127.0.0.1:70000");
  auto r = udpst::Run(Context(), c);
  // The error has no "connection 0 to" prefix, so the address is rejected before any connection
  // starts.
  EXPECT_EQ(ErrText(r), R"(invalid port in "127.0.0.1:70000": parsing "70000": value out of range)");
}

TEST(ClientTest, Clamps) {
  using std::chrono::hours;
  // Zero and negative durations give 10 s, short ones are raised to 5 s, fractions are truncated
  // (7.9 s gives 7), and 2 h is capped at 3600 s.
  EXPECT_EQ(TestSeconds(Duration::zero()), 10);
  EXPECT_EQ(TestSeconds(seconds(-5)), 10);
  EXPECT_EQ(TestSeconds(seconds(2)), 5);
  EXPECT_EQ(TestSeconds(milliseconds(7900)), 7);
  EXPECT_EQ(TestSeconds(hours(2)), 3600);
  // Connection counts below 1 become 1, and anything above 24 becomes 24.
  EXPECT_EQ(ClampConnections(0), 1);
  EXPECT_EQ(ClampConnections(-3), 1);
  EXPECT_EQ(ClampConnections(30), 24);
  EXPECT_EQ(ClampConnections(24), 24);
}

// Activation values outside their ranges fall back to the defaults; the
// test asks for the clamped time.
TEST(ClientTest, ActivationSanitising) {
  FakeServer server(AF_INET, [&](Session& s) {
    // Trial interval 0 and a 50 ms sub-interval are both outside the accepted ranges.
    if (!s.Accept(AcceptedActivation(1, /*trial_ms=*/0, /*sub_int_ms=*/50))) return;
    s.ServeDownstream(
        {.interval = std::chrono::microseconds(2000), .burst = 1, .duration = milliseconds(700), .stop_code = 1});
  });
  Config cfg = Down(server.Address());
  // 2 s is raised to 5 s, which shows up in the logged activation.
  cfg.TestDuration = seconds(2);
  auto r = udpst::Run(Context(), cfg);
  ASSERT_FALSE(r);
  // 50 ms is out of range: 1 s sub-intervals, none of which completes
  // before the stop 0.7 s in.
  EXPECT_TRUE(Is(r.error(), ErrNoTrafficReceived())) << ErrText(r);
  server.Wait();
  auto log = server.Sessions().at(0)->Log();
  EXPECT_EQ(log.activations.at(0).TestIntTime, 5);
  // TrialInt 0 means 50 ms: about 20 statuses a second, not a flood.
  EXPECT_GT(log.statuses.size(), 8u);
  EXPECT_LT(log.statuses.size(), 25u);
}

}  // namespace
}  // namespace vyn::udpst
