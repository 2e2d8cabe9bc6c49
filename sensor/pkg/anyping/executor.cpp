#include "sensor/pkg/anyping/executor.h"

#include <pthread.h>

#include <exception>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"

namespace vyn::anyping {

CallbackExecutor::CallbackExecutor(std::size_t workers, std::size_t capacity, std::string name)
    : capacity_(capacity), name_(std::move(name)) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
      Work();
    });
  }
}

CallbackExecutor::~CallbackExecutor() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool CallbackExecutor::Submit(std::function<void()> fn) {
  if (!fn) return true;
  {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    if (queue_.size() >= capacity_) {
      ++dropped_;
    } else {
      queue_.push_back(std::move(fn));
      cv_.notify_one();
      return true;
    }
  }
  log::Warn("callback queue full, callback dropped", {{"executor", name_}});
  return false;
}

bool CallbackExecutor::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t CallbackExecutor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void CallbackExecutor::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      fn();
    } catch (...) {
      LogTaskError(PanicError("callback", std::current_exception()));
    }
    fn = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

std::shared_ptr<CallbackExecutor> DefaultCallbackExecutor() {
  // Lives for the whole process: callbacks may be queued from any thread
  // until exit.
  static auto* executor = new std::shared_ptr<CallbackExecutor>(std::make_shared<CallbackExecutor>());
  return *executor;
}

}  // namespace vyn::anyping
