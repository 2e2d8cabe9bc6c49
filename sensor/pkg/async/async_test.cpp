/*
 * Exercises the async helpers with real threads for Run, Errors, Parallel, WithConcurrency and
 * First, and with a FakeClock-driven Context for RunWithBackoff, so back-off delays pass only when
 * the test advances the clock. Progress made on other threads is polled with Eventually. Tasks
 * that must stay in flight block on a Gate until the test opens it. Tasks capture shared pointers
 * or values, never stack references, because First and RunWithBackoff return while tasks still
 * run. Log assertions depend on a log::Capture being created before the code under test logs.
 */
#include "sensor/pkg/async/async.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/select.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace vyn::async {
namespace {

// Waits in real time for another thread's progress (not for a timer).
template <typename P>
bool Eventually(P pred) {
  // A 10 s real-time limit makes a stuck condition fail the assertion instead of hanging the test
  // run.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Yielding rather than sleeping lets the loop see another thread's progress as soon as it
    // happens.
    std::this_thread::yield();
  }
  return true;
}

// A gate tasks block on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // The flag makes Pass return at once when Open already ran, so a task that reaches the gate late
  // never misses the wake-up.
  bool open = false;
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    // Notifying after the lock is released lets woken waiters take the mutex straight away.
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
};

TEST(Run, ErrorsAndPanicsReachTheHandler) {
  struct Case {
    std::function<Status()> task;
    // The Ok case uses the empty want to check that a successful task never calls the handler.
    std::string want;  // "" when the handler must not be called
  };
  const Case cases[] = {
      {[] { return Ok(); }, ""},
      {[] { return Status(Failf("failed to sync")); }, "failed to sync"},
      {[]() -> Status { throw std::runtime_error("invalid access"); },
       "async.Run panic recovered: invalid access stack: "},
  };
  for (const auto& c : cases) {
    // The handler runs on the task's thread, so it writes through a shared pointer that the lambda
    // owns rather than into a stack variable.
    auto got = std::make_shared<std::string>();
    auto t = async::Run(c.task, [got](const Error& e) { *got = e.Message(); });
    // The check below relies on the handler having run before Join reports that the task ended.
    ASSERT_TRUE(t->Join(10s));
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Run, WithoutAHandlerLogsAndNeverEndsTheProcess) {
  log::Capture logs;
  // A thrown int is not a std::exception, so the recovered message falls back to "unknown
  // exception", as the last assertion expects.
  ASSERT_TRUE(async::Run([]() -> Status { throw 7; })->Join(10s));
  ASSERT_TRUE(async::Run([] { return Status(Failf("nope")); })->Join(10s));
  EXPECT_EQ(logs.Count("error in async run/retry"), 2u);
  EXPECT_EQ(logs.AttrOf("error in async run/retry", "error"), "async.Run panic recovered: unknown exception stack: ");
}

TEST(Errors, TextListsEntriesInIndexOrderAndChainsTheCauses) {
  // Sentinels match by identity, so one static instance is shared between the wrapped error and
  // the Is check.
  static const Error kGone = Error::Sentinel("gone");
  Errors errs;
  EXPECT_FALSE(errs.AsError());
  errs.Add(2, Error::New("third"));
  errs.Add(0, Error::Wrap("first", kGone));
  // An empty Error is dropped, so index 1 stays free: Len is 2 and ErrorAt(1) is empty.
  errs.Add(1, Error());  // ignored
  EXPECT_TRUE(errs.Any());
  EXPECT_EQ(errs.Len(), 2u);
  EXPECT_FALSE(errs.ErrorAt(1));
  EXPECT_EQ(errs.ErrorAt(2).Message(), "third");
  // Indices print one-based and gaps are kept: index 0 prints as error[1] and index 2 as error[3].
  EXPECT_EQ(errs.Text(), "2 error(s) occurred:\nerror[1]:\nfirst: gone\nerror[3]:\nthird\n");
  const Error as = errs.AsError();
  EXPECT_EQ(as.Message(), errs.Text());
  // AsError keeps the entries as causes, so the sentinel wrapped inside entry 0 is still found.
  EXPECT_TRUE(Is(as, kGone));
  EXPECT_TRUE(IsErrorInSlice(as, {kGone}));
}

TEST(Parallel, RunsAllAtOnceAndCollectsFailuresByPosition) {
  // Every task waits for all four to have started: this only finishes when
  // they really run at the same time.
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<TaskFunc> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back([started, i]() -> Status {
      ++*started;
      // Each task spins until all four have started. If the tasks ran one after another, the first
      // would time out and return "not parallel".
      if (!Eventually([&] { return *started == 4; })) return Failf("not parallel");
      if (i == 1) return Failf("task one failed");
      if (i == 3) throw std::runtime_error("bad");
      return Ok();
    });
  }
  auto st = Parallel(std::move(tasks));
  ASSERT_FALSE(st);
  // Task 1 fails and task 3 throws, so they are listed at one-based positions 2 and 4.
  EXPECT_EQ(st.error().Message(),
            "2 error(s) occurred:\nerror[2]:\ntask one failed\n"
            "error[4]:\nasync.Parallel panic recovered: bad stack: \n");
  EXPECT_EQ(st.error().Unwrap().size(), 2u);

  EXPECT_TRUE(Parallel({[] { return Ok(); }, [] { return Ok(); }}));
  // An empty task list succeeds.
  EXPECT_TRUE(Parallel({}));
}

