/*
 * Linux implementation of ICMP sockets and of one echo exchange. OpenICMPSocket tries a datagram
 * socket, then a raw one with a kernel type filter, then reports why neither opened. SendEcho
 * opens a fresh socket for each ping, optionally binds it, connects it, and sends one request
 * carrying a random nonce and a process-wide sequence number. It then alternates WaitReadable and
 * non-blocking recvmsg until a matching reply arrives, the deadline passes or the context ends.
 * The round trip comes from the kernel's receive time stamp when that agrees with the steady
 * clock, else from the steady clock.
 */
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sensor/pkg/anyping/errors.h"
#include "sensor/pkg/anyping/icmp_packet.h"
#include "sensor/pkg/anyping/icmp_socket.h"
#include "sensor/pkg/anyping/sockaddr_linux.h"

namespace vyn::anyping {
namespace {

// Only the first 8 payload bytes are random; the remaining bytes of the 56 stay zero.
constexpr std::size_t kNonceSize = 8;
constexpr std::size_t kPayloadSize = 56;  // what ping sends by default

// Shared by every ping in the process and wraps after 65536 values; relaxed order is enough
// because only distinct values matter.
std::atomic<std::uint16_t> g_sequence{0};

Duration Since(const timespec& a, const timespec& b) {
  // A negative nanosecond difference still adds up correctly, e.g. from 1.9 s to 2.1 s gives 1 s +
  // (−800 ms) = 200 ms.
  return std::chrono::seconds(b.tv_sec - a.tv_sec) + std::chrono::nanoseconds(b.tv_nsec - a.tv_nsec);
}

}  // namespace

ICMPSocket& ICMPSocket::operator=(ICMPSocket&& o) noexcept {
  // Guards self-assignment, which would otherwise close the descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    raw_ = o.raw_;
    o.fd_ = -1;
  }
  return *this;
}

ICMPSocket::~ICMPSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void RandomBytes(void* buf, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (len > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances and asks again for the
    // rest.
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel randomness: fall back to the clock; a nonce only has to
      // differ between pings.
      auto t = std::chrono::steady_clock::now().time_since_epoch().count();
      // Spreads the 8 bytes of the clock value over the buffer, repeating every 8 bytes.
      for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(t >> ((i % 8) * 8));
      return;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

Result<short> WaitReadable(const Context& ctx, int fd, std::chrono::steady_clock::time_point deadline) {
  // The context's descriptor is polled too, so cancellation wakes ppoll at once; it is negative
  // when the context has none, and then only the socket is polled.
  const int ctx_fd = ctx.Fd();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return 0;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    // The remaining time is split into seconds and nanoseconds, e.g. 1.5 s becomes {1, 500000000}.
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx_fd, POLLIN, 0}};
    int n = ::ppoll(fds, ctx_fd >= 0 ? 2 : 1, &ts, nullptr);
    if (n < 0) {
      // A signal restarts the wait with the remaining time computed again, so the deadline does
      // not move.
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    // Checked after every wake, so an ended context wins even when the socket is also readable.
    if (ctx.Done()) return Fail(ctx.Err());
    // A wake from the context descriptor or a timeout loops back, where the deadline check returns
    // 0.
    if (n > 0 && fds[0].revents != 0) return fds[0].revents;
  }
}

