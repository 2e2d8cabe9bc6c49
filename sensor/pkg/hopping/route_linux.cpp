/*
 * Asks the kernel, over an rtnetlink socket, which route it would use for one IPv4 address, and
 * reports that route's outgoing interface name, gateway and preferred source. LookupRoute parses
 * the address and sends a single RTM_GETROUTE request that carries it as a /32 RTA_DST attribute.
 * It then reads replies until one with its own sequence number arrives. That reply is either an
 * NLMSG_ERROR, which becomes a system error, or an RTM_NEWROUTE, whose attributes fill RouteInfo.
 * g_seq is shared by concurrent lookups, so each request carries its own sequence number.
 */
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "sensor/pkg/anyping/errors.h"
#include "sensor/pkg/anyping/netaddr.h"
#include "sensor/pkg/hopping/route.h"

namespace vyn::hopping {
namespace {

// Starts at 1 and is incremented atomically, so two concurrent lookups do not share a sequence
// number until the 32-bit counter wraps.
std::atomic<std::uint32_t> g_seq{1};

// Formats 4 bytes in network order as dotted decimal; if inet_ntop fails, the zero-filled buffer
// yields an empty string.
std::string V4(const void* data) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, data, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<RouteInfo> LookupRoute(std::string_view destination) {
  auto ip = anyping::IPAddr::Parse(destination);
  if (!ip || ip->version != 4) return Failf("route lookup: {} is not an IPv4 address", destination);

  // The Closer below closes fd on every return path after this point.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail(anyping::SysError("route lookup: socket", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{2, 0};  // the kernel answers at once; this only bounds a wedged socket
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nh;
    rtmsg rt;
    // Room for one attribute with a 4-byte payload, the destination address.
    char attrs[RTA_SPACE(4)];
  } req{};
  const std::uint32_t seq = g_seq.fetch_add(1);
  // Header, rtmsg and the padded RTA_DST attribute; only these bytes are sent.
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = seq;
  req.rt.rtm_family = AF_INET;
  // A 32-bit prefix asks for the route to exactly this host.
  req.rt.rtm_dst_len = 32;
  auto* rta = reinterpret_cast<rtattr*>(req.attrs);
  rta->rta_type = RTA_DST;
  rta->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(rta), ip->bytes.data(), 4);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail(anyping::SysError("route lookup: sendto", errno));
  }

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    // If no matching reply ever arrives, the 2-second receive timeout makes recv fail with EAGAIN,
    // which returns an error instead of blocking forever.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(anyping::SysError("route lookup: recv", errno));
    }
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
      // Messages with another sequence number are skipped, and the outer loop keeps reading.
      if (nh->nlmsg_seq != seq) continue;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Failf("route lookup: short error message");
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(nh));
        // The kernel reports failures as negative errno values; a non-negative value is mapped to
        // EIO.
        return Fail(anyping::SysError("route lookup", err->error < 0 ? -err->error : EIO));
      }
      if (nh->nlmsg_type != RTM_NEWROUTE || nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      RouteInfo out;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
      // Bytes left after the rtmsg header, walked with RTA_OK/RTA_NEXT; an attribute that is
      // absent leaves its field empty.
      int attrlen = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, attrlen); a = RTA_NEXT(a, attrlen)) {
        std::size_t len = RTA_PAYLOAD(a);
        switch (a->rta_type) {
          case RTA_GATEWAY:
            if (len == 4) out.gateway = V4(RTA_DATA(a));
            break;
          case RTA_PREFSRC:
            if (len == 4) out.prefsrc = V4(RTA_DATA(a));
            break;
          case RTA_OIF:
            // The interface index is turned into a name; if no interface has that index any more,
            // iface stays empty.
            if (len == sizeof(int)) {
              int index;
              std::memcpy(&index, RTA_DATA(a), sizeof index);
              char name[IF_NAMESIZE] = {};
              if (::if_indextoname(static_cast<unsigned>(index), name)) out.iface = name;
            }
            break;
          default:
            break;
        }
      }
      // The first RTM_NEWROUTE with the matching sequence number is the answer.
      return out;
    }
  }
}

}  // namespace vyn::hopping
