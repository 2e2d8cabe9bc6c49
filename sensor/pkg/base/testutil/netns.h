// Test support: network namespaces the test creates and owns, shell commands,
// and dropping privileges on one thread. Nothing here touches the host's own
// interfaces.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vyn::testutil {

// Creates "vyn-<tag>-<pid>-<n>" with its loopback up and deletes it on
// destruction. ok() is false where namespaces are not allowed: skip the test
// with Reason().
class NetNS {
 public:
  explicit NetNS(std::string_view tag);
  ~NetNS();
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs a shell command inside the namespace; true on exit status 0.
  bool Exec(const std::string& command) const;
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

// Runs a shell command on the host with its output discarded; true on exit
// status 0 (used for `ip link` between namespaces and for test tools).
bool Shell(const std::string& command);

// Removes CAP_NET_RAW from the calling thread (effective and permitted).
bool DropNetRawOnThisThread();

}  // namespace vyn::testutil
