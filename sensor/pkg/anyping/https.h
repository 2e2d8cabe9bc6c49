// The HTTPS round tripper: a HEAD request over one kept-alive connection
// per host (HTTP/2 when the server offers it), timed from the request
// being written to the first response byte.
//
// The transfers of one pinger run on its own driver thread, which owns the
// connection pool. Pinger requests carry only Host and User-Agent: no
// cookies, credentials or client certificates, so skipping verification
// (a URL option) exposes nothing.
//
// The HTTP library re-sends a request once when a reused connection turns
// out to be dead; the time of that first attempt is not part of the round
// trip, which is measured from the write of the request that got answered.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "sensor/pkg/anyping/pinger.h"

namespace vyn::httpclient {
class PeerVerifier;
}

namespace vyn::anyping {

class CurlDriver;

class HTTPSRoundTripper : public RoundTripper {
 public:
  ~HTTPSRoundTripper() override;

  std::string Address() const override;
  // From the address of the last connection used; the address's own
  // version before the first ping.
  int IPVersion() const override;
  // Status 500 and above: "http ping failure: <status>".
  Result<Duration> Ping(const Context& ctx, Duration timeout) override;
  PingProtocol Protocol() const override { return std::string(kProtocolHTTPS); }
  Status ResolveHostname(Duration) override { return Ok(); }

 private:
  friend Result<std::shared_ptr<HTTPSRoundTripper>> NewHTTPSRoundTripper(std::string, const PingerOptions&);
  HTTPSRoundTripper(std::string address, PingerOptions options, std::shared_ptr<httpclient::PeerVerifier> verifier);

  mutable std::shared_mutex mu_;
  std::string address_;
  std::string lastIP_;
  const PingerOptions options_;
  std::shared_ptr<httpclient::PeerVerifier> verifier_;
  std::shared_ptr<CurlDriver> driver_;
};

// Fails when additionalRootCAs holds no readable certificate.
Result<std::shared_ptr<HTTPSRoundTripper>> NewHTTPSRoundTripper(std::string address, const PingerOptions& options);

}  // namespace vyn::anyping
