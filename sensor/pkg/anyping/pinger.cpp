/*
 * Holds the process-wide h3 factory and HTTP User-Agent behind one mutex, and maps a protocol name
 * to a pinger: h3 through the registered factory, the others by wrapping a protocol round tripper
 * in a RoundTripPinger. NewPingerFromURL parses a URL into the same call.
 */
#include "sensor/pkg/anyping/pinger.h"

#include <mutex>

#include "sensor/pkg/anyping/dns.h"
#include "sensor/pkg/anyping/https.h"
#include "sensor/pkg/anyping/icmp.h"
#include "sensor/pkg/anyping/round_trip.h"
#include "sensor/pkg/version/version.h"

namespace vyn::anyping {
namespace {

std::mutex g_mu;
H3PingerFactory& H3Factory() {
  // Heap-allocated and never freed, so the value stays valid until the process exits.
  static auto* f = new H3PingerFactory();
  return *f;
}
std::string& UserAgent() {
  static auto* agent =
      new std::string(fmt::format("Vyn/{} ({}/{})", version::Version(), version::OS(), version::Arch()));
  return *agent;
}

}  // namespace

Stopper::Stopper() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

void Stopper::Stop() const { cancel_(); }

bool Stopper::Stopped() const { return ctx_.Done(); }

void SetH3PingerFactory(H3PingerFactory factory) {
  std::lock_guard lock(g_mu);
  H3Factory() = std::move(factory);
}

std::string HTTPUserAgent() {
  std::lock_guard lock(g_mu);
  return UserAgent();
}

void SetHTTPUserAgent(std::string agent) {
  std::lock_guard lock(g_mu);
  UserAgent() = std::move(agent);
}

Result<std::shared_ptr<Pinger>> NewPinger(std::string_view protocol, std::string_view address,
                                          std::vector<Option> options) {
  auto opts = ParseOptions(options);
  if (protocol == kProtocolH3) {
    H3PingerFactory factory;
    {
      std::lock_guard lock(g_mu);
      // The factory is copied under g_mu and called after the lock is released, so constructing a
      // pinger can itself call HTTPUserAgent or SetH3PingerFactory, which take g_mu.
      factory = H3Factory();
    }
    if (!factory) return Failf("h3 pinger not available");
    return factory(NormalizeH3Address(address).address, opts);
  }
  if (protocol == kProtocolDNS) {
    // The DNS and HTTPS round trippers can fail to construct; the ICMP one returns directly.
    auto rt = NewDNSRoundTripper(std::string(address), opts);
    if (!rt) return Fail(rt.error());
    return std::make_shared<RoundTripPinger>(*rt, opts);
  }
  if (protocol == kProtocolICMP) {
    return std::make_shared<RoundTripPinger>(NewICMPRoundTripper(std::string(address), opts), opts);
  }
  if (protocol == kProtocolHTTPS) {
    auto rt = NewHTTPSRoundTripper(std::string(address), opts);
    if (!rt) return Fail(rt.error());
    return std::make_shared<RoundTripPinger>(*rt, opts);
  }
  return Fail(Error::New("unsupported protocol"));
}

Result<std::shared_ptr<Pinger>> NewPingerFromURL(std::string_view url, std::vector<Option> options) {
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  // options is a copy, so the added option reaches only this pinger; appended last, it applies
  // after the caller's options.
  if (parsed->skipVerify) options.push_back(WithSkipTLSVerification());
  return NewPinger(parsed->protocol, parsed->address, std::move(options));
}

}  // namespace vyn::anyping
