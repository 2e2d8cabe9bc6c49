/*
 * Builds rtnetlink requests for links, addresses and a single route lookup, sends each through a
 * fresh NetlinkSocket with a three-second timeout, and turns the replies into LinkInfo, AddrInfo
 * or an interface index. The parsers work on raw reply bytes: they split messages, skip messages
 * of other types and messages too short for their fixed header, then read the attributes that
 * follow that header. IPAddr stores both families in a 16-byte array, with IPv4 in the first four
 * bytes. Is4, IsGlobalUnicast and ToString also handle IPv4-mapped IPv6, which lets PickLocalIP
 * prefer IPv4 either way.
 */
#include "sensor/pkg/hardware/linux/rtnl.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "sensor/pkg/hardware/linux/netlink.h"

namespace vyn::hardware::os {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(3);

// Copies the header instead of casting, so payload alignment does not matter; false when the
// payload is shorter than T.
template <typename T>
bool ReadHeader(std::span<const std::uint8_t> payload, T* out) {
  if (payload.size() < sizeof(T)) return false;
  std::memcpy(out, payload.data(), sizeof(T));
  return true;
}

// Attributes start at the header size rounded up by NLMSG_ALIGN, e.g. a 10-byte header would skip
// 12 bytes. Nothing left gives an empty span.
std::span<const std::uint8_t> AfterHeader(std::span<const std::uint8_t> payload, std::size_t header) {
  const std::size_t skip = NLMSG_ALIGN(header);
  return skip >= payload.size() ? std::span<const std::uint8_t>() : payload.subspan(skip);
}

// Bytes {0x0a, 0x1b} give "0a:1b"; no bytes give "".
std::string MacText(std::span<const std::uint8_t> b) {
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ':';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// Each request opens its own NETLINK_ROUTE socket, so no state carries over between calls.
Result<std::vector<std::uint8_t>> Request(const Context& ctx, std::vector<std::uint8_t> msg) {
  auto sock = NetlinkSocket::Open(NETLINK_ROUTE);
  if (!sock) return Fail(sock.error());
  return sock->Transact(ctx, std::move(msg), kRequestTimeout);
}

}  // namespace

// IPv4 is tried first. A v4 address fills only bytes 0-3, and the rest stay zero from the default
// initialiser. "::ffff:a.b.c.d" fails as IPv4 and is stored as AF_INET6.
std::optional<IPAddr> IPAddr::Parse(const std::string& text) {
  IPAddr a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool IPAddr::Is4() const {
  if (family == AF_INET) return true;
  // An IPv6 address is IPv4-mapped when its first 12 bytes equal this prefix; the last four then
  // hold the IPv4 address.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return family == AF_INET6 && std::memcmp(bytes.data(), kMapped, 12) == 0;
}

bool IPAddr::IsGlobalUnicast() const {
  if (Is4()) {
    const std::uint8_t* v = family == AF_INET ? bytes.data() : bytes.data() + 12;
    if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) return false;          // unspecified
    if (v[0] == 255 && v[1] == 255 && v[2] == 255 && v[3] == 255) return false;  // broadcast
    if (v[0] == 127) return false;                                               // loopback
    if (v[0] >= 224 && v[0] <= 239) return false;                                // multicast
    if (v[0] == 169 && v[1] == 254) return false;                                // link-local
    return true;
  }
  if (family != AF_INET6) return false;
  static constexpr std::uint8_t kZero[16] = {};
  if (std::memcmp(bytes.data(), kZero, 16) == 0) return false;  // unspecified
  static constexpr std::uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(bytes.data(), kLoop, 16) == 0) return false;
  if (bytes[0] == 0xff) return false;                               // multicast
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;  // fe80::/10
  // Unique-local IPv6 such as fd00::/8 also counts as global here.
  return true;
}

std::string IPAddr::ToString() const {
  // The buffer starts zeroed, so a family other than AF_INET or AF_INET6 returns "".
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    ::inet_ntop(AF_INET, family == AF_INET ? bytes.data() : bytes.data() + 12, buf, sizeof(buf));
  } else if (family == AF_INET6) {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof(buf));
  }
  return buf;
}

