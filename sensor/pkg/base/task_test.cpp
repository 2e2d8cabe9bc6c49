#include "sensor/pkg/base/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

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
  EXPECT_EQ(got.Message(), "async.Run panic recovered: bad access stack: ");
}

TEST(Task, DefaultHandlerLogsAndLiveCountReturnsToBaseline) {
  log::Capture logs;
  const auto before = LiveTasks();
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < 20; ++i)
    tasks.push_back(Go("worker", [i] {
      if (i == 3) throw 42;
    }));
  for (auto& t : tasks) ASSERT_TRUE(t->Join(5s));
  EXPECT_EQ(LiveTasks(), before);
  EXPECT_EQ(logs.Count("error in async run/retry"), 1u);
  EXPECT_EQ(logs.AttrOf("error in async run/retry", "error"), "async.Run panic recovered: unknown exception stack: ");
}

TEST(Task, BoundedJoinAndDroppedHandles) {
  std::atomic<bool> release{false};
  auto slow = Go("slow", [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(slow->Join(10ms));
  EXPECT_FALSE(slow->Done());
  release = true;
  EXPECT_TRUE(slow->Join(5s));
  // A dropped handle leaves the task running to its end.
  std::atomic<bool> ran{false};
  Go("detached", [&] { ran = true; });
  while (!ran) std::this_thread::yield();
}

}  // namespace
}  // namespace vyn
