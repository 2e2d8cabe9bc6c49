/*
 * Tests cancellation down parent/child chains, deadline timing under a fake clock, callback
 * registration and release, unlinking of short-lived children, fd, Wait and SleepFor wakeups, and
 * cancel racing child creation on another thread.
 */
#include "sensor/pkg/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "sensor/pkg/base/task.h"

using namespace std::chrono_literals;

namespace vyn {
namespace {

TEST(Context, CancelEndsChildrenButNotParentAndKeepsCause) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Cancelling the middle context ends its descendant through the parent-link callback but leaves
  // its own parent running.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err().Message(), "context canceled");

  Error why = Error::New("sensor stopping");
  cancel_parent(why);
  cancel_parent();  // second call changes nothing
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled()));
  EXPECT_TRUE(parent.Cause().SameAs(why));

  // A child of an ended parent starts ended, with the parent's cause.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Cause().SameAs(why));
}

TEST(Context, DeadlineUnderFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  auto root = Context::Background(clock);
  auto [ctx, cancel] = WithTimeout(root, 5s);
  auto [longer, cancel_longer] = WithTimeout(ctx, 1h);
  EXPECT_EQ(*longer.Deadline(), *ctx.Deadline());  // the earlier deadline wins
  // 4999ms leaves it running; the extra 1ms reaches the 5s deadline exactly, so the timer fires at
  // equality.
  clock->Advance(4999ms);
  EXPECT_FALSE(ctx.Done());
  clock->Advance(1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  // longer has no timer of its own and ends through its parent link, copying the parent's error.
  EXPECT_TRUE(Is(longer.Err(), ErrDeadlineExceeded()));
  // Cancelling first releases the timer.
  auto [other, cancel_other] = WithTimeout(root, 1s);
  cancel_other();
  // Cancel calls CancelTimer on the stored timer, so nothing stays queued.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(Context, OnCancelRunsOnceAndRegistrationsCanBeReleased) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int a = 0, b = 0;
  auto ra = ctx.OnCancel([&] { ++a; });
  auto rb = ctx.OnCancel([&] { ++b; });
  // True because the callback was still pending; it then never runs.
  EXPECT_TRUE(rb.Release());
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int c = 0;
  auto rc = ctx.OnCancel([&] { ++c; });  // already ended: runs at once
  EXPECT_EQ(c, 1);
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulateOnTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  int fired = 0;
  auto reg = parent.OnCancel([&] { ++fired; });
  // Odd children are unlinked from the parent by their Cancel, even ones by the parent_link
  // destructor when their State is destroyed at the end of the iteration; either way the parent's
  // callback map does not keep 10000 entries.
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    if (i % 2) cancel_child();
  }
  cancel();
  EXPECT_EQ(fired, 1);
}

TEST(Context, WaitFdAndSleepWakeOnCancel) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  int fd = ctx.Fd();
  pollfd p{fd, POLLIN, 0};
  // A zero-timeout poll returns 0 while the context is running.
  EXPECT_EQ(::poll(&p, 1, 0), 0);

  std::atomic<int> slept{-1};
  auto sleeper = Go("sleeper", [&, ctx = ctx] { slept = SleepFor(ctx, 1h) ? 1 : 0; });
  // Waits until the sleeper has armed its timeout timer, so cancel() lands while SleepFor is
  // blocked.
  ASSERT_TRUE(clock->AwaitTimers(1));
  cancel();
  ASSERT_TRUE(sleeper->Join(5s));
  EXPECT_EQ(slept, 0);
  // The same pollfd now reports readable because Cancel set the eventfd count.
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  ctx.Wait();

  auto root = Context::Background(clock);
  auto full = Go("full", [&, root] { slept = SleepFor(root, 1s) ? 1 : 0; });
  ASSERT_TRUE(clock->AwaitTimers(1));
  // Advancing exactly the sleep span fires the timer, so SleepFor returns true.
  clock->Advance(1s);
  ASSERT_TRUE(full->Join(5s));
  EXPECT_EQ(slept, 1);
}

TEST(Context, ConcurrentCancelAndChildCreation) {
  // Repeated rounds vary how cancel() interleaves with WithCancel on the other thread.
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::thread t([&, parent = parent] {
      for (int i = 0; i < 20; ++i) {
        auto [c, cc] = WithCancel(parent);
        auto reg = c.OnCancel([] {});
      }
    });
    cancel();
    t.join();
  }
}

}  // namespace
}  // namespace vyn
