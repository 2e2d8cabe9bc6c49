// Looking up the sensor's public IP address.
//
// The DNS method asks two randomly chosen providers, without recursion, a
// question their own name servers answer with the asking address; when
// both fail, a plain-text trace page over HTTPS names it. Every answer is
// checked to be an IP address before it is used. Providers, servers (with
// ports) and the trace URL are configuration, so tests can serve them on
// loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/random.h"

namespace vyn::collectors {

class PublicIPLookup {
 public:
  virtual ~PublicIPLookup() = default;
  // The public IP as text (a valid IPv4 or IPv6 address), or an error.
  virtual Result<std::string> Lookup(const Context& ctx) = 0;
};

struct DNSProvider {
  std::string name;
  std::string query;  // e.g. "whoami.example." (a trailing dot is added)
  std::uint16_t qtype = 1;
  std::uint16_t qclass = 1;
  std::vector<std::string> servers;  // "ip:port", one picked at random
};

struct PublicIPConfig {
  std::vector<DNSProvider> providers;
  // How many providers (in random order) are tried.
  int maxProviders = 2;
  Duration dnsTimeout = std::chrono::seconds(5);
  // Empty: no fallback.
  std::string traceURL;
  Duration traceTimeout = std::chrono::seconds(5);
  // Trusted for the trace page next to the system roots (PEM, may be empty).
  std::string rootCAsPEM;
  std::shared_ptr<Random> random;  // the default source when null
};

// The built-in internet providers and trace page.
PublicIPConfig DefaultPublicIPConfig();

// True for a valid IPv4 or IPv6 address text.
bool IsIPAddress(std::string_view text);

// The "ip=" line of a trace body (validated), or "could not resolve public ip".
Result<std::string> ParseTraceBody(std::string_view body);

// Largest trace body read.
inline constexpr std::int64_t kMaxTraceBodyBytes = 16 * 1024;

class PublicIPResolver : public PublicIPLookup {
 public:
  explicit PublicIPResolver(PublicIPConfig config);
  Result<std::string> Lookup(const Context& ctx) override;
  // The two methods on their own.
  Result<std::string> resolvePublicIP(const Context& ctx);
  Result<std::string> resolveFromTrace(const Context& ctx);

 private:
  PublicIPConfig config_;
  std::shared_ptr<Random> random_;
};

}  // namespace vyn::collectors
