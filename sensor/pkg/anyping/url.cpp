#include "sensor/pkg/anyping/url.h"

#include <arpa/inet.h>

#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>

namespace vyn::anyping {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_space for query components.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return Failf("invalid URL escape \"{}\"", bad);
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

using QueryValues = std::map<std::string, std::vector<std::string>>;

Result<QueryValues> ParseQuery(std::string_view q) {
  QueryValues out;
  Error first;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    out[*key].push_back(*value);
  }
  if (first) return Fail(first);
  return out;
}

bool ValidHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct GenericURL {
  std::string scheme;
  std::string host;
  std::string fragment;
};

// Reads a URL the way the configuration texts are written: scheme, "//",
// authority, path, query, fragment. Errors read `parse "<url>": <why>`.
Result<GenericURL> ParseGeneric(std::string_view text) {
  auto fail = [&](std::string_view why) { return Failf("parse \"{}\": {}", text, why); };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  GenericURL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag) return fail(frag.error().Message());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  if (rest.empty() && text.empty()) return fail("empty url");
  // Scheme: letters first, then letters, digits, '+', '-', '.', up to ':'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if ((std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = Lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (u.scheme.empty()) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (!rest.starts_with("//")) return u;  // opaque or path only: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority) {
    if (!ValidHostChar(c)) return fail(fmt::format("invalid character \"{}\" in host name", std::string(1, c)));
  }
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !AllDigits(after.substr(1)))) {
      return fail(fmt::format("invalid port \"{}\" after host", after));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (!AllDigits(port)) return fail(fmt::format("invalid port \"{}\" after host", authority.substr(colon)));
  }
  u.host = std::string(authority);
  return u;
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
  auto u = ParseGeneric(url);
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
    auto values = ParseQuery(Lower(u->fragment));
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
