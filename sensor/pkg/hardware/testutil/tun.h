// Test support: a tun device, for interfaces with a carrier inside a test's
// own network namespace (see sensor/pkg/base/testutil/netns.h).
#pragma once

#include <string>

namespace vyn::hardware::testutil {

// Opens a tun device named name in the calling thread's namespace and keeps
// it attached (so it has a carrier) until destroyed.
class TunDevice {
 public:
  explicit TunDevice(const std::string& name);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vyn::hardware::testutil
