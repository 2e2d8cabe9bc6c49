/*
 * Tests Retry by running it on a background task against a fake clock that the test steps through
 * each wait. The stepping shows that nothing happens one nanosecond before a deadline and that
 * something does at it. Shared atomic counters record task calls and handler calls. The cases
 * cover rejected attempt counts, waits with and without jitter (including after the last failure),
 * first success, a cancelled context, and a Status task with the default handler.
 */
#include "sensor/pkg/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"

using namespace std::chrono_literals;

namespace vyn::retry {
namespace {

// Polls pred, yielding between checks, until it holds or 10 s of real time pass. This waits for
// effects that the retry thread produces.
template <typename P>
bool Eventually(P pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Both 0 and -1 must fail before the task runs even once.
TEST(Retry, FewerThanOneAttemptRunsNothing) {
  for (int attempts : {0, -1}) {
    int calls = 0;
    auto r = Retry(attempts, 1ms, 1ms, [&] {
      ++calls;
      return Result<int>(1);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "attempts must be positive");
    EXPECT_EQ(calls, 0);
  }
}

// Runs Retry on a fake clock in a background thread; the test steps the
// clock through each wait.
struct RetryRun {
  // On a fresh fake clock, or on the given context (whose clock is clk).
  RetryRun(int attempts, Duration delay, Duration jitter, int fail_first,
           std::shared_ptr<FakeClock> clk = std::make_shared<FakeClock>(), std::optional<Context> c = std::nullopt)
      : clock(std::move(clk)), ctx(c ? *c : Context::Background(clock)) {
    // Local copies let the task and handler lambdas capture the shared counters by value.
    auto calls_p = calls;
    auto errors_p = errors;
    // FixedRandom always draws 0.5, so a 25 ms jitter adds exactly 12.5 ms and waits are
    // predictable.
    task = Go("retry", [=, this] {
      *result = Retry(
          ctx, attempts, delay, jitter,
          [calls_p, fail_first]() -> Result<int> {
            const int n = ++*calls_p;
            // The first fail_first calls fail and carry their call number; later calls succeed and
            // return it.
            if (n <= fail_first) return Failf("attempt {} failed", n);
            return n;
          },
          [errors_p](const Error&) { ++*errors_p; }, std::make_shared<FixedRandom>(std::vector<double>{0.5}));
    });
  }
  // Waits until the retry loop sleeps, then steps through its wait: no
  // progress one nanosecond early, progress at the deadline.
  void StepThroughWait(Duration wait) {
    // Waiting until a timer is armed ensures the loop is really sleeping before the clock moves.
    ASSERT_TRUE(clock->AwaitTimers(1));
    const int before = *calls;
    clock->Advance(wait - 1ns);
    EXPECT_EQ(*calls, before);
    EXPECT_FALSE(task->Done());
    clock->Advance(1ns);
    // After the deadline, either a new attempt or, after the last failure, the loop's end shows
    // that the wait is over.
    ASSERT_TRUE(Eventually([&] { return *calls > before || task->Done(); }));
  }

  std::shared_ptr<FakeClock> clock;
  Context ctx;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> errors = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Result<int>> result = std::make_shared<Result<int>>(0);
  std::shared_ptr<Task> task;
};

TEST(Retry, WaitsDelayPlusJitterAfterEveryFailureIncludingTheLast) {
  // Jitter draws 0.5 of its span; a jitter <= 0 adds nothing.
  struct Case {
    Duration jitter;
    Duration wait;
  };
  // A 25 ms jitter drawn at 0.5 adds 12.5 ms to the 100 ms delay, giving 112.5 ms; jitters of 0
  // and -5 ms add nothing.
  for (const Case& c : {Case{25ms, 112500us}, Case{0ms, 100ms}, Case{-5ms, 100ms}}) {
    SCOPED_TRACE(c.jitter.count());
    // fail_first 99 makes both attempts fail.
    RetryRun run(2, 100ms, c.jitter, /*fail_first=*/99);
    run.StepThroughWait(c.wait);
    EXPECT_EQ(*run.calls, 2);
    // Retry sleeps even after the final failure before it returns.
    run.StepThroughWait(c.wait);  // the wait after the last failure
    ASSERT_TRUE(run.task->Join(10s));
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().Message(), "attempt 2 failed");
    // The handler runs once per failure.
    EXPECT_EQ(*run.errors, 2);
    EXPECT_EQ(*run.calls, 2);
  }
}

TEST(Retry, FirstSuccessIsReturned) {
  // Attempt 1 fails and one 112.5 ms wait follows; attempt 2 then returns 2, leaving a single
  // handler call.
  RetryRun run(4, 100ms, 25ms, /*fail_first=*/1);
  run.StepThroughWait(112500us);
  ASSERT_TRUE(run.task->Join(10s));
  ASSERT_TRUE(*run.result);
  EXPECT_EQ(**run.result, 2);
  EXPECT_EQ(*run.errors, 1);
}

TEST(Retry, AnEndedContextCutsTheWaitShort) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  // A one-hour delay means only the cancellation can end the first wait.
  RetryRun run(5, 1h, 0ms, /*fail_first=*/99, clock, ctx);
  ASSERT_TRUE(clock->AwaitTimers(1));
  // Cancelling makes the sleep end early, so Retry breaks out and returns attempt 1's error with
  // no second call.
  cancel();
  ASSERT_TRUE(run.task->Join(10s));
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().Message(), "attempt 1 failed");
  EXPECT_EQ(*run.calls, 1);
}

TEST(Retry, StatusTasksAndTheDefaultHandler) {
  // Captures log output, because the default handler reports failures only through the log.
  log::Capture logs;
  auto clock = std::make_shared<FakeClock>();
  auto st = std::make_shared<Status>();
  // A single attempt still waits 10 ms after failing, so the test must advance the clock before
  // the task can finish.
  auto t = Go("retry", [clock, st] {
    *st = Retry(Context::Background(clock), 1, 10ms, 0ms, [] { return Status(Failf("no route")); });
  });
  ASSERT_TRUE(clock->AwaitTimers(1));
  clock->Advance(10ms);
  ASSERT_TRUE(t->Join(10s));
  ASSERT_FALSE(*st);
  // The default handler logs the failure's message under the "error" attribute of this entry.
  EXPECT_EQ(logs.AttrOf("error in async run/retry", "error"), "no route");
}

}  // namespace
}  // namespace vyn::retry
