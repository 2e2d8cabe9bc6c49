#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sensor/pkg/bandwidth/internal.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/random.h"

namespace vyn::bandwidth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Pair;

// --- Byte counts -----------------------------------------------------------

TEST(ProgressReader, NoCountIsLostWhenTheQueueIsFull) {
  auto clock = std::make_shared<FakeClock>();
  ByteCounts counts(2);
  std::int64_t received = 0;
  {
    ProgressReader pr(&counts, Duration::zero(), clock);
    for (int i = 0; i < 5; ++i) pr.Add(10);  // two offers fit, 30 bytes wait
    EXPECT_EQ(counts.queue.Len(), 2u);
    received += *counts.queue.TryRecv();
    pr.Add(1);  // room again: the waiting 30 go out with this count
    ASSERT_EQ(counts.queue.Len(), 2u);
    received += *counts.queue.TryRecv();
    EXPECT_EQ(*counts.queue.TryRecv(), 31);
    received += 31;
    pr.Add(7);
    pr.Add(8);
    pr.Add(9);  // queue full again: 9 waits and is parked when the reader closes
  }
  EXPECT_EQ(counts.spill.load(), 9);
  EXPECT_EQ(received + counts.TakeAll(), 5 * 10 + 1 + 7 + 8 + 9);
}

TEST(ProgressReader, BatchesByInterval) {
  auto clock = std::make_shared<FakeClock>();
  ByteCounts counts(100);
  ProgressReader pr(&counts, milliseconds(50), clock);
  pr.Add(1);  // the first count goes out at once
  pr.Add(2);
  pr.Add(3);
  clock->Advance(milliseconds(49));
  pr.Add(4);
  clock->Advance(milliseconds(1));
  pr.Add(5);  // 50 ms after the first offer
  pr.Add(6);
  pr.Close();
  std::vector<std::int64_t> got;
  while (auto n = counts.queue.TryRecv()) got.push_back(*n);
  EXPECT_THAT(got, ElementsAre(1, 14, 6));
}

