// Runs short callbacks off the caller's thread.
//
// Measuring code hands every result callback to an executor so that a slow
// consumer never delays the next probe. A few worker threads drain a FIFO;
// the queue is bounded so a stuck consumer cannot grow memory without end
// (an overflow drops the callback and logs it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::anyping {

class CallbackExecutor {
 public:
  explicit CallbackExecutor(std::size_t workers = 2, std::size_t capacity = 16384, std::string name = "anyping.cb");
  ~CallbackExecutor();
  CallbackExecutor(const CallbackExecutor&) = delete;
  CallbackExecutor& operator=(const CallbackExecutor&) = delete;

  // Queues fn; false (and a log line) when the queue is full or stopped.
  bool Submit(std::function<void()> fn);
  // Waits (real time, up to limit) until nothing is queued or running.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t Dropped() const;

 private:
  // Shared with the workers, so that a callback dropping the last
  // reference to its own executor does not pull the queue from under them.
  struct State {
    std::size_t capacity = 0;
    std::string name;
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    std::size_t running = 0;
    std::size_t dropped = 0;
    bool stop = false;
  };
  static void Work(const std::shared_ptr<State>& st);

  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

// The process-wide executor the callbacks use unless given another.
std::shared_ptr<CallbackExecutor> DefaultCallbackExecutor();

}  // namespace vyn::anyping
