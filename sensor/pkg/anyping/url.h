// Pinger URLs, protocol names and address helpers.
//
// A pinger URL is a scheme ("icmp", "dns", "https", "h3"), "://", a host and
// an optional port, and an optional fragment of options ("#skipverify=1").
// Protocol and normalised address form the pinger's identity
// "proto://address", which keys the pool, the aggregator and the logs.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "sensor/pkg/base/error.h"

namespace vyn::anyping {

using PingProtocol = std::string;

inline constexpr std::string_view kProtocolH3 = "h3";
inline constexpr std::string_view kProtocolICMP = "icmp";
inline constexpr std::string_view kProtocolDNS = "dns";
inline constexpr std::string_view kProtocolHTTPS = "https";

// In the order error messages list them.
inline constexpr std::array<std::string_view, 4> kSupportedProtocols = {kProtocolICMP, kProtocolDNS, kProtocolHTTPS,
                                                                        kProtocolH3};

// Preference when pingers are compared: h3 and icmp 4, dns 3, https 2,
// anything else 0.
int ProtocolRank(std::string_view protocol);

struct PingerInfo {
  PingProtocol Protocol;
  std::string Address;
  int IPVersion = 0;  // 4, 6, or 0 when unknown

  // "proto://address"
  std::string URL() const;
};

// "%s://%s"
std::string PingerURL(std::string_view protocol, std::string_view address);

struct ParsedURL {
  PingProtocol protocol;
  std::string address;  // host with its port, as written (IPv6 in brackets)
  bool skipVerify = false;
};

// Parses a pinger URL; path and query are ignored.
Result<ParsedURL> ParseURL(std::string_view url);

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
// Splits "host:port" or "[v6]:port"; a missing port is an error.
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", with brackets when host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Strips one pair of enclosing brackets ("[::1]" -> "::1").
std::string StripBrackets(std::string_view host);

// 4 for an IPv4 (or IPv4-mapped IPv6) literal host, 6 for another IPv6
// literal, 0 for names or text that does not split into host and port.
int ipVersion(std::string_view hostport);
// 4, 6 or 0 for a bare IP text.
int IPLiteralVersion(std::string_view ip);

// The h3 address and TLS name of a configured address: ":443" is added
// when there is no port; brackets are kept in the address and removed from
// the name ("[2001:db8::1]" -> "[2001:db8::1]:443", "2001:db8::1").
struct H3Address {
  std::string address;
  std::string hostname;
};
H3Address NormalizeH3Address(std::string_view address);

}  // namespace vyn::anyping
