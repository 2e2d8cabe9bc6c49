// The pinger of the request/response protocols: one RoundTripper, shared
// loss handling and the continuous ping loop.
#pragma once

#include <memory>

#include "sensor/pkg/anyping/pinger.h"

namespace vyn::anyping {

class RoundTripPinger : public Pinger {
 public:
  RoundTripPinger(std::shared_ptr<RoundTripper> rt, PingerOptions options);

  std::string Address() const override { return rt_->Address(); }
  int IPVersion() const override { return rt_->IPVersion(); }
  PingerOptions Options() const override { return options_; }
  Result<Duration> Ping(const Context& ctx, Duration timeout) override;
  // Each start (immediate, then one per interval) pings as its own task, so
  // slow pings overlap. Lost pings go to onLost; the first other error
  // ends the loop and is returned. Stop and ctx end it with success.
  Status PingN(const Context& ctx, const Stopper& stop, int count, OnPingRecvType onRecv,
               OnPingLostType onLost) override;
  PingProtocol Protocol() const override { return rt_->Protocol(); }
  Status ResolveHostname(Duration timeout) override { return rt_->ResolveHostname(timeout); }

  const std::shared_ptr<RoundTripper>& RoundTripperOf() const { return rt_; }

  // A measurement loss calls onLost(timeout) and gives ErrPingerTimeout;
  // success calls onRecv(rtt) and gives min(rtt, timeout).
  static Result<Duration> pingWithCallbacks(RoundTripper& rt, const Context& ctx, Duration timeout,
                                            const OnPingRecvType& onRecv, const OnPingLostType& onLost);

 private:
  std::shared_ptr<RoundTripper> rt_;
  PingerOptions options_;
};

}  // namespace vyn::anyping
