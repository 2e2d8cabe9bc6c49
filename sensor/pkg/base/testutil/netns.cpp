/*
 * Test helpers built on shell and ip commands. NetNS creates a uniquely named network namespace,
 * brings up its loopback, runs commands or functions inside it and deletes it on destruction.
 * DropNetRawOnThisThread clears one capability bit for the calling thread through raw capget and
 * capset calls.
 */
#include "sensor/pkg/base/testutil/netns.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace vyn::testutil {
namespace {
std::atomic<int> g_counter{0};
}

bool Shell(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  // Output goes to /dev/null, and only a zero status from std::system counts as success.
  return std::system(quiet.c_str()) == 0;
}

NetNS::NetNS(std::string_view tag) {
  // The pid and a process-wide counter keep names distinct across processes and across NetNS
  // objects within one process.
  name_ = fmt::format("vyn-{}-{}-{}", tag, ::getpid(), g_counter.fetch_add(1));
  if (!Shell("ip netns add " + name_)) {
    // Clearing name_ keeps the destructor from deleting a namespace of that name that this object
    // did not create.
    name_.clear();  // not ours to delete
    return;
  }
  ok_ = Ip("link set lo up");
}

NetNS::~NetNS() {
  if (!name_.empty()) Shell("ip netns del " + name_);
}

bool NetNS::Exec(const std::string& command) const {
  return Shell(fmt::format("ip netns exec {} sh -c '{}'", name_, command));
}

bool NetNS::Ip(const std::string& args) const { return Shell(fmt::format("ip -n {} {}", name_, args)); }

std::string NetNS::IpJson(const std::string& args) const {
  std::string out;
  // stderr is discarded, so a failing command yields only what it wrote to stdout, often nothing.
  FILE* f = ::popen(fmt::format("ip -n {} -j {} 2>/dev/null", name_, args).c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

void NetNS::Run(const std::function<void()>& fn) const {
  // A fresh thread is used because setns moves only the calling thread, which leaves the caller's
  // own thread where it was. fn and name_ are captured by reference, which holds because the join
  // below waits for the thread.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // Failing to enter the namespace aborts the process instead of running fn in the host's
    // namespace.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    fn();
  });
  t.join();
}

std::string NetNS::Reason() { return "network namespaces are not available here (needs root and `ip netns`)"; }

bool DropNetRawOnThisThread() {
  // A pid of 0 in the header makes capget and capset act on the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Capability sets come in two 32-bit words: CAP_NET_RAW / 32 picks the word and CAP_NET_RAW % 32
  // the bit within it.
  data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  data[CAP_NET_RAW / 32].permitted &= ~(1u << (CAP_NET_RAW % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace vyn::testutil
