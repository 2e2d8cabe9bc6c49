#include "sensor/pkg/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"

using namespace std::chrono_literals;

namespace vyn::scheduler {
namespace {

// Takes every stored tick; a capacity-1 queue never holds more than one.
int Take(const std::shared_ptr<TickQueue>& q) {
  int n = 0;
  while (q->TryRecv()) ++n;
  return n;
}

struct Fixture {
  explicit Fixture(std::vector<double> fractions = {0.5})
      : clock(std::make_shared<FakeClock>()),
        random(std::make_shared<FixedRandom>(std::move(fractions))),
        sched(clock, random) {}
  // Advances in steps and counts the ticks a consumer that reads after
  // every step would see.
  int CountTicks(std::shared_ptr<TickQueue> q, Duration total, Duration step = 100ms) {
    int n = 0;
    for (Duration t{}; t < total; t += step) {
      clock->Advance(step);
      n += Take(q);
    }
    return n;
  }
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<FixedRandom> random;
  Scheduler sched;
};

TEST(Scheduler, FirstTickComesOneIntervalAfterTheStaggeredStart) {
  struct Case {
    double stagger;
    double fraction;
    Duration first;  // from Schedule() to the first tick
  };
  const Case cases[] = {
      {0, 0.9, 1s},         // no stagger
      {150, 0.9, 1s},       // above 100: no stagger
      {-5, 0.9, 1s},        // negative: no stagger
      {50, 0.0, 1s},        // stagger of zero length
      {50, 0.5, 1250ms},    // half of 500 ms
      {100, 0.25, 1250ms},  // a quarter of the whole interval
      {50, 0.999999, 1499999500ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stagger " << c.stagger << " fraction " << c.fraction);
    Fixture f({c.fraction});
    auto q = f.sched.ScheduleWithStaggeredStart("k", 1s, c.stagger);
    f.clock->Advance(c.first - 1ns);
    EXPECT_EQ(Take(q), 0);
    f.clock->Advance(1ns);
    EXPECT_EQ(Take(q), 1);
    EXPECT_TRUE(*f.sched.IsRunning("k"));
    // Then one tick per interval, in phase.
    f.clock->Advance(1s - 1ns);
    EXPECT_EQ(Take(q), 0);
    f.clock->Advance(1ns);
    EXPECT_EQ(Take(q), 1);
  }
}

TEST(Scheduler, NotRunningDuringTheStaggerAndOneTimerPerSchedule) {
  Fixture f({0.5});
  auto q = f.sched.ScheduleWithStaggeredStart("k", 10s, 100);
  EXPECT_FALSE(*f.sched.IsRunning("k"));
  EXPECT_EQ(f.clock->PendingTimers(), 1u);
  f.clock->Advance(5s);
  EXPECT_TRUE(*f.sched.IsRunning("k"));
  EXPECT_EQ(f.clock->PendingTimers(), 1u);
}

TEST(Scheduler, SlowConsumerFindsExactlyOneTick) {
  Fixture f;
  auto q = f.sched.Schedule("k", 1s);
  f.clock->Advance(10s + 500ms);
  EXPECT_EQ(q->Len(), 1u);
  EXPECT_EQ(Take(q), 1);
  // Still in phase afterwards.
  f.clock->Advance(499ms);
  EXPECT_EQ(Take(q), 0);
  f.clock->Advance(1ms);
  EXPECT_EQ(Take(q), 1);
}

TEST(Scheduler, ResetPushesTheNextTickAFullIntervalOut) {
  Fixture f;
  auto q = f.sched.Schedule("k", 1s);
  for (int i = 0; i < 20; ++i) {
    f.clock->Advance(500ms);
    f.sched.ResetInterval("k");
  }
  EXPECT_EQ(Take(q), 0);
  f.clock->Advance(999ms);
  EXPECT_EQ(Take(q), 0);
  f.clock->Advance(1ms);
  EXPECT_EQ(Take(q), 1);
  f.sched.ResetInterval("unknown");  // ignored
}

TEST(Scheduler, UpdateIntervalRetimesPausesAndRestarts) {
  log::Capture logs;
  Fixture f;
  auto q = f.sched.Schedule("k", 1s);
  f.clock->Advance(700ms);
  // A new interval restarts the phase from now.
  f.sched.UpdateInterval("k", 2s);
  EXPECT_EQ(logs.AttrOf("Updating Interval", "key"), "k");
  EXPECT_EQ(logs.AttrOf("Updating Interval", "interval"), "2s");
  f.clock->Advance(2s - 1ns);
  EXPECT_EQ(Take(q), 0);
  f.clock->Advance(1ns);
  EXPECT_EQ(Take(q), 1);

  // Zero pauses.
  f.sched.UpdateInterval("k", 0s);
  EXPECT_TRUE(logs.Has("Pausing Schedule"));
  EXPECT_FALSE(*f.sched.IsRunning("k"));
  EXPECT_EQ(f.CountTicks(q, 10s), 0);
  EXPECT_EQ(f.clock->PendingTimers(), 0u);

  // A positive interval starts a stopped schedule again.
  f.sched.UpdateInterval("k", 3s);
  EXPECT_TRUE(*f.sched.IsRunning("k"));
  EXPECT_EQ(f.CountTicks(q, 9s), 3);

  // ... but not while the scheduler is paused.
  f.sched.PauseAll();
  f.sched.UpdateInterval("k", 1s);
  EXPECT_FALSE(*f.sched.IsRunning("k"));
  EXPECT_EQ(f.CountTicks(q, 5s), 0);

  f.sched.UpdateInterval("unknown", 1s);  // ignored
  EXPECT_EQ(f.sched.Len(), 1u);
}

TEST(Scheduler, IsRunningOnAnUnknownKey) {
  Fixture f;
  auto r = f.sched.IsRunning("nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "schedule nope is not found");
}

TEST(Scheduler, PauseAllAndResumeAllWithFreshStaggers) {
  // Each start draws its own offset: 0.2 at creation, 0.8 on resume.
  Fixture f({0.2, 0.8});
  auto q = f.sched.ScheduleWithStaggeredStart("k", 10s, 50);
  f.clock->Advance(1s + 10s);  // stagger 1 s, then one interval
  EXPECT_EQ(Take(q), 1);

  f.sched.PauseAll();
  EXPECT_TRUE(f.sched.IsPaused());
  EXPECT_FALSE(*f.sched.IsRunning("k"));
  EXPECT_EQ(f.CountTicks(q, 60s, 1s), 0);
  // Resume of one key does nothing while the scheduler is paused.
  f.sched.Resume("k");
  EXPECT_FALSE(*f.sched.IsRunning("k"));

  f.sched.ResumeAll();
  f.clock->Advance(4s + 10s - 1ns);  // stagger 4 s (0.8 of 5 s), then one interval
  EXPECT_EQ(Take(q), 0);
  f.clock->Advance(1ns);
  EXPECT_EQ(Take(q), 1);
}

TEST(Scheduler, PauseAndResumeOneKeyLeaveTheOthersAlone) {
  Fixture f;
  auto a = f.sched.Schedule("a", 1s);
  auto b = f.sched.Schedule("b", 1s);
  f.sched.Pause("a");
  EXPECT_FALSE(f.sched.IsPaused());
  f.clock->Advance(3s);
  EXPECT_EQ(Take(a), 0);
  EXPECT_EQ(Take(b), 1);
  f.sched.Resume("a");
  f.clock->Advance(1s);
  EXPECT_EQ(Take(a), 1);
}

TEST(Scheduler, SchedulesCreatedWhilePausedWaitForResumeAll) {
  Fixture f;
  f.sched.PauseAll();
  auto q = f.sched.Schedule("k", 1s);
  EXPECT_FALSE(*f.sched.IsRunning("k"));
  EXPECT_EQ(f.CountTicks(q, 5s), 0);
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
  f.sched.ResumeAll();
  EXPECT_EQ(f.CountTicks(q, 3s), 3);
}

TEST(Scheduler, PauseOrCloseDuringTheStaggerNeverStartsTheTicker) {
  Fixture f({0.5});
  auto q = f.sched.ScheduleWithStaggeredStart("k", 10s, 100);
  f.sched.PauseAll();
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
  EXPECT_EQ(f.CountTicks(q, 60s, 1s), 0);
  EXPECT_FALSE(*f.sched.IsRunning("k"));

  f.sched.ResumeAll();
  f.clock->Advance(1s);  // inside the new stagger
  f.sched.Close("k");
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
  f.clock->Advance(60s);
  EXPECT_TRUE(q->Drained());
  EXPECT_FALSE(f.sched.IsRunning("k"));
}

TEST(Scheduler, RepeatedStartsDuringTheStaggerMakeOneTicker) {
  Fixture f({0.5});
  auto q = f.sched.ScheduleWithStaggeredStart("k", 1h, 50);
  // A resume (wake, cloud resume) and a re-timing within the stagger window.
  f.clock->Advance(5min);
  f.sched.ResumeAll();
  f.sched.Resume("k");
  f.sched.UpdateInterval("k", 1h);
  EXPECT_EQ(f.clock->PendingTimers(), 1u);
  // Stagger 15 min, then hourly: 5 ticks in 5 h 15 min, not 10.
  EXPECT_EQ(f.CountTicks(q, 5h + 10min, 1min), 5);
  EXPECT_EQ(f.clock->PendingTimers(), 1u);
  f.sched.PauseAll();
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
}

TEST(Scheduler, ReplacingAKeyClosesTheOldQueue) {
  Fixture f;
  auto old_q = f.sched.Schedule("k", 1s);
  auto new_q = f.sched.Schedule("k", 2s);
  EXPECT_TRUE(old_q->Closed());
  EXPECT_EQ(f.sched.Len(), 1u);
  EXPECT_EQ(f.clock->PendingTimers(), 1u);
  EXPECT_EQ(f.CountTicks(new_q, 4s), 2);
  EXPECT_FALSE(old_q->TryRecv());
}

TEST(Scheduler, CloseEndsConsumersWaitingOnTheQueue) {
  Fixture f;
  auto q = f.sched.Schedule("k", 1s);
  auto ctx = Context::Background(f.clock);
  std::atomic<int> got{0};
  auto consumer = Go("consumer", [q, ctx, &got] {
    while (q->Recv(ctx)) ++got;
  });
  // Tick three times, waiting for the consumer to take each one.
  for (int i = 1; i <= 3; ++i) {
    f.clock->Advance(1s);
    while (got < i) std::this_thread::yield();
  }
  f.sched.CloseAll();
  ASSERT_TRUE(consumer->Join(10s));
  EXPECT_EQ(got, 3);
  EXPECT_EQ(f.sched.Len(), 0u);
}

TEST(Scheduler, IdleSchedulesCostOneTimerAndNoThread) {
  const auto tasks_before = LiveTasks();
  auto clock = std::make_shared<FakeClock>();
  {
    Scheduler sched(clock, std::make_shared<SeededRandom>(7));
    std::vector<std::shared_ptr<TickQueue>> queues;
    for (int i = 0; i < 1000; ++i) {
      queues.push_back(sched.ScheduleWithStaggeredStart("s" + std::to_string(i), 1min, i % 2 ? 50 : 0));
    }
    EXPECT_EQ(clock->PendingTimers(), 1000u);
    EXPECT_EQ(LiveTasks(), tasks_before);
    // Pause/resume cycles and ticks leave the timer count where it was.
    for (int cycle = 0; cycle < 5; ++cycle) {
      sched.PauseAll();
      EXPECT_EQ(clock->PendingTimers(), 0u);
      sched.ResumeAll();
      clock->Advance(2min);
    }
    EXPECT_EQ(clock->PendingTimers(), 1000u);
    for (auto& q : queues) EXPECT_EQ(Take(q), 1);
  }
  // The destructor closes everything.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(Schedule, DegenerateIntervalsNeverTick) {
  auto clock = std::make_shared<FakeClock>();
  for (Duration d : {Duration::zero(), Duration(-1s)}) {
    auto s = Schedule::NewSchedule(clock, std::make_shared<FixedRandom>(std::vector<double>{0.5}), d, 50);
    s->Start();
    EXPECT_FALSE(s->IsRunning());
    EXPECT_EQ(clock->PendingTimers(), 0u);
  }
  // An interval too long to add to the clock still arms one timer.
  auto s = Schedule::NewSchedule(clock, nullptr, Duration::max(), 0);
  s->Start();
  EXPECT_TRUE(s->IsRunning());
  clock->Advance(24h);
  EXPECT_EQ(Take(s->Trigger()), 0);
  s->Close();
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(Schedule, ReleasedWhileArmedCancelsItsTimer) {
  auto clock = std::make_shared<FakeClock>();
  std::shared_ptr<TickQueue> q;
  {
    auto s = Schedule::NewSchedule(clock, nullptr, 1s, 0);
    s->Start();
    q = s->Trigger();
  }
  EXPECT_EQ(clock->PendingTimers(), 0u);
  EXPECT_TRUE(q->Closed());
}

// Timers fire on one thread while another pauses, resumes, re-times and
// resets. Whatever the interleaving, a final Pause leaves no timer pending
// and no tick arrives afterwards: neither a stale stagger timer nor a
// second ticker survives.
TEST(Scheduler, TimerCallbacksRacingControlCallsLeaveNothingBehind) {
  auto clock = std::make_shared<FakeClock>();
  Scheduler sched(clock, std::make_shared<SeededRandom>(11));
  auto q = sched.ScheduleWithStaggeredStart("k", 10ms, 100);
  std::atomic<bool> stop{false};
  auto advancer = Go("advancer", [clock, &stop] {
    while (!stop) clock->Advance(1ms);
  });
  for (int i = 0; i < 3000; ++i) {
    switch (i % 6) {
      case 0:
        sched.PauseAll();
        break;
      case 1:
        sched.ResumeAll();
        break;
      case 2:
        sched.UpdateInterval("k", Duration(std::chrono::milliseconds(5 + i % 7)));
        break;
      case 3:
        sched.ResetInterval("k");
        break;
      case 4:
        sched.Resume("k");
        break;
      case 5:
        sched.Pause("k");
        sched.Resume("k");
        break;
    }
  }
  sched.PauseAll();
  stop = true;
  ASSERT_TRUE(advancer->Join(10s));
  EXPECT_EQ(clock->PendingTimers(), 0u);
  Take(q);
  clock->Advance(1s);
  EXPECT_EQ(Take(q), 0);
  EXPECT_FALSE(*sched.IsRunning("k"));

  // And the same race against Close: the queue ends and nothing is left.
  auto q2 = sched.ScheduleWithStaggeredStart("c", 10ms, 100);
  sched.ResumeAll();
  stop = false;
  auto advancer2 = Go("advancer", [clock, &stop] {
    while (!stop) clock->Advance(1ms);
  });
  for (int i = 0; i < 200; ++i) {
    q2 = sched.ScheduleWithStaggeredStart("c", 10ms, 100);
    sched.ResetInterval("c");
  }
  sched.CloseAll();
  stop = true;
  ASSERT_TRUE(advancer2->Join(10s));
  EXPECT_EQ(clock->PendingTimers(), 0u);
  EXPECT_TRUE(q2->Closed());
}

}  // namespace
}  // namespace vyn::scheduler
