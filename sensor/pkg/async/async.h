// Background tasks, fan-out and retry with back-off.
//
// Run is the one way the system starts a background task: the task runs on
// its own thread, an error it returns (or an exception that escapes it, the
// "panic" of the messages) goes to an error handler and never ends the
// process. Only C++ exceptions can be caught; a bad memory access still ends
// the process.
//
// Every task given to these helpers may outlive the call that started it
// (First returns while the losing tasks still run, RunWithBackoff returns at
// once), so a task's captures must be owned: values or shared pointers, never
// references into the caller's stack.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/task.h"

namespace vyn::async {

using TaskFunc = std::function<Status()>;
using vyn::ErrorHandler;

// Logs "error in async run/retry" at error level with the text under "error".
void DefaultErrorHandler(const Error& err);

// Starts task (returning Status, or nothing) on a new background thread.
// A returned error, or "async.Run panic recovered: <what> stack: <stack>"
// for an escaped exception, goes to handler (DefaultErrorHandler when null).
// The handle may be dropped; the task then runs on to its end.
template <typename F>
std::shared_ptr<vyn::Task> Run(F task, ErrorHandler handler = nullptr, std::string name = "async.Run") {
  if (!handler) handler = DefaultErrorHandler;
  return Go(std::move(name), std::move(task), std::move(handler));
}

// Failures of fan-out tasks keyed by the task's index; safe for concurrent
// Add. Its text lists the entries in index order.
class Errors {
 public:
  Errors() = default;
  Errors(const Errors&) = delete;
  Errors& operator=(const Errors&) = delete;

  // Ignores an empty error; a second error at the same index replaces it.
  void Add(int index, const Error& err);
  bool Any() const;
  std::size_t Len() const;
  // The error at index, or the empty Error.
  Error ErrorAt(int index) const;
  // All errors in index order.
  std::vector<Error> Unwrap() const;
  // "<n> error(s) occurred:\n" then "error[<index+1>]:\n<text>\n" per entry.
  std::string Text() const;
  // The collection as one Error: Text() as its message, the entries as its
  // causes (so Is() finds a sentinel inside any of them). Empty when none.
  Error AsError() const;

 private:
  mutable std::mutex mu_;
  std::map<int, Error> errs_;
};

inline std::shared_ptr<Errors> NewErrors() { return std::make_shared<Errors>(); }

// Runs every task at once and waits for all. Fails with the Errors (as an
// Error) when at least one task failed; an escaped exception becomes
// "async.Parallel panic recovered: <what> stack: <stack>" for its index.
Status Parallel(std::vector<TaskFunc> tasks);

// Like Parallel with at most limit tasks running at a time, started in list
// order. A limit below 1 fails at once with "concurrency limit must be at
// least 1" and runs nothing.
Status WithConcurrency(int limit, std::vector<TaskFunc> tasks);

// The outcome of one task raced by First.
template <typename T>
struct FirstResult {
  std::optional<T> Value;
  Error Err;
};

namespace detail {
inline constexpr std::string_view kNoResults = "unexpected error: no results in race";
Error FirstPanic(std::exception_ptr ex);
}  // namespace detail

// Starts every task at once and returns the first successful value. The
// other tasks keep running after First returns and their results are
// dropped: their captures must be owned. Each failure (an escaped exception
// counts as one) is added to an Errors at the next free index; when every
// task failed, that Errors is the error. No tasks: "unexpected error: no
// results in race".
template <typename T>
Result<T> First(std::vector<std::function<Result<T>()>> tasks) {
  if (tasks.empty()) return Fail(Error::New(std::string(detail::kNoResults)));
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    Errors errs;
    int failed = 0;
  };
  auto state = std::make_shared<State>();
  const int n = static_cast<int>(tasks.size());
  for (auto& t : tasks) {
    Go("async.First", [state, t = std::move(t)]() mutable {
      FirstResult<T> r;
      try {
        Result<T> out = t();
        if (out) {
          r.Value.emplace(std::move(*out));
        } else {
          r.Err = out.error();
        }
      } catch (...) {
        r.Err = detail::FirstPanic(std::current_exception());
      }
      t = nullptr;
      {
        std::lock_guard lock(state->mu);
        if (r.Value) {
          if (!state->value) state->value = std::move(r.Value);
        } else {
          state->errs.Add(state->failed++, r.Err ? r.Err : Error::New("task failed without an error"));
        }
      }
      state->cv.notify_all();
    });
  }
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->value.has_value() || state->failed == n; });
  if (state->value) return std::move(*state->value);
  if (state->errs.Any()) return Fail(state->errs.AsError());
  return Fail(Error::New(std::string(detail::kNoResults)));
}

// True when err matches an element of list through its error chain.
bool IsErrorInSlice(const Error& err, const std::vector<Error>& list);

// Exponential back-off for one retry chain.
struct BackoffOptions {
  // Delays handed out so far; internal, starts at 0.
  std::uint64_t attempt = 0;
  Duration InitialDelay{};
  Duration MaxDelay{};
  double Factor = 0;
  // Errors (matched through the chain) that end retrying.
  std::vector<Error> StopOnErrors;

  // InitialDelay first, then each delay times Factor (truncated to whole
  // nanoseconds), never above MaxDelay. Computed in double precision, so it
  // never overflows. Guards: delays are at least 1 ms (a zero delay would
  // spin an endless chain); a MaxDelay <= 0 means no cap; a Factor that is
  // not a positive number counts as 1.
  Duration NextDelay();
};

// The handle of a RunWithBackoff chain. Dropping it leaves the chain
// running.
class Backoff {
 public:
  enum class Outcome {
    kRunning,
    kSucceeded,
    kStopError,    // the error matched StopOnErrors
    kExhausted,    // the retry count ran out
    kContextDone,  // the chain's context ended
    kCanceled,     // Cancel() was called
  };

  struct State;
  explicit Backoff(std::shared_ptr<State> s) : state_(std::move(s)) {}

  bool Done() const;
  Outcome GetOutcome() const;
  // Ready once the chain has ended (for WaitAny next to other sources).
  const Context& DoneSignal() const;
  // Waits, in real time, for the chain to end; false on time-out.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Runs started so far (1 for the first run).
  std::uint64_t Runs() const;
  // True while the chain waits for its next attempt (a timer is pending).
  bool Waiting() const;
  // Ends the chain: a pending wait is dropped and a running attempt's
  // outcome is ignored (its failure no longer reaches the callback).
  void Cancel();
  // Ends a pending wait now and starts the next attempt. Nothing otherwise.
  void Kick();

 private:
  std::shared_ptr<State> state_;
};

// Runs task through Run and retries it on failure with back-off; returns at
// once. On each failure the callback (if any) gets the error; then the chain
// stops when retries is 0, when the error matches StopOnErrors (logs
// "Stopping retries due to matching stop error", debug) or when ctx has
// ended (logs "Stopping retries: context done", debug); otherwise it waits
// NextDelay on ctx's clock (no thread sleeps) and runs again with one retry
// less. n retries allow n + 1 runs; a negative count retries without end.
// Success ends the chain silently.
std::shared_ptr<Backoff> RunWithBackoff(const Context& ctx, TaskFunc task, ErrorHandler callback, int retries,
                                        BackoffOptions options);

}  // namespace vyn::async
