// The DNS round tripper: one UDP query (type A, class IN) per ping.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/anyping/pinger.h"

namespace vyn::anyping {

// The name every DNS ping asks for.
inline constexpr std::string_view kDNSQueryName = "example.com.";

namespace dnsmsg {

// A query for name (a trailing dot is added when missing) with the given
// ID, recursion not desired. Fails on empty or over-long labels.
Result<std::vector<std::uint8_t>> BuildQuery(std::uint16_t id, std::string_view name, std::uint16_t qtype = 1,
                                             std::uint16_t qclass = 1);
// True for a response (QR set, at least a full header) with this ID.
bool IsResponseTo(std::span<const std::uint8_t> msg, std::uint16_t id);

}  // namespace dnsmsg

class DNSRoundTripper : public RoundTripper {
 public:
  // Any host:port; NewDNSRoundTripper applies the ":53" rule of pinger URLs.
  explicit DNSRoundTripper(std::string address);

  std::string Address() const override { return address_; }
  int IPVersion() const override { return ipVersion(address_); }
  // A fresh socket connected to the server per query; only a response
  // with the query's ID ends the wait.
  Result<Duration> Ping(const Context& ctx, Duration timeout) override;
  PingProtocol Protocol() const override { return std::string(kProtocolDNS); }
  Status ResolveHostname(Duration) override { return Ok(); }

 private:
  std::string address_;
};

// Refuses addresses that do not end in ":53" with "the only supported UDP
// ping is DNS over UDP on :53".
Result<std::shared_ptr<DNSRoundTripper>> NewDNSRoundTripper(std::string address, const PingerOptions& options);

}  // namespace vyn::anyping
