// The first-hop probe: which router is the first on the path.
//
// One ICMP echo with a limited IP time-to-live is sent towards an IPv4
// destination; the router where the time-to-live runs out answers "time
// exceeded" from its own address. When that fails for hop 1, the gateway
// of the system's route to the destination stands in. Results and errors
// follow the ICMP status table of the original desktop implementation, so
// callers branch on the same outcomes on every platform.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::hopping {

struct HopInfo {
  std::string PeerIP;
  Duration RTT{};
  int Hop = 0;

  // {"peer_ip", "rtt", "hop"} with rtt in the duration text form.
  nlohmann::ordered_json ToJson() const;
};

// "no response from hop"
const Error& ErrNoResponseFromHop();
// "no route to host"
const Error& ErrNoRouteToHost();

// IP status codes of the probe's reply.
enum IPStatus : std::uint32_t {
  kIPSuccess = 0,
  kIPDestNetUnreachable = 11002,
  kIPDestHostUnreachable = 11003,
  kIPDestProtUnreachable = 11004,
  kIPDestPortUnreachable = 11005,
  kIPPacketTooBig = 11009,
  kIPReqTimedOut = 11010,
  kIPBadRoute = 11012,
  kIPTTLExpiredTransit = 11013,
  kIPTTLExpiredReassem = 11014,
  kIPParamProblem = 11015,
  kIPSourceQuench = 11016,
  kIPBadDestination = 11018,
  kIPGeneralFailure = 11050,
};

// The decoded reply of one probe.
struct TraceReply {
  std::string PeerIP;
  std::uint32_t Status = kIPSuccess;
  Duration RTT{};
};

// The status an ICMPv4 message (type, code) stands for.
std::uint32_t StatusOfICMP(std::uint8_t type, std::uint8_t code);
// The status of an error the local stack reported for the probe.
std::uint32_t StatusOfLocalError(int errnum);
// The status table: success and TTL expired give the hop; timed out is
// ErrNoResponseFromHop; unreachable kinds are ErrNoRouteToHost; anything
// else "windows icmp hop probe failed with status %d".
Result<HopInfo> HopFromReply(const TraceReply& reply, int hop);

// Sends the TTL-limited probe itself (no fallback).
Result<HopInfo> pingHopICMP(const Context& ctx, std::string_view destination, int hop, Duration timeout);
// The gateway of the route to destination, for hop 1 only.
Result<HopInfo> pingHopRouteTable(const Context& ctx, std::string_view destination, int hop);
// pingHopICMP, then for hop 1 the route table; on a double failure the
// probe's error.
Result<HopInfo> PingHop(const Context& ctx, std::string_view destination, int hop, Duration timeout);

class Pinger {
 public:
  explicit Pinger(std::string protocol = "icmp") : protocol_(std::move(protocol)) {}

  // Recorded for the collector; the probe itself always follows the
  // system's routing.
  void PinLocalIP(std::string ip);
  std::string Protocol() const { return protocol_; }
  std::string LocalIP() const;
  bool Pinned() const;

  Result<HopInfo> PingHop(const Context& ctx, std::string_view destination, int hop, Duration timeout) const {
    return hopping::PingHop(ctx, destination, hop, timeout);
  }

 private:
  const std::string protocol_;
  mutable std::mutex mu_;
  std::string localIP_;
  bool pinned_ = false;
};

}  // namespace vyn::hopping
