/*
 * Implements the ICMP round tripper: the host is resolved at construction and again on
 * ResolveHostname, and the picked address is cached together with, when an interface is pinned,
 * that interface's source address. Ping and resolve copy the shared fields out under a shared lock
 * and do DNS lookups and network waits unlocked; resolve then takes the unique lock only to store
 * both results together. Ping looks a name up within its own timeout while nothing is cached,
 * hands the exchange to SendEcho and maps its failures onto the pinger's timeout and not-permitted
 * errors.
 */
#include "sensor/pkg/anyping/icmp.h"

#include <algorithm>
#include <mutex>

#include "sensor/pkg/anyping/icmp_socket.h"
#include "sensor/pkg/anyping/netaddr.h"
#include "sensor/pkg/base/log.h"

namespace vyn::anyping {
namespace {

// Bounds only the lookup made by the constructor; later lookups use the caller's timeout.
constexpr Duration kInitialResolveTimeout = std::chrono::seconds(5);

// Prefers IPv4, as the echo library's resolver does for plain names.
std::optional<IPAddr> Pick(const std::vector<IPAddr>& addrs, std::string_view address) {
  // An address containing ':' is an IPv6 literal and wants IPv6, anything else wants IPv4; with no
  // match the first result is used. Example: "example.org" resolving to [v6, v4] picks v4, and to
  // [v6] alone picks v6.
  if (addrs.empty()) return std::nullopt;
  bool want6 = address.find(':') != std::string_view::npos;
  auto it = std::find_if(addrs.begin(), addrs.end(), [&](const IPAddr& a) { return (a.version == 6) == want6; });
  return it != addrs.end() ? *it : addrs.front();
}

}  // namespace

ICMPRoundTripper::ICMPRoundTripper(std::string address, std::string interfaceName)
    : address_(std::move(address)), interfaceName_(std::move(interfaceName)) {
  // A failed lookup does not fail construction: resolvedAddress_ stays empty and each Ping looks
  // the name up itself.
  if (auto st = resolve(kInitialResolveTimeout); !st) {
    log::Debug("initial DNS resolution failed, will resolve lazily", {{"address", address_}, {"error", st.error()}});
  }
}

std::string ICMPRoundTripper::Address() const {
  std::shared_lock lock(mu_);
  return address_;
}

std::string ICMPRoundTripper::ResolvedAddress() const {
  std::shared_lock lock(mu_);
  return resolvedAddress_;
}

std::string ICMPRoundTripper::SourceIP() const {
  std::shared_lock lock(mu_);
  return sourceIP_;
}

int ICMPRoundTripper::IPVersion() const {
  std::shared_lock lock(mu_);
  // The brackets and port 0 give ipVersion a host:port form it can split for either family, e.g.
  // "::1" becomes "[::1]:0".
  return ipVersion("[" + resolvedAddress_ + "]:0");
}

// Uses the background context, so only the timeout bounds the lookup; nothing is stored when it
// fails, and earlier results stay in place.
Status ICMPRoundTripper::resolve(Duration timeout) {
  std::string address, ifname;
  {
    std::shared_lock lock(mu_);
    address = address_;
    ifname = interfaceName_;
  }
  // Removes brackets so that "[::1]" is looked up as "::1".
  auto host = StripBrackets(address);
  auto addrs = LookupIP(Context::Background(), host, timeout);
  std::optional<IPAddr> ip;
  if (addrs) ip = Pick(*addrs, host);
  if (!ip) return Failf("could not resolve address: {}", address);
  std::string source;
  // The source address is taken for the family of the chosen target, so a pinned interface gives
  // an IPv4 source for an IPv4 target.
  if (!ifname.empty()) source = interfaceSourceIP(ifname, ip->version == 4);
  std::unique_lock lock(mu_);
  resolvedAddress_ = ip->String();
  sourceIP_ = std::move(source);
  return Ok();
}

Result<Duration> ICMPRoundTripper::Ping(const Context& ctx, Duration timeout) {
  std::string address, ifname, resolved, source;
  {
    std::shared_lock lock(mu_);
    address = address_;
    ifname = interfaceName_;
    resolved = resolvedAddress_;
    source = sourceIP_;
  }
  // A cached address wins; otherwise the bare configured address is tried, which parses directly
  // when it is an IP literal and needs a lookup when it is a name.
  std::string target = resolved.empty() ? StripBrackets(address) : resolved;
  std::optional<IPAddr> dst = IPAddr::Parse(target);
  if (!dst) {
    // Not resolved yet: look the name up within this ping's time.
    auto addrs = LookupIP(ctx, target, timeout);
    if (!addrs) {
      // When the context has ended, its error is returned instead of the lookup's.
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(addrs.error());
    }
    dst = Pick(*addrs, target);
    if (!dst) return Failf("could not resolve address: {}", address);
  }
  std::optional<IPAddr> src;
  if (!ifname.empty()) {
    // A lookup made inside Ping never sets sourceIP_, so a pinned ping fails without sending until
    // resolve has succeeded.
    if (source.empty()) return Failf("cannot bind ping to interface \"{}\": source address not yet resolved", ifname);
    src = IPAddr::Parse(source);
  }
  auto rtt = SendEcho(ctx, *dst, src, timeout);
  if (!rtt) {
    const Error& err = rtt.error();
    // Errors that isPingerError accepts for this context become ErrPingerTimeout; an
    // ErrNotPermitted passes unchanged, and other permission errors are wrapped so Is can match
    // ErrNotPermitted.
    if (isPingerError(ctx, err)) return Fail(ErrPingerTimeout());
    if (Is(err, ErrNotPermitted())) return rtt;
    if (isPermissionError(err)) return Fail(wrapNotPermitted(err));
    return rtt;
  }
  return rtt;
}

std::shared_ptr<ICMPRoundTripper> NewICMPRoundTripper(std::string address, const PingerOptions& options) {
  // Only the interface name is taken from the options.
  return std::make_shared<ICMPRoundTripper>(std::move(address), options.interfaceName);
}

}  // namespace vyn::anyping
