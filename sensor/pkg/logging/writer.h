// The destination of formatted log records. Every Write carries exactly one
// whole record (one line, newline included), which is what lets buffers keep
// one entry per record and trim at record boundaries.
#pragma once

#include <cstddef>
#include <string_view>

#include "sensor/pkg/base/error.h"

namespace vyn::logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // Returns the number of bytes taken.
  virtual Result<std::size_t> Write(std::string_view record) = 0;
};

}  // namespace vyn::logging
