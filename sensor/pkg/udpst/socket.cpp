/*
 * Implements the non-blocking UDP socket and the eventfd-based deadline from socket.h on Linux.
 * Every wait is a poll over the socket, the descriptor of a Context and, for reads, a DeadlineFd
 * whose clock timer writes to an eventfd, so any of them can wake a blocked call. After each wake,
 * the read or send is tried again without blocking. Reads report ErrTimeout once the context has
 * ended or the deadline has passed, and sends report ErrClosed once the context has ended. Recv
 * and RecvBatch arm their DeadlineFd once per call before the first poll.
 */
#include "sensor/pkg/udpst/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "sensor/pkg/base/log.h"

namespace vyn::udpst {
namespace {

// Takes errno as a saved value, because later calls may overwrite errno before the message is
// formatted.
Error SysError(std::string_view op, int err) { return Errorf("{}: {}", op, std::strerror(err)); }

// Reading an eventfd returns its counter and resets it to zero. The descriptor is non-blocking, so
// the loop ends with EAGAIN once nothing is pending, and the next poll no longer sees it as
// readable.
void DrainEventFd(int fd) {
  std::uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

}  // namespace

// Returns a reference to one static object, so every call yields the same sentinel.
const Error& ErrTimeout() {
  static const Error e = Error::Sentinel("i/o timeout");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("use of closed network connection");
  return e;
}

DeadlineFd::DeadlineFd(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  // Starts with a zero counter. Because the deadline starts at now, Passed() is true until Arm
  // sets a later time.
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  deadline_ = clock_->SteadyNow();
}

DeadlineFd::~DeadlineFd() {
  Disarm();
  if (fd_ >= 0) ::close(fd_);
}

void DeadlineFd::Disarm() {
  if (armed_) {
    // After CancelTimer returns the callback is not running and never will,
    // so the descriptor can be drained (or closed) safely.
    clock_->CancelTimer(timer_);
    armed_ = false;
  }
  if (fd_ >= 0) DrainEventFd(fd_);
}

void DeadlineFd::Arm(SteadyTime t) {
  // Arming again for the same deadline keeps the existing timer, so a reader that waits after each
  // datagram schedules only one timer per deadline.
  if (armed_ && t == deadline_) return;
  // Disarm also drains any wake left over from an earlier deadline. Without that, poll would
  // return at once for the new deadline.
  Disarm();
  deadline_ = t;
  int fd = fd_;
  // The callback captures only the descriptor number, not this. It writes 1 to the eventfd, which
  // makes it readable for every poll that includes Fd().
  timer_ = clock_->AfterFunc(t - clock_->SteadyNow(), [fd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  armed_ = true;
}

vyn::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(int family, int buffer_bytes) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  // The descriptor is owned by s from here on, so each early return below closes it through the
  // destructor.
  std::unique_ptr<UdpSocket> s(new UdpSocket(fd, family));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes) != 0) {
    return Fail(SysError("setsockopt SO_RCVBUF", errno));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes) != 0) {
    return Fail(SysError("setsockopt SO_SNDBUF", errno));
  }
  // Linux reports twice the usable size it granted and silently caps the
  // request at net.core.rmem_max / wmem_max.
  socklen_t len = sizeof s->rcvbuf_;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s->rcvbuf_, &len);
  len = sizeof s->sndbuf_;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s->sndbuf_, &len);
  s->rcvbuf_ /= 2;
  s->sndbuf_ /= 2;
  // The check is made after halving. A 4 MiB request that is granted in full reads back as 8 MiB,
  // halves to 4 MiB and is not reported.
  if (s->rcvbuf_ < buffer_bytes || s->sndbuf_ < buffer_bytes) {
    // All sockets share this flag, so the capping notice is logged at most once per process.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      log::Info("udp socket buffers capped by the kernel",
                {{"requested", buffer_bytes}, {"rcvbuf", s->rcvbuf_}, {"sndbuf", s->sndbuf_}});
    }
  }
  log::Debug("udp socket opened", {{"rcvbuf", s->rcvbuf_}, {"sndbuf", s->sndbuf_}});
  return s;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

vyn::Result<Addr> UdpSocket::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(SysError("getsockname", errno));
  auto a = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!a) return Failf("getsockname: unexpected address family");
  return *a;
}

vyn::Result<Datagram> UdpSocket::Recv(std::span<std::uint8_t> buf, const Context& ctx, DeadlineFd& deadline) {
  bool armed = false;
  for (;;) {
    // This check comes before each read, so an ended context wins even over a datagram that is
    // already queued.
    if (ctx.Done()) return Fail(ErrTimeout());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      Datagram d;
      d.size = static_cast<std::size_t>(n);
      if (auto a = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)) d.from = *a;
      return d;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(SysError("read udp", err));
    // The deadline is checked only after the socket came up empty, so a queued datagram is still
    // returned after the deadline has passed.
    if (deadline.Passed()) return Fail(ErrTimeout());
    // Arming once per call is enough: the timer stays set across loop passes, and Arm does nothing
    // if it is already set for this deadline.
    if (!armed) {
      deadline.Arm(deadline.Deadline());
      armed = true;
    }
    pollfd fds[3] = {{fd_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}, {deadline.Fd(), POLLIN, 0}};
    // The timeout is infinite, so the loop relies on the socket, the context descriptor or the
    // deadline eventfd becoming readable before it tries the read again.
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return Fail(SysError("poll", errno));
  }
}

