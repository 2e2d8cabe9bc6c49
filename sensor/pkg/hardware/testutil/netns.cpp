/*
 * Test helpers that create a named network namespace with the ip command, run ip inside it, run
 * code on a thread that joined it, and open tun devices. Commands go through the shell with their
 * output discarded, so only the exit status signals success.
 */
#include "sensor/pkg/hardware/testutil/netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace vyn::hardware::testutil {
namespace {
std::atomic<int> g_counter{0};

bool Shell(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}
}  // namespace

NetNS::NetNS(std::string_view tag) {
  // For example, the second NetNS("wifi") in process 1234 is named "vyn-hw-wifi-1234-1".
  name_ = fmt::format("vyn-hw-{}-{}-{}", tag, ::getpid(), g_counter.fetch_add(1));
  if (!Shell("ip netns add " + name_)) {
    name_.clear();
    return;
  }
  ok_ = Ip("link set lo up");
}

NetNS::~NetNS() {
  if (!name_.empty()) Shell("ip netns del " + name_);
}

bool NetNS::Ip(const std::string& args) const { return Shell(fmt::format("ip -n {} {}", name_, args)); }

std::string NetNS::IpJson(const std::string& args) const {
  std::string out;
  FILE* f = ::popen(fmt::format("ip -n {} -j {} 2>/dev/null", name_, args).c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

void NetNS::Run(const std::function<void()>& fn) const {
  // setns changes only the calling thread's namespace, so a fresh thread joins it and the caller's
  // thread keeps its own.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    fn();
  });
  t.join();
}

std::string NetNS::Reason() { return "network namespaces are not available here (needs root and `ip netns`)"; }

TunDevice::TunDevice(const std::string& name) {
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Copying at most IFNAMSIZ-1 bytes into the zeroed ifreq keeps the name terminated; longer names
  // are cut short.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vyn::hardware::testutil
