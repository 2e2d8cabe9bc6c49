// The TTL-limited echo on Linux: a datagram ICMP socket reads the
// router's answer from its error queue; a raw socket reads the router's
// ICMP message itself and keeps only the one quoting our echo.
#include <time.h>

#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sensor/pkg/anyping/errors.h"
#include "sensor/pkg/anyping/icmp_packet.h"
#include "sensor/pkg/anyping/icmp_socket.h"
#include "sensor/pkg/anyping/netaddr.h"
#include "sensor/pkg/anyping/sockaddr_linux.h"
#include "sensor/pkg/hopping/hopping.h"

namespace vyn::hopping {
namespace {

using anyping::IPAddr;
using anyping::SysError;
namespace icmp = anyping::icmp;

// Shared by all probes in the process, so concurrent probes get distinct sequence numbers. It
// wraps at 65536.
std::atomic<std::uint16_t> g_sequence{0};

// Reads 4 bytes in network order, as they sit in sin_addr.
std::string V4Text(const void* data) {
  IPAddr a;
  a.version = 4;
  std::memcpy(a.bytes.data(), data, 4);
  return a.String();
}

// One reading of the socket: a reply, nothing of ours, or a failure.
enum class Read { kReply, kIgnored, kEmpty };

// Everything the readers need to recognise this probe's answer. id stays 0 on datagram sockets,
// where IsOurEchoReply is not given an id to compare, and is random on raw sockets.
struct Probe {
  int fd;
  bool raw;
  IPAddr dst;
  std::uint16_t id;
  std::uint16_t seq;
  std::span<const std::uint8_t> payload;
  std::chrono::steady_clock::time_point sent;
};

// Reads one error-queue message of a datagram socket. The queued data is our own echo, so bytes
// 6-7, the big-endian sequence field, must equal p.seq; shorter data skips this check. An ICMP
// origin gives the status and the answering router's address, which follows sock_extended_err and
// is read only when the control length covers it. A local origin maps the errno and names the
// destination as peer. kEmpty means the queue is drained.
Read ReadErrorQueue(const Probe& p, TraceReply* out) {
  std::array<std::uint8_t, 512> data;
  alignas(cmsghdr) std::array<char, 512> control;
  sockaddr_in from{};
  iovec iov{data.data(), data.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n = ::recvmsg(p.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 0) return Read::kEmpty;
  // The queued data is the echo we sent: make sure it is this probe's.
  std::span<const std::uint8_t> echo(data.data(), static_cast<std::size_t>(n));
  if (echo.size() >= 8 && ((echo[6] << 8) | echo[7]) != p.seq) return Read::kIgnored;
  for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err ee;
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    out->RTT = std::chrono::steady_clock::now() - p.sent;
    if (ee.ee_origin == SO_EE_ORIGIN_ICMP) {
      out->Status = StatusOfICMP(ee.ee_type, ee.ee_code);
      auto* offender = reinterpret_cast<const sockaddr*>(reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c)) + 1);
      if (c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in)) && offender->sa_family == AF_INET) {
        out->PeerIP = V4Text(&reinterpret_cast<const sockaddr_in*>(offender)->sin_addr);
      }
      return Read::kReply;
    }
    if (ee.ee_origin == SO_EE_ORIGIN_LOCAL) {
      out->Status = StatusOfLocalError(static_cast<int>(ee.ee_errno));
      out->PeerIP = p.dst.String();
      return Read::kReply;
    }
  }
  return Read::kIgnored;
}

// Reads one datagram without blocking. Would-block and EINTR are not errors; any other errno goes
// back through err. On a raw socket, a direct echo reply must also come from the destination, and
// an ICMP error must quote our id, sequence and destination. On a datagram socket only our echo
// reply, checked without the id, counts.
Read ReadData(const Probe& p, TraceReply* out, int* err) {
  std::array<std::uint8_t, 2048> buf;
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = ::recvfrom(p.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) *err = errno;
    return Read::kEmpty;
  }
  std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
  std::string source = V4Text(&from.sin_addr);
  if (p.raw) {
    auto msg = icmp::ICMPOfIPv4(data);
    if (!msg) return Read::kIgnored;
    if (icmp::IsOurEchoReply(*msg, 4, p.id, p.seq, p.payload) && source == p.dst.String()) {
      *out = TraceReply{source, kIPSuccess, std::chrono::steady_clock::now() - p.sent};
      return Read::kReply;
    }
    // Another program's traceroute or ping must not be taken for ours.
    auto quoted = icmp::ParseQuotedEchoV4(*msg);
    if (!quoted || quoted->id != p.id || quoted->seq != p.seq ||
        std::memcmp(quoted->innerDestination.data(), p.dst.bytes.data(), 4) != 0) {
      return Read::kIgnored;
    }
    *out = TraceReply{source, StatusOfICMP(quoted->type, quoted->code), std::chrono::steady_clock::now() - p.sent};
    return Read::kReply;
  }
  if (!icmp::IsOurEchoReply(data, 4, std::nullopt, p.seq, p.payload)) return Read::kIgnored;
  *out = TraceReply{source, kIPSuccess, std::chrono::steady_clock::now() - p.sent};
  return Read::kReply;
}

