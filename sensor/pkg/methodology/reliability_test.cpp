/*
 * Checks Reliability's judgement and debounce with a lag window of 10, a loss window of 100
 * (recovery threshold 50) and debounce count 2. The status table asks for each status once before
 * comparing, so the compared call sees the settled value. Other cases trace single debounce steps,
 * Reset keeping the stable status, and zero window sizes.
 */
#include "sensor/pkg/methodology/reliability.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vyn::methodology {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Feeds outcomes written as a string: 'L' lost, 'S' success.
void Outcomes(Reliability& r, std::string_view pattern) {
  // Any character other than 'L' counts as a success.
  for (char c : pattern) {
    if (c == 'L') {
      r.AddLoss();
    } else {
      r.AddSuccess();
    }
  }
}

std::string Repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Status after the debounce settled (two calls with debounce count 2).
TEST(Reliability, StatusTable) {
  // In loss cases, 6 of 100 gives 0.06, which is high, and 5 of 100 gives 0.05, which is minimal.
  // "LLSLLSLLSS" gives 0.6, but the window of 100 is not full and the run of losses ends at 0, so
  // it is only minimal. "SSLLLLL" ends on 5 consecutive losses, enough for high while filling.
  // 31+20+49 fills the window with 20 losses and only 49 trailing successes, one short of the
  // threshold.
  struct Case {
    std::string name;
    std::function<void(Reliability&)> feed;
    std::string lag;
    std::string loss;
  } cases[] = {
      {"empty windows", [](Reliability&) {}, "responsive", "measuring"},
      {"lag exactly 300 ms", [](Reliability& r) { r.AddLag(milliseconds(300)); }, "responsive", "measuring"},
      {"lag 301 ms", [](Reliability& r) { r.AddLag(milliseconds(301)); }, "laggy", "measuring"},
      {"largest lag 2245 ms",
       [](Reliability& r) {
         // 2245 ms is the largest lag but not above the unresponsive limit.
         r.AddLag(milliseconds(100));
         r.AddLag(milliseconds(2245));
         r.AddLag(milliseconds(50));
       },
       "laggy", "measuring"},
      {"2245.9 ms truncates to 2245", [](Reliability& r) { r.AddLag(microseconds(2245900)); }, "laggy", "measuring"},
      {"lag 2246 ms", [](Reliability& r) { r.AddLag(milliseconds(2246)); }, "unresponsive", "measuring"},
      {"old lag pushed out of the window of 10",
       [](Reliability& r) {
         // Ten later lags fill the window of 10 and push the 5000 ms lag out.
         r.AddLag(milliseconds(5000));
         for (int i = 0; i < 10; ++i) r.AddLag(milliseconds(10));
       },
       "responsive", "measuring"},
      {"6 losses in a full window", [](Reliability& r) { Outcomes(r, Repeat('S', 60) + "LLLLLL" + Repeat('S', 34)); },
       "responsive", "high"},
      {"5 losses in a full window", [](Reliability& r) { Outcomes(r, Repeat('S', 60) + "LLLLL" + Repeat('S', 35)); },
       "responsive", "minimal"},
      {"1 loss in a full window: 0.01 is not above 0.01",
       [](Reliability& r) { Outcomes(r, Repeat('S', 60) + "L" + Repeat('S', 39)); }, "responsive", "none"},
      {"6 of 10 with only 2 consecutive: not yet high", [](Reliability& r) { Outcomes(r, "LLSLLSLLSS"); }, "responsive",
       "minimal"},
      {"5 consecutive losses while filling: high", [](Reliability& r) { Outcomes(r, "SSLLLLL"); }, "responsive",
       "high"},
      {"50 trailing successes clear old losses",
       [](Reliability& r) { Outcomes(r, Repeat('S', 30) + Repeat('L', 20) + Repeat('S', 50)); }, "responsive", "none"},
      {"49 trailing successes do not",
       [](Reliability& r) { Outcomes(r, Repeat('S', 31) + Repeat('L', 20) + Repeat('S', 49)); }, "responsive", "high"},
      {"outage", [](Reliability& r) { r.SetOutage(); }, "unresponsive", "high"},
      {"success clears the outage",
       [](Reliability& r) {
         r.SetOutage();
         r.AddSuccess();
       },
       "responsive", "none"},
      {"deactivated",
       [](Reliability& r) {
         // Deactivation overrides the laggy judgement the 900 ms lag would give.
         r.AddLag(milliseconds(900));
         r.Deactivate();
       },
       "", ""},
  };
  // Each case gets a fresh tracker, so no debounce state carries over.
  for (const auto& c : cases) {
    auto r = NewReliability(2, 10, 100);
    c.feed(*r);
    // These first calls are the first sighting, which count 2 does not yet accept.
    r->LagStatus();
    r->LossStatus();
    EXPECT_EQ(r->LagStatus(), c.lag) << c.name;
    EXPECT_EQ(r->LossStatus(), c.loss) << c.name;
  }
}

