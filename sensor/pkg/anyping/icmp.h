// The ICMP echo round tripper.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "sensor/pkg/anyping/pinger.h"

namespace vyn::anyping {

class ICMPRoundTripper : public RoundTripper {
 public:
  // Resolves once (5 s); a failure is logged and resolution retried by
  // later pings and ResolveHostname.
  ICMPRoundTripper(std::string address, std::string interfaceName);

  std::string Address() const override;
  int IPVersion() const override;
  Result<Duration> Ping(const Context& ctx, Duration timeout) override;
  PingProtocol Protocol() const override { return std::string(kProtocolICMP); }
  Status ResolveHostname(Duration timeout) override { return resolve(timeout); }

  std::string ResolvedAddress() const;
  std::string SourceIP() const;

 private:
  Status resolve(Duration timeout);

  mutable std::shared_mutex mu_;
  std::string address_;
  std::string interfaceName_;
  std::string resolvedAddress_;
  std::string sourceIP_;
};

std::shared_ptr<ICMPRoundTripper> NewICMPRoundTripper(std::string address, const PingerOptions& options);

}  // namespace vyn::anyping
