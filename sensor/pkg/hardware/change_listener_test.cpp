/*
 * Tests ChangeListener on a FakeClock, with a read function that returns the interface set by the
 * test under mu_. There are no fixed sleeps: the tests step fake time and use AwaitTimers(1) as
 * the signal that the listener has finished a read and re-armed. Start and Poll wrap this, one
 * read per 2 s period, so each test can count reads and trace the two-read debounce. WakeTest adds
 * an eventfd wake source that the test writes to.
 */
#include "sensor/pkg/hardware/change_listener.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "sensor/pkg/base/log.h"

namespace vyn::hardware {
namespace {

using namespace std::chrono_literals;

NetworkInterface Iface(const char* name, const char* ip) {
  return {.Name = name, .Type = InterfaceType::kEthernet, .LocalIP = ip};
}

// A listener on a fake clock whose reads return whatever the test set.
class ListenerTest : public ::testing::Test {
 protected:
  // Every test begins with a listener without a wake source; WakeTest replaces it through Make.
  ListenerTest() : clock_(std::make_shared<FakeClock>()) { Make({}); }
  // Stop ends the task, which has already closed its own duplicate, before the test's original
  // descriptor is closed.
  ~ListenerTest() override {
    listener_->Stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void Make(ChangeListener::WakeSource wake) {
    listener_ = std::make_unique<ChangeListener>(
        clock_, 2s, [this](const Context&) { return Read(); }, std::move(wake));
  }

  // Runs on the listener task while the test thread calls Set, hence the lock. Failing reads are
  // counted too.
  Result<NetworkInterface> Read() {
    std::lock_guard lock(mu_);
    ++reads_;
    if (fail_) return Failf("netlink broke");
    return current_;
  }
  void Set(NetworkInterface i) {
    std::lock_guard lock(mu_);
    current_ = std::move(i);
  }
  void SetFailing(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

  // The background context never ends, so only Stop or a test's own cancel ends the period.
  NetworkChanges Start(const Context& ctx = Context::Background()) {
    auto slot = listener_->Listen(ctx);
    EXPECT_TRUE(slot);
    EXPECT_TRUE(clock_->AwaitTimers(1));  // the first read is done
    return slot ? *slot : nullptr;
  }
  // One poll period: the read it triggers is done when the timer is re-armed.
  void Poll() {
    clock_->Advance(2s);
    ASSERT_TRUE(clock_->AwaitTimers(1));
  }

  std::shared_ptr<FakeClock> clock_;
  std::mutex mu_;
  NetworkInterface current_;
  bool fail_ = false;
  int reads_ = 0;
  int wake_fd_ = -1;
  std::unique_ptr<ChangeListener> listener_;
};

// Read 1 sees eth0 once, so nothing is delivered; read 2 is the second consecutive sighting and is
// delivered. wlan0 likewise needs two polls, and later identical reads deliver nothing.
TEST_F(ListenerTest, AChangeSeenOnTwoPollsIsDeliveredOnce) {
  Set(Iface("eth0", "198.51.100.2"));
  auto slot = Start();  // read 1
  EXPECT_FALSE(slot->TryTake());
  Poll();  // read 2: stable
  EXPECT_EQ(slot->TryTake(), Iface("eth0", "198.51.100.2"));

  Set(Iface("wlan0", "198.51.100.3"));
  Poll();
  EXPECT_FALSE(slot->TryTake());
  Poll();
  EXPECT_EQ(slot->TryTake(), Iface("wlan0", "198.51.100.3"));
  Poll();
  Poll();
  EXPECT_FALSE(slot->TryTake());
}

// .99 is seen on only one read before .2 returns, so it never reaches two consecutive sightings.
// The restored .2 equals the stable value, so it is not a change either.
TEST_F(ListenerTest, AChangeRevertedAfterOnePollIsNotDelivered) {
  Set(Iface("eth0", "198.51.100.2"));
  auto slot = Start();
  Poll();
  ASSERT_TRUE(slot->TryTake());

  Set(Iface("eth0", "198.51.100.99"));
  Poll();
  Set(Iface("eth0", "198.51.100.2"));
  Poll();
  Poll();
  EXPECT_FALSE(slot->TryTake());
}

// eth0 is put in the slot after the first Poll but never taken. wlan0 becomes stable two polls
// later and replaces it.
TEST_F(ListenerTest, UntakenChangesKeepOnlyTheNewest) {
  Set(Iface("eth0", "198.51.100.2"));
  auto slot = Start();
  Poll();
  Set(Iface("wlan0", "198.51.100.3"));
  Poll();
  Poll();
  // The receiver was busy for both: it gets the current one, once.
  EXPECT_EQ(slot->TryTake(), Iface("wlan0", "198.51.100.3"));
  EXPECT_FALSE(slot->TryTake());
}

TEST_F(ListenerTest, MuteSuppressesDeliveryButPollingGoesOn) {
  Set(Iface("eth0", "198.51.100.2"));
  auto slot = Start();
  Poll();
  ASSERT_TRUE(slot->TryTake());

  listener_->Mute();
  EXPECT_TRUE(listener_->Muted());
  Set(Iface("wlan0", "198.51.100.3"));
  const int before = Reads();
  Poll();
  Poll();
  // Two more reads prove that polling continued while muted.
  EXPECT_EQ(Reads(), before + 2);
  EXPECT_FALSE(slot->TryTake());

  // Unmuting does not replay what became stable meanwhile...
  listener_->Unmute();
  // wlan0 became stable while muted, so reading it again is not a change.
  Poll();
  EXPECT_FALSE(slot->TryTake());
  // ...but the next change is delivered.
  Set(Iface("eth0", "198.51.100.2"));
  Poll();
  Poll();
  EXPECT_EQ(slot->TryTake(), Iface("eth0", "198.51.100.2"));
}

// Besides the single-listener rule, checks that cancelling the context closes the slot and ends
// the period.
TEST_F(ListenerTest, OneListenerAndTheSlotClosesWithTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto slot = Start(ctx);
  auto second = listener_->Listen(Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "already listening for network changes");

  cancel();
  auto [wait, done] = WithTimeout(Context::Background(), 5s);
  EXPECT_EQ(slot->Take(wait), std::nullopt);
  // Take returned nullopt; Ready being true shows the slot closed rather than the 5 s wait running
  // out.
  EXPECT_TRUE(slot->Ready());  // closed, not timed out

  // Listening again is allowed once the old period ended.
  std::optional<Result<NetworkChanges>> again;
  // Forget runs on the task shortly after cancel, so Listen may still fail for a moment; this
  // retries up to 500 times, 1 ms apart.
  for (int i = 0; i < 500 && !(again && *again); ++i) {
    again = listener_->Listen(Context::Background());
    if (!*again) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(again && *again);
  listener_->Stop();
  // Stop closes the slot of the second period as well.
  EXPECT_TRUE((**again)->Ready());
}

// The failed read neither delivers nor resets the debouncer, so the next good read still counts as
// eth0's second sighting.
TEST_F(ListenerTest, ReadErrorsAreLoggedAndSkipped) {
  log::Capture logs;
  Set(Iface("eth0", "198.51.100.2"));
  auto slot = Start();
  SetFailing(true);
  Poll();
  EXPECT_TRUE(logs.Has("Error getting active network interface: "));
  EXPECT_FALSE(slot->TryTake());
  SetFailing(false);
  Poll();  // the second good read, after the skipped round
  EXPECT_EQ(slot->TryTake(), Iface("eth0", "198.51.100.2"));
}

class WakeTest : public ListenerTest {
 protected:
  WakeTest() {
    // The test keeps this descriptor; open hands the listener a dup, which the listener closes
    // through close.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ChangeListener::WakeSource w;
    w.open = [fd = wake_fd_] { return ::dup(fd); };
    // Reads the eventfd counter back to zero so poll stops reporting it ready.
    w.drain = [](int fd) {
      std::uint64_t n;
      [[maybe_unused]] auto r = ::read(fd, &n, sizeof(n));
    };
    w.close = [](int fd) { ::close(fd); };
    Make(std::move(w));
  }
};

// Writing 1 to the eventfd makes the listener's duplicate readable.
TEST_F(WakeTest, ANotificationBringsTheNextReadForward) {
  Set(Iface("eth0", "198.51.100.2"));
  auto slot = Start();
  const int before = Reads();
  std::uint64_t one = 1;
  ASSERT_EQ(::write(wake_fd_, &one, sizeof(one)), 8);
  // Step fake time until the read happens; it must come after the settling
  // delay, well before the poll period.
  Duration advanced{0};
  // Fake time moves in 10 ms steps with short real sleeps so the task can react. The 1900 ms bound
  // stays under the 2 s period, so a read from the ordinary timer would fail the check below.
  while (Reads() == before && advanced < 1900ms) {
    clock_->Advance(10ms);
    advanced += 10ms;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(Reads(), before + 1);
  EXPECT_GE(advanced, ChangeListener::kSettle);
  EXPECT_LT(advanced, 1900ms);
}

}  // namespace
}  // namespace vyn::hardware
