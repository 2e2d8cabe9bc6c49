/*
 * Attaches to a tun interface by name through /dev/net/tun and holds the descriptor, so the
 * interface keeps its carrier; any failure leaves fd_ at -1.
 */
#include "sensor/pkg/hardware/testutil/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace vyn::hardware::testutil {

TunDevice::TunDevice(const std::string& name) {
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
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
