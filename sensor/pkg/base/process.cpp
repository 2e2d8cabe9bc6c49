#include "sensor/pkg/base/process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "sensor/pkg/base/log.h"

namespace vyn {

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

class SignalThread : public ShutdownSignals {
 public:
  SignalThread(int sfd, int stop_fd, std::function<void(int)> fn)
      : sfd_(sfd), stop_fd_(stop_fd), thread_([this, fn = std::move(fn)] { Loop(fn); }) {}
  ~SignalThread() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(sfd_);
    ::close(stop_fd_);
  }

 private:
  void Loop(const std::function<void(int)>& fn) {
    pthread_setname_np(pthread_self(), "vyn-signals");
    for (;;) {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(sfd_, &info, sizeof info) != sizeof info) continue;
      log::Info("signal received", {{"signal", static_cast<int>(info.ssi_signo)}});
      fn(static_cast<int>(info.ssi_signo));
    }
  }

  int sfd_;
  int stop_fd_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ShutdownSignals> ShutdownSignals::Install(std::function<void(int)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (sfd < 0 || stop_fd < 0) {
    if (sfd >= 0) ::close(sfd);
    if (stop_fd >= 0) ::close(stop_fd);
    return nullptr;
  }
  return std::make_unique<SignalThread>(sfd, stop_fd, std::move(on_signal));
}

}  // namespace vyn