// Sends one echo with IP TTL ttl and waits up to timeout (whole
// milliseconds, truncated) for the answer. ErrNoResponseFromHop without
// one.
Result<TraceReply> sendTTLProbe(const Context& ctx, const anyping::ICMPSocket& sock, const IPAddr& dst, int ttl,
                                std::chrono::milliseconds timeout, std::span<const std::uint8_t> payload) {
  const int fd = sock.fd();
  int value = ttl;
  // The TTL must be set before sending. With TTL 1 the first router drops the echo and answers
  // time exceeded.
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &value, sizeof value) != 0) return Fail(SysError("setsockopt", errno));
  anyping::SockAddr to(dst, 0);
  Probe p{fd, sock.raw(), dst, 0, g_sequence.fetch_add(1), payload, {}};
  if (sock.raw()) {
    // Only the five ICMP types the readers handle pass the kernel filter. Its setsockopt result is
    // not checked, and ReadData still rejects foreign messages.
    icmp_filter filter{~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_SOURCE_QUENCH) |
                         (1u << ICMP_TIME_EXCEEDED) | (1u << ICMP_PARAMETERPROB))};
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    anyping::RandomBytes(&p.id, sizeof p.id);
  } else {
    // IP_RECVERR routes the router's ICMP error to the error queue. connect fixes the destination,
    // which lets sendto below pass no address.
    int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return Fail(SysError("setsockopt", errno));
    if (::connect(fd, to.get(), to.len()) != 0) return Fail(SysError("connect", errno));
  }
  auto pkt = icmp::BuildEcho(4, p.id, p.seq, payload);
  // sent is taken just before sendto, so socket setup is left out of the RTT.
  p.sent = std::chrono::steady_clock::now();
  if (::sendto(fd, pkt.data(), pkt.size(), 0, sock.raw() ? to.get() : nullptr, sock.raw() ? to.len() : 0) < 0) {
    return Fail(SysError("sendto", errno));
  }
  const auto deadline = p.sent + timeout;
  for (;;) {
    // A result of 0 means the deadline passed. Any error from the wait, such as cancellation, is
    // returned as it is.
    auto ready = anyping::WaitReadable(ctx, fd, deadline);
    if (!ready) return Fail(ready.error());
    if (*ready == 0) return Fail(ErrNoResponseFromHop());
    TraceReply reply;
    // POLLERR on a datagram socket signals queued errors. Foreign ones are drained before regular
    // data is read.
    if (!sock.raw() && (*ready & POLLERR)) {
      Read r;
      while ((r = ReadErrorQueue(p, &reply)) == Read::kIgnored) {
      }
      if (r == Read::kReply) return reply;
    }
    // Data is read until a reply or an empty socket. With no reply, the outer loop waits again
    // until the same deadline.
    for (;;) {
      int err = 0;
      Read r = ReadData(p, &reply, &err);
      if (r == Read::kReply) return reply;
      if (r == Read::kEmpty) {
        // A pending socket error without a queued message: local failure.
        if (err != 0 && err != ECONNREFUSED) return TraceReply{dst.String(), StatusOfLocalError(err), {}};
        break;
      }
    }
  }
}

}  // namespace

// Cancellation, address family and hop range are checked before a socket is opened. A 4-byte
// random payload lets replies be matched. A negative timeout becomes zero and sub-millisecond
// parts are cut, so 1500us becomes 1ms. A failure seen after cancellation is reported as the
// context's error.
Result<HopInfo> pingHopICMP(const Context& ctx, std::string_view destination, int hop, Duration timeout) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto dst = IPAddr::Parse(destination);
  if (!dst || dst->version != 4) return Fail(Error::New("windows hop ping only supports IPv4 destinations"));
  if (hop < 1 || hop > 255) return Failf("hop {} out of range", hop);
  auto sock = anyping::OpenICMPSocket(4);
  if (!sock) return Fail(sock.error());
  std::array<std::uint8_t, 4> payload;
  anyping::RandomBytes(payload.data(), payload.size());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (ms < std::chrono::milliseconds::zero()) ms = std::chrono::milliseconds::zero();
  auto reply = sendTTLProbe(ctx, *sock, *dst, hop, ms, payload);
  if (!reply) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(reply.error());
  }
  return HopFromReply(*reply, hop);
}

}  // namespace vyn::hopping
