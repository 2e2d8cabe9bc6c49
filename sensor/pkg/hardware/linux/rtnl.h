// rtnetlink: links, addresses and route lookups, with the parsers kept
// apart from the socket so they can be fed canned replies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::hardware::os {

struct IPAddr {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<IPAddr> Parse(const std::string& text);
  // IPv4, or IPv6 carrying an IPv4-mapped address.
  bool Is4() const;
  bool IsGlobalUnicast() const;
  // Dotted IPv4 for IPv4 and IPv4-mapped addresses, else the IPv6 text.
  std::string ToString() const;
};

struct LinkInfo {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_*
  int mtu = 0;
  std::string mac;  // lower-case hex pairs joined by ":"
  std::uint16_t arphrd = 0;
  std::string kind;  // IFLA_INFO_KIND ("veth", "tun", "wireguard", ...)
  std::uint8_t operstate = 0;
};

struct AddrInfo {
  int index = 0;
  IPAddr ip;
  std::uint8_t scope = 0;
};

std::vector<LinkInfo> ParseLinks(std::span<const std::uint8_t> reply);
std::vector<AddrInfo> ParseAddrs(std::span<const std::uint8_t> reply);
// The output interface of the first route in the reply, 0 when none.
int ParseRouteOif(std::span<const std::uint8_t> reply);

// The first global unicast IPv4 (IPv4-mapped counts), else the first global
// unicast IPv6, else "". Loopback and link-local are never chosen.
std::string PickLocalIP(const std::vector<IPAddr>& addrs);

// Dumps of the calling thread's network namespace.
Result<std::vector<LinkInfo>> DumpLinks(const Context& ctx);
Result<std::vector<AddrInfo>> DumpAddrs(const Context& ctx);
// The interface index the kernel would send traffic for dst through (a
// route-table query; nothing is sent). An error when there is no route.
Result<int> RouteOif(const Context& ctx, const IPAddr& dst);

}  // namespace vyn::hardware::os
