/*
 * Exercises the pinger pool and selection against scripted fake round trippers: pool construction,
 * typing and skip marks, prioritized selection in real time with a cutoff, the candidate ordering
 * rule case by case, the time-out retry under a fake clock, the default interleaved listing, and
 * the ping statistics. Each fake pairs a round tripper with a RoundTripPinger built over it. The
 * round tripper scripts the delay and outcome of each call and counts calls. Tests can therefore
 * run selection and then check what the round tripper saw.
 */
#include "sensor/pkg/anyping/pool.h"

#include <cerrno>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "sensor/pkg/anyping/pings.h"
#include "sensor/pkg/anyping/round_trip.h"
#include "sensor/pkg/anyping/testutil/fake.h"
#include "sensor/pkg/base/log.h"

namespace vyn::anyping {
namespace {

using namespace std::chrono_literals;
using testutil::FakeRoundTripper;
using testutil::Step;
using testutil::WaitUntil;

struct Fake {
  std::shared_ptr<FakeRoundTripper> rt;
  std::shared_ptr<Pinger> pinger;
};

// The script receives the call index and returns a Step, which holds the delay before answering
// and then the ping's outcome.
Fake MakeFake(std::string protocol, std::string address, std::function<Step(int)> script) {
  auto rt = std::make_shared<FakeRoundTripper>(std::move(protocol), std::move(address), std::move(script));
  return {rt, std::make_shared<RoundTripPinger>(rt, PingerOptions{})};
}
// Waits rtt and reports rtt as the measurement, so the probe's real duration and its recorded
// average agree.
Fake Answers(std::string protocol, std::string address, Duration rtt) {
  return MakeFake(std::move(protocol), std::move(address), [rtt](int) { return Step{rtt, rtt}; });
}
// Fails every call at once with a connection-refused system error. That error is a real failure,
// not a loss, and its message "read: connection refused" is what the tests below expect.
Fake Refuses(std::string protocol, std::string address) {
  return MakeFake(std::move(protocol), std::move(address), [](int) {
    return Step{0ms, Fail(SysError("read", ECONNREFUSED))};
  });
}

// The static counter gives each result its own address, so results of the same protocol still have
// distinct URLs that the ordering test can compare. Ping count is 1, and min, max and average all
// equal avg.
SelectionResult Result(const std::string& protocol, Duration avg) {
  static int n = 0;
  return SelectionResult{Answers(protocol, "10.0.0." + std::to_string(++n), avg).pinger, 1, avg, avg, avg};
}

TEST(PingerPool, EntriesAreKeyedByURLAndTyped) {
  auto pool = PingerPool::NewPingerPool(
      {"https://127.0.0.1:8443", "icmp://127.0.0.1", "dns://127.0.0.1:53", "icmp://127.0.0.1"});
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  // The second icmp URL collapses into the first entry, and the listing keeps first-seen order.
  EXPECT_EQ((*pool)->URLs(),
            (std::vector<std::string>{"https://127.0.0.1:8443", "icmp://127.0.0.1", "dns://127.0.0.1:53"}));
  EXPECT_EQ((*pool)->Get("https://127.0.0.1:8443")->Type, "secondary");
  EXPECT_EQ((*pool)->Get("icmp://127.0.0.1")->Type, "primary");
  EXPECT_EQ((*pool)->Get("dns://127.0.0.1:53")->Type, "primary");

  (*pool)->SetSelectionType("icmp://127.0.0.1", kSelectionSecondary);
  (*pool)->SetSkipNext("dns://127.0.0.1:53");
  (*pool)->SetSkipUntil("icmp://127.0.0.1", WallTime::max());
  (*pool)->SetSkipNext("icmp://unknown");  // ignored
  (*pool)->Reset();
  // Reset undoes the type change and clears both skip marks, even a SkipUntil set to the far
  // future.
  auto icmp = (*pool)->Get("icmp://127.0.0.1");
  EXPECT_EQ(icmp->Type, "primary");
  EXPECT_EQ(icmp->SkipUntil, WallTime{});
  EXPECT_FALSE((*pool)->Get("dns://127.0.0.1:53")->SkipNextSelection);

  // The dns scheme on port 5353 is refused while the pinger is built, and that error becomes the
  // pool constructor's error.
  EXPECT_EQ(PingerPool::NewPingerPool({"icmp://127.0.0.1", "dns://127.0.0.1:5353"}).error().Message(),
            "the only supported UDP ping is DNS over UDP on :53");
}

TEST(PingerSelection, PrimariesWinOnRankAmongAnswersWithinTheCutoff) {
  // Real time with wide margins: the 30 ms answer is 370 ms inside the
  // cutoff window, the 1.5 s one more than a second outside it.
  auto ctx = Context::Background();
  auto slowIcmp = Answers("icmp", "10.0.0.1", 30ms);
  auto fastDns = Answers("dns", "10.0.0.2:53", 10ms);
  auto late = Answers("icmp", "10.0.0.4", 1500ms);
  auto broken = Refuses("icmp", "10.0.0.3");
  auto https = Answers("https", "10.0.0.5", 5ms);
  auto start = std::chrono::steady_clock::now();
  // late, at 1.5 s, falls outside the cutoff after the first answer, and broken fails. The https
  // entry is a secondary, so it only counts when no primary answers.
  auto out = PrioritizedPingerSelection(ctx, 400ms, 2s, {slowIcmp.pinger, fastDns.pinger, late.pinger, broken.pinger},
                                        {https.pinger});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_TRUE(out.best.has_value());
  // 30 ms against 10 ms is more than 50 % slower but only by 20 ms, not more than 20 ms, so
  // protocol rank decides.
  EXPECT_EQ(out.best->URL(), "icmp://10.0.0.1");  // higher rank than the faster dns
  EXPECT_EQ(out.best->AvgRTT, 30ms);
  ASSERT_TRUE(out.candidates);
  EXPECT_TRUE(out.candidates->Closed());
  std::set<std::string> urls;  // in arrival order, which threads decide
  for (const auto& r : out.candidates->Results()) urls.insert(r.URL());
  EXPECT_EQ(urls, (std::set<std::string>{"dns://10.0.0.2:53", "icmp://10.0.0.1"}));
  EXPECT_GE(took, 410ms);  // first answer + cutoff
  // The upper bound stays below the 1.5 s answer, which shows selection did not wait for late or
  // for the 2 s timeout.
  EXPECT_LT(took, 1400ms);
}

TEST(PingerSelection, SecondariesWhenNoPrimaryAnswers) {
  auto ctx = Context::Background();
  // The refused primary leaves no primary answer, so the secondary's result is taken.
  auto out = PrioritizedPingerSelection(ctx, 400ms, 2s, {Refuses("icmp", "10.0.0.1").pinger},
                                        {Answers("https", "10.0.0.2", 0ms).pinger});
  ASSERT_FALSE(out.err);
  ASSERT_TRUE(out.best.has_value());
  EXPECT_EQ(out.best->URL(), "https://10.0.0.2");

  auto both = PrioritizedPingerSelection(ctx, 400ms, 2s, {Refuses("icmp", "10.0.0.1").pinger},
                                         {Refuses("https", "10.0.0.2").pinger});
  EXPECT_FALSE(both.best.has_value());
  EXPECT_EQ(both.err.Message(), "primary: read: connection refused\nsecondary: read: connection refused");

  auto none = PrioritizedPingerSelection(ctx, 400ms, 2s, {Refuses("icmp", "10.0.0.1").pinger}, {});
  // With no secondaries the primary error comes back alone, without the "primary:" prefix.
  EXPECT_EQ(none.err.Message(), "read: connection refused");
  // Having nothing to probe is not an error.
  EXPECT_FALSE(PrioritizedPingerSelection(ctx, 400ms, 2s, {}, {}).err);
}

TEST(PingerSelection, CandidateOrder) {
  // In the second case, h3 at 90 ms is 200 % and 60 ms slower than https at 30 ms, so speed
  // overrides rank. In the third, h3 at 35 ms is 75 % but only 15 ms slower, so its rank keeps it
  // first. In the triple, dns beats https on rank (12 ms apart), https beats h3 on speed (27 ms
  // and over 300 %), and h3 beats dns on rank (15 ms apart), a cycle that no total order
  // satisfies.
  struct Case {
    const char* what;
    std::vector<SelectionResult> in;
    std::vector<std::size_t> order;  // indexes into in
  } cases[] = {
      {"rank first when not much slower", {Result("https", 25ms), Result("h3", 30ms)}, {1, 0}},
      {"much slower (50 % and 20 ms) goes after", {Result("h3", 90ms), Result("https", 30ms)}, {1, 0}},
      {"50 % but only 15 ms slower keeps rank", {Result("https", 20ms), Result("h3", 35ms)}, {1, 0}},
      {"same rank: faster first", {Result("dns", 20ms), Result("dns", 10ms)}, {1, 0}},
      {"unmeasured result: no division by zero", {Result("dns", 10ms), Result("icmp", 0ms)}, {1, 0}},
      // Not a strict weak ordering: each placement still applies the test pairwise.
      {"non-transitive triple", {Result("https", 8ms), Result("dns", 20ms), Result("h3", 35ms)}, {1, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sorts a copy, so the expected order can still index the original input.
    auto sorted = c.in;
    SortCandidates(sorted);
    ASSERT_EQ(sorted.size(), c.order.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i].URL(), c.in[c.order[i]].URL()) << i;
  }
}

TEST(PingerPool, CandidatesSkipMarksAndTheRetryAfterATimeout) {
  auto clock = std::make_shared<FakeClock>();
  auto ctx = Context::Background(clock);
  auto slow = Answers("icmp", "10.0.0.1", 3s);  // beyond the 2 s timeout, within the 10 s retry
  auto skipped = Answers("icmp", "10.0.0.2", 1ms);
  auto held = Answers("dns", "10.0.0.3:53", 1ms);
  auto pool = PingerPool::FromPingers({slow.pinger, skipped.pinger, held.pinger}, clock);
  // skipped carries a one-shot mark and held is excluded for an hour of fake time, so only slow is
  // probed.
  pool->SetSkipNext("icmp://10.0.0.2");
  pool->SetSkipUntil("dns://10.0.0.3:53", clock->Now() + 1h);

  log::Capture logs;
  std::shared_ptr<SelectionCandidates> got;
  std::thread t([&] { got = pool->Candidates(ctx); });
  // Before the fake clock moves, the test waits until slow's round trip is armed and one timer is
  // pending. Advance then fires that timer instead of running ahead of the selection thread.
  ASSERT_TRUE(WaitUntil([&] { return slow.rt->armed() == 1 && clock->PendingTimers() == 1; }));
  // Two seconds fire the 2 s selection timeout, and the pool logs it and retries with the 10 s
  // timeout, which arms slow a second time.
  clock->Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return slow.rt->armed() == 2 && clock->PendingTimers() == 1; }));
  // Three more seconds deliver slow's 3 s answer, well within the retry's 10 s.
  clock->Advance(3s);
  t.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Results().size(), 1u);
  EXPECT_EQ(got->Results()[0].URL(), "icmp://10.0.0.1");
  EXPECT_TRUE(logs.Has("pinger selection failed, retrying with longer timeout"));
  // Neither marked entry reached its round tripper.
  EXPECT_EQ(skipped.rt->calls(), 0);
  EXPECT_EQ(held.rt->calls(), 0);
  EXPECT_FALSE(pool->Get("icmp://10.0.0.2")->SkipNextSelection);  // consumed

  // A failure that is not a time-out is not retried; the pool gives none.
  auto refusing = PingerPool::FromPingers({Refuses("icmp", "10.0.0.9").pinger}, clock);
  // A refusal is not a time-out, so there is no retry and the pool returns null.
  EXPECT_EQ(refusing->Candidates(ctx), nullptr);
  EXPECT_TRUE(logs.Has("error selecting pinger"));
}

