/*
 * Maps ICMP replies and local socket errors onto one IP status table, then turns a status into a
 * HopInfo or into one of two sentinel errors. PingHop is the entry point: it calls pingHopICMP
 * and, only when that fails for hop 1, asks LookupRoute for the gateway. Pinger keeps a protocol
 * name and a pinned local IP behind a mutex, but its PingHop uses neither and calls the free
 * function.
 */
#include "sensor/pkg/hopping/hopping.h"

#include <cerrno>

#include "sensor/pkg/anyping/netaddr.h"
#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/hopping/route.h"

namespace vyn::hopping {

nlohmann::ordered_json HopInfo::ToJson() const {
  return nlohmann::ordered_json{{"peer_ip", PeerIP}, {"rtt", FormatDuration(RTT)}, {"hop", Hop}};
}

// A function-local static gives one Error object per sentinel, so Is can compare callers' errors
// against the same instance every time.
const Error& ErrNoResponseFromHop() {
  static const Error e = Error::Sentinel("no response from hop");
  return e;
}

const Error& ErrNoRouteToHost() {
  static const Error e = Error::Sentinel("no route to host");
  return e;
}

// These are the standard ICMPv4 types: 0 echo reply, 11 time exceeded, 3 destination unreachable,
// 12 parameter problem, 4 source quench. Any time-exceeded code other than 0 counts as reassembly.
// Unlisted unreachable codes such as (3, 13) become general failure.
std::uint32_t StatusOfICMP(std::uint8_t type, std::uint8_t code) {
  switch (type) {
    case 0:
      return kIPSuccess;
    case 11:
      return code == 0 ? kIPTTLExpiredTransit : kIPTTLExpiredReassem;
    case 3:
      switch (code) {
        case 0:
        case 6:  // destination network unknown
          return kIPDestNetUnreachable;
        case 1:
        case 7:  // destination host unknown
          return kIPDestHostUnreachable;
        case 2:
          return kIPDestProtUnreachable;
        case 3:
          return kIPDestPortUnreachable;
        case 4:
          return kIPPacketTooBig;
        case 5:
          return kIPBadRoute;  // source route failed
        default:
          return kIPGeneralFailure;  // prohibited and the like
      }
    case 12:
      return kIPParamProblem;
    case 4:
      return kIPSourceQuench;
    default:
      return kIPGeneralFailure;
  }
}

// Any errno other than these three, ECONNREFUSED included, gives kIPGeneralFailure.
std::uint32_t StatusOfLocalError(int errnum) {
  switch (errnum) {
    case ENETUNREACH:
      return kIPDestNetUnreachable;
    case EHOSTUNREACH:
      return kIPDestHostUnreachable;
    case EMSGSIZE:
      return kIPPacketTooBig;
    default:
      return kIPGeneralFailure;
  }
}

// Only success and TTL expired in transit yield a hop, copying the reply's peer and RTT.
// Reassembly expiry, packet too big, parameter problem and source quench fall to the formatted
// error, which carries the decimal status. General failure counts as no route.
Result<HopInfo> HopFromReply(const TraceReply& reply, int hop) {
  switch (reply.Status) {
    case kIPSuccess:
    case kIPTTLExpiredTransit:
      return HopInfo{reply.PeerIP, reply.RTT, hop};
    case kIPReqTimedOut:
      return Fail(ErrNoResponseFromHop());
    case kIPDestNetUnreachable:
    case kIPDestHostUnreachable:
    case kIPDestProtUnreachable:
    case kIPDestPortUnreachable:
    case kIPBadRoute:
    case kIPBadDestination:
    case kIPGeneralFailure:
      return Fail(ErrNoRouteToHost());
    default:
      return Failf("windows icmp hop probe failed with status {}", reply.Status);
  }
}

// The context is unused. The result has a zero RTT because nothing was measured.
Result<HopInfo> pingHopRouteTable(const Context&, std::string_view destination, int hop) {
  if (hop != 1) return Fail(Error::New("route-table first-hop discovery only supports hop 1"));
  auto route = LookupRoute(destination);
  // When the lookup failed, the route fields are logged empty; when it succeeded, the error field
  // is empty.
  log::Debug("ping hop", {{"iface", route ? route->iface : ""},
                          {"gw", route ? route->gateway : ""},
                          {"src", route ? route->prefsrc : ""},
                          {"err", route ? Error() : route.error()}});
  // An on-link destination has an empty gateway, so there is no first hop to offer and the same
  // error as a silent hop is returned.
  if (!route || route->gateway.empty()) return Fail(ErrNoResponseFromHop());
  return HopInfo{route->gateway, Duration{}, 1};
}

Result<HopInfo> PingHop(const Context& ctx, std::string_view destination, int hop, Duration timeout) {
  auto probed = pingHopICMP(ctx, destination, hop, timeout);
  // Successes, and failures beyond hop 1, pass through unchanged, since the route table knows only
  // the first hop.
  if (probed || hop != 1) return probed;
  log::Debug("windows icmp hop probe failed, falling back to route table",
             {{"destination", destination}, {"hop", hop}, {"error", probed.error()}});
  auto fallback = pingHopRouteTable(ctx, destination, 1);
  if (fallback) return fallback;
  return probed;
}

// Both fields change under the one mutex that LocalIP and Pinned also take.
void Pinger::PinLocalIP(std::string ip) {
  std::lock_guard lock(mu_);
  localIP_ = std::move(ip);
  pinned_ = true;
}

std::string Pinger::LocalIP() const {
  std::lock_guard lock(mu_);
  return localIP_;
}

bool Pinger::Pinned() const {
  std::lock_guard lock(mu_);
  return pinned_;
}

}  // namespace vyn::hopping
