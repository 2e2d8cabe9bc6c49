/*
 * Tests that FakeClock runs due timers in deadline order at their own times, including timers
 * added by callbacks, that its wall clock follows steady time and can jump, that SystemClock's
 * CancelTimer waits for a running callback, and that stopping or destroying a Timer prevents its
 * callback.
 */
#include "sensor/pkg/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

using namespace std::chrono_literals;

namespace vyn {
namespace {

TEST(FakeClock, AdvanceRunsDueTimersInOrderAtTheirOwnTime) {
  FakeClock clock;
  const auto start = clock.SteadyNow();
  std::vector<std::pair<int, Duration>> fired;
  clock.AfterFunc(3s, [&] { fired.emplace_back(3, clock.SteadyNow() - start); });
  clock.AfterFunc(1s, [&] {
    fired.emplace_back(1, clock.SteadyNow() - start);
    // A timer added by a callback within the span fires in the same Advance.
    clock.AfterFunc(1s, [&] { fired.emplace_back(2, clock.SteadyNow() - start); });
  });
  auto late = clock.AfterFunc(10s, [&] { fired.emplace_back(10, clock.SteadyNow() - start); });
  clock.Advance(5s);
  // Timers at 1 s, 2 s (added by the first callback) and 3 s fire within 5 s; the 10 s one does
  // not.
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(fired[1], std::make_pair(2, Duration(2s)));
  EXPECT_EQ(fired[2], std::make_pair(3, Duration(3s)));
  EXPECT_EQ(clock.SteadyNow() - start, 5s);
  // late is still pending, so the first cancel returns true and the second false.
  EXPECT_TRUE(clock.CancelTimer(late));
  EXPECT_FALSE(clock.CancelTimer(late));
  clock.Advance(1h);
  EXPECT_EQ(fired.size(), 3u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClock, WallFollowsSteadyAndCanJump) {
  FakeClock clock;
  // The default start in seconds times 1000.
  EXPECT_EQ(clock.NowUnixMilli(), 1767225600000);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.NowUnixMilli(), 1767225601500);
  clock.SetWall(WallTime(1s));
  // SetWall changes wall time only, so the earlier advance no longer shows and the reading is
  // 1000.
  EXPECT_EQ(clock.NowUnixMilli(), 1000);
}

TEST(SystemClock, TimerFiresAndCancelWaitsForARunningCallback) {
  auto clock = SystemClock();
  std::promise<void> fired;
  clock->AfterFunc(1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);

  // Cancel while the callback runs: Cancel returns only after it finished.
  std::atomic<bool> entered{false}, finished{false};
  auto id = clock->AfterFunc(0ms, [&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!entered) std::this_thread::yield();
  // The timer was already popped, so cancel returns false, but only after the 50 ms callback has
  // finished.
  EXPECT_FALSE(clock->CancelTimer(id));
  EXPECT_TRUE(finished);
}

TEST(Timer, StoppingOrDestroyingPreventsTheCallback) {
  auto clock = std::make_shared<FakeClock>();
  int fired = 0;
  {
    // Destroyed at the end of the block before any advance, so it never fires.
    Timer t(clock, 1s, [&] { ++fired; });
  }
  Timer kept(clock, 1s, [&] { ++fired; });
  Timer stopped(clock, 1s, [&] { ++fired; });
  EXPECT_TRUE(stopped.Stop());
  clock->Advance(2s);
  // Only kept fires.
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace vyn
