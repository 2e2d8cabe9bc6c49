/*
 * Implements a small netlink client: a non-blocking socket that sends one request and collects the
 * reply messages carrying its sequence number, a builder that lays out a request as nlmsghdr,
 * family header and aligned attributes, and walkers that cut a buffer into message and attribute
 * views. Finish produces the bytes Transact sends. Transact returns whole messages, aligned and
 * concatenated, which is the layout SplitMessages walks. SplitAttrs splits a payload region, and
 * AttrText and AttrU32 read its values. Every wait inside Transact polls the socket together with
 * the context's descriptor under a deadline.
 */
#include "sensor/pkg/hardware/linux/netlink.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vyn::hardware::os {
namespace {

// Formats "what: strerror text". The errno value is passed in so that it is captured before any
// later call can overwrite it.
Error SysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

}  // namespace

Result<NetlinkSocket> NetlinkSocket::Open(int protocol, std::uint32_t groups) {
  // Non-blocking, so the recv calls in Drain and Transact return at once when nothing is queued.
  // Close-on-exec keeps the descriptor out of child processes.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return Fail(SysError("netlink socket", errno));
  // The descriptor is owned from here on, so returning early when bind fails still closes it
  // through the destructor.
  NetlinkSocket s(fd);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // nl_pid stays zero, which lets the kernel assign the port id. groups joins the multicast groups
  // at bind time.
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return Fail(SysError("netlink bind", errno));
  int on = 1;
  // Extended acks give a message with an error; harmless when unsupported.
  ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof(on));
  return s;
}

// Closes any descriptor this object already holds before taking o's. o is left at -1, so its
// destructor closes nothing. The sequence counter moves along with the descriptor.
NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    seq_ = o.seq_;
  }
  return *this;
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Keeps reading until recv reports anything other than data, ENOBUFS or EINTR. An empty queue
// gives EAGAIN and ends the loop, and so does a zero-length read.
void NetlinkSocket::Drain() {
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) continue;
    // ENOBUFS: the kernel dropped notifications; we re-read the state anyway.
    if (n < 0 && errno == ENOBUFS) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Sends once, then polls until a message with this sequence number ends the exchange, an error
// arrives, the context ends or the timeout passes. A datagram without NLMSG_DONE or an ack sends
// the loop back to poll, so a dump spread over several datagrams accumulates in out.
Result<std::vector<std::uint8_t>> NetlinkSocket::Transact(const Context& ctx, std::vector<std::uint8_t> request,
                                                          Duration timeout) {
  if (request.size() < sizeof(nlmsghdr)) return Failf("netlink request too short");
  auto* hdr = reinterpret_cast<nlmsghdr*>(request.data());
  // Pre-incremented, so the first request on a socket carries 1. Replies that still carry an
  // earlier number are skipped in the loop below.
  const std::uint32_t seq = ++seq_;
  hdr->nlmsg_seq = seq;
  // OR-ing keeps the caller's own flags, such as NLM_F_DUMP, alongside the ones added here.
  hdr->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    // The zeroed sockaddr_nl addresses the kernel (nl_pid 0). Only EINTR is retried; any other
    // send error fails the request.
    ssize_t n = ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    if (n >= 0) break;
    if (errno != EINTR) return Fail(SysError("netlink send", errno));
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    if (ctx.Done()) return Fail(Error::Wrap("netlink request", ctx.Err()));
    // The time left is recomputed on every round, so EINTR wake-ups and skipped messages never
    // stretch the total wait past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failf("netlink request: timed out");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    // duration_cast truncates, so one millisecond is added to round up. With 2.7ms left, left is 2
    // and poll waits 3.
    int r = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("netlink poll", errno));
    }
    // The context is checked before the socket, so cancellation wins even when a reply is also
    // ready. When the descriptor fired but Err is still empty, ErrCanceled is reported.
    if (fds[1].revents) return Fail(Error::Wrap("netlink request", ctx.Err() ? ctx.Err() : ErrCanceled()));
    // POLLERR is accepted as well, so that a pending socket error reaches recv and is returned
    // from there.
    if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
    // MSG_TRUNC makes recv report the full datagram length even when it is larger than buf. The
    // check below relies on this: a 70000-byte reply gives n=70000, which exceeds 65536, so the
    // request fails.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(SysError("netlink receive", errno));
    }
    if (static_cast<std::size_t>(n) > buf.size()) {
      return Failf("netlink receive: reply truncated ({} bytes)", n);
    }
    std::size_t len = static_cast<std::size_t>(n);
    // NLMSG_OK and NLMSG_NEXT count len down as they go and stop at a partial trailing header.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;  // a stale reply or a multicast message
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Failf("netlink error message truncated");
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An NLMSG_ERROR carrying error 0 is the ack requested with NLM_F_ACK. It returns the data
        // messages gathered so far.
        if (e->error == 0) return out;  // the acknowledgement ends the exchange
        return Fail(SysError("netlink", -e->error));
      }
      const auto* p = reinterpret_cast<const std::uint8_t*>(h);
      // Each message is copied with its aligned length, so messages inside out start at the same
      // aligned offsets that SplitMessages steps by.
      out.insert(out.end(), p, p + NLMSG_ALIGN(h->nlmsg_len));
    }
  }
}

