/*
 * Converts between socket addresses, IP literals and server text, and resolves server text to one
 * UDP endpoint. ParseServer splits the text with SplitHostPort and checks the port with ParsePort.
 * Resolve passes only the host to getaddrinfo and builds an Addr from each result through
 * FromSockaddr, which folds IPv4-mapped IPv6 into IPv4 via Unmap; the chosen Addr then takes the
 * parsed port through WithPort. FromIP also goes through FromSockaddr, so each Addr the factories
 * return holds a whole sockaddr_in or sockaddr_in6 with a matching len_, and Port, IP, String and
 * equality pick the struct layout from the stored family.
 */
#include "sensor/pkg/udpst/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "sensor/pkg/base/quote.h"

namespace vyn::udpst {
namespace {

// Folds ::ffff:a.b.c.d into a.b.c.d.
void Unmap(sockaddr_storage& ss, socklen_t& len) {
  // Only an IPv6 address can carry a mapped IPv4 one; every other family passes through unchanged.
  if (ss.ss_family != AF_INET6) return;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return;
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = s6->sin6_port;
  std::memcpy(&s4.sin_addr, &s6->sin6_addr.s6_addr[12], 4);
  // Zeroing first leaves no IPv6 bytes behind the shorter sockaddr_in.
  ss = {};
  std::memcpy(&ss, &s4, sizeof s4);
  // The length shrinks with the struct, so Len() matches the IPv4 layout for socket calls.
  len = sizeof s4;
}

// Splits "host:port" the strict way: the port follows the last colon, an
// IPv6 host must be bracketed. nullopt when the text has no port.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  // The last colon is taken as the port separator: "host:80" splits at 4, while for "::1" it is
  // index 1 and the host ":" is rejected below.
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  // For a bracketed host the closing bracket must sit right before the last colon: "[::1]:4000"
  // has end 4 and i 5, while "[::1]" has its last colon inside the brackets and so has no port.
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // A colon left in an unbracketed host means a bare IPv6 literal such as "::1", which is
    // treated as having no port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k skip the one allowed bracket pair; any other '[' or ']' anywhere, port included,
  // rejects the split.
  if (hp.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', k) != std::string_view::npos) return std::nullopt;
  return std::pair{host, hp.substr(i + 1)};
}

vyn::Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The ptr check rejects trailing text such as "80x"; from_chars takes no sign, so "-1" is a
  // syntax error.
  if (text.empty() || ptr != text.data() + text.size() || ec == std::errc::invalid_argument) {
    return Failf("parsing {}: invalid syntax", Quote(text));
  }
  // "99999999999" overflows unsigned and is reported by from_chars, while "65536" fits unsigned
  // but exceeds 0xFFFF.
  if (ec == std::errc::result_out_of_range || value > 0xFFFF) {
    return Failf("parsing {}: value out of range", Quote(text));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Addr> Addr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  Addr a;
  // Only the family's struct size is copied, so a longer len is accepted, and a shorter one or any
  // other family gives nullopt.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&a.ss_, sa, sizeof(sockaddr_in));
    a.len_ = sizeof(sockaddr_in);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&a.ss_, sa, sizeof(sockaddr_in6));
    a.len_ = sizeof(sockaddr_in6);
    Unmap(a.ss_, a.len_);
  } else {
    return std::nullopt;
  }
  return a;
}

// inet_pton needs a NUL-terminated string, hence the copy; IPv4 syntax is tried before IPv6.
std::optional<Addr> Addr::FromIP(std::string_view ip, std::uint16_t port) {
  std::string text(ip);
  sockaddr_in s4{};
  if (inet_pton(AF_INET, text.c_str(), &s4.sin_addr) == 1) {
    s4.sin_family = AF_INET;
    s4.sin_port = htons(port);
    return FromSockaddr(reinterpret_cast<sockaddr*>(&s4), sizeof s4);
  }
  sockaddr_in6 s6{};
  if (inet_pton(AF_INET6, text.c_str(), &s6.sin6_addr) == 1) {
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(port);
    return FromSockaddr(reinterpret_cast<sockaddr*>(&s6), sizeof s6);
  }
  return std::nullopt;
}

// 0 for an Addr with no family, such as a default-constructed one.
std::uint16_t Addr::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

Addr Addr::WithPort(std::uint16_t port) const {
  Addr a = *this;
  if (Family() == AF_INET) reinterpret_cast<sockaddr_in*>(&a.ss_)->sin_port = htons(port);
  if (Family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.ss_)->sin6_port = htons(port);
  return a;
}

// An Addr of neither family yields an empty string, since buf starts zeroed.
std::string Addr::IP() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
  } else if (Family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string Addr::String() const {
  // The brackets keep the port colon apart from the address colons, in the form ParseServer
  // accepts.
  if (IsV6()) return "[" + IP() + "]:" + std::to_string(Port());
  return IP() + ":" + std::to_string(Port());
}

// Fields are compared rather than raw bytes, so IPv6 flowinfo is ignored; two Addrs of another
// family are equal when their lengths match.
bool Addr::operator==(const Addr& o) const {
  if (Family() != o.Family()) return false;
  if (Family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss_);
    auto* b = reinterpret_cast<const sockaddr_in*>(&o.ss_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (Family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss_);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&o.ss_);
    return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return len_ == o.len_;
}

vyn::Result<HostPort> ParseServer(std::string_view server) {
  HostPort hp;
  if (auto split = SplitHostPort(server)) {
    auto port = ParsePort(split->second);
    // Port errors are wrapped with the quoted server text, e.g. host: gives invalid port in
    // "host:": parsing "": invalid syntax.
    if (!port) return Fail(Error::Wrap("invalid port in " + Quote(server), port.error()));
    hp.host = std::string(split->first);
    hp.port = *port;
    return hp;
  }
  // No port. A bracketed literal ("[::1]") loses its brackets: the resolver
  // does not accept them.
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']') server = server.substr(1, server.size() - 2);
  // Without a port the host keeps the default port that HostPort starts with.
  hp.host = std::string(server);
  return hp;
}

vyn::Result<Addr> Resolve(std::string_view server) {
  auto hp = ParseServer(server);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // No service is passed, so only the host is looked up; the port is applied afterwards with
  // WithPort.
  int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
  // A missing host and an empty answer share one message; other lookup failures carry the
  // gai_strerror text.
  if (rc == EAI_NONAME || rc == EAI_NODATA) return Failf("no addresses for {}", Quote(hp->host));
  if (rc != 0) return Failf("lookup {}: {}", hp->host, gai_strerror(rc));
  // The guard frees the list on every return below; the Addr values hold their own storage and
  // outlive it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  std::optional<Addr> first, first_v4;
  // first keeps the earliest usable entry of any family, and the loop stops at the first IPv4
  // entry, which after Unmap includes mapped IPv6.
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto a = Addr::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!a) continue;
    if (!first) first = a;
    if (a->Family() == AF_INET) {
      first_v4 = a;
      break;
    }
  }
  auto chosen = first_v4 ? first_v4 : first;
  // Reached when getaddrinfo returns only entries of families FromSockaddr rejects.
  if (!chosen) return Failf("no addresses for {}", Quote(hp->host));
  return chosen->WithPort(hp->port);
}

}  // namespace vyn::udpst
