// ICMP sockets on Linux: a datagram ICMP socket when the process's group is
// allowed one (net.ipv4.ping_group_range), else a raw socket (CAP_NET_RAW),
// else ErrNotPermitted joined with the OS error.
#pragma once

#include <chrono>
#include <optional>

#include "sensor/pkg/anyping/netaddr.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::anyping {

class ICMPSocket {
 public:
  ICMPSocket() = default;
  ICMPSocket(int fd, bool raw) : fd_(fd), raw_(raw) {}
  ICMPSocket(ICMPSocket&& o) noexcept : fd_(o.fd_), raw_(o.raw_) { o.fd_ = -1; }
  ICMPSocket& operator=(ICMPSocket&& o) noexcept;
  ICMPSocket(const ICMPSocket&) = delete;
  ICMPSocket& operator=(const ICMPSocket&) = delete;
  ~ICMPSocket();

  int fd() const { return fd_; }
  // A raw socket sees all ICMP traffic and must filter; a datagram socket
  // gets only its own replies, with the identifier chosen by the kernel.
  bool raw() const { return raw_; }

 private:
  int fd_ = -1;
  bool raw_ = false;
};

// Opens a non-blocking ICMP (version 4) or ICMPv6 (version 6) socket.
Result<ICMPSocket> OpenICMPSocket(int version);

// Sends one echo request to dst (from src when given) and waits up to
// timeout (real time) for its reply. The round trip uses the kernel's
// receive time stamp when it has one. ErrPingerTimeout without a reply;
// the context's error when ctx ends first; OS errors wrapped with the
// failing call ("sendto: network is unreachable").
Result<Duration> SendEcho(const Context& ctx, const IPAddr& dst, const std::optional<IPAddr>& src, Duration timeout);

// Fills buf with random bytes from the kernel.
void RandomBytes(void* buf, std::size_t len);

// Waits until the socket fd has something to read (or an error queued), the
// deadline passes or ctx ends. Returns fd's poll events, 0 once the deadline
// has passed; the context's error when it ended first; "poll: ..." when
// polling fails.
Result<short> WaitReadable(const Context& ctx, int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace vyn::anyping