// The header goes in with nlmsg_len 0; Finish writes the real total.
NetlinkMessage::NetlinkMessage(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  Append(&h, sizeof(h));
}

void NetlinkMessage::Append(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + len);
  // Zero-pads to the 4-byte netlink alignment. For example, appending a 5-byte block to a 16-byte
  // buffer grows it to 21, then pads it to 24.
  buf_.resize(NLMSG_ALIGN(buf_.size()), 0);
}

NetlinkMessage& NetlinkMessage::Attr(std::uint16_t type, const void* data, std::size_t len) {
  nlattr a{};
  a.nla_type = type;
  // nla_len counts the 4-byte attribute header plus the payload, without padding. The string
  // "eth0" with its NUL gives nla_len 9, while the buffer grows by 12.
  a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
  buf_.insert(buf_.end(), p, p + sizeof(a));
  const auto* d = static_cast<const std::uint8_t*>(data);
  buf_.insert(buf_.end(), d, d + len);
  buf_.resize(NLA_ALIGN(buf_.size()), 0);
  return *this;
}

NetlinkMessage& NetlinkMessage::AttrString(std::uint16_t type, const std::string& s) {
  // The length includes the terminating NUL that c_str provides.
  return Attr(type, s.c_str(), s.size() + 1);
}

std::vector<std::uint8_t> NetlinkMessage::Finish() {
  // The length written here includes all padding. The vector is then moved out of the builder.
  reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  return std::move(buf_);
}

std::vector<NetlinkMsgView> SplitMessages(std::span<const std::uint8_t> buf) {
  std::vector<NetlinkMsgView> out;
  std::size_t off = 0;
  // A header is copied out with memcpy only while a whole one remains, so neither short tails nor
  // misaligned data are read.
  while (buf.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf.data() + off, sizeof(h));
    // Stops at the first bad length instead of skipping it. A length below the header size would
    // never advance, and one past the end would reach outside the buffer.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buf.size() - off) break;
    // The payload view excludes the header and trailing padding, since it uses nlmsg_len rather
    // than the aligned size.
    out.push_back({h.nlmsg_type, buf.subspan(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN)});
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return out;
}

std::vector<AttrView> SplitAttrs(std::span<const std::uint8_t> buf) {
  std::vector<AttrView> out;
  std::size_t off = 0;
  // off < buf.size() is tested first so that buf.size() - off cannot wrap around after an aligned
  // step lands past the end.
  while (off < buf.size() && buf.size() - off >= NLA_HDRLEN) {
    nlattr a;
    std::memcpy(&a, buf.data() + off, sizeof(a));
    if (a.nla_len < NLA_HDRLEN || a.nla_len > buf.size() - off) break;
    // NLA_TYPE_MASK clears the nested and network-byte-order flag bits, so callers can compare
    // against the plain attribute type.
    out.push_back({static_cast<std::uint16_t>(a.nla_type & NLA_TYPE_MASK),
                   buf.subspan(off + NLA_HDRLEN, a.nla_len - NLA_HDRLEN)});
    off += NLA_ALIGN(a.nla_len);
  }
  return out;
}

std::string AttrText(const AttrView& a) {
  std::string s(reinterpret_cast<const char*>(a.data.data()), a.data.size());
  // Cuts at the first NUL. A payload with no NUL is kept whole.
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

std::uint32_t AttrU32(const AttrView& a) {
  std::uint32_t v = 0;
  // Copies at most four bytes. A shorter payload fills only part of v and leaves the rest zero,
  // and an empty attribute gives 0.
  std::memcpy(&v, a.data.data(), std::min(a.data.size(), sizeof(v)));
  return v;
}

}  // namespace vyn::hardware::os
