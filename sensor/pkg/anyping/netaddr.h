// IP addresses, name resolution with a time limit and interface source
// addresses. The OS specifics stay in the .cpp files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::anyping {

struct IPAddr {
  int version = 0;                       // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // v4 in the first four
  std::uint32_t scope = 0;               // IPv6 zone index

  // Parses a literal (no brackets); IPv4-mapped IPv6 becomes IPv4.
  static std::optional<IPAddr> Parse(std::string_view text);
  std::string String() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// The addresses of host: the literal itself, else the system resolver's
// answer. Gives up after timeout (real time) with an error wrapping ETIMEDOUT,
// or when ctx ends with the context's error. A lookup abandoned this way
// finishes in the background.
Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host, Duration timeout);

struct UDPAddr {
  IPAddr ip;
  int port = 0;
};
// Splits host and port, resolves the host and picks the first IPv4 address
// (the first address when there is none); the port may be a number or a
// service name.
Result<UDPAddr> resolveUDPAddr(const Context& ctx, std::string_view hostport);

// The first address of the interface whose family matches (IPv4 when
// wantIPv4, else IPv6), skipping loopback and link-local unicast ones;
// empty when none matches.
std::string interfaceSourceIP(std::string_view name, bool wantIPv4);

}  // namespace vyn::anyping