TEST(WithConcurrency, NeverRunsMoreThanTheLimitAndStartsInOrder) {
  constexpr int kTasks = 6;
  constexpr int kLimit = 2;
  // The state is held by a shared pointer because the tasks outlive this scope's stack only
  // through what they capture.
  struct Shared {
    std::mutex mu;
    std::vector<int> order;
    int running = 0;
    int max_running = 0;
    Gate gates[kTasks];
  };
  auto sh = std::make_shared<Shared>();
  std::vector<TaskFunc> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back([sh, i]() -> Status {
      {
        std::lock_guard l(sh->mu);
        sh->order.push_back(i);
        sh->max_running = std::max(sh->max_running, ++sh->running);
      }
      sh->gates[i].Pass();
      std::lock_guard l(sh->mu);
      // The count drops before task 4 throws, so max_running stays accurate; the lock_guard
      // releases the mutex as the exception unwinds.
      --sh->running;
      if (i == 4) throw std::logic_error("oops");
      return Ok();
    });
  }
  auto result = std::make_shared<Status>();
  // WithConcurrency blocks until every task ends, so it runs on its own task while this thread
  // opens the gates.
  auto caller = Go(
      "caller", [result, tasks = std::move(tasks)]() mutable { *result = WithConcurrency(kLimit, std::move(tasks)); });
  auto started = [&] {
    std::lock_guard l(sh->mu);
    return static_cast<int>(sh->order.size());
  };
  // Before any gate opens, exactly kLimit (2) tasks can have started.
  ASSERT_TRUE(Eventually([&] { return started() == kLimit; }));
  // Tasks hold their slot until opened; each opening lets one more start.
  for (int i = 0; i < kTasks; ++i) {
    sh->gates[i].Open();
    // Opening gate i frees one slot, so the started count becomes min(6, 2 + i + 1): 3 after gate
    // 0 and 6 after gate 3, then it stays at 6.
    ASSERT_TRUE(Eventually([&] { return started() == std::min(kTasks, kLimit + i + 1); }));
  }
  ASSERT_TRUE(caller->Join(10s));
  EXPECT_EQ(sh->max_running, kLimit);
  // The first kLimit tasks start together, so they may record themselves in
  // either order; every later one starts alone, when a slot frees.
  std::sort(sh->order.begin(), sh->order.begin() + kLimit);
  EXPECT_EQ(sh->order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  ASSERT_FALSE(*result);
  // Task 4 throws, so it is reported at one-based position 5.
  EXPECT_THAT(result->error().Message(), HasSubstr("error[5]:\nasync.WithConcurrency panic recovered: oops stack: "));
}

