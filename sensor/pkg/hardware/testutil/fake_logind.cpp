/*
 * Runs a private dbus-daemon and a bus client that can pose as logind, so sleep-signal handling
 * can be tested away from the system bus. PrivateBus writes a permissive configuration into a
 * temporary directory, spawns the daemon and reads the bus address it prints. FakeLogind connects
 * to that address, optionally claims the logind name and serves Inhibit, and performs all bus work
 * on one loop thread. Other threads hand work to that thread through Post, which queues a job,
 * wakes the loop through an eventfd and blocks until the job has run.
 */
#include "sensor/pkg/hardware/testutil/fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

// Passed to posix_spawnp so the daemon inherits the test's environment.
extern char** environ;

namespace vyn::hardware::testutil {

PrivateBus::PrivateBus() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bus-XXXXXX").string();
  // On failure dir_ and address_ stay empty, so ok() is false and the destructor has nothing to
  // remove.
  if (!::mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  const std::string conf = dir_ + "/bus.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n"
                         "  <type>custom</type>\n"
                         "  <listen>unix:path="
                      << dir_
                      << "/bus</listen>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n"
                         "    <allow user=\"*\"/>\n"
                         "    <allow own=\"*\"/>\n"
                         "    <allow send_destination=\"*\"/>\n"
                         "    <allow receive_sender=\"*\"/>\n"
                         "  </policy>\n"
                         "</busconfig>\n";
  // The daemon's standard output goes into this pipe, and --print-address makes it write the bus
  // address there as one line.
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on descriptor 1 survives
  // the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string conf_arg = "--config-file=" + conf;
  std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), conf_arg.data(), const_cast<char*>("--nofork"),
                             const_cast<char*>("--print-address"), nullptr};
  int rc = ::posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    // Resetting pid_ keeps the destructor from signalling or waiting on a process that was never
    // started.
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  address_ = line;
}

PrivateBus::~PrivateBus() {
  // SIGTERM is followed by waitpid so the daemon is reaped before the directory holding its socket
  // is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

namespace {
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kIface = "org.freedesktop.login1.Manager";
}  // namespace

// All bus work happens on the loop thread; other threads post jobs.
struct FakeLogind::Impl {
  sd_bus* bus = nullptr;
  sd_bus_slot* vtable_slot = nullptr;
  // Eventfd that breaks the loop out of poll when a job is posted or on shutdown.
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  // Guards jobs and inhibit_write_end, which InhibitorHeld reads from other threads.
  mutable std::mutex mu;
  std::vector<std::function<void()>> jobs;
  std::atomic<int> inhibit_calls{0};
  int inhibit_write_end = -1;  // loop thread only
  std::thread thread;

  // Each call makes a fresh pipe, closes the previous write end and keeps the new one, so only the
  // latest inhibitor is tracked. Returning a negative errno makes sd-bus send an error reply.
  static int Inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(self->mu);
      if (self->inhibit_write_end >= 0) ::close(self->inhibit_write_end);
      self->inhibit_write_end = p[1];
    }
    ++self->inhibit_calls;
    int r = sd_bus_reply_method_return(m, "h", p[0]);
    ::close(p[0]);  // the reply carries its own copy
    return r;
  }

  // Must only be called once ok() is true and never from the loop thread; otherwise nobody runs
  // the job and f.wait() never returns. The job captures done by reference, which holds only
  // because Post waits before returning.
  void Post(std::function<void()> job) {
    std::promise<void> done;
    auto f = done.get_future();
    {
      std::lock_guard lock(mu);
      jobs.push_back([&, job = std::move(job)] {
        job();
        done.set_value();
      });
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof(one));
    f.wait();
  }

  // Each pass runs the queued jobs, drains all pending bus messages, and flushes output. It then
  // polls the bus and the eventfd with a 100 ms timeout, so stop is rechecked even without a
  // wakeup.
  void Loop() {
    while (!stop) {
      std::vector<std::function<void()>> run;
      {
        std::lock_guard lock(mu);
        run.swap(jobs);
      }
      for (auto& j : run) j();
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      sd_bus_flush(bus);
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, 100);
      // Reading the eventfd resets its counter, so the next poll does not return at once.
      if (fds[1].revents) {
        std::uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof(n));
      }
    }
  }
};

// Inhibit takes four strings and returns a file descriptor; PrepareForSleep carries one boolean.
// The userdata registered with the vtable is the Impl.
static const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::Impl::Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

FakeLogind::FakeLogind(const std::string& address, bool own_logind) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // EFD_NONBLOCK keeps the draining read in Loop from ever blocking.
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Every early return leaves ready false and no thread started, while the destructor still
  // releases whatever was created.
  if (sd_bus_new(&s.bus) < 0) return;
  sd_bus_set_address(s.bus, address.c_str());
  sd_bus_set_bus_client(s.bus, 1);
  if (sd_bus_start(s.bus) < 0) return;
  if (own_logind) {
    if (sd_bus_add_object_vtable(s.bus, &s.vtable_slot, kPath, kIface, kVtable, &s) < 0) return;
    if (sd_bus_request_name(s.bus, "org.freedesktop.login1", 0) < 0) return;
  }
  s.ready = true;
  // The thread holds s by reference; the Impl stays in impl_ until the destructor has joined it.
  s.thread = std::thread([&s] { s.Loop(); });
}

FakeLogind::~FakeLogind() {
  Impl& s = *impl_;
  s.stop = true;
  if (s.wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.wake_fd, &one, sizeof(one));
  }
  // The join comes before the unrefs so the loop thread can no longer touch the bus or the vtable
  // slot.
  if (s.thread.joinable()) s.thread.join();
  if (s.vtable_slot) sd_bus_slot_unref(s.vtable_slot);
  if (s.bus) sd_bus_flush_close_unref(s.bus);
  if (s.inhibit_write_end >= 0) ::close(s.inhibit_write_end);
  if (s.wake_fd >= 0) ::close(s.wake_fd);
}

bool FakeLogind::ok() const { return impl_->ready; }

void FakeLogind::EmitPrepareForSleep(bool sleeping) {
  impl_->Post([this, sleeping] {
    // sd-bus reads a "b" argument as an int, hence the cast.
    sd_bus_emit_signal(impl_->bus, kPath, kIface, "PrepareForSleep", "b", static_cast<int>(sleeping));
    sd_bus_flush(impl_->bus);
  });
}

int FakeLogind::InhibitCalls() const { return impl_->inhibit_calls; }

bool FakeLogind::InhibitorHeld() const {
  std::lock_guard lock(impl_->mu);
  // Before any Inhibit call there is no inhibitor to hold.
  if (impl_->inhibit_write_end < 0) return false;
  // The write end reports an error once every read end is closed.
  pollfd p{impl_->inhibit_write_end, POLLOUT, 0};
  ::poll(&p, 1, 0);
  // The zero timeout makes this an instant check.
  return !(p.revents & POLLERR);
}

}  // namespace vyn::hardware::testutil
