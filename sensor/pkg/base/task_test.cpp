/*
 * Tests for the task runner. They check that errors and escaped exceptions reach the given handler
 * or the default log line, and that LiveTasks returns to its starting value. They also check that
 * Join honours its limit, that a dropped handle leaves its task running, and that pooled jobs
 * reuse workers, run past a blocked job and release captures before they count as ended.
 */
#include "sensor/pkg/base/task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "sensor/pkg/base/log.h"

using namespace std::chrono_literals;

namespace vyn {
namespace {

TEST(Task, ErrorsAndEscapedExceptionsGoToTheHandler) {
  Error got;
  auto t = Go(
      "fails", [] { return Status(Failf("boom")); }, [&](const Error& e) { got = e; });
  ASSERT_TRUE(t->Join(5s));
  EXPECT_EQ(got.Message(), "boom");

  auto p = Go(
      "throws", []() -> Status { throw std::runtime_error("bad access"); }, [&](const Error& e) { got = e; });
  ASSERT_TRUE(p->Join(5s));
  // The std::exception's what() text is embedded, and the part after "stack: " stays empty.
  EXPECT_EQ(got.Message(), "async.Run panic recovered: bad access stack: ");
}

TEST(Task, DefaultHandlerLogsAndLiveCountReturnsToBaseline) {
  log::Capture logs;
  const auto before = LiveTasks();
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < 20; ++i)
    tasks.push_back(Go("worker", [i] {
      // A thrown int is not a std::exception, so the logged text says "unknown exception".
      if (i == 3) throw 42;
    }));
  for (auto& t : tasks) ASSERT_TRUE(t->Join(5s));
  // Join waits until each thread has exited, so every decrement of the live count has already
  // happened here.
  EXPECT_EQ(LiveTasks(), before);
  EXPECT_EQ(logs.Count("error in async run/retry"), 1u);
  EXPECT_EQ(logs.AttrOf("error in async run/retry", "error"), "async.Run panic recovered: unknown exception stack: ");
}

TEST(Task, BoundedJoinAndDroppedHandles) {
  std::atomic<bool> release{false};
  auto slow = Go("slow", [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  // The task loops until release is set, so a 10 ms limit must report false.
  EXPECT_FALSE(slow->Join(10ms));
  EXPECT_FALSE(slow->Done());
  release = true;
  EXPECT_TRUE(slow->Join(5s));
  // A dropped handle leaves the task running to its end.
  std::atomic<bool> ran{false};
  // The handle is discarded at once, yet the task still runs. The loop below waits for it because
  // ran is captured by reference.
  Go("detached", [&] { ran = true; });
  while (!ran) std::this_thread::yield();
}

TEST(Task, PooledJobsReuseWorkersAndNeverWaitForABlockedOne) {
  log::Capture logs;
  const auto before = LiveTasks();
  // A job that blocks until told: the jobs after it still run.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int finished = 0;
  std::set<std::thread::id> workers;
  // The blocker holds one worker until release is set near the end, so the quick jobs must be
  // served by other workers.
  GoPooled("blocker", [&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  });
  for (int i = 0; i < 50; ++i) {
    GoPooled("quick", [&, i] {
      if (i == 7) throw std::runtime_error("bad probe");
      std::lock_guard l(mu);
      workers.insert(std::this_thread::get_id());
      ++finished;
      cv.notify_all();
    });
    // One at a time, so that an idle worker is there for the next.
    std::unique_lock l(mu);
    // Job 7 throws before counting, so from i = 7 on, finished trails i + 1 by one: after job 9,
    // finished is 9.
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return finished == i + (i >= 7 ? 0 : 1); })) << i;
  }
  // Each quick job ends before the next is submitted, so an idle worker is always there. A few
  // threads serve all 50, and the blocker's thread serves none.
  EXPECT_LT(workers.size(), 5u) << "sequential jobs are served by the workers already there";
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // Captures are released before a job counts as ended.
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> weak = token;
  // The job becomes token's only owner, so weak expires once the pool clears the job's function.
  GoPooled("captures", [token = std::move(token)] {});
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (LiveTasks() != before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(LiveTasks(), before);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(logs.AttrOf("error in async run/retry", "error"), "async.Run panic recovered: bad probe stack: ");
}

}  // namespace
}  // namespace vyn
