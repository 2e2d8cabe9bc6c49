/*
 * Watches logind over the system D-Bus for sleep and wake, and holds a delay inhibitor that logind
 * waits on before sleeping. Start opens the bus, subscribes to PrepareForSleep and
 * NameOwnerChanged, records logind's unique name and takes the inhibitor, then starts a bus
 * thread. Signals from the recorded owner go to the callback. A wake or a new logind owner sets
 * retake_, and the thread then takes the inhibitor again. ReleaseSleepDelay closes the inhibitor
 * descriptor; Stop wakes the thread through an eventfd, joins it and frees the bus resources.
 */
#include "sensor/pkg/hardware/linux/logind.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "sensor/pkg/base/log.h"

namespace vyn::hardware::os {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// Five seconds, in microseconds, for each blocking method call on the bus.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// sd-bus returns negative errno values, so the sign is flipped before strerror.
Error BusError(std::string_view what, int r) { return Errorf("{}: {}", what, std::strerror(-r)); }

class Watcher final : public LogindWatcher {
 public:
  Watcher(Context ctx, OnState on_state) : ctx_(std::move(ctx)), on_state_(std::move(on_state)) {}
  ~Watcher() override { Stop(); }

  // Must run before Run. The eventfd is created first so Stop can signal; an early failure leaves
  // partial resources for Stop to free via the destructor.
  Status Open() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return Failf("eventfd: {}", std::strerror(errno));
    int r = sd_bus_open_system(&bus_);
    if (r < 0) return Fail(BusError("failed to connect to the system bus", r));
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
    r = sd_bus_match_signal(bus_, &sleep_slot_, kLogind, kLogindPath, kManager, "PrepareForSleep", &Watcher::OnSleep,
                            this);
    if (r < 0) return Fail(BusError("failed to subscribe to PrepareForSleep", r));
    r = sd_bus_match_signal(bus_, &owner_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", &Watcher::OnOwnerChanged, this);
    if (r < 0) return Fail(BusError("failed to subscribe to NameOwnerChanged", r));
    // The owner must be known before processing starts, since OnSleep drops signals from any other
    // sender.
    RefreshOwner();
    TakeSleepDelay();
    return Ok();
  }

  void Run() {
    thread_ = std::thread([this] { Loop(); });
  }

  void ReleaseSleepDelay() override {
    std::lock_guard lock(inhibit_mu_);
    if (inhibit_fd_ >= 0) {
      ::close(inhibit_fd_);
      inhibit_fd_ = -1;
    }
  }

  bool HoldsSleepDelay() const override {
    std::lock_guard lock(inhibit_mu_);
    return inhibit_fd_ >= 0;
  }

  void Stop() override {
    if (stop_fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof(one));
    }
    // Skipping the join on the bus thread itself avoids a self-join, which std::thread reports as
    // an error.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (sleep_slot_) sleep_slot_ = sd_bus_slot_unref(sleep_slot_);
    if (owner_slot_) owner_slot_ = sd_bus_slot_unref(owner_slot_);
    // The bus is closed after the thread has ended, since the loop uses it.
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    ReleaseSleepDelay();
    if (stop_fd_ >= 0) {
      ::close(stop_fd_);
      stop_fd_ = -1;
    }
  }

 private:
  // Only the bus thread (or Open, before it starts) touches bus_ and owner_.
  void Loop() {
    LoopUntilDone();
    // Nobody listens any more: do not hold the machine's sleep back.
    ReleaseSleepDelay();
  }

