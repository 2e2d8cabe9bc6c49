/*
 * Runs queued callbacks on a fixed set of worker threads that share one State through a
 * shared_ptr. Submit appends under the mutex and wakes one worker. Each worker pops callbacks in
 * FIFO order, runs them without holding the lock, and signals idle once the queue is empty and
 * nothing is running. The destructor sets stop; the workers then finish what is already queued
 * before they exit.
 */
#include "sensor/pkg/anyping/executor.h"

#include <exception>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"

namespace vyn::anyping {

CallbackExecutor::CallbackExecutor(std::size_t workers, std::size_t capacity, std::string name)
    : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  state_->name = std::move(name);
  // With zero workers nothing would ever run, so the count is raised to one.
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    // Each worker holds its own copy of the State pointer, so the state outlives the executor
    // object if a callback destroys it.
    workers_.emplace_back([st = state_] {
      NameThisThread(st->name);
      Work(st);
    });
  }
}

CallbackExecutor::~CallbackExecutor() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  for (auto& t : workers_) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, so the calling worker is let go and exits once the queue
      // drains.
      t.detach();  // destroyed by one of its own callbacks: that worker ends by itself
    } else {
      t.join();
    }
  }
}

bool CallbackExecutor::Submit(std::function<void()> fn) {
  // An empty function is accepted and ignored, not queued.
  if (!fn) return true;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop) return false;
    if (state_->queue.size() < state_->capacity) {
      state_->queue.push_back(std::move(fn));
      state_->cv.notify_one();
      return true;
    }
    // With capacity 0, every callback ends up here.
    ++state_->dropped;
  }
  // The warning is logged after the lock is released, so logging never holds up the workers.
  log::Warn("callback queue full, callback dropped", {{"executor", state_->name}});
  return false;
}

bool CallbackExecutor::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, limit, [&] { return state_->queue.empty() && state_->running == 0; });
}

std::size_t CallbackExecutor::Dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

void CallbackExecutor::Work(const std::shared_ptr<State>& st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    st->cv.wait(lock, [&] { return st->stop || !st->queue.empty(); });
    // Stop with work still queued does not end the worker: it returns only when stop is set and
    // the queue is empty.
    if (st->queue.empty()) return;  // stopping and drained
    auto fn = std::move(st->queue.front());
    st->queue.pop_front();
    ++st->running;
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A throwing callback is logged and the worker carries on with the next one.
      LogTaskError(PanicError("callback", std::current_exception()));
    }
    // Destroying the callback and its captures before relocking keeps any code they run, such as
    // dropping the last reference to this executor, from taking mu while it is held.
    fn = nullptr;
    lock.lock();
    --st->running;
    if (st->queue.empty() && st->running == 0) st->idle.notify_all();
  }
}

std::shared_ptr<CallbackExecutor> DefaultCallbackExecutor() {
  // Lives for the whole process: callbacks may be queued from any thread
  // until exit.
  static auto* executor = new std::shared_ptr<CallbackExecutor>(std::make_shared<CallbackExecutor>());
  return *executor;
}

}  // namespace vyn::anyping