TEST(PingerPool, DefaultCandidatesInterleaveByRank) {
  auto clock = std::make_shared<FakeClock>();
  auto pool =
      PingerPool::FromPingers({Answers("dns", "10.0.0.1:53", 0ms).pinger, Answers("https", "10.0.0.2", 0ms).pinger,
                               Answers("icmp", "10.0.0.3", 0ms).pinger, Answers("https", "10.0.0.4", 0ms).pinger,
                               Answers("h3", "10.0.0.5:443", 0ms).pinger},
                              clock);
  auto urls = [&] {
    std::vector<std::string> out;
    for (const auto& r : pool->DefaultCandidates()->Results()) out.push_back(r.URL());
    return out;
  };
  // The primaries ranked icmp, h3, dns alternate with the two https secondaries in pool order.
  EXPECT_EQ(urls(), (std::vector<std::string>{"icmp://10.0.0.3", "https://10.0.0.2", "h3://10.0.0.5:443",
                                              "https://10.0.0.4", "dns://10.0.0.1:53"}));
  // Holding icmp for a minute drops it, so h3 leads the primaries and dns becomes the second
  // primary.
  pool->SetSkipUntil("icmp://10.0.0.3", clock->Now() + 1min);
  pool->SetSkipNext("dns://10.0.0.1:53");  // not considered here
  EXPECT_EQ(urls(), (std::vector<std::string>{"h3://10.0.0.5:443", "https://10.0.0.2", "dns://10.0.0.1:53",
                                              "https://10.0.0.4"}));
  for (auto u : pool->URLs()) pool->SetSkipUntil(u, clock->Now() + 1min);
  EXPECT_EQ(urls().size(), 5u);  // everything held back: take them all
}

TEST(Pings, Statistics) {
  struct Case {
    std::vector<Duration> values;
    Duration min, max, avg, jitter;
  } cases[] = {
      {{}, 0ms, 0ms, 0ms, 0ms},
      {{7ms}, 7ms, 7ms, 7ms, 0ms},
      {{10ms, 30ms, 20ms}, 10ms, 30ms, 20ms, 15ms},
      {{1ns, 2ns}, 1ns, 2ns, 1ns, 1ns},  // 1.5 ns truncated
  };
  // Each case ends with one AddLost, which shows in Lost() but leaves the RTT figures unchanged,
  // and empty input gives zero for all four. In the third case the expected jitter of 15 ms is the
  // mean of the consecutive differences 20 ms and 10 ms, and the average is 60 / 3 = 20 ms.
  for (const auto& c : cases) {
    Pings p;
    for (auto v : c.values) p.Add(v);
    p.AddLost();
    EXPECT_EQ(p.Min(), c.min);
    EXPECT_EQ(p.Max(), c.max);
    EXPECT_EQ(p.Avg(), c.avg);
    EXPECT_EQ(p.Jitter(), c.jitter);
    EXPECT_EQ(p.Lost(), 1);
  }
}

}  // namespace
}  // namespace vyn::anyping
