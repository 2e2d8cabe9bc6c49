// The task runner: every background job of the system starts here.
//
// Go() runs a function on a new named thread. An error it returns, or an
// exception that escapes it, goes to the error handler (by default a log
// line); nothing that goes wrong in a task ends the process. Tasks are
// counted so leak tests can check that threads come back to baseline.
//
// A task's captures must be owned (values, shared pointers): the caller may
// return before the task ends.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "sensor/pkg/base/error.h"

namespace vyn {

using ErrorHandler = std::function<void(const Error&)>;

// Logs "error in async run/retry" (error level, "error").
void LogTaskError(const Error& err);

// "<where> panic recovered: <what> stack: <stack>" for an escaped exception.
Error PanicError(std::string_view where, std::exception_ptr ex);

class Task {
 public:
  ~Task();
  const std::string& Name() const;
  bool Done() const;
  // Waits (in real time) for the task to end; false when it is still
  // running after the limit. Joining from the task itself returns false.
  bool Join(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

  struct State;

 private:
  friend std::shared_ptr<Task> StartTask(std::string name, std::function<Status()> fn, ErrorHandler on_error);
  Task() = default;
  std::shared_ptr<State> state_;
};

std::shared_ptr<Task> StartTask(std::string name, std::function<Status()> fn, ErrorHandler on_error);

// Starts fn (returning Status, or nothing) on its own thread, named after
// the first 15 bytes of name. Dropping the returned handle neither stops nor
// waits for the task.
template <typename F>
std::shared_ptr<Task> Go(std::string name, F fn, ErrorHandler on_error = nullptr) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    return StartTask(
        std::move(name),
        [fn = std::move(fn)]() mutable -> Status {
          fn();
          return Ok();
        },
        std::move(on_error));
  } else {
    return StartTask(std::move(name), std::move(fn), std::move(on_error));
  }
}

// Runs fn on a pooled worker thread, named after the first 15 bytes of
// name: an idle worker when there is one, else a new one. For short jobs
// started many times a second (a probe per ping): they cost no thread
// creation, and a job never waits behind another, however long that one
// blocks. Workers idle for 30 s end. Errors and escaped exceptions are
// handled as for Go; fn's captures are released before the job counts as
// ended.
void GoPooled(std::string name, std::function<void()> fn);

// Names the calling thread after the first 15 bytes of name (the kernel's
// limit), as tools such as top and /proc show it.
void NameThisThread(std::string_view name);

// Tasks started through Go or GoPooled that have not yet ended.
std::size_t LiveTasks();

}  // namespace vyn
