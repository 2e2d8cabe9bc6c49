// Test support: a private D-Bus daemon and a stand-in for logind on it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vyn::hardware::testutil {

// A dbus-daemon with a permissive configuration on a socket in a temporary
// directory; stopped (by its pid) on destruction.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// A bus client on its own thread. With own_logind it owns
// "org.freedesktop.login1" and answers Inhibit with a pipe; without, it is
// an impostor that can only emit.
class FakeLogind {
 public:
  FakeLogind(const std::string& address, bool own_logind);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;
  bool ok() const;

  // Emits org.freedesktop.login1.Manager.PrepareForSleep(sleeping) from
  // /org/freedesktop/login1 (waits until it was sent).
  void EmitPrepareForSleep(bool sleeping);
  // Inhibit calls answered so far.
  int InhibitCalls() const;
  // True while the last inhibitor handed out is held open by the client.
  bool InhibitorHeld() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::hardware::testutil
