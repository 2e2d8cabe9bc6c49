// Sleep and wake through logind's signal, against a private dbus-daemon
// with a stand-in for logind (the system bus address is pointed at it).
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/hardware/linux/linux_hardware.h"
#include "sensor/pkg/hardware/testutil/fake_logind.h"

namespace vyn::hardware::os {
namespace {

using namespace std::chrono_literals;
using testutil::FakeLogind;
using testutil::PrivateBus;

// Checks cond every 2ms and returns true as soon as it holds, so a test waits only as long as the
// asynchronous bus work takes. It returns false once limit has passed without cond holding.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Takes the next state under a context that expires after limit. It yields nullopt when nothing
// arrives in time or the slot is closed, which the tests use to assert that no state came.
std::optional<PowerStateType> TakeWithin(const PowerStates& slot, std::chrono::milliseconds limit = 5s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  return slot->Take(ctx);
}

class LogindTest : public ::testing::Test {
 protected:
  // One private daemon serves the whole suite. Its address is exported before any LinuxHardware is
  // built, because the watcher connects to DBUS_SYSTEM_BUS_ADDRESS when that is set.
  static void SetUpTestSuite() {
    bus_ = new PrivateBus();
    if (bus_->ok()) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    delete bus_;
    bus_ = nullptr;
  }
  // Skips rather than fails when the daemon could not start. Each test then gets a fresh fake
  // logind and a fresh LinuxHardware, so inhibitor counts start at zero.
  void SetUp() override {
    if (!bus_->ok()) {
      GTEST_SKIP() << "dbus-daemon could not be started";
    }
    logind_ = std::make_unique<FakeLogind>(bus_->address(), true);
    ASSERT_TRUE(logind_->ok());
    hw_ = std::make_unique<LinuxHardware>(LinuxOptions{});
  }
  // The hardware is stopped and dropped before the fake logind it talks to is destroyed.
  void TearDown() override {
    if (hw_) hw_->Stop();
    hw_.reset();
    logind_.reset();
  }

  static PrivateBus* bus_;
  std::unique_ptr<FakeLogind> logind_;
  std::unique_ptr<LinuxHardware> hw_;
};
PrivateBus* LogindTest::bus_ = nullptr;

TEST_F(LogindTest, SleepAndWakeWithTheSleepDelay) {
  auto slot = hw_->ListenPowerState(Context::Background());
  ASSERT_TRUE(slot);
  ASSERT_TRUE(*slot);
  // A delay inhibitor is held while awake.
  EXPECT_EQ(logind_->InhibitCalls(), 1);
  EXPECT_TRUE(logind_->InhibitorHeld());
  EXPECT_EQ(hw_->PowerState(), PowerStateType::kUnknown);

  logind_->EmitPrepareForSleep(true);
  // The machine may sleep only after the sensor took the "sleep".
  ASSERT_TRUE(Eventually([&] { return hw_->PowerState() == PowerStateType::kSleep; }));
  // The pause shows that the inhibitor outlives the state change itself. It is let go only after
  // the listener has taken the sleep from the slot, as the next two checks show.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(logind_->InhibitorHeld());
  EXPECT_EQ(TakeWithin(*slot), PowerStateType::kSleep);
  EXPECT_TRUE(Eventually([&] { return !logind_->InhibitorHeld(); }));

  logind_->EmitPrepareForSleep(false);
  EXPECT_EQ(TakeWithin(*slot), PowerStateType::kWake);
  EXPECT_EQ(hw_->PowerState(), PowerStateType::kWake);
  // A new delay for the next sleep.
  EXPECT_TRUE(Eventually([&] { return logind_->InhibitCalls() == 2 && logind_->InhibitorHeld(); }));
}

TEST_F(LogindTest, SignalsFromOtherClientsAreIgnored) {
  auto slot = hw_->ListenPowerState(Context::Background());
  ASSERT_TRUE(slot && *slot);
  // A second client emits the same signal. Because the watcher compares each sender with the
  // current owner of the logind name, 300ms with nothing queued counts as ignored.
  FakeLogind impostor(bus_->address(), false);
  ASSERT_TRUE(impostor.ok());
  impostor.EmitPrepareForSleep(true);
  EXPECT_EQ(TakeWithin(*slot, 300ms), std::nullopt);
  EXPECT_EQ(hw_->PowerState(), PowerStateType::kUnknown);

  // The real one still gets through.
  logind_->EmitPrepareForSleep(true);
  EXPECT_EQ(TakeWithin(*slot), PowerStateType::kSleep);
}

TEST_F(LogindTest, OneListenerAndAPromptStop) {
  auto slot = hw_->ListenPowerState(Context::Background());
  ASSERT_TRUE(slot && *slot);
  auto second = hw_->ListenPowerState(Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "already listening for sleep state changes");

  const auto start = std::chrono::steady_clock::now();
  // Stop has to return within a second, since the bus thread also polls a stop descriptor and does
  // not wait for bus traffic.
  hw_->StopListeningPowerState();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // A closed slot with nothing queued reports Ready, while TryTake gives nullopt.
  EXPECT_TRUE((*slot)->Ready());  // closed
  EXPECT_EQ((*slot)->TryTake(), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return !logind_->InhibitorHeld(); }));

  // Listening again works and keeps the recorded state.
  ASSERT_TRUE(hw_->NotifyPowerEvent(PowerStateType::kWake));
  auto again = hw_->ListenPowerState(Context::Background());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(TakeWithin(*again), PowerStateType::kWake);
  logind_->EmitPrepareForSleep(true);
  EXPECT_EQ(TakeWithin(*again), PowerStateType::kSleep);
}

TEST_F(LogindTest, TheEndOfTheContextEndsListening) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto slot = hw_->ListenPowerState(ctx);
  ASSERT_TRUE(slot && *slot);
  ASSERT_TRUE(Eventually([&] { return logind_->InhibitorHeld(); }));
  cancel();
  // Cancelling ctx closes the slot, so Take ends with nullopt well before the 2s limit.
  EXPECT_EQ(TakeWithin(*slot, 2s), std::nullopt);
  EXPECT_TRUE((*slot)->Ready());
  // Nobody listens: the machine's sleep is no longer held back.
  EXPECT_TRUE(Eventually([&] { return !logind_->InhibitorHeld(); }));
  // A new period may start once the old one ended.
  auto again = hw_->ListenPowerState(Context::Background());
  ASSERT_TRUE(again && *again);
}

// With an unreachable system bus, ListenPowerState succeeds with a null slot and a logged message
// instead of an error. The previous environment value is put back afterwards.
TEST(LogindAbsent, NoSystemBusMeansNoQueueAndNoError) {
  // Set before any thread of this test reads the environment.
  const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string saved = old ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vyn-test-bus", 1);
  log::Capture logs;
  {
    LinuxHardware hw(LinuxOptions{});
    auto slot = hw.ListenPowerState(Context::Background());
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, nullptr);
    EXPECT_TRUE(logs.Has("PrepareForSleep subscription failed"));
    EXPECT_EQ(hw.PowerState(), PowerStateType::kUnknown);
  }
  if (old) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace vyn::hardware::os
