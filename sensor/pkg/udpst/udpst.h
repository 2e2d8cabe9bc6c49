// Client for the UDP IP-layer capacity test.
//
// Run() measures downstream or upstream capacity to a test server with one
// to 24 parallel UDP connections. Each connection runs a short control
// exchange (setup, then test activation) and then either receives the
// server's load and reports status (downstream), or sends load at the rate
// the server dictates and reads the server's status (upstream). Every
// connection reports once per sub-interval; the reports of one sub-interval
// are summed and handed to the callback as soon as all connections have
// reported it.
//
// Time comes from the Context's clock. Timing constants can be shortened
// through Options for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/random.h"

namespace vyn::udpst {

enum class Direction : int {
  kDownstream = 0,  // the server sends
  kUpstream = 1,    // the client sends
};

struct Config {
  // Host name or address, optionally followed by ":port" ("[v6]:port" for
  // IPv6 literals). The port defaults to 24601.
  std::string Server;
  udpst::Direction Direction = udpst::Direction::kDownstream;
  int Connections = 1;        // 1..24
  Duration TestDuration{};    // 5 s..3600 s; <= 0 means 10 s
  std::string InterfaceName;  // carried; sockets are not bound to it
};

struct SubInterval {
  int Index = 0;        // 1-based
  int Connections = 0;  // connections that contributed
  std::uint64_t Datagrams = 0;
  std::uint64_t Bytes = 0;   // including per-datagram IP and UDP headers
  vyn::Duration Duration{};  // longest contributing measurement period
  double Mbps = 0;           // sum of the contributing connections' rates

  bool operator==(const SubInterval&) const = default;
};

struct Result {
  std::vector<SubInterval> SubIntervals;  // in completion order
  double MaxMbps = 0;                     // largest Mbps among them; 0 when none
};

using SubIntervalFunc = std::function<void(const SubInterval&)>;

// "no traffic received from server", compared with Is().
const Error& ErrNoTrafficReceived();

struct Options {
  Duration ExchangeTimeout = std::chrono::seconds(3);    // setup and activation answers
  Duration TrafficGap = std::chrono::seconds(3);         // load (down) or status (up) silence that ends a connection
  Duration RxStoppedAfter = std::chrono::seconds(1);     // silence after which "receive stopped" is flagged
  Duration TestSlack = std::chrono::milliseconds(3500);  // per-connection limit beyond the test time
  int SocketBufferBytes = 1'024'000;
  // Fills in checksums on everything the client sends. The protocol lets a
  // client send 0 (unchecked); this switch is for servers that insist.
  bool SendChecksums = false;
  // MCIdent, send offsets and random datagram sizes; a fresh seeded source
  // when null.
  std::shared_ptr<Random> Rand;
};

// Runs one test. onSubInterval (optional) receives every completed
// sub-interval on the aggregator's task, in completion order; all calls
// have returned when Run does. Cancelling ctx ends the test and returns the
// context's error; any failing connection ends the others and its error
// ("connection %d to %s: %w", several joined in connection order) is
// returned instead of the results.
vyn::Result<Result> Run(const Context& ctx, const Config& config, SubIntervalFunc onSubInterval = nullptr,
                        const Options& options = {});

// The test time in whole seconds: 10 for <= 0, else truncated and clamped
// to 5..3600.
int TestSeconds(Duration d);
// The connection count clamped to 1..24.
int ClampConnections(int n);

}  // namespace vyn::udpst