  // Each pass handles all pending messages and then does one of three things. It leaves on a bus
  // error, retakes the inhibitor if asked, or else polls the bus descriptor together with the stop
  // eventfd and the context's descriptor.
  void LoopUntilDone() {
    for (;;) {
      int r;
      do {
        r = sd_bus_process(bus_, nullptr);
      } while (r > 0);
      if (r < 0) {
        log::Warn("system bus connection lost; no more sleep notifications", {{"err", BusError("bus", r)}});
        return;
      }
      // The inhibitor call is made here, between passes, not inside the signal handlers that set
      // retake_. The loop then restarts to handle whatever arrived meanwhile.
      if (retake_) {
        retake_ = false;
        TakeSleepDelay();
        continue;
      }
      int fd = sd_bus_get_fd(bus_);
      int events = sd_bus_get_events(bus_);
      std::uint64_t until = 0;
      int timeout_ms = -1;
      // Turns sd-bus's absolute monotonic deadline in microseconds into a poll timeout, rounded up
      // and capped at 60 s. A deadline 2,500 µs away gives 3 ms, and a passed one gives 0;
      // UINT64_MAX keeps -1, an unbounded wait.
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
        timeout_ms =
            until <= now_us ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now_us + 999) / 1000, 60'000));
      }
      pollfd fds[3] = {{fd, static_cast<short>(events), 0}, {stop_fd_, POLLIN, 0}, {ctx_.Fd(), POLLIN, 0}};
      r = ::poll(fds, 3, timeout_ms);
      if (r < 0 && errno != EINTR) return;
      // Any event on the stop eventfd or the context's descriptor ends the loop. The eventfd is
      // never read, so it stays ready.
      if (fds[1].revents || fds[2].revents) return;
    }
  }

  void RefreshOwner() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Clearing first means a failed lookup leaves owner_ empty. OnSleep then drops every
    // PrepareForSleep until NameOwnerChanged names an owner.
    owner_.clear();
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &err, &reply, "s", kLogind);
    const char* unique = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "s", &unique) >= 0 && unique) owner_ = unique;
    if (r < 0) log::Debug("logind is not on the bus", {{"err", err.message ? err.message : "no owner"}});
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
  }

  void TakeSleepDelay() {
    // Nothing is done while an inhibitor is held, so repeated retakes keep a single descriptor.
    if (HoldsSleepDelay()) return;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kLogind, kLogindPath, kManager, "Inhibit", &err, &reply, "ssss", "sleep", "Vyn",
                               "pause measuring before the machine sleeps", "delay");
    int fd = -1;
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
      // The reply owns its descriptor; keep a copy of our own.
      int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (mine >= 0) {
        std::lock_guard lock(inhibit_mu_);
        inhibit_fd_ = mine;
      }
    } else {
      log::Warn("failed to take a sleep delay lock", {{"err", err.message ? err.message : std::strerror(-r)}});
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
  }

  static int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Watcher*>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || !name) return 0;
    if (std::strcmp(name, kLogind) != 0) return 0;
    // An empty new owner means logind left the bus. owner_ then stays empty, so sleep signals are
    // dropped until it returns.
    self->owner_ = new_owner ? new_owner : "";
    // A restarted logind does not know our old inhibitor.
    if (!self->owner_.empty()) self->retake_ = true;
    return 0;
  }

  static int OnSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Watcher*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    // Only a signal whose sender equals logind's recorded unique name is acted on; an unknown
    // owner rejects all of them.
    if (!sender || self->owner_.empty() || self->owner_ != sender) {
      log::Warn("ignored PrepareForSleep from a sender that is not logind", {{"sender", sender ? sender : ""}});
      return 0;
    }
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    // The argument is true before sleep and false after wake. On wake the loop takes the inhibitor
    // again, since it may have been released for the sleep.
    if (!sleeping) self->retake_ = true;
    self->on_state_(sleeping ? PowerStateType::kSleep : PowerStateType::kWake);
    return 0;
  }

  Context ctx_;
  OnState on_state_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* sleep_slot_ = nullptr;
  sd_bus_slot* owner_slot_ = nullptr;
  std::string owner_;
  bool retake_ = false;
  int stop_fd_ = -1;
  mutable std::mutex inhibit_mu_;
  // Read and closed from outside the bus thread as well, so inhibit_mu_ guards it.
  int inhibit_fd_ = -1;
  std::thread thread_;
};

}  // namespace

// If Open fails, the unique_ptr's destructor runs Stop, which frees whatever Open had set up. The
// thread starts only after a successful Open.
Result<std::unique_ptr<LogindWatcher>> LogindWatcher::Start(const Context& ctx, OnState on_state) {
  auto w = std::make_unique<Watcher>(ctx, std::move(on_state));
  if (auto st = w->Open(); !st) return Fail(st.error());
  w->Run();
  return std::unique_ptr<LogindWatcher>(std::move(w));
}

}  // namespace vyn::hardware::os
