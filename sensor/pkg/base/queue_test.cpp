/*
 * Tests for the bounded Queue, the WaitAny selector and LatestSlot. They check that sends are
 * dropped when the queue is full, that items drain after close, and that order stays first in
 * first out as the ring grows and wraps. They also cover ending through a Context, hand-over at
 * zero capacity, and WaitAny waking on an item that arrives after it starts to wait. Threads come
 * from Go and are joined with a time limit, so a hang fails the test instead of stalling the
 * suite.
 */
#include "sensor/pkg/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sensor/pkg/base/task.h"

using namespace std::chrono_literals;

namespace vyn {
namespace {

// With capacity 2 the third TrySend is refused while the queue is full, and the second Close is
// expected to change nothing. Items queued before Close are still handed out; only once both are
// taken does Recv report nothing and Drained hold.
TEST(Queue, TrySendDropsWhenFullOrClosedAndRecvDrainsAfterClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  q.Close();
  q.Close();
  EXPECT_FALSE(q.TrySend(4));
  Context ctx;
  EXPECT_EQ(q.Recv(ctx), 1);
  EXPECT_EQ(q.TryRecv(), 2);
  EXPECT_FALSE(q.Recv(ctx));
  EXPECT_TRUE(q.Drained());
}

TEST(Queue, StaysFirstInFirstOutAsTheRingGrowsAndWraps) {
  // Capacities below, at and above the first ring's size; offers and takes
  // of varying counts make the ring grow while its items wrap around.
  for (std::size_t capacity : {3u, 7u, 20u}) {
    Queue<std::string> q(capacity);
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 60; ++round) {
      // Every fourth round offers up to 1000 items, more than any capacity here, so the queue must
      // fill exactly to capacity. Other rounds offer 1 to 5 items and take 1 to 3, so the count
      // rises and falls while the read position wraps.
      const bool fill = round % 4 == 3;
      const int offers = fill ? 1000 : 1 + round % 5;
      // The loop stops at the first refused send, so next_in counts only accepted items and stays
      // the next value expected out.
      for (int i = 0; i < offers && q.TrySend(std::to_string(next_in)); ++i) ++next_in;
      ASSERT_LE(q.Len(), capacity);
      if (fill) {
        EXPECT_EQ(q.Len(), capacity) << "capacity " << capacity;
      }
      for (int i = 0; i < 1 + round % 3 && next_out < next_in; ++i) {
        ASSERT_EQ(q.TryRecv(), std::to_string(next_out++)) << "capacity " << capacity;
      }
    }
  }
}

TEST(Queue, RecvAndSendEndWithTheContext) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> got_nothing{false};
  // The init-capture copies ctx into the thread; q and got_nothing are taken by reference and
  // outlive the Join below.
  auto t = Go("recv", [&, ctx = ctx] { got_nothing = !q.Recv(ctx).has_value(); });
  std::this_thread::sleep_for(10ms);  // let it block; the assertion does not depend on it
  cancel();
  ASSERT_TRUE(t->Join(5s));
  EXPECT_TRUE(got_nothing);

  // Once ctx has ended, Send on a full queue is expected to return false instead of blocking.
  ASSERT_TRUE(q.TrySend(1));
  EXPECT_FALSE(q.Send(ctx, 2));  // full and ended
}

// With capacity 0, TrySend succeeds only while a receiver waits in Recv, so the loop below spins
// until the thread blocks there. After that thread has taken 7, nobody waits, so the next TrySend
// fails again.
TEST(Queue, ZeroCapacityHandsOverOnlyToAWaitingReceiver) {
  Queue<int> q(0);
  EXPECT_FALSE(q.TrySend(1));
  Context ctx;
  std::atomic<int> got{0};
  auto t = Go("recv", [&] { got = q.Recv(ctx).value_or(-1); });
  while (!q.TrySend(7)) std::this_thread::yield();
  ASSERT_TRUE(t->Join(5s));
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(q.TrySend(8));
}

TEST(WaitAny, ReturnsTheReadySourceAndWakesOnLateArrival) {
  Queue<int> a(1), b(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(b.TrySend(5));
  // b already holds an item, so index 1 comes back without sleeping.
  EXPECT_EQ(WaitAny({&a, &b, &ctx}), 1);
  ASSERT_EQ(b.TryRecv(), 5);

  auto t = Go("late", [&] {
    std::this_thread::sleep_for(5ms);
    a.TrySend(1);
  });
  // Nothing is ready now, so WaitAny must sleep and be woken by the late TrySend on a, returning
  // 0.
  EXPECT_EQ(WaitAny({&a, &b, &ctx}), 0);
  t->Join();

  // A dropped (null) source is skipped; a closed one is ready.
  b.Close();
  EXPECT_EQ(WaitAny({nullptr, &b}), 1);
  cancel();
  EXPECT_EQ(WaitAny({nullptr, &ctx}), 1);
  // A list with only null entries has no source left and gives -1.
  EXPECT_EQ(WaitAny({nullptr}), -1);
}

// Four producers push 8000 items through a queue of 1000 while the consumer sleeps in WaitAny
// between drains; a lost wake-up would leave it blocked for good.
TEST(WaitAny, ManyProducersNoLostWakeups) {
  Queue<int> q(1000);
  Context ctx;
  constexpr int kPerThread = 2000;
  std::vector<std::shared_ptr<Task>> producers;
  for (int p = 0; p < 4; ++p) {
    producers.push_back(Go("producer", [&] {
      for (int i = 0; i < kPerThread; ++i) {
        while (!q.TrySend(i)) std::this_thread::yield();
      }
    }));
  }
  int received = 0;
  while (received < 4 * kPerThread) {
    ASSERT_EQ(WaitAny({&q}), 0);
    while (q.TryRecv()) ++received;
  }
  for (auto& p : producers) p->Join();
}

// Set overwrites an unread value, so Take yields 2 and the slot is then empty; after Close, Take
// returns nothing.
TEST(LatestSlot, KeepsOnlyTheNewest) {
  LatestSlot<int> s;
  s.Set(1);
  s.Set(2);
  Context ctx;
  EXPECT_EQ(s.Take(ctx), 2);
  EXPECT_FALSE(s.TryTake());
  s.Close();
  EXPECT_FALSE(s.Take(ctx));
}

}  // namespace
}  // namespace vyn
