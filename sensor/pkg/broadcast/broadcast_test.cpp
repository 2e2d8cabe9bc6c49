#include "sensor/pkg/broadcast/broadcast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sensor/pkg/base/task.h"

using namespace std::chrono_literals;

namespace vyn::broadcast {
namespace {

std::vector<int> Drain(Queue<int>& q) {
  std::vector<int> out;
  while (auto v = q.TryRecv()) out.push_back(*v);
  return out;
}

TEST(Broadcaster, FullQueueDropsForThatSubscriberOnlyAndReportsEachDrop) {
  std::vector<int> dropped;
  auto ch = NewNonBlockingChannel<int>(3, [&](const int& v) { dropped.push_back(v); });
  Context ctx;
  auto stuck = ch->Subscribe(ctx);  // never read until the end
  auto even = ch->SubscribeWithFilter(ctx, [](const int& v) { return v % 2 == 0; });
  auto none = ch->SubscribeWithFilter(ctx, nullptr);

  std::vector<int> got_even;
  for (int i = 0; i < 6; ++i) {
    ch->Publish(i);
    while (auto v = even->TryRecv()) got_even.push_back(*v);
  }
  EXPECT_EQ(Drain(*stuck), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(dropped, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(got_even, (std::vector<int>{0, 2, 4}));
  EXPECT_TRUE(Drain(*none).empty());
}

TEST(Broadcaster, SubscriptionEndsWithItsContext) {
  auto ch = NewNonBlockingChannel<int>(8);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context other;
  auto sub = ch->Subscribe(ctx);
  auto keep = ch->Subscribe(other);
  ch->Publish(1);
  EXPECT_EQ(ch->Subscribers(), 2u);

  cancel();
  EXPECT_TRUE(sub->Closed());
  EXPECT_EQ(ch->Subscribers(), 1u);
  ch->Publish(2);
  // What was queued before the end can still be read; nothing after it.
  EXPECT_EQ(Drain(*sub), std::vector<int>{1});
  EXPECT_EQ(Drain(*keep), (std::vector<int>{1, 2}));

  // An already ended context gives an ended subscription.
  auto late = ch->Subscribe(ctx);
  EXPECT_TRUE(late->Closed());
  EXPECT_EQ(ch->Subscribers(), 1u);
}

TEST(Broadcaster, CloseEndsEverySubscriptionButLaterOnesWork) {
  int overflows = 0;
  auto ch = NewNonBlockingChannel<int>(1, [&](const int&) { ++overflows; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto a = ch->Subscribe(ctx);
  auto b = ch->Subscribe(ctx);
  ch->Close();
  EXPECT_TRUE(a->Closed());
  EXPECT_TRUE(b->Closed());
  EXPECT_EQ(ch->Subscribers(), 0u);
  ch->Publish(1);  // reaches nobody, and a closed queue is not an overflow
  EXPECT_EQ(overflows, 0);
  cancel();  // the old subscriptions' contexts end afterwards: nothing left to do

  auto c = ch->Subscribe(Context::Background());
  ch->Publish(2);
  EXPECT_EQ(Drain(*c), std::vector<int>{2});
}

TEST(Broadcaster, WithModifierPublishesTheModifiedElement) {
  auto ch = NewNonBlockingChannel<std::string>(4);
  auto sub = ch->Subscribe(Context::Background());
  auto pub = ch->WithModifier([](const std::string& s) { return "ns." + s; });
  pub->Publish("x");
  EXPECT_EQ(sub->TryRecv(), "ns.x");
}

TEST(Broadcaster, OutlivedByItsSubscriptionsContexts) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Subscription<int> sub;
  {
    auto ch = NewNonBlockingChannel<int>(4);
    sub = ch->Subscribe(ctx);
  }
  EXPECT_TRUE(sub->Closed());
  cancel();  // must not touch the destroyed broadcaster
}

// Cancel and Close racing on the same subscriptions while publishers run:
// every queue ends closed, nothing is left registered, and (under the
// sanitizers) nothing is touched after it is gone.
TEST(Broadcaster, CancelCloseAndPublishRace) {
  auto ch = NewNonBlockingChannel<int>(4, [](const int&) {});
  std::atomic<bool> stop{false};
  std::vector<std::shared_ptr<Task>> publishers;
  for (int p = 0; p < 2; ++p) {
    publishers.push_back(Go("publisher", [ch, &stop] {
      for (int i = 0; !stop; ++i) ch->Publish(i);
    }));
  }
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<Subscription<int>, CancelFunc>> subs;
    for (int i = 0; i < 4; ++i) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      subs.emplace_back(ch->Subscribe(ctx), cancel);
    }
    auto canceller = Go("canceller", [subs] {
      for (auto& s : subs) s.second();
    });
    ch->Close();
    ASSERT_TRUE(canceller->Join(10s));
    for (auto& s : subs) EXPECT_TRUE(s.first->Closed());
  }
  stop = true;
  for (auto& t : publishers) ASSERT_TRUE(t->Join(10s));
  EXPECT_EQ(ch->Subscribers(), 0u);
}

TEST(Broadcaster, SubscribeCancelChurnLeavesNothingBehind) {
  auto ch = NewNonBlockingChannel<int>(128);
  Context parent;
  for (int i = 0; i < 10000; ++i) {
    auto [ctx, cancel] = WithCancel(parent);
    auto sub = ch->Subscribe(ctx);
    ch->Publish(i);
    cancel();
    ASSERT_TRUE(sub->Closed());
  }
  EXPECT_EQ(ch->Subscribers(), 0u);
}

}  // namespace
}  // namespace vyn::broadcast
