// sockaddr for an IPAddr and port (Linux sources only).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "sensor/pkg/anyping/netaddr.h"

namespace vyn::anyping {

class SockAddr {
 public:
  SockAddr(const IPAddr& ip, int port) {
    std::memset(&ss_, 0, sizeof ss_);
    if (ip.version == 4) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss_);
      s->sin_family = AF_INET;
      s->sin_port = htons(static_cast<std::uint16_t>(port));
      std::memcpy(&s->sin_addr, ip.bytes.data(), 4);
      len_ = sizeof(sockaddr_in);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss_);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(static_cast<std::uint16_t>(port));
      std::memcpy(&s->sin6_addr, ip.bytes.data(), 16);
      s->sin6_scope_id = ip.scope;
      len_ = sizeof(sockaddr_in6);
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t len() const { return len_; }
  int family() const { return ss_.ss_family; }

 private:
  sockaddr_storage ss_;
  socklen_t len_ = 0;
};

}  // namespace vyn::anyping
