// The last N log records in memory, served by the sensor API's log endpoint.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/logging/writer.h"

namespace vyn::logging {

class RollingBuffer : public Writer {
 public:
  // size < 1 is taken as 1.
  explicit RollingBuffer(int size);

  // Adds one entry; when full the oldest entry is overwritten.
  void Add(std::string value);
  // Adds the record as one entry, unchanged (it keeps its trailing newline).
  Result<std::size_t> Write(std::string_view record) override;
  // The entries, oldest first.
  std::vector<std::string> Get() const;
  int Size() const { return size_; }

 private:
  std::vector<std::string> values_;
  const int size_;
  int start_ = 0;
  int count_ = 0;
  mutable std::mutex mu_;
};

std::shared_ptr<RollingBuffer> NewRollingBuffer(int size);

}  // namespace vyn::logging
