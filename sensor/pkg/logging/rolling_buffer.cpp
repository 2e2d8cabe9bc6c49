/*
 * Keeps the newest entries in a fixed ring guarded by one mutex: start_ is the oldest slot and
 * count_ the number filled, so Add writes at (start_ + count_) % size_ and Get copies count_
 * entries forward from start_.
 */
#include "sensor/pkg/logging/rolling_buffer.h"

#include <algorithm>

namespace vyn::logging {

RollingBuffer::RollingBuffer(int size) : size_(std::max(size, 1)) { values_.resize(static_cast<size_t>(size_)); }

void RollingBuffer::Add(std::string value) {
  std::lock_guard lock(mu_);
  const int end = (start_ + count_) % size_;
  values_[static_cast<size_t>(end)] = std::move(value);
  if (count_ < size_) {
    ++count_;
  } else {
    // Full: the slot just written held the oldest entry, so the oldest moves one slot on.
    start_ = (start_ + 1) % size_;
  }
}

Result<std::size_t> RollingBuffer::Write(std::string_view record) {
  Add(std::string(record));
  return record.size();
}

std::vector<std::string> RollingBuffer::Get() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count_));
  for (int i = 0; i < count_; ++i) out.push_back(values_[static_cast<size_t>((start_ + i) % size_)]);
  return out;
}

std::shared_ptr<RollingBuffer> NewRollingBuffer(int size) { return std::make_shared<RollingBuffer>(size); }

}  // namespace vyn::logging