TEST(WithConcurrency, ALimitBelowOneRunsNothing) {
  // Both zero and a negative limit must be rejected before any task runs.
  for (int limit : {0, -3}) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto st = WithConcurrency(limit, {[ran] {
                                ran->store(true);
                                return Ok();
                              }});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "concurrency limit must be at least 1");
    EXPECT_FALSE(*ran);
  }
}

TEST(First, ReturnsTheFirstSuccessWhileLosersRunOn) {
  auto gate = std::make_shared<Gate>();
  auto losers_done = std::make_shared<std::atomic<int>>(0);
  auto loser = [gate, losers_done]() -> Result<int> {
    gate->Pass();
    ++*losers_done;
    return Failf("late failure");
  };
  // The winner sits between two losers that block on the gate, so list position does not decide
  // the race.
  std::vector<std::function<Result<int>()>> tasks{loser, [] { return Result<int>(42); }, loser};
  auto r = First<int>(std::move(tasks));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  // The losers were still blocked when First returned; they finish later
  // on state they own.
  EXPECT_EQ(*losers_done, 0);
  gate->Open();
  // The losers end only after the gate opens, still using the gate and counter they own through
  // shared pointers.
  EXPECT_TRUE(Eventually([&] { return *losers_done == 2; }));
}

TEST(First, AllFailuresComeBackAsErrors) {
  std::vector<std::function<Result<std::string>()>> tasks{
      [] { return Result<std::string>(Failf("a")); },
      []() -> Result<std::string> { throw std::runtime_error("b"); },
      [] { return Result<std::string>(Failf("c")); },
  };
  auto r = First<std::string>(std::move(tasks));
  ASSERT_FALSE(r);
  // All three tasks fail, including the throwing one, so the Errors holds three entries.
  EXPECT_EQ(r.error().Unwrap().size(), 3u);
  EXPECT_THAT(r.error().Message(), testing::StartsWith("3 error(s) occurred:\n"));
  EXPECT_THAT(r.error().Message(), HasSubstr("async.First panic recovered: b stack: "));

  // An empty list returns the no-results error without starting anything.
  auto none = First<int>({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "unexpected error: no results in race");
}

TEST(IsErrorInSlice, MatchesThroughTheChain) {
  static const Error kInvalid = Error::Sentinel("deployment token is invalid");
  static const Error kLinked = Error::Sentinel("deployment token failed, device is already linked");
  const std::vector<Error> stops{kInvalid, kLinked};
  EXPECT_TRUE(IsErrorInSlice(kLinked, stops));
  EXPECT_TRUE(IsErrorInSlice(Error::Wrap("failed to apply token", kInvalid), stops));
  // Matching goes by sentinel identity, not by text.
  EXPECT_FALSE(IsErrorInSlice(Error::New("deployment token is invalid"), stops));  // same text, other identity
  EXPECT_FALSE(IsErrorInSlice(Error(), stops));
  // An empty stop list never matches.
  EXPECT_FALSE(IsErrorInSlice(kInvalid, {}));
}

TEST(BackoffOptions, NextDelaySequences) {
  struct Case {
    const char* name;
    BackoffOptions opts;
    std::vector<Duration> want;
  };
  // Worked sequences: 2 s times 1.5 gives 3 s, then 4.5 s, then 6.75 s capped to 5 s. 1000001 ns
  // times 1.5 gives 1500001.5, truncated to 1500001 ns. A zero start is raised to the 1 ms floor
  // and then doubles. A factor of 0.5 goes 4, 2, 1 and then stays at the 1 ms floor. A factor of 0
  // counts as 1.
  const Case cases[] = {
      {"token", {.InitialDelay = 5s, .MaxDelay = 300s, .Factor = 2}, {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}},
      {"bandwidth report", {.InitialDelay = 2s, .MaxDelay = 5s, .Factor = 1.5}, {2s, 3s, 4500ms, 5s, 5s}},
      {"truncated to whole ns", {.InitialDelay = 1000001ns, .MaxDelay = 1s, .Factor = 1.5}, {1000001ns, 1500001ns}},
      {"initial above max", {.InitialDelay = 10s, .MaxDelay = 1s, .Factor = 2}, {1s, 1s}},
      {"zero initial is floored", {.InitialDelay = 0ns, .MaxDelay = 1s, .Factor = 2}, {1ms, 2ms, 4ms}},
      {"negative initial is floored", {.InitialDelay = -5s, .MaxDelay = 1s, .Factor = 0}, {1ms, 1ms}},
      {"shrinking factor stops at the floor",
       {.InitialDelay = 4ms, .MaxDelay = 1s, .Factor = 0.5},
       {4ms, 2ms, 1ms, 1ms}},
      {"no cap", {.InitialDelay = 1s, .MaxDelay = 0s, .Factor = 10}, {1s, 10s, 100s}},
      {"NaN factor counts as 1", {.InitialDelay = 1s, .MaxDelay = 5s, .Factor = std::nan("")}, {1s, 1s}},
  };
  // Each case is copied because NextDelay advances the attempt counter and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    for (Duration want : c.want) EXPECT_EQ(c.opts.NextDelay(), want);
  }
  // Huge factors and attempt counts neither overflow nor take long.
  BackoffOptions big{.InitialDelay = 1s, .MaxDelay = 0s, .Factor = 1e300};
  // Setting a very large attempt count checks that the delay is computed directly and not by
  // repeated multiplication.
  big.attempt = 1'000'000'000;
  const Duration d = big.NextDelay();
  // A result above a century that is still positive shows the value did not wrap around.
  EXPECT_GT(d, Duration(std::chrono::hours(24 * 365 * 100)));
  EXPECT_GT(d, Duration::zero());
}

