#include "sensor/pkg/hardware/fake_hardware.h"

#include <gtest/gtest.h>

#include "sensor/pkg/base/log.h"

namespace vyn::hardware {
namespace {

using namespace std::chrono_literals;

// The fake stands in for the platform layer in the sensor's tests, so it
// must keep the listener contracts the real one keeps.
TEST(FakeHardware, NetworkChangesFollowTheListenerContract) {
  FakeHardware hw;
  const NetworkInterface eth{.Name = "eth0", .Type = InterfaceType::kEthernet, .LocalIP = "198.51.100.2"};
  EXPECT_FALSE(hw.EmitNetworkChange(eth));  // nobody listens
  EXPECT_EQ(hw.ActiveNetworkInterface(), eth);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto slot = hw.ListenNetworkChanges(ctx);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(hw.ListenNetworkChanges(ctx));
  EXPECT_TRUE(hw.EmitNetworkChange(eth));
  EXPECT_EQ((*slot)->TryTake(), eth);

  hw.MuteNetworkChanges();
  EXPECT_FALSE(hw.EmitNetworkChange(NetworkInterface{.Type = InterfaceType::kNone}));
  EXPECT_FALSE((*slot)->TryTake());
  hw.UnmuteNetworkChanges();

  cancel();
  EXPECT_TRUE((*slot)->Ready());
  EXPECT_FALSE(hw.ListeningNetworkChanges());
  EXPECT_TRUE(hw.ListenNetworkChanges(Context::Background()));  // a new period
}

TEST(FakeHardware, PowerStatesGoThroughTheRealHandOver) {
  FakeHardware hw;
  auto slot = hw.ListenPowerState(Context::Background());
  ASSERT_TRUE(slot && *slot);
  ASSERT_TRUE(hw.NotifyPowerEvent(PowerStateType::kSleep));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_EQ((*slot)->Take(ctx), PowerStateType::kSleep);
  EXPECT_EQ(hw.PowerState(), PowerStateType::kSleep);
  hw.Stop();
  EXPECT_TRUE((*slot)->Ready());
  EXPECT_EQ(hw.StopCalls(), 1);

  // A machine without a power source: no slot and no error.
  FakeHardware bare;
  bare.SetPowerSourceAvailable(false);
  log::Capture logs;
  auto none = bare.ListenPowerState(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace vyn::hardware
