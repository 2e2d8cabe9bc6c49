#include "sensor/pkg/hardware/power.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vyn::hardware {
namespace {

using namespace std::chrono_literals;

// Polls (in real time, bounded) until cond holds.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::optional<PowerStateType> TakeWithin(const PowerStates& slot, std::chrono::milliseconds limit = 5s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  return slot->Take(ctx);
}

TEST(PowerHandover, DeliversChangesAndDropsRepeats) {
  PowerHandover p;
  EXPECT_EQ(p.State(), PowerStateType::kUnknown);
  auto slot = p.Listen(Context::Background());
  ASSERT_TRUE(slot && *slot);

  p.Notify(PowerStateType::kSleep);
  EXPECT_EQ(TakeWithin(*slot), PowerStateType::kSleep);
  p.Notify(PowerStateType::kSleep);  // a second suspend report
  p.Notify(PowerStateType::kWake);
  EXPECT_EQ(TakeWithin(*slot), PowerStateType::kWake);
  EXPECT_EQ(p.State(), PowerStateType::kWake);
  EXPECT_FALSE((*slot)->TryTake());
}

TEST(PowerHandover, OnlyTheNewestWaitingStateIsSeen) {
  PowerHandover p;
  // Reported before anyone listens: the incoming slot keeps the newest.
  p.Notify(PowerStateType::kSleep);
  p.Notify(PowerStateType::kWake);
  auto slot = p.Listen(Context::Background());
  ASSERT_TRUE(slot);
  EXPECT_EQ(TakeWithin(*slot), PowerStateType::kWake);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE((*slot)->TryTake());
}

// A busy receiver must never leave PowerState() at "sleep" while awake.
TEST(PowerHandover, BusyReceiverIsNeverLeftAsleep) {
  PowerHandover p;
  auto slot = p.Listen(Context::Background());
  ASSERT_TRUE(slot);
  p.Notify(PowerStateType::kWake);
  ASSERT_EQ(TakeWithin(*slot), PowerStateType::kWake);

  // "sleep" arrives while the receiver is busy and is not taken...
  p.Notify(PowerStateType::kSleep);
  ASSERT_TRUE(Eventually([&] { return p.State() == PowerStateType::kSleep; }));
  // ...then "wake" arrives: the recorded state follows it, and since the
  // receiver never saw the sleep there is nothing for it to act on.
  p.Notify(PowerStateType::kWake);
  ASSERT_TRUE(Eventually([&] { return p.State() == PowerStateType::kWake; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE((*slot)->TryTake());

  // Once the receiver did take a sleep, the wake is delivered.
  p.Notify(PowerStateType::kSleep);
  ASSERT_EQ(TakeWithin(*slot), PowerStateType::kSleep);
  p.Notify(PowerStateType::kWake);
  EXPECT_EQ(TakeWithin(*slot), PowerStateType::kWake);
}

TEST(PowerHandover, OneListenerAtATimeAndStateKeptAcrossPeriods) {
  PowerHandover p;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto slot = p.Listen(ctx);
  ASSERT_TRUE(slot);
  auto second = p.Listen(Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "already listening for sleep state changes");

  p.Notify(PowerStateType::kSleep);
  ASSERT_EQ(TakeWithin(*slot), PowerStateType::kSleep);

  // The end of the listening context closes the slot.
  cancel();
  EXPECT_EQ(TakeWithin(*slot, 2s), std::nullopt);
  ASSERT_TRUE(Eventually([&] { return !p.Listening(); }));
  EXPECT_EQ(p.State(), PowerStateType::kSleep);

  auto again = p.Listen(Context::Background());
  ASSERT_TRUE(again);
  p.Stop();
  EXPECT_TRUE((*again)->Ready());  // closed
  EXPECT_EQ((*again)->TryTake(), std::nullopt);
  p.Stop();  // idempotent
  EXPECT_EQ(p.State(), PowerStateType::kSleep);
}

TEST(PowerHandover, SleepDelayIsReleasedOnceTheSleepWasTaken) {
  PowerHandover p;
  std::atomic<int> released{0};
  auto slot = p.Listen(Context::Background(), [&] { ++released; });
  ASSERT_TRUE(slot);
  p.Notify(PowerStateType::kSleep);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(released.load(), 0);  // still waiting for the receiver
  ASSERT_EQ(TakeWithin(*slot), PowerStateType::kSleep);
  ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));

  p.Notify(PowerStateType::kWake);
  ASSERT_EQ(TakeWithin(*slot), PowerStateType::kWake);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released.load(), 1);  // only sleeps hold the machine

  // A wake that overtakes an untaken sleep keeps the delay for the next one.
  p.Notify(PowerStateType::kSleep);
  ASSERT_TRUE(Eventually([&] { return p.State() == PowerStateType::kSleep; }));
  p.Notify(PowerStateType::kWake);
  ASSERT_TRUE(Eventually([&] { return p.State() == PowerStateType::kWake; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released.load(), 1);
}

}  // namespace
}  // namespace vyn::hardware
