// A fixed-capacity ring buffer with its own reader/writer lock.
//
// Adding to a full buffer overwrites the oldest element. Readers get copies
// (single elements or a snapshot, oldest first), never references into the
// buffer, so they need no lock of their own.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <vector>

namespace vyn::collections {

template <typename T>
class CircularSlice {
 public:
  // A capacity of 0 holds nothing: every Add is dropped.
  explicit CircularSlice(std::size_t capacity) : buf_(capacity) {}

  void Add(T v) {
    std::unique_lock lock(mu_);
    AddLocked(std::move(v));
  }

  // Adds in order; given more than the capacity, only the last
  // capacity-many are kept.
  void AddMany(std::span<const T> values) {
    std::unique_lock lock(mu_);
    if (values.size() > buf_.size()) values = values.subspan(values.size() - buf_.size());
    for (const auto& v : values) AddLocked(v);
  }

  // The i-th element counted from the oldest; none when out of range.
  std::optional<T> Get(std::size_t i) const {
    std::shared_lock lock(mu_);
    if (i >= count_) return std::nullopt;
    return buf_[(Start() + i) % buf_.size()];
  }

  std::size_t Len() const {
    std::shared_lock lock(mu_);
    return count_;
  }
  std::size_t Capacity() const { return buf_.size(); }

  void Reset() {
    std::unique_lock lock(mu_);
    count_ = 0;
    next_ = 0;
  }

  // Every element, oldest first. Iterate it forwards, or backwards with
  // std::views::reverse / rbegin().
  std::vector<T> Snapshot() const {
    std::shared_lock lock(mu_);
    std::vector<T> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(buf_[(Start() + i) % buf_.size()]);
    return out;
  }

 private:
  void AddLocked(T v) {
    if (buf_.empty()) return;
    buf_[next_] = std::move(v);
    next_ = (next_ + 1) % buf_.size();
    if (count_ < buf_.size()) ++count_;
  }
  std::size_t Start() const { return (next_ + buf_.size() - count_) % buf_.size(); }

  mutable std::shared_mutex mu_;
  std::vector<T> buf_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vyn::collections
