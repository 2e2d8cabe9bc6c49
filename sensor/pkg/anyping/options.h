// Settings shared by every pinger, built from functional options.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sensor/pkg/base/clock.h"

namespace vyn::anyping {

// Root certificates trusted in addition to the system roots, as a PEM
// bundle (the one form both TLS back ends read).
struct CertPool {
  std::string pem;
};

struct PingerOptions {
  // Between pings of the continuous loops (PingN, PingOngoing).
  Duration pingInterval = std::chrono::seconds(1);
  // Per-ping timeout of the continuous loops.
  Duration maxTimeout = std::chrono::seconds(5);
  // Certificate checks off (HTTPS, HTTP/3).
  bool skipTLSVerification = false;
  // Trusted when the system roots do not verify the peer; may be null.
  std::shared_ptr<const CertPool> additionalRootCAs;
  // Interface to send from; empty for the system's routing.
  std::string interfaceName;
};

using Option = std::function<void(PingerOptions&)>;

// The defaults with the options applied in order.
PingerOptions ParseOptions(std::span<const Option> options);
inline PingerOptions ParseOptions(const std::vector<Option>& options) {
  return ParseOptions(std::span<const Option>(options));
}

Option WithPingInterval(Duration d);
Option WithMaxTimeout(Duration d);
Option WithInterfaceName(std::string name);
Option WithAdditionalRootCAs(std::shared_ptr<const CertPool> pool);
Option WithSkipTLSVerification();

}  // namespace vyn::anyping
