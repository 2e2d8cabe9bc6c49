// Test support: a network namespace the test creates and owns. Nothing here
// touches the host's own interfaces.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vyn::hardware::testutil {

// Creates "vyn-hw-<tag>-<pid>-<n>" with loopback up and deletes it on
// destruction. ok() is false where namespaces are not allowed.
class NetNS {
 public:
  explicit NetNS(std::string_view tag);
  ~NetNS();
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs `ip -n <ns> <args>`; true on exit status 0.
  bool Ip(const std::string& args) const;
  // Runs `ip -n <ns> -j <args>` and returns its standard output.
  std::string IpJson(const std::string& args) const;
  // Runs fn on a fresh thread that joined this namespace, and waits.
  void Run(const std::function<void()>& fn) const;

  static std::string Reason();

 private:
  std::string name_;
  bool ok_ = false;
};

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