vyn::Result<std::size_t> UdpSocket::RecvBatch(std::span<std::uint8_t> buf, std::size_t slot, std::span<Datagram> out,
                                              const Context& ctx, DeadlineFd& deadline) {
  constexpr std::size_t kMaxBatch = 64;
  // Example: a 100,000-byte buffer with 9,216-byte slots and 64 outputs gives min(64, 64, 10) = 10
  // messages.
  const std::size_t n = std::min({kMaxBatch, out.size(), buf.size() / slot});
  if (n == 0) return Failf("recvmmsg: no room");
  mmsghdr msgs[kMaxBatch];
  iovec iovs[kMaxBatch];
  sockaddr_storage from[kMaxBatch];
  bool armed = false;
  for (;;) {
    if (ctx.Done()) return Fail(ErrTimeout());
    // The headers are rebuilt on every pass because recvmmsg overwrites msg_namelen and msg_len.
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = {buf.data() + i * slot, slot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // MSG_TRUNC: msg_len reports the full length of a cut datagram.
    int got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got > 0) {
      for (int i = 0; i < got; ++i) {
        // With MSG_TRUNC this is the full datagram length, which can be larger than slot; the
        // buffer holds at most slot bytes of it.
        out[i].size = msgs[i].msg_len;
        out[i].from =
            Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen).value_or(Addr());
      }
      return static_cast<std::size_t>(got);
    }
    int err = errno;
    if (got < 0 && err == EINTR) continue;
    if (got < 0 && err != EAGAIN && err != EWOULDBLOCK) return Fail(SysError("read udp", err));
    if (deadline.Passed()) return Fail(ErrTimeout());
    if (!armed) {
      deadline.Arm(deadline.Deadline());
      armed = true;
    }
    pollfd fds[3] = {{fd_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}, {deadline.Fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return Fail(SysError("poll", errno));
  }
}

bool UdpSocket::WaitWritable(const Context& ctx, const Context* abandon) {
  for (;;) {
    if (ctx.Done() || (abandon != nullptr && abandon->Done())) return false;
    // poll ignores a negative descriptor, so slot 2 does nothing when there is no abandon context.
    pollfd fds[3] = {{fd_, POLLOUT, 0}, {ctx.Fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (abandon != nullptr) fds[2].fd = abandon->Fd();
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Checked again after waking, because an ending context makes its descriptor readable, which
    // also ends the poll.
    if (ctx.Done() || (abandon != nullptr && abandon->Done())) return false;
    // Any event on the socket, an error included, counts as writable; the caller's next send then
    // surfaces that error.
    if (fds[0].revents != 0) return true;
  }
}

Status UdpSocket::SendTo(std::span<const std::uint8_t> data, const Addr& to, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return Fail(ErrClosed());
    ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, to.Sockaddr(), to.Len());
    if (n >= 0) return Ok();
    int err = errno;
    if (err == EINTR) continue;
    // ENOBUFS is handled like a full buffer: the call waits for space and retries instead of
    // failing.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      if (!WaitWritable(ctx, nullptr)) return Fail(ErrClosed());
      continue;
    }
    return Fail(SysError("write udp", err));
  }
}

Status UdpSocket::SendBatch(std::span<const std::array<std::uint8_t, 32>> headers, std::span<const std::uint16_t> sizes,
                            std::span<const std::uint8_t> filler, const Addr& to, const Context& ctx,
                            const Context* abandon) {
  constexpr std::size_t kMaxBatch = 64;
  mmsghdr msgs[kMaxBatch];
  iovec iovs[kMaxBatch][2];
  std::size_t i = 0;
  const std::size_t total = std::min(headers.size(), sizes.size());
  while (i < total) {
    if (ctx.Done()) return Fail(ErrClosed());
    std::size_t n = std::min(kMaxBatch, total - i);
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t size = sizes[i + k];
      // Example: size 1000 with a 2000-byte filler adds 968 filler bytes. A size of 32 or less
      // sends the header alone with one iovec.
      std::size_t extra = size > 32 ? std::min(size - 32, filler.size()) : 0;
      iovs[k][0] = {const_cast<std::uint8_t*>(headers[i + k].data()), 32};
      iovs[k][1] = {const_cast<std::uint8_t*>(filler.data()), extra};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(to.Sockaddr());
      msgs[k].msg_hdr.msg_namelen = to.Len();
      msgs[k].msg_hdr.msg_iov = iovs[k];
      msgs[k].msg_hdr.msg_iovlen = extra > 0 ? 2 : 1;
    }
    int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent > 0) {
      // sendmmsg may accept fewer than n datagrams; the rest are rebuilt from index i on the next
      // pass.
      i += static_cast<std::size_t>(sent);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      if (!WaitWritable(ctx, abandon)) {
        // Only an ended ctx is an error. An ended abandon context drops the rest of the batch and
        // reports success.
        if (ctx.Done()) return Fail(ErrClosed());
        return Ok();
      }
      continue;
    }
    // Any other failure loses this one datagram; the rate carries on.
    ++i;
  }
  return Ok();
}

}  // namespace vyn::udpst
