// Coalescing helpers.
//
// Debouncer runs one job at a time and keeps only the newest request that
// arrives meanwhile. The run slot and the pending slot share one mutex, so
// "nothing pending, release the slot" is a single step: a request pushed
// while the active run finishes is always seen, either by that runner's next
// TryRun or by the worker started for the request. No lock is held across a
// run, so the slot can be given back from any thread.
//
// Usage (each request):
//   d->Push(v);
//   Go("worker", [d] { d->RunPending([](T& v) { ...work... }); });
//
// DebouncedValue accepts a new value only once it has been seen on enough
// consecutive updates and for long enough.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "sensor/pkg/base/clock.h"

namespace vyn::debouncer {

// T is the request value; std::monostate for requests that carry none.
template <typename T = std::monostate>
class Debouncer {
 public:
  using OnDebounce = std::function<void(const T&)>;

  // Called with every pending value that a newer Push replaces before it
  // ran. It runs on the pushing thread after the lock is released, so it may
  // push again or publish.
  Debouncer& WithOnDebounce(OnDebounce fn) {
    std::lock_guard lock(mu_);
    on_debounce_ = std::move(fn);
    return *this;
  }

  // Stores v as the pending request, replacing any older one.
  void Push(T v) {
    std::optional<T> replaced;
    OnDebounce on_debounce;
    {
      std::lock_guard lock(mu_);
      if (next_ && on_debounce_) {
        replaced = std::move(next_);
        on_debounce = on_debounce_;
      }
      next_ = std::move(v);
    }
    if (replaced) on_debounce(*replaced);
  }

  // The pending request, when the caller obtained the run slot; nothing when
  // a run is active or nothing is pending (the pending value is then left
  // alone). A caller that got a value must call Done when the run ends.
  std::optional<T> TryRun() {
    std::lock_guard lock(mu_);
    if (running_ || !next_) return std::nullopt;
    running_ = true;
    return std::exchange(next_, std::nullopt);
  }

  // Gives the run slot back.
  void Done() {
    std::lock_guard lock(mu_);
    running_ = false;
  }

  // The worker loop: runs work for each pending request until none is left,
  // giving the slot back after each run (also when work throws).
  template <typename F>
  void RunPending(F&& work) {
    while (auto v = TryRun()) {
      struct Release {
        Debouncer* d;
        ~Release() { d->Done(); }
      } release{this};
      work(*v);
    }
  }

  bool Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  bool Pending() const {
    std::lock_guard lock(mu_);
    return next_.has_value();
  }

 private:
  mutable std::mutex mu_;
  bool running_ = false;
  std::optional<T> next_;
  OnDebounce on_debounce_;
};

template <typename T = std::monostate>
std::shared_ptr<Debouncer<T>> NewDebouncer() {
  return std::make_shared<Debouncer<T>>();
}

// A value that changes only after a new candidate has been seen on
// `threshold` consecutive updates (0: no count needed) and has persisted for
// `interval` (0: no time needed). A first sighting is never accepted.
template <typename T>
class DebouncedValue {
 public:
  explicit DebouncedValue(T initial, std::shared_ptr<Clock> clock = SystemClock())
      : clock_(std::move(clock)), stable_(initial), pending_(std::move(initial)) {}

  DebouncedValue& WithCount(int n) {
    std::lock_guard lock(mu_);
    threshold_ = n;
    return *this;
  }
  DebouncedValue& WithDuration(Duration d) {
    std::lock_guard lock(mu_);
    interval_ = d;
    return *this;
  }

  // True exactly when v has just become the stable value.
  bool Update(const T& v) {
    std::lock_guard lock(mu_);
    if (v == stable_) {
      pending_ = stable_;
      count_ = 0;
      first_seen_.reset();
      return false;
    }
    if (v == pending_) {
      ++count_;
      // After Reset the candidate's time starts again with this sighting;
      // without it a candidate with an interval could never be accepted.
      if (!first_seen_) first_seen_ = clock_->SteadyNow();
      if (!StableLocked()) return false;
      stable_ = v;
      count_ = 0;
      first_seen_.reset();
      return true;
    }
    pending_ = v;
    count_ = 1;
    first_seen_ = clock_->SteadyNow();
    return false;
  }

  T Value() const {
    std::lock_guard lock(mu_);
    return stable_;
  }

  // Forgets how often and since when the candidate was seen; the candidate
  // stays but has to be seen anew.
  void Reset() {
    std::lock_guard lock(mu_);
    count_ = 0;
    first_seen_.reset();
  }

 private:
  bool StableLocked() const {
    if (threshold_ <= 0 && interval_ <= Duration::zero()) return true;
    const bool counted = threshold_ <= 0 || count_ >= threshold_;
    if (interval_ <= Duration::zero()) return counted;
    if (!first_seen_) return false;
    return counted && clock_->SteadyNow() - *first_seen_ >= interval_;
  }

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  T stable_;
  T pending_;
  int count_ = 0;
  std::optional<SteadyTime> first_seen_;
  int threshold_ = 0;
  Duration interval_{0};
};

}  // namespace vyn::debouncer