TEST(RandomReader, LimitsByBytesAndTime) {
  auto clock = std::make_shared<FakeClock>();
  const std::string_view block = SharedRandomBlock();
  ASSERT_EQ(block.size(), 1'000'000u);
  EXPECT_NE(block.substr(0, 64), std::string(64, '\0'));

  RandomReader r(2'500'000, Duration::zero(), clock);
  std::string buf(1'000'003, '\0');
  std::vector<std::size_t> reads;
  std::string first;
  for (std::size_t n; (n = r.Read(buf.data(), buf.size())) > 0;) {
    if (first.empty()) first = buf.substr(0, n);
    reads.push_back(n);
  }
  EXPECT_THAT(reads, ElementsAre(1'000'003, 1'000'003, 499'994));
  EXPECT_EQ(r.Bytes(), 2'500'000);
  // The data cycles through the shared block.
  EXPECT_EQ(first.substr(0, 1'000'000), block);
  EXPECT_EQ(first.substr(1'000'000, 3), block.substr(0, 3));

  RandomReader timed(0, seconds(2), clock);
  EXPECT_EQ(timed.Read(buf.data(), 100), 100u);  // the clock starts here
  clock->Advance(milliseconds(1999));
  EXPECT_EQ(timed.Read(buf.data(), 100), 100u);
  clock->Advance(milliseconds(1));
  EXPECT_EQ(timed.Read(buf.data(), 100), 0u);
}

// --- Upload sizing -----------------------------------------------------------

TEST(Upload, PretestCandidates) {
  struct Case {
    std::int64_t maxBytes;
    std::vector<std::int64_t> want;
  } cases[] = {
      {0, {100'000, 10'000}},       {-1, {100'000, 10'000}}, {10'000'000, {100'000, 10'000}},
      {100'000, {100'000, 10'000}}, {50'000, {10'000}},      {5'000, {5'000}},
  };
  for (const auto& c : cases) EXPECT_EQ(PretestCandidates(c.maxBytes), c.want) << c.maxBytes;
}

TEST(Upload, SizeOfTheMainAttempt) {
  struct Case {
    std::string name;
    std::int64_t maxBytes;
    Duration maxDuration;
    std::int64_t preBytes;
    Duration preDuration;
    Duration elapsed;
    bool due;
    std::int64_t size;
  } cases[] = {
      // 100 kB in 0.1 s with 9.9 s left: min(10 MB - 100 kB, 9.9 MB, 8.9 MB rounded up).
      {"example", 10'000'000, seconds(10), 100'000, milliseconds(100), milliseconds(100), true, 8'900'000},
      {"byte cap", 5'000'000, seconds(10), 100'000, milliseconds(100), milliseconds(100), true, 4'900'000},
      {"fast link", 10'000'000, seconds(10), 100'000, milliseconds(1), milliseconds(100), true, 9'900'000},
      {"no byte cap", 0, seconds(10), 100'000, milliseconds(100), milliseconds(100), true, 8'900'000},
      // 9 s of 333,333.3 B/s is exactly 3,000,000: no step up from rounding noise.
      {"exact multiple", 10'000'000, seconds(10), 10'000, milliseconds(30), Duration::zero(), true, 3'000'000},
      {"rounded up", 100'000'000, seconds(10), 10'000, milliseconds(30), milliseconds(1), true, 3'000'000},
      {"pre-test enough", 10'000'000, seconds(10), 100'000, seconds(5), seconds(5), false, 0},
      {"time is up", 10'000'000, seconds(10), 100'000, milliseconds(100), seconds(11), false, 0},
      {"not above pre-test", 150'000, seconds(10), 100'000, milliseconds(100), milliseconds(100), false, 50'000},
  };
  for (const auto& c : cases) {
    auto a = SizeUploadAttempt(c.maxBytes, c.maxDuration, c.preBytes, c.preDuration, c.elapsed);
    EXPECT_EQ(a.due, c.due) << c.name;
    if (c.due || c.size) {
      EXPECT_EQ(a.size, c.size) << c.name;
    }
  }
}

// --- Vyn peak test -----------------------------------------------------------

TEST(Peak, StepDuration) {
  struct Case {
    bool first;
    std::int64_t size;
    double maxBw;
    Duration maxDuration;
    Duration want;
  } cases[] = {
      {true, 100'000, 1e9, seconds(7), seconds(7)},
      {false, 100'000, 8e6, seconds(7), seconds(1)},                // 0.1 s
      {false, 1'000'000, 8e6, seconds(7), seconds(1)},              // exactly 1 s
      {false, 25'000'000, 80e6, seconds(7), seconds(3)},            // 2.5 s rounded up
      {false, 25'000'000, 80e6, seconds(0), seconds(3)},            // no limit set
      {false, 25'000'000, 80e6, seconds(2), seconds(2)},            // the limit is shorter
      {false, 10'000'000, 8e7 / 10.0005, seconds(0), seconds(10)},  // 10.0005 s: under 1 ms dropped
      {false, 10'000'000, 8e7 / 10.002, seconds(0), seconds(11)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeakTestDuration(c.first, c.size, c.maxBw, c.maxDuration), c.want) << c.size << " @ " << c.maxBw;
  }
}

struct Step {
  std::int64_t size;
  int conns;
  Duration duration;
};

// Runs the ladder with bandwidths scripted per (size, connections).
struct Ladder {
  std::map<std::pair<std::int64_t, int>, std::pair<double, Error>> script;
  std::vector<Step> steps;
  std::vector<Result> reported;
  Summary summary;

  Status Run(int connections, std::vector<std::int64_t> sizes, Duration maxDuration = seconds(9)) {
    Config c;
    c.Connections = connections;
    c.MaxTestDuration = maxDuration;
    return RunPeakLadder(
        Context::Background(), c, sizes,
        [&](const Context&, Duration d, std::int64_t size, int conns) {
          steps.push_back({size, conns, d});
          auto [bw, err] = script.at({size, conns});
          Result r;
          r.Direction = "download";
          r.Bandwidth = bw;
          r.BytesTransferred = 1;
          return std::make_pair(r, err);
        },
        nullptr, &summary, [&](const Result& r) { reported.push_back(r); });
  }
  std::vector<std::pair<std::int64_t, int>> Calls() const {
    std::vector<std::pair<std::int64_t, int>> out;
    for (const auto& s : steps) out.emplace_back(s.size, s.conns);
    return out;
  }
};

TEST(Peak, ThreeConnectionsNoBetterThanTwoCapsEveryLaterSize) {
  Ladder l;
  l.script = {{{1, 2}, {100e6, {}}},
              {{1, 3}, {95e6, {}}},  // at most 95 %: back to 2
              {{2, 2}, {110e6, {}}},
              {{3, 2}, {120e6, {}}}};
  ASSERT_TRUE(l.Run(4, {1, 2, 3}).has_value());
  EXPECT_THAT(l.Calls(), ElementsAre(Pair(1, 2), Pair(1, 3), Pair(2, 2), Pair(3, 2)));
  ASSERT_EQ(l.reported.size(), 4u);
  EXPECT_EQ(l.reported[1].Connections, 3);
  EXPECT_EQ(l.reported[1].BytesAttempted, 3);
  EXPECT_EQ(l.summary.TestCount, 4);
  EXPECT_EQ(l.summary.MaxBandwidth, 120e6);
  // The first step runs for the configured time, later ones for what the size needs.
  EXPECT_EQ(l.steps[0].duration, seconds(9));
  EXPECT_EQ(l.steps[1].duration, seconds(1));
}

TEST(Peak, LadderStops) {
  // No result of a size above 95 % of the best: no bigger sizes.
  Ladder flat;
  flat.script = {{{1, 2}, {100e6, {}}}, {{2, 2}, {90e6, {}}}, {{3, 2}, {200e6, {}}}};
  ASSERT_TRUE(flat.Run(2, {1, 2, 3}).has_value());
  EXPECT_THAT(flat.Calls(), ElementsAre(Pair(1, 2), Pair(2, 2)));

  // A step cut short by the deadline counts, ends its size, and (not being
  // above 95 % yet) the ladder.
  Ladder timedOut;
  timedOut.script = {{{1, 2}, {100e6, ErrBandwidthTestTimedOut()}}, {{1, 3}, {120e6, {}}}};
  ASSERT_TRUE(timedOut.Run(3, {1, 2}).has_value());
  EXPECT_THAT(timedOut.Calls(), ElementsAre(Pair(1, 2)));
  EXPECT_EQ(timedOut.summary.TestCount, 1);

  // Nothing measured yet: the next step runs for the configured limit, or,
  // without one, the ladder ends (there is no rate to size a step by).
  Ladder zero;
  zero.script = {{{1, 2}, {0, {}}}, {{1, 3}, {0, {}}}};
  ASSERT_TRUE(zero.Run(3, {1}).has_value());
  EXPECT_THAT(zero.Calls(), ElementsAre(Pair(1, 2), Pair(1, 3)));
  EXPECT_EQ(zero.steps[1].duration, seconds(9));
  Ladder unlimited;
  unlimited.script = zero.script;
  ASSERT_TRUE(unlimited.Run(3, {1}, Duration::zero()).has_value());
  EXPECT_THAT(unlimited.Calls(), ElementsAre(Pair(1, 2)));

  // Any other error fails the test.
  Ladder failing;
  failing.script = {{{1, 2}, {100e6, {}}}, {{1, 3}, {0, Errorf("download failed with HTTP status 500")}}};
  auto st = failing.Run(3, {1, 2});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "download failed with HTTP status 500");
}

TEST(Peak, SlowStartIsIgnoredOnlyWhenEnoughFollows) {
  const SteadyTime t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  // Threshold 1000, 5000 bytes needed after slow start.
  PeakCounter big(1000, 5000, t0);
  big.Add(600, at(100));
  big.Add(600, at(200));  // 600 counted so far: still slow start
  big.Add(600, at(300));  // 1200 counted: slow start ends here, before this count
  big.Add(6000, at(400));
  Result r = big.Finish(at(1300));
  EXPECT_EQ(r.BytesTransferred, 7800);
  EXPECT_EQ(r.BytesIgnoredInSlowStart, 1200);
  EXPECT_EQ(r.TestDuration, milliseconds(1000));
  EXPECT_DOUBLE_EQ(r.Bandwidth, 6600 * 8 / 1.0);

  PeakCounter small(1000, 5000, t0);
  small.Add(600, at(100));
  small.Add(600, at(200));
  small.Add(600, at(300));
  small.Add(600, at(400));
  r = small.Finish(at(2000));
  EXPECT_EQ(r.BytesTransferred, 2400);
  EXPECT_EQ(r.BytesIgnoredInSlowStart, 0);
  EXPECT_EQ(r.TestDuration, seconds(2));
  EXPECT_DOUBLE_EQ(r.Bandwidth, 2400 * 8 / 2.0);
}

// --- Wave test -------------------------------------------------------------

TEST(Wave, BucketsCloseOnTheCountThatFindsThemOld) {
  const SteadyTime t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  WaveBuckets down(kDownload, milliseconds(500), t0);
  EXPECT_FALSE(down.Add(100, at(200)));  // opens the first bucket
  EXPECT_FALSE(down.Add(100, at(600)));
  auto b = down.Add(100, at(700));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->BytesTransferred, 300);
  EXPECT_EQ(b->TestDuration, milliseconds(500));
  EXPECT_DOUBLE_EQ(b->Bandwidth, 300 * 8 / 0.5);
  EXPECT_FALSE(down.Add(50, at(800)));
  auto last = down.Finish(at(900));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->BytesTransferred, 50);
  EXPECT_EQ(last->TestDuration, milliseconds(200));
  EXPECT_FALSE(down.Finish(at(950))) << "an empty bucket is not a measurement";
  EXPECT_EQ(down.TotalBytes(), 350);

  // A test that ends inside its first bucket: its age counts from the
  // monitor's start.
  WaveBuckets early(kDownload, milliseconds(500), t0);
  EXPECT_FALSE(early.Add(100, at(200)));
  auto only = early.Finish(at(300));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->TestDuration, milliseconds(300));

  // Uploads: the first bucket opens with the monitor.
  WaveBuckets up(kUpload, seconds(1), t0);
  EXPECT_FALSE(up.Add(100, at(999)));
  auto u = up.Add(100, at(1000));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Direction, "upload");
  EXPECT_EQ(u->TestDuration, seconds(1));
}

TEST(Wave, UploadSizeFollowsTheRate) {
  struct Case {
    double rate;
    std::int64_t current;
    std::optional<std::int64_t> next;
  } cases[] = {
      {20e6, 2'000'000, 5'000'000},      {12e6, 2'000'000, std::nullopt},  // 3,000,000 is not more than 1,000,000 above
      {13.9e6, 2'000'000, std::nullopt},                                   // 3,475,000 rounds down to 3,000,000
      {16.1e6, 2'000'000, 4'000'000},    {4e9, 2'000'000, 256'000'000},    // capped
      {1e6, 50'000'000, std::nullopt},                                     // never shrinks
      {0, 2'000'000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AdjustedUploadSize(c.rate, c.current, 256'000'000), c.next) << c.rate;
}

class FakeConns : public WaveConnections {
 public:
  std::vector<int> Start(int n) override {
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(next_++);
      active_.insert(ids.back());
    }
    starts.push_back(ids);
    return ids;
  }
  void Cancel(const std::vector<int>& ids) override {
    cancels.push_back(ids);
    for (int id : ids) active_.erase(id);
  }
  int Active() const override { return static_cast<int>(active_.size()); }
  std::vector<std::vector<int>> starts, cancels;

 private:
  int next_ = 2;
  std::set<int> active_ = {0, 1};
};

// Feeds `buckets` half-second buckets of the given rate into the partial summary.
void Feed(Summary* partial, int buckets, double bps) {
  for (int i = 0; i < buckets; ++i) {
    Result r;
    r.TestDuration = milliseconds(500);
    r.Bandwidth = bps;
    partial->Add(r);
  }
}

TEST(Wave, FourConnectionsThatDoWorseAreReverted) {
  log::Capture logs;
  const SteadyTime t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  FakeConns conns;
  WaveStageController ctl(&conns, seconds(3), t0);
  Summary partial;
  Feed(&partial, 6, 100e6);  // 3 s of buckets: not more than 3 s
  ctl.Tick(at(3000), false, &partial);
  EXPECT_EQ(ctl.Stage(), 0);
  Feed(&partial, 1, 100e6);
  ctl.Tick(at(2999), false, &partial);  // stage too young
  EXPECT_EQ(ctl.Stage(), 0);
  ctl.Tick(at(3250), false, &partial);
  EXPECT_EQ(ctl.Stage(), 1);
  ASSERT_EQ(conns.starts.size(), 1u);
  EXPECT_EQ(conns.Active(), 4);
  EXPECT_EQ(partial.TestCount, 0) << "the four-connection stage starts a fresh summary";
  EXPECT_EQ(logs.AttrOf("Wave tester added connections", "stage"), "four");
  EXPECT_EQ(logs.AttrOf("Wave tester added connections", "activeConnections"), "4");

  Feed(&partial, 7, 80e6);
  ctl.Tick(at(6000), false, &partial);  // 2.75 s into the stage
  EXPECT_FALSE(ctl.Finished());
  ctl.Tick(at(6250), false, &partial);
  EXPECT_TRUE(ctl.Finished());
  EXPECT_EQ(conns.cancels, std::vector<std::vector<int>>{conns.starts[0]});
  EXPECT_EQ(conns.Active(), 2);
  EXPECT_EQ(logs.AttrOf("Four connections underperformed the baseline; reverting", "baselineMbps"), "100.00 Mbps");
  EXPECT_EQ(logs.AttrOf("Four connections underperformed the baseline; reverting", "fourMbps"), "80.00 Mbps");
  Feed(&partial, 20, 1e9);
  ctl.Tick(at(20000), false, &partial);
  EXPECT_EQ(conns.starts.size(), 1u) << "no further connections";
}

TEST(Wave, SixConnectionsThatDoWorseThanFourAreReduced) {
  log::Capture logs;
  const SteadyTime t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  FakeConns conns;
  WaveStageController ctl(&conns, seconds(3), t0);
  Summary partial;
  Feed(&partial, 7, 100e6);
  ctl.Tick(at(3500), false, &partial);
  Feed(&partial, 7, 100e6);  // equal counts as not worse
  ctl.Tick(at(7000), false, &partial);
  EXPECT_EQ(ctl.Stage(), 2);
  EXPECT_EQ(conns.Active(), 6);
  EXPECT_TRUE(logs.Has("Four connections outperformed the baseline; keeping them"));
  Feed(&partial, 7, 90e6);
  ctl.Tick(at(10500), false, &partial);
  EXPECT_TRUE(ctl.Finished());
  EXPECT_EQ(conns.cancels, std::vector<std::vector<int>>{conns.starts[1]});
  EXPECT_EQ(conns.Active(), 4);
  EXPECT_EQ(logs.AttrOf("Six connections underperformed four; reducing load", "sixMbps"), "90.00 Mbps");

  // The test ending finishes the stages without changes.
  FakeConns other;
  WaveStageController ended(&other, seconds(3), t0);
  Summary p;
  Feed(&p, 10, 1e6);
  ended.Tick(at(5000), true, &p);
  EXPECT_TRUE(ended.Finished());
  EXPECT_TRUE(other.starts.empty());
  EXPECT_EQ(p.TestCount, 0);
}

}  // namespace
}  // namespace vyn::bandwidth