// A retry chain on a fake clock with a scripted task.
struct Chain {
  // The default fail_first of 1 << 30 makes the task fail on every call the tests can reach.
  explicit Chain(int fail_first = 1 << 30, Error err = Error::New("down")) : fail_first(fail_first), err(err) {}

  std::shared_ptr<Backoff> Start(int retries, BackoffOptions opts) {
    // The counters and the error are copied into locals, so the lambdas own their captures and do
    // not reach the Chain through this.
    auto calls = calls_;
    auto failures = failures_;
    const int fails = fail_first;
    const Error e = err;
    return RunWithBackoff(
        ctx,
        [calls, fails, e]() -> Status {
          // The first fail_first calls fail and later calls succeed; each run counts, whether it
          // fails or succeeds.
          if (++*calls <= fails) return Fail(e);
          return Ok();
        },
        [failures](const Error&) { ++*failures; }, retries, std::move(opts));
  }
  // Waits for the attempt in flight to end (the chain then waits or ends).
  static bool Settled(const std::shared_ptr<Backoff>& b) {
    // Waiting or Done means the attempt in flight has finished and the chain has already made its
    // next decision.
    return Eventually([&] { return b->Waiting() || b->Done(); });
  }
  int Calls() const { return *calls_; }
  int Failures() const { return *failures_; }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::Background(clock);
  int fail_first;
  Error err;
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> failures_ = std::make_shared<std::atomic<int>>(0);
};

