#include "sensor/pkg/anyping/url.h"

#include <arpa/inet.h>

#include <cctype>

#include <fmt/format.h>

#include "shared/config/url.h"

namespace vyn::anyping {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int ProtocolRank(std::string_view protocol) {
  if (protocol == kProtocolH3 || protocol == kProtocolICMP) return 4;
  if (protocol == kProtocolDNS) return 3;
  if (protocol == kProtocolHTTPS) return 2;
  return 0;
}

std::string PingerURL(std::string_view protocol, std::string_view address) {
  return fmt::format("{}://{}", protocol, address);
}

std::string PingerInfo::URL() const { return PingerURL(Protocol, Address); }

Result<ParsedURL> ParseURL(std::string_view url) {
  // Pinger URLs come from the configuration and follow its URL rules.
  auto u = config::ParseUrl(url);
  if (!u) return Fail(Error::Wrap("invalid anyping protocol URL", u.error()));
  if (u->scheme.empty()) return Failf("anyping URL missing protocol (scheme): {}", url);
  bool supported = false;
  for (auto p : kSupportedProtocols) supported = supported || p == u->scheme;
  if (!supported) {
    return Failf("anyping URL has unsupported protocol: {} (supported: [{}])", u->scheme,
                 fmt::join(kSupportedProtocols, " "));
  }
  if (u->host.empty()) return Failf("anyping URL missing host: {}", url);
  ParsedURL out{u->scheme, u->host, false};
  if (!u->fragment.empty()) {
    auto values = config::ParseQuery(Lower(u->fragment));
    if (!values) return Failf("anyping URL fragment is not parseable: {}", u->fragment);
    auto it = values->find("skipverify");
    out.skipVerify = it != values->end() && !it->second.empty() && !it->second.front().empty();
  }
  return out;
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Failf("address {}: {}", hp, why); };
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    std::string_view after = hp.substr(close + 1);
    if (after.empty()) return fail("missing port in address");
    if (after[0] != ':') return fail("missing port in address");
    std::string_view port = after.substr(1);
    if (port.find_first_of("[]:") != std::string_view::npos) return fail("too many colons in address");
    return HostPort{std::string(hp.substr(1, close - 1)), std::string(port)};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

int IPLiteralVersion(std::string_view ip) {
  std::string text(ip);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return 4;
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(kMapped, kMapped + 12, buf) ? 4 : 6;
  }
  return 0;
}

int ipVersion(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return 0;
  return IPLiteralVersion(hp->host);
}

H3Address NormalizeH3Address(std::string_view address) {
  if (auto hp = SplitHostPort(address)) return {std::string(address), hp->host};
  std::string host = StripBrackets(address);
  return {JoinHostPort(host, "443"), host};
}

}  // namespace vyn::anyping
