// Bounded queues between components.
//
// Producers never wait on consumers: TrySend offers without waiting and
// reports a full (or closed) queue so the caller can log the drop. A
// capacity of 0 makes a hand-over queue: an offer succeeds only while a
// receiver is waiting in Recv. LatestSlot keeps only the newest value.
// Both are Selectable, so a consumer can wait on several at once together
// with its Context.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/select.h"

namespace vyn {

namespace internal {

// FIFO storage for Queue: a ring that doubles when full, up to the capacity
// of a bounded queue (without limit for hand-over queues, capacity 0, which
// hold at most one item per waiting receiver). The sensor keeps hundreds of
// subscriptions whose queues rarely hold more than a few items, so a ring
// starts small instead of taking its whole capacity up front; once grown it
// stays, and offers in the steady state cost no allocation.
template <typename T>
class QueueBuffer {
 public:
  explicit QueueBuffer(std::size_t capacity) : capacity_(capacity), ring_(std::min(capacity, kFirstRing)) {}
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push_back(T v) {
    if (ring_.empty() || size_ == ring_.size()) {
      Grow();
    }
    ring_[(head_ + size_) % ring_.size()].emplace(std::move(v));
    ++size_;
  }
  T& front() { return *ring_[head_]; }
  void pop_front() {
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }

 private:
  static constexpr std::size_t kFirstRing = 4;

  void Grow() {
    std::size_t n = std::max<std::size_t>(1, ring_.size() * 2);
    if (capacity_ > ring_.size()) n = std::min(n, capacity_);
    std::vector<std::optional<T>> bigger(n);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::size_t capacity_;
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace internal

template <typename T>
class Queue : public Selectable {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity), items_(capacity) {}

  // Offers v without waiting. False when the queue is full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (capacity_ == 0) {
        if (waiting_receivers_ <= items_.size()) return false;
      } else if (items_.size() >= capacity_) {
        return false;
      }
      items_.push_back(std::move(v));
    }
    item_.notify_one();
    wakers_.NotifyAll();
    return true;
  }

  // Waits for room. False when the queue closed or ctx ended first.
  bool Send(const Context& ctx, T v) {
    // Registered before taking the lock: on an ended context the callback
    // runs at once, in this thread.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      room_.notify_all();
    });
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || ctx.Done() || HasRoomLocked(); });
    if (closed_ || ctx.Done()) return false;
    items_.push_back(std::move(v));
    lock.unlock();
    item_.notify_one();
    wakers_.NotifyAll();
    return true;
  }

  // Takes the oldest item without waiting.
  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    room_.notify_one();
    return out;
  }

  // Waits for an item. Empty when the queue is closed and drained, or when
  // ctx ended first.
  std::optional<T> Recv(const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      item_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    if (capacity_ == 0) room_.notify_all();
    item_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    --waiting_receivers_;
    if (items_.empty() || ctx.Done()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    room_.notify_one();
    return out;
  }

  // Idempotent. Items already queued can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    item_.notify_all();
    room_.notify_all();
    wakers_.NotifyAll();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed and nothing left to receive: a consumer can drop this source.
  bool Drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  bool Ready() const override {
    std::lock_guard lock(mu_);
    return !items_.empty() || closed_;
  }
  void AddWaker(const std::shared_ptr<Waker>& w) const override {
    wakers_.Add(w);
    if (Ready()) w->Notify();
  }
  void RemoveWaker(const std::shared_ptr<Waker>& w) const override { wakers_.Remove(w); }

 private:
  bool HasRoomLocked() const { return capacity_ == 0 ? waiting_receivers_ > items_.size() : items_.size() < capacity_; }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable item_;
  std::condition_variable room_;
  internal::QueueBuffer<T> items_;
  std::size_t waiting_receivers_ = 0;
  bool closed_ = false;
  mutable WakerList wakers_;
};

template <typename T>
std::shared_ptr<Queue<T>> MakeQueue(std::size_t capacity) {
  return std::make_shared<Queue<T>>(capacity);
}

// Keeps only the newest value: a new Set replaces one not yet taken.
template <typename T>
class LatestSlot : public Selectable {
 public:
  void Set(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
    wakers_.NotifyAll();
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  // Waits for a value. Empty when closed (with nothing left) or ctx ended.
  std::optional<T> Take(const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || closed_ || ctx.Done(); });
    if (ctx.Done()) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    wakers_.NotifyAll();
  }

  bool Ready() const override {
    std::lock_guard lock(mu_);
    return value_.has_value() || closed_;
  }
  void AddWaker(const std::shared_ptr<Waker>& w) const override {
    wakers_.Add(w);
    if (Ready()) w->Notify();
  }
  void RemoveWaker(const std::shared_ptr<Waker>& w) const override { wakers_.Remove(w); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
  mutable WakerList wakers_;
};

}  // namespace vyn