TEST(RunWithBackoff, RetriesWithGrowingDelaysThenGivesUp) {
  Chain c;
  const auto tasks_before = LiveTasks();
  // With 3 retries there are 4 runs. Delays go 1 s, 2 s, then 4 s capped to 3 s.
  auto b = c.Start(3, {.InitialDelay = 1s, .MaxDelay = 3s, .Factor = 2});
  for (Duration delay : {1s, 2s, 3s}) {
    ASSERT_TRUE(Chain::Settled(b));
    ASSERT_TRUE(b->Waiting());
    const int calls = c.Calls();
    // Nothing runs (and no thread waits) before the delay is over.
    EXPECT_TRUE(Eventually([&] { return LiveTasks() == tasks_before; }));
    // Advancing to 1 ns short of the delay must not start the next run; the following 1 ns fires
    // the timer.
    c.clock->Advance(delay - 1ns);
    EXPECT_EQ(c.Calls(), calls);
    c.clock->Advance(1ns);
    ASSERT_TRUE(Eventually([&] { return c.Calls() == calls + 1; }));
  }
  ASSERT_TRUE(b->Wait(10s));
  EXPECT_EQ(b->GetOutcome(), Backoff::Outcome::kExhausted);
  EXPECT_EQ(c.Calls(), 4);
  EXPECT_EQ(c.Failures(), 4);
  EXPECT_EQ(b->Runs(), 4u);
  // An exhausted chain leaves no timer armed.
  EXPECT_EQ(c.clock->PendingTimers(), 0u);
}

TEST(RunWithBackoff, StopsAtOnceOnZeroRetriesOrAStopError) {
  static const Error kInvalid = Error::Sentinel("deployment token is invalid");
  log::Capture logs;
  {
    Chain c;
    // Zero retries means one run and one callback call, and no wait at all.
    auto b = c.Start(0, {.InitialDelay = 1s, .MaxDelay = 1s, .Factor = 2});
    ASSERT_TRUE(b->Wait(10s));
    EXPECT_EQ(b->GetOutcome(), Backoff::Outcome::kExhausted);
    EXPECT_EQ(c.Calls(), 1);
    EXPECT_EQ(c.Failures(), 1);
  }
  {
    Chain c(1 << 30, Error::Wrap("failed to apply deployment token", kInvalid));
    // An endless chain still stops on its first failure, because the wrapped error matches the
    // sentinel through its chain.
    auto b = c.Start(-1, {.InitialDelay = 1s, .MaxDelay = 1s, .Factor = 2, .StopOnErrors = {kInvalid}});
    ASSERT_TRUE(b->Wait(10s));
    EXPECT_EQ(b->GetOutcome(), Backoff::Outcome::kStopError);
    EXPECT_EQ(c.Calls(), 1);
    EXPECT_EQ(c.Failures(), 1);
    EXPECT_EQ(logs.AttrOf("Stopping retries due to matching stop error", "error"),
              "failed to apply deployment token: deployment token is invalid");
  }
}

TEST(RunWithBackoff, SuccessEndsTheChainSilently) {
  // Runs 1 and 2 fail after delays of 1 s and then 2 s; run 3 succeeds, so there are 3 calls and 2
  // failures.
  Chain c(/*fail_first=*/2);
  auto b = c.Start(-1, {.InitialDelay = 1s, .MaxDelay = 10s, .Factor = 2});
  for (Duration delay : {1s, 2s}) {
    ASSERT_TRUE(Chain::Settled(b));
    c.clock->Advance(delay);
  }
  ASSERT_TRUE(b->Wait(10s));
  EXPECT_EQ(b->GetOutcome(), Backoff::Outcome::kSucceeded);
  EXPECT_EQ(c.Calls(), 3);
  EXPECT_EQ(c.Failures(), 2);
}

