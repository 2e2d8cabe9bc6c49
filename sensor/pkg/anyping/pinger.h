// The Pinger interface and the constructors behind pinger URLs.
//
// A Pinger measures one round trip to one endpoint. The request/response
// protocols (icmp, dns, https) are RoundTripPingers around a small
// RoundTripper; the h3 pinger additionally implements PingerWithResend, the
// interface the lag meter looks for to let the QUIC stack do the resending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/anyping/errors.h"
#include "sensor/pkg/anyping/lag_types.h"
#include "sensor/pkg/anyping/options.h"
#include "sensor/pkg/anyping/url.h"
#include "sensor/pkg/base/context.h"

namespace vyn::anyping {

// A one-shot stop signal for the continuous ping loops. Copies share the
// signal.
class Stopper {
 public:
  Stopper();
  void Stop() const;
  bool Stopped() const;
  // Ready once stopped; for WaitAny and OnCancel.
  const Context& Signal() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual std::string Address() const = 0;
  virtual int IPVersion() const = 0;
  virtual PingerOptions Options() const = 0;
  // One round trip. ErrPingerTimeout when no answer came within timeout;
  // the context's error when ctx ended first.
  virtual Result<Duration> Ping(const Context& ctx, Duration timeout) = 0;
  // count pings at the interval of the options (count -1: without end).
  virtual Status PingN(const Context& ctx, const Stopper& stop, int count, OnPingRecvType onRecv,
                       OnPingLostType onLost) = 0;
  virtual Status PingOngoing(const Context& ctx, const Stopper& stop, OnPingRecvType onRecv, OnPingLostType onLost) {
    return PingN(ctx, stop, -1, std::move(onRecv), std::move(onLost));
  }
  virtual PingProtocol Protocol() const = 0;
  // Re-resolves the address where the protocol needs it (icmp).
  virtual Status ResolveHostname(Duration timeout) = 0;

  PingerInfo Info() const { return {Protocol(), Address(), IPVersion()}; }
  // "proto://address", the pinger's identity.
  std::string URL() const { return PingerURL(Protocol(), Address()); }
};

// The part of a request/response pinger that differs per protocol.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual std::string Address() const = 0;
  virtual int IPVersion() const = 0;
  virtual Result<Duration> Ping(const Context& ctx, Duration timeout) = 0;
  virtual PingProtocol Protocol() const = 0;
  virtual Status ResolveHostname(Duration timeout) = 0;
};

// Implemented by pingers whose transport resends on its own (h3): the lag
// meter hands the whole measurement to PingWithResend.
class PingerWithResend {
 public:
  virtual ~PingerWithResend() = default;
  virtual void EnablePacketLogging() = 0;
  virtual LagResult PingWithResend(const Context& ctx, std::uint32_t lagID, WallTime start, Duration timeout,
                                   const LagCallbacks& callbacks) = 0;
  virtual void SubscribePacketEvents(OnPingRecvType onRecv, OnPingLostType onLost) = 0;
  virtual void UnsubscribePacketEvents() = 0;
};

// Builds the pinger of a URL; a skipverify fragment adds
// WithSkipTLSVerification.
Result<std::shared_ptr<Pinger>> NewPingerFromURL(std::string_view url, std::vector<Option> options = {});
// "h3", "dns", "icmp" or "https"; anything else is "unsupported protocol".
Result<std::shared_ptr<Pinger>> NewPinger(std::string_view protocol, std::string_view address,
                                          std::vector<Option> options = {});

// The h3 pinger lives in its own module; it registers its constructor here.
// Without one, h3 URLs fail with "h3 pinger not available".
using H3PingerFactory = std::function<Result<std::shared_ptr<Pinger>>(std::string address, PingerOptions options)>;
void SetH3PingerFactory(H3PingerFactory factory);

// The User-Agent of pinger HTTP requests. The application sets the
// program's agent at start-up; the default names the program and version.
std::string HTTPUserAgent();
void SetHTTPUserAgent(std::string agent);

}  // namespace vyn::anyping
