// Run contexts: cancellation with a cause, deadlines, parent/child trees.
//
// Every background task is handed a Context and ends when it is done. A
// child ends with its parent; cancelling a child leaves the parent alone.
// Cancellation callbacks run synchronously in the cancelling thread, after
// the context's own lock is released. A Context can be waited on directly,
// in WaitAny() next to queues, or through a pollable file descriptor by
// event loops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/select.h"

namespace vyn {

// "context canceled" and "context deadline exceeded", compared with Is().
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class CancelRegistration;
class CancelFunc;

class Context : public Selectable {
 public:
  // A context that never ends; timers of its children use the given clock
  // (the system clock when none is given).
  static Context Background(std::shared_ptr<Clock> clock = nullptr);

  // Background() by default.
  Context();

  bool Done() const;
  // Empty until done; then ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  // The error given to the cancel function, or Err() when none was given.
  Error Cause() const;
  std::optional<SteadyTime> Deadline() const;
  const std::shared_ptr<Clock>& GetClock() const;

  // Blocks until the context is done.
  void Wait() const;
  // A descriptor that becomes readable once the context is done (for
  // poll/epoll loops). Owned by the context; do not close it.
  int Fd() const;

  // Runs fn once when the context ends (at once, in this thread, when it
  // already has). Destroying the registration first unregisters fn, and
  // waits for it if it is running in another thread.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Selectable: ready once done.
  bool Ready() const override { return Done(); }
  void AddWaker(const std::shared_ptr<Waker>& w) const override;
  void RemoveWaker(const std::shared_ptr<Waker>& w) const override;

  struct State;

 private:
  friend class CancelRegistration;
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Cancels its context; copies share the target. Calling it more than once,
// or after the context ended otherwise, does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Release(); }
  // Unregisters now; true when the callback had not run.
  bool Release();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<Context::State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<Context::State> state_;
  std::uint64_t id_ = 0;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Waits for d on the context's clock. True when the full span passed, false
// when the context ended first.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace vyn
