#include "sensor/pkg/base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace vyn {
namespace {

TEST(ShutdownSignals, DeliversTermToTheHandlerInsteadOfKillingTheProcess) {
  // In a child process: there the calling thread is the only one, as at the
  // start of a program, so no other thread can take the signal.
#if defined(__SANITIZE_THREAD__)
  if (std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()) > 1) {
    GTEST_SKIP() << "the thread sanitizer cannot start threads after a multi-threaded fork; run this test alone";
  }
#endif
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> got{0};
    auto signals = ShutdownSignals::Install([&](int sig) { got = sig; });
    if (!signals) ::_exit(2);
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 5000 && got == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    signals.reset();
    ::_exit(got == SIGTERM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IgnoreBrokenPipes, WriteToClosedPipeFailsWithEpipe) {
  IgnoreBrokenPipes();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vyn
