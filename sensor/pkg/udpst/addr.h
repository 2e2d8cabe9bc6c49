// UDP endpoint addresses and server-text resolution.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sensor/pkg/base/error.h"

namespace vyn::udpst {

inline constexpr std::uint16_t kDefaultPort = 24601;

// An IPv4 or IPv6 address with a port. IPv4-mapped IPv6 addresses are kept
// in their IPv4 form so that equality means "the same peer".
class Addr {
 public:
  Addr() = default;
  static std::optional<Addr> FromSockaddr(const sockaddr* sa, socklen_t len);
  // An IP literal (no brackets) and a port; nullopt when not a literal.
  static std::optional<Addr> FromIP(std::string_view ip, std::uint16_t port);

  int Family() const { return ss_.ss_family; }
  bool IsV6() const { return Family() == AF_INET6; }
  std::uint16_t Port() const;
  Addr WithPort(std::uint16_t port) const;
  // "127.0.0.1" or "::1".
  std::string IP() const;
  // "127.0.0.1:24601" or "[::1]:24601".
  std::string String() const;

  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t Len() const { return len_; }
  bool Valid() const { return len_ != 0; }

  // Same family, address, port (and IPv6 scope).
  bool operator==(const Addr& o) const;

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// Host and port of a server text. The port follows the last colon; a text
// without one ("example.net", "::1", "[::1]") names only the host and gets
// the default port. Brackets around an IPv6 literal are removed.
struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultPort;
};
vyn::Result<HostPort> ParseServer(std::string_view server);

// Looks the host up and picks the first IPv4 result (IPv4-mapped counts as
// IPv4), else the first result.
vyn::Result<Addr> Resolve(std::string_view server);

}  // namespace vyn::udpst