Result<ICMPSocket> OpenICMPSocket(int version) {
  int family = version == 6 ? AF_INET6 : AF_INET;
  int proto = version == 6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP;
  // The datagram socket is tried first; its errno is saved because the raw attempt overwrites
  // errno.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (fd >= 0) return ICMPSocket(fd, false);
  int dgram_err = errno;
  fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (fd >= 0) {
    // A raw socket receives every ICMP message of the host: let only echo
    // replies through.
    if (version == 6) {
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
      // In ICMP_FILTER a set bit blocks that type, so every type except echo reply is dropped.
      icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
      ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    return ICMPSocket(fd, true);
  }
  int raw_err = errno;
  auto err = SysError("socket", raw_err);
  // Permission refused by either kind becomes ErrNotPermitted, keeping the raw socket's error when
  // that one is the permission error and the datagram one otherwise; other failures return the raw
  // socket's error.
  if (isPermissionError(err) || dgram_err == EACCES || dgram_err == EPERM) {
    if (!isPermissionError(err)) err = SysError("socket", dgram_err);
    return Fail(wrapNotPermitted(err));
  }
  return Fail(err);
}

Result<Duration> SendEcho(const Context& ctx, const IPAddr& dst, const std::optional<IPAddr>& src, Duration timeout) {
  // Checked before a socket is opened, so an already cancelled ping fails even without ICMP
  // privileges.
  if (ctx.Done()) return Fail(ctx.Err());
  auto sock = OpenICMPSocket(dst.version);
  if (!sock) return Fail(sock.error());
  const int fd = sock->fd();

  if (src) {
    if (src->version != dst.version)
      return Failf("source {} and target {} differ in IP version", src->String(), dst.String());
    // Port 0 is ignored for ICMP; binding fixes the source address of the request.
    SockAddr sa(*src, 0);
    if (::bind(fd, sa.get(), sa.len()) != 0) return Fail(SysError("bind", errno));
  }
  // Asks for SCM_TIMESTAMPNS receive time stamps; replies that carry none fall back to the steady
  // clock.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  SockAddr to(dst, 0);
  // Connecting also makes a raw socket drop ICMP from other hosts.
  if (::connect(fd, to.get(), to.len()) != 0) return Fail(SysError("connect", errno));

  std::array<std::uint8_t, kPayloadSize> payload{};
  RandomBytes(payload.data(), kNonceSize);
  std::optional<std::uint16_t> id;
  // Only raw sockets get a random identifier; a datagram socket's identifier is set by the kernel,
  // so id stays empty, 0 goes into the packet and matching ignores the identifier.
  if (sock->raw()) {
    std::uint16_t r;
    RandomBytes(&r, sizeof r);
    id = r;
  }
  const std::uint16_t seq = g_sequence.fetch_add(1, std::memory_order_relaxed);
  auto pkt = icmp::BuildEcho(dst.version, id.value_or(0), seq, payload);
  std::span<const std::uint8_t> nonce(payload.data(), kNonceSize);

  // The wall clock is read for comparison with the kernel's CLOCK_REALTIME stamp; the steady clock
  // drives the deadline and the fallback measurement.
  timespec sent_wall{};
  ::clock_gettime(CLOCK_REALTIME, &sent_wall);
  const auto sent = std::chrono::steady_clock::now();
  if (::send(fd, pkt.data(), pkt.size(), 0) < 0) return Fail(SysError("sendto", errno));
  // The deadline runs from the send, so skipped foreign packets never extend the wait.
  const auto deadline = sent + timeout;

  std::array<std::uint8_t, 2048> buf;
  alignas(cmsghdr) std::array<char, 256> control;
  for (;;) {
    auto ready = WaitReadable(ctx, fd, deadline);
    if (!ready) return Fail(ready.error());
    if (*ready == 0) return Fail(ErrPingerTimeout());
    // Drains every queued datagram without blocking; EAGAIN returns to waiting, and packets that
    // do not match are skipped.
    for (;;) {
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return Fail(SysError("recvmsg", errno));
      }
      // Taken before any parsing, so filtering time is not added to the round trip.
      const auto woke = std::chrono::steady_clock::now();
      std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(got));
      // Only raw IPv4 sockets deliver the IP header with the message; raw IPv6 and datagram
      // sockets deliver the ICMP message alone.
      if (sock->raw() && dst.version == 4) {
        auto inner = icmp::ICMPOfIPv4(data);
        if (!inner) continue;
        data = *inner;
      }
      if (!icmp::IsOurEchoReply(data, dst.version, id, seq, nonce)) continue;
      const Duration elapsed = woke - sent;
      for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
          timespec recv_wall;
          std::memcpy(&recv_wall, CMSG_DATA(c), sizeof recv_wall);
          Duration kernel = Since(sent_wall, recv_wall);
          // A wall clock step between send and receive would distort the
          // kernel figure; the steady measurement bounds it.
          if (kernel >= Duration::zero() && kernel <= elapsed) return kernel;
        }
      }
      // With no usable kernel time stamp, the steady-clock span from send to receive is the round
      // trip.
      return elapsed;
    }
  }
}

}  // namespace vyn::anyping
