/*
 * Watches the active network interface on a background task and hands each newly stable interface
 * to a keep-newest slot. The listener and its task share one Shared block through a shared_ptr,
 * and its mu guards the slot, the mute flag, the cancel function and the task handle. Listen
 * installs a fresh slot and starts Shared::Run on a cancelable child context. Run reads the
 * interface once, then waits on the context, a timer eventfd and an optional wake descriptor,
 * passing each read through the debouncer before Offer. Stop and the end of Run both clear the
 * slot, so Listen can start a new period afterwards.
 */
#include "sensor/pkg/hardware/change_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/debouncer/debouncer.h"

namespace vyn::hardware {

// The clock, period, read and wake fields are set only in the constructor, before any task exists,
// so Run reads them without taking mu.
struct ChangeListener::Shared {
  std::shared_ptr<Clock> clock;
  Duration period;
  ReadFn read;
  WakeSource wake;

  mutable std::mutex mu;
  NetworkChanges slot;  // present only while listening
  bool muted = false;
  CancelFunc cancel;
  std::shared_ptr<Task> task;

  void Run(const Context& ctx, const NetworkChanges& mine);
  // Delivers only while mine is still the current slot, so a task from an ended period cannot
  // write into the slot of a newer Listen.
  void Offer(const NetworkChanges& mine, const NetworkInterface& iface) {
    std::lock_guard lock(mu);
    if (slot == mine && !muted) mine->Set(iface);
  }
  // Always closes the task's own slot, but clears the shared one only if it is still that slot, so
  // a newer period is left running.
  void Forget(const NetworkChanges& mine) {
    std::lock_guard lock(mu);
    mine->Close();
    if (slot == mine) slot.reset();
  }
};

ChangeListener::ChangeListener(std::shared_ptr<Clock> clock, Duration period, ReadFn read, WakeSource wake)
    : shared_(std::make_shared<Shared>()) {
  // A null clock falls back to SystemClock().
  shared_->clock = clock ? std::move(clock) : SystemClock();
  shared_->period = period;
  shared_->read = std::move(read);
  shared_->wake = std::move(wake);
}

ChangeListener::~ChangeListener() { Stop(); }

Result<NetworkChanges> ChangeListener::Listen(const Context& ctx) {
  std::lock_guard lock(shared_->mu);
  // A non-empty slot marks an active period; it is cleared by Stop or by Forget when Run ends.
  if (shared_->slot) return Failf("already listening for network changes");
  auto slot = std::make_shared<LatestSlot<NetworkInterface>>();
  auto [task_ctx, cancel] = WithCancel(ctx);
  shared_->slot = slot;
  shared_->cancel = cancel;
  // The lambda copies shared_, so Shared stays alive for as long as Run is still executing.
  shared_->task = Go("net-changes", [sh = shared_, task_ctx, slot] { sh->Run(task_ctx, slot); });
  return slot;
}

void ChangeListener::Shared::Run(const Context& ctx, const NetworkChanges& mine) {
  // The eventfd turns timer callbacks into a descriptor poll can wait on; EFD_NONBLOCK keeps the
  // drain read from blocking.
  const int timer_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (timer_fd < 0) {
    log::Error("Error getting active network interface: ", {{"error", "eventfd failed"}});
    // Closing and clearing the slot here lets a later Listen succeed instead of failing as already
    // listening.
    Forget(mine);
    return;
  }
  // -1 means there is no wake source, and the poll call below then watches only the first two
  // descriptors.
  const int wake_fd = wake.open ? wake.open() : -1;

  // The zero value is the starting point, so the first interface seen on
  // two reads is handed over as a change.
  debouncer::DebouncedValue<NetworkInterface> value(NetworkInterface{}, clock);
  value.WithCount(2);
  auto poll_once = [&] {
    auto iface = read(ctx);
    if (!iface) {
      // A failed read is skipped without calling Update, so the debouncer's progress is kept. The
      // error is not logged when it came from the context ending.
      if (!ctx.Done()) log::Error("Error getting active network interface: ", {{"error", iface.error()}});
      return;
    }
    // The debouncer advances even while muted, so unmuting does not replay a change that became
    // stable in the meantime.
    if (value.Update(*iface)) Offer(mine, *iface);
  };

  poll_once();
  // due records when the pending read will fire, so a wake-up can tell whether kSettle would be
  // sooner.
  SteadyTime due = clock->SteadyNow() + period;
  // The timer callback only increments the eventfd counter, so read and the debouncer run only on
  // this task.
  Timer timer(clock, period, [timer_fd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(timer_fd, &one, sizeof(one));
  });
  // Replaces the timer and due together, keeping the two consistent.
  auto arm = [&](Duration d) {
    due = clock->SteadyNow() + d;
    timer = Timer(clock, d, [timer_fd] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(timer_fd, &one, sizeof(one));
    });
  };

  for (;;) {
    // The slots are 0 for the context, 1 for the timer and 2 for the wake descriptor, matching the
    // fds indexes used below.
    pollfd fds[3] = {{ctx.Fd(), POLLIN, 0}, {timer_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, wake_fd >= 0 ? 3 : 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      log::Error("Error getting active network interface: ", {{"error", "poll failed"}});
      break;
    }
    // The context is checked first, so a cancel wins over a timer or wake-up that is ready in the
    // same round.
    if (fds[0].revents || ctx.Done()) break;
    // For example, with a 2 s period, a wake-up 0.5 s after arming leaves 1.5 s > 250 ms, so the
    // read moves to 250 ms from now. With only 0.1 s left, the timer is kept.
    if (wake_fd >= 0 && fds[2].revents) {
      if (wake.drain) wake.drain(wake_fd);
      // Bring the next read forward, but never push it later.
      if (due - clock->SteadyNow() > kSettle) arm(kSettle);
    }
    if (fds[1].revents) {
      std::uint64_t n;
      // Reading resets the eventfd counter; otherwise poll would keep reporting it ready.
      [[maybe_unused]] auto got = ::read(timer_fd, &n, sizeof(n));
      poll_once();
      // Re-arming after the read means the next period counts from the end of this read.
      arm(period);
    }
  }
  timer.Stop();  // the callback no longer runs, so the descriptor can go
  ::close(timer_fd);
  if (wake_fd >= 0 && wake.close) wake.close(wake_fd);
  // Forget comes last, so Listen can succeed again only after the descriptors are released.
  Forget(mine);
}

// cancel and task are moved out under the lock, then used outside it. Run's Offer and Forget take
// mu, so joining while holding it could never finish. The join is bounded at 10 s.
void ChangeListener::Stop() {
  std::shared_ptr<Task> task;
  CancelFunc cancel;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->slot) {
      shared_->slot->Close();
      shared_->slot.reset();
    }
    cancel = std::exchange(shared_->cancel, CancelFunc());
    task = std::move(shared_->task);
  }
  cancel();
  if (task) task->Join(std::chrono::seconds(10));
}

// Muting only gates Offer; reads and debouncing go on.
void ChangeListener::Mute() {
  std::lock_guard lock(shared_->mu);
  shared_->muted = true;
}

void ChangeListener::Unmute() {
  std::lock_guard lock(shared_->mu);
  shared_->muted = false;
}

bool ChangeListener::Muted() const {
  std::lock_guard lock(shared_->mu);
  return shared_->muted;
}

}  // namespace vyn::hardware