// Link facts come from the ifinfomsg header and the rest from attributes. Attributes that are
// absent leave their field at its default, and the kind comes from the nested IFLA_INFO_KIND
// inside IFLA_LINKINFO.
std::vector<LinkInfo> ParseLinks(std::span<const std::uint8_t> reply) {
  std::vector<LinkInfo> out;
  for (const auto& m : SplitMessages(reply)) {
    if (m.type != RTM_NEWLINK) continue;
    ifinfomsg ifi;
    if (!ReadHeader(m.payload, &ifi)) continue;
    LinkInfo l;
    l.index = ifi.ifi_index;
    l.flags = ifi.ifi_flags;
    l.arphrd = ifi.ifi_type;
    for (const auto& a : SplitAttrs(AfterHeader(m.payload, sizeof(ifi)))) {
      switch (a.type) {
        case IFLA_IFNAME:
          l.name = AttrText(a);
          break;
        case IFLA_MTU:
          l.mtu = static_cast<int>(AttrU32(a));
          break;
        case IFLA_ADDRESS:
          l.mac = MacText(a.data);
          break;
        case IFLA_OPERSTATE:
          if (!a.data.empty()) l.operstate = a.data[0];
          break;
        case IFLA_LINKINFO:
          for (const auto& li : SplitAttrs(a.data)) {
            if (li.type == IFLA_INFO_KIND) l.kind = AttrText(li);
          }
          break;
        default:
          break;
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<AddrInfo> ParseAddrs(std::span<const std::uint8_t> reply) {
  std::vector<AddrInfo> out;
  for (const auto& m : SplitMessages(reply)) {
    if (m.type != RTM_NEWADDR) continue;
    ifaddrmsg ifa;
    if (!ReadHeader(m.payload, &ifa)) continue;
    if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) continue;
    // An address attribute counts only when its length matches the family, 4 bytes for IPv4 and 16
    // for IPv6.
    const std::size_t want = ifa.ifa_family == AF_INET ? 4 : 16;
    std::optional<IPAddr> address, local;
    for (const auto& a : SplitAttrs(AfterHeader(m.payload, sizeof(ifa)))) {
      if ((a.type != IFA_ADDRESS && a.type != IFA_LOCAL) || a.data.size() != want) continue;
      IPAddr ip;
      ip.family = ifa.ifa_family;
      std::memcpy(ip.bytes.data(), a.data.data(), want);
      (a.type == IFA_LOCAL ? local : address) = ip;
    }
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    auto ip = local ? local : address;
    if (!ip) continue;
    // A message with neither usable attribute adds no entry.
    out.push_back({static_cast<int>(ifa.ifa_index), *ip, ifa.ifa_scope});
  }
  return out;
}

// Returns the first RTA_OIF of the first route message carrying one; 0 is the not-found value that
// RouteOif turns into an error.
int ParseRouteOif(std::span<const std::uint8_t> reply) {
  for (const auto& m : SplitMessages(reply)) {
    if (m.type != RTM_NEWROUTE) continue;
    rtmsg rtm;
    if (!ReadHeader(m.payload, &rtm)) continue;
    for (const auto& a : SplitAttrs(AfterHeader(m.payload, sizeof(rtm)))) {
      if (a.type == RTA_OIF) return static_cast<int>(AttrU32(a));
    }
  }
  return 0;
}

// Two passes over the input: every IPv4 or mapped candidate is tried before any IPv6. Within a
// family the earliest global address in the input wins.
std::string PickLocalIP(const std::vector<IPAddr>& addrs) {
  for (const auto& a : addrs) {
    if (a.Is4() && a.IsGlobalUnicast()) return a.ToString();
  }
  for (const auto& a : addrs) {
    if (!a.Is4() && a.IsGlobalUnicast()) return a.ToString();
  }
  return "";
}

Result<std::vector<LinkInfo>> DumpLinks(const Context& ctx) {
  ifinfomsg ifi{};
  // AF_UNSPEC with NLM_F_DUMP asks for the links of every family in one reply.
  ifi.ifi_family = AF_UNSPEC;
  auto reply = Request(ctx, NetlinkMessage(RTM_GETLINK, NLM_F_DUMP).Header(ifi).Finish());
  if (!reply) return Fail(Error::Wrap("failed to list links", reply.error()));
  return ParseLinks(*reply);
}

Result<std::vector<AddrInfo>> DumpAddrs(const Context& ctx) {
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_UNSPEC;
  auto reply = Request(ctx, NetlinkMessage(RTM_GETADDR, NLM_F_DUMP).Header(ifa).Finish());
  if (!reply) return Fail(Error::Wrap("failed to list addresses", reply.error()));
  return ParseAddrs(*reply);
}

Result<int> RouteOif(const Context& ctx, const IPAddr& dst) {
  rtmsg rtm{};
  rtm.rtm_family = static_cast<unsigned char>(dst.family);
  const std::size_t len = dst.family == AF_INET ? 4 : 16;
  // The prefix length equals the full address width (32 or 128 bits), so the kernel resolves the
  // route for this exact host. The request carries no dump flag and asks for one route.
  rtm.rtm_dst_len = static_cast<unsigned char>(len * 8);
  auto reply = Request(ctx, NetlinkMessage(RTM_GETROUTE, 0).Header(rtm).Attr(RTA_DST, dst.bytes.data(), len).Finish());
  if (!reply) return Fail(Error::Wrap("route lookup", reply.error()));
  int oif = ParseRouteOif(*reply);
  // A reply that parses but names no output interface is still an error.
  if (oif == 0) return Failf("route lookup: no output interface");
  return oif;
}

}  // namespace vyn::hardware::os