TEST(Reliability, EachCallIsOneDebounceUpdate) {
  auto r = NewReliability(2, 10, 100);
  r->AddLag(milliseconds(10));
  EXPECT_EQ(r->LagStatus(), "") << "a first sighting is never accepted";
  EXPECT_EQ(r->LagStatus(), "responsive");

  r->AddLag(milliseconds(500));
  EXPECT_EQ(r->LagStatus(), "responsive");
  EXPECT_EQ(r->LagStatus(), "laggy") << "second consecutive call switches";

  // A call yielding the stable value cancels the pending candidate.
  r->AddLag(milliseconds(3000));
  EXPECT_EQ(r->LagStatus(), "laggy");
  // The window now holds only 500 ms lags, so this call yields the stable "laggy" and drops the
  // unresponsive candidate. The next 3000 ms lags then need two calls again.
  for (int i = 0; i < 10; ++i) r->AddLag(milliseconds(500));
  EXPECT_EQ(r->LagStatus(), "laggy");
  for (int i = 0; i < 10; ++i) r->AddLag(milliseconds(3000));
  EXPECT_EQ(r->LagStatus(), "laggy");
  EXPECT_EQ(r->LagStatus(), "unresponsive");

  // Outage bypasses the debounce in both directions of its effect.
  r->SetOutage();
  EXPECT_EQ(r->LagStatus(), "unresponsive");
  EXPECT_EQ(r->MaxLag(), std::chrono::seconds(5));
  EXPECT_EQ(r->LossStatus(), "high");
  // With no outcomes recorded, clearing the outage falls back to "measuring".
  r->ClearOutage();
  EXPECT_EQ(r->LossStatus(), "measuring");
}

// After Reset the lag window is empty (max 0, responsive). The first call only records that
// candidate and still returns the kept "laggy"; the second accepts it.
TEST(Reliability, ResetKeepsStableStatusUntilANewOneIsConfirmed) {
  auto r = NewReliability(2, 10, 100);
  r->AddLag(milliseconds(900));
  r->LagStatus();
  ASSERT_EQ(r->LagStatus(), "laggy");
  r->Deactivate();
  r->Reset();
  EXPECT_EQ(r->MaxLag(), Duration::zero());
  EXPECT_EQ(r->LossStatus(), "measuring");
  EXPECT_EQ(r->LagStatus(), "laggy") << "reset reactivates and keeps the stable value";
  EXPECT_EQ(r->LagStatus(), "responsive");
}

// Both windows are raised to 1 and the recovery threshold is 0. One loss fills the window at 1.0,
// so high needs no run of consecutive losses.
TEST(Reliability, ZeroWindowSizesAreUsable) {
  auto r = NewReliability(2, 0, 0);
  r->AddLag(milliseconds(400));
  r->AddLoss();
  EXPECT_EQ(r->MaxLag(), milliseconds(400));
  r->LossStatus();
  EXPECT_EQ(r->LossStatus(), "high");
}

}  // namespace
}  // namespace vyn::methodology
