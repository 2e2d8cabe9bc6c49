/*
 * Converts between text, socket structures and a fixed 16-byte address form, and resolves host
 * names on a helper thread so a caller can stop waiting. LookupIP feeds resolveUDPAddr, which adds
 * port parsing and an IPv4 preference. FromSockaddr is the shared path from the system's socket
 * addresses into IPAddr, used for both resolver results and the interface list.
 */
#include "sensor/pkg/anyping/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "sensor/pkg/anyping/errors.h"
#include "sensor/pkg/anyping/url.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/queue.h"

namespace vyn::anyping {

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  std::string s(text);
  IPAddr out;
  std::string zone;
  // A zone after '%' is split off first, and an address with a zone can only be IPv6, so the IPv4
  // parse is skipped; "fe80::1%eth0" leaves "fe80::1" and zone "eth0".
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
  }
  if (zone.empty() && ::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.version = 4;
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (zone.empty() && std::equal(kMapped, kMapped + 12, out.bytes.begin())) {
    std::array<std::uint8_t, 16> v4{};
    std::copy(out.bytes.begin() + 12, out.bytes.end(), v4.begin());
    out.bytes = v4;
    out.version = 4;
    return out;
  }
  out.version = 6;
  if (!zone.empty()) {
    // The zone is tried as an interface name first, then as a decimal index; "%3" gives scope 3
    // when no interface is named "3", and text with trailing non-digits fails the parse.
    out.scope = ::if_nametoindex(zone.c_str());
    if (out.scope == 0) {
      char* end = nullptr;
      unsigned long n = std::strtoul(zone.c_str(), &end, 10);
      if (end == zone.c_str() || *end != '\0') return std::nullopt;
      out.scope = static_cast<std::uint32_t>(n);
    }
  }
  return out;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  if (version == 4) {
    ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  // A nonzero scope is printed back as the interface name when one exists, else as its number.
  if (scope != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    out += ::if_indextoname(scope, name) ? std::string(name) : std::to_string(scope);
  }
  return out;
}

bool IPAddr::IsLoopback() const {
  if (version == 4) return bytes[0] == 127;
  static const std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kOne;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (version == 4) return bytes[0] == 169 && bytes[1] == 254;
  // fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

namespace {

IPAddr FromSockaddr(const sockaddr* sa) {
  IPAddr a;
  if (sa->sa_family == AF_INET) {
    a.version = 4;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.version = 6;
    std::memcpy(a.bytes.data(), &s6->sin6_addr, 16);
    a.scope = s6->sin6_scope_id;
  }
  return a;
}

struct LookupOutcome {
  std::vector<IPAddr> addrs;
  Error err;
};

}  // namespace

Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host, Duration timeout) {
  // A literal needs no resolver and returns at once, even when ctx has already ended.
  if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{*ip};
  if (ctx.Done()) return Fail(ctx.Err());
  // Capacity 1 lets the helper thread deposit its single outcome and exit even when nobody waits
  // any more; the detached thread holds its own share of the queue.
  auto done = MakeQueue<LookupOutcome>(1);
  std::thread([done, name = std::string(host)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    LookupOutcome out;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      out.err = rc == EAI_SYSTEM ? Error::Wrap(fmt::format("lookup {}", name), ErrnoError(errno))
                                 : Errorf("lookup {}: {}", name, ::gai_strerror(rc));
    } else {
      for (auto* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        auto a = FromSockaddr(ai->ai_addr);
        // The same address can come back in several entries; only the first is kept, in resolver
        // order.
        if (std::find(out.addrs.begin(), out.addrs.end(), a) == out.addrs.end()) out.addrs.push_back(a);
      }
      ::freeaddrinfo(res);
    }
    done->TrySend(std::move(out));
  }).detach();
  // The time limit runs on the system clock, independent of whatever clock ctx uses.
  auto limit = Context::Background(SystemClock());
  auto [timed, cancel] = WithTimeout(limit, timeout);
  // The branches below read WaitAny's result as an index into this list: 0 the lookup, 1 ctx, 2
  // the time limit.
  int which = WaitAny({done.get(), &ctx, &timed});
  cancel();
  if (which == 0) {
    auto out = done->TryRecv();
    if (out->err) return Fail(out->err);
    return std::move(out->addrs);
  }
  if (which == 1) return Fail(ctx.Err());
  return Fail(Error::Wrap(fmt::format("lookup {}", host), ErrnoError(ETIMEDOUT)));
}

Result<UDPAddr> resolveUDPAddr(const Context& ctx, std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto addrs = LookupIP(ctx, hp->host, std::chrono::seconds(30));
  if (!addrs) return Fail(Error::Wrap(fmt::format("resolve {}", hp->host), addrs.error()));
  if (addrs->empty()) return Failf("no addresses found for {}", hp->host);
  int port = 0;
  if (!hp->port.empty() && std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Digit strings longer than five characters become 65536, so std::stoi cannot overflow and the
    // range check rejects them; "8080" gives 8080, "123456" an error.
    port = hp->port.size() > 5 ? 65536 : std::stoi(hp->port);
    if (port > 65535) return Failf("address {}: invalid port", hostport);
  } else {
    servent se{};
    servent* found = nullptr;
    char buf[1024];
    if (::getservbyname_r(hp->port.c_str(), "udp", &se, buf, sizeof buf, &found) != 0 || !found) {
      return Failf("lookup udp/{}: unknown port", hp->port);
    }
    // s_port is in network byte order.
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  auto chosen = std::find_if(addrs->begin(), addrs->end(), [](const IPAddr& a) { return a.version == 4; });
  if (chosen == addrs->end()) chosen = addrs->begin();
  if (log::Enabled(log::Level::kDebug)) {
    std::string all;
    for (const auto& a : *addrs) all += (all.empty() ? "" : " ") + a.String();
    log::Debug("resolveUDPAddr: resolved", {{"host", hp->host}, {"selected", chosen->String()}, {"all", all}});
  }
  return UDPAddr{*chosen, port};
}

std::string interfaceSourceIP(std::string_view name, bool wantIPv4) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || name != ifa->ifa_name) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    auto a = FromSockaddr(ifa->ifa_addr);
    if (a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
    if ((a.version == 4) != wantIPv4) continue;
    // The scope is cleared so the returned text carries no %zone suffix.
    a.scope = 0;
    out = a.String();
    break;
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vyn::anyping
