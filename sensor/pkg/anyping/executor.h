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
  void Work();

  const std::size_t capacity_;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  std::size_t dropped_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// The process-wide executor the callbacks use unless given another.
std::shared_ptr<CallbackExecutor> DefaultCallbackExecutor();

}  // namespace vyn::anyping
