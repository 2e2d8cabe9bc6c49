// A small netlink socket for request/response exchanges and multicast
// listening. Every wait polls the socket together with the caller's Context
// and a deadline, so a silent kernel (or a stopped sensor) never hangs a
// caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::hardware::os {

class NetlinkSocket {
 public:
  // protocol: NETLINK_ROUTE, NETLINK_GENERIC; groups: multicast groups to
  // join at bind time (RTMGRP_* bits), 0 for none.
  static Result<NetlinkSocket> Open(int protocol, std::uint32_t groups = 0);

  NetlinkSocket() = default;
  NetlinkSocket(NetlinkSocket&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  NetlinkSocket& operator=(NetlinkSocket&& o) noexcept;
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket();

  int Fd() const { return fd_; }

  // Sends one request (a complete nlmsghdr message; its sequence number and
  // flags NLM_F_REQUEST|NLM_F_ACK are filled in) and collects the reply
  // messages until NLMSG_DONE, the acknowledgement, or a single non-multi
  // reply. Every message of the reply is returned whole, header included,
  // concatenated. An NLMSG_ERROR with a non-zero code fails with that errno.
  Result<std::vector<std::uint8_t>> Transact(const Context& ctx, std::vector<std::uint8_t> request, Duration timeout);

  // Reads and discards whatever is queued (after a multicast wake-up).
  void Drain();

 private:
  explicit NetlinkSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// A builder for request messages: header, fixed family header, attributes.
class NetlinkMessage {
 public:
  NetlinkMessage(std::uint16_t type, std::uint16_t flags);
  // Appends the fixed header of the message family (ifinfomsg, rtmsg, ...).
  template <typename T>
  NetlinkMessage& Header(const T& h) {
    Append(&h, sizeof(h));
    return *this;
  }
  NetlinkMessage& Attr(std::uint16_t type, const void* data, std::size_t len);
  NetlinkMessage& AttrString(std::uint16_t type, const std::string& s);  // NUL-terminated
  std::vector<std::uint8_t> Finish();                                    // leaves the builder empty

 private:
  void Append(const void* data, std::size_t len);
  std::vector<std::uint8_t> buf_;
};

// Walks the messages of a reply buffer.
struct NetlinkMsgView {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> payload;  // after the nlmsghdr
};
std::vector<NetlinkMsgView> SplitMessages(std::span<const std::uint8_t> buf);

// Walks rtattr/nlattr-style attributes (same layout) of a payload region.
struct AttrView {
  std::uint16_t type = 0;  // with the nested/byte-order flag bits cleared
  std::span<const std::uint8_t> data;
};
std::vector<AttrView> SplitAttrs(std::span<const std::uint8_t> buf);
std::string AttrText(const AttrView& a);  // up to the first NUL
std::uint32_t AttrU32(const AttrView& a);

}  // namespace vyn::hardware::os
