// Waiting on several sources at once.
//
// A Selectable is anything a thread can wait for: a queue with an item (or
// closed), a context that ended. WaitAny registers one Waker with every
// source and sleeps until one of them is ready.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vyn {

class Waker {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      signaled_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified, then re-arms.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signaled_; });
    signaled_ = false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    signaled_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

class Selectable {
 public:
  virtual ~Selectable() = default;
  // An item can be taken, or the source is closed or ended.
  virtual bool Ready() const = 0;
  virtual void AddWaker(const std::shared_ptr<Waker>& w) const = 0;
  virtual void RemoveWaker(const std::shared_ptr<Waker>& w) const = 0;
};

// The waker list a Selectable keeps; call Notify with the source's lock
// released or held, either is safe.
class WakerList {
 public:
  void Add(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mu_);
    wakers_.push_back(w);
  }
  void Remove(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mu_);
    std::erase(wakers_, w);
  }
  void NotifyAll() {
    std::lock_guard lock(mu_);
    for (auto& w : wakers_) w->Notify();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Waker>> wakers_;
};

// Blocks until one of the sources is ready; returns the index of the first
// ready source (lowest index wins when several are). A null entry is skipped,
// which lets callers drop a source (a closed tick queue) by clearing it.
// Returns -1 when no source is left.
int WaitAny(std::span<const Selectable* const> sources);
inline int WaitAny(std::initializer_list<const Selectable*> sources) {
  return WaitAny(std::span<const Selectable* const>(sources.begin(), sources.size()));
}

}  // namespace vyn