TEST(RunWithBackoff, AnEndlessChainEndsWithItsContext) {
  log::Capture logs;
  Chain c;
  auto [ctx, cancel] = WithCancel(c.ctx);
  // The cancellable context replaces the chain's context before Start, so the chain watches this
  // context.
  c.ctx = ctx;
  const BackoffOptions opts{.InitialDelay = 5s, .MaxDelay = 300s, .Factor = 2};
  auto b = c.Start(-1, opts);
  // Step exactly through each delay: a longer step would also run the
  // timers that later attempts arm within it.
  BackoffOptions delays = opts;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(Chain::Settled(b));
    c.clock->Advance(delays.NextDelay());
  }
  ASSERT_TRUE(Chain::Settled(b));
  // The first run plus twelve delayed runs gives 13 calls.
  EXPECT_EQ(c.Calls(), 13);
  cancel();
  // Ends during the wait, without waiting for the delay.
  EXPECT_TRUE(b->Wait(10s));
  EXPECT_EQ(b->GetOutcome(), Backoff::Outcome::kContextDone);
  EXPECT_EQ(logs.AttrOf("Stopping retries: context done", "error"), "context canceled");
  EXPECT_EQ(c.clock->PendingTimers(), 0u);
  // Once the chain has ended, DoneSignal is ready, so WaitAny picks it at index 0.
  EXPECT_EQ(WaitAny({&b->DoneSignal()}), 0);
  // After the chain ends, advancing the clock runs nothing more.
  c.clock->Advance(1h);
  EXPECT_EQ(c.Calls(), 13);
}

TEST(RunWithBackoff, AContextEndingDuringAnAttemptStopsAfterItsFailure) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto gate = std::make_shared<Gate>();
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto b = RunWithBackoff(
      ctx,
      [gate]() -> Status {
        gate->Pass();
        return Failf("down");
      },
      [failures](const Error&) { ++*failures; }, -1, {.InitialDelay = 1s, .MaxDelay = 1s, .Factor = 1});
  // The context ends while the only attempt is still blocked on the gate.
  cancel();
  gate->Open();
  ASSERT_TRUE(b->Wait(10s));
  EXPECT_EQ(b->GetOutcome(), Backoff::Outcome::kContextDone);
  EXPECT_EQ(*failures, 1);  // the callback still saw the failure
  EXPECT_EQ(b->Runs(), 1u);
  // The chain stops after that failure without arming a timer.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(RunWithBackoff, HandleKicksAndCancels) {
  Chain c;
  // Hour-long delays mean any second run in this test must come from Kick.
  auto b = c.Start(-1, {.InitialDelay = 1h, .MaxDelay = 1h, .Factor = 1});
  ASSERT_TRUE(Chain::Settled(b));
  // Kick runs the next attempt now instead of in an hour.
  b->Kick();
  ASSERT_TRUE(Eventually([&] { return c.Calls() == 2; }));
  ASSERT_TRUE(Chain::Settled(b));
  // The second failure arms a new one-hour timer.
  EXPECT_EQ(c.clock->PendingTimers(), 1u);
  // Cancel drops the pending timer and ends the chain at once.
  b->Cancel();
  EXPECT_TRUE(b->Done());
  EXPECT_EQ(b->GetOutcome(), Backoff::Outcome::kCanceled);
  EXPECT_EQ(c.clock->PendingTimers(), 0u);
  b->Kick();  // nothing once ended
  c.clock->Advance(2h);
  EXPECT_EQ(c.Calls(), 2);
}

TEST(RunWithBackoff, APanicCountsAsAFailureAndAThrowingCallbackKeepsTheChain) {
  log::Capture logs;
  auto clock = std::make_shared<FakeClock>();
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto b = RunWithBackoff(
      Context::Background(clock), []() -> Status { throw std::runtime_error("boom"); },
      [seen, mu](const Error& e) {
        std::lock_guard l(*mu);
        seen->push_back(e.Message());
        throw std::runtime_error("callback failed");
      },
      1, {.InitialDelay = 1s, .MaxDelay = 1s, .Factor = 1});
  ASSERT_TRUE(Chain::Settled(b));
  clock->Advance(1s);
  ASSERT_TRUE(b->Wait(10s));
  EXPECT_EQ(b->GetOutcome(), Backoff::Outcome::kExhausted);
  // Two "error in async run/retry" log entries are expected, one for each run.
  EXPECT_EQ(logs.Count("error in async run/retry"), 2u);
  std::lock_guard l(*mu);
  EXPECT_EQ(*seen, (std::vector<std::string>(2, "async.Run panic recovered: boom stack: ")));
}

}  // namespace
}  // namespace vyn::async
