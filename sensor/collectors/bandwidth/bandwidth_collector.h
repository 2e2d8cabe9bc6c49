// The bandwidth and web collector ("bandwidth"): content speed tests
// (a basic download and upload; hourly, after network changes and on
// request), top speed tests (peak tests; on request only) and web
// time-to-first-byte probes (every minute).
//
// Requests go through a debouncer, so one test runs at a time and a newer
// request replaces a waiting one. Tests run on a worker task under a run
// context that "network" and "stop" cancel. Every speed test is reported to
// the cloud exactly once and its measures go into the store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sensor/bandwidth_event.h"
#include "sensor/collector.h"
#include "sensor/collectors/bandwidth/ttfb.h"
#include "sensor/pkg/anyping/options.h"
#include "sensor/pkg/bandwidth/bandwidth.h"
#include "sensor/pkg/base/random.h"
#include "sensor/vynstore/types/comparable.h"
#include "sensor/vynstore/types/measures.h"
#include "shared/config/options.h"

namespace vyn::vynstore {
class VynStore;
}

namespace vyn::collectors {

inline constexpr std::string_view kBandwidthCollectorName = "bandwidth";
inline constexpr std::string_view kBandwidthCollectorVersion = "0.1.0";

const Error& ErrBandwidthNotConfigured();    // "bandwidth collector not configured"
const Error& ErrContentBandwidthDisabled();  // "content bandwidth measurement is disabled"
const Error& ErrInvalidBandwidthTestType();  // "invalid bandwidth test type"
const Error& ErrNoCandidateServers();        // "no candidate servers match the specified engines"
const Error& ErrTestCanceledByNewEvent();    // "test canceled due to new event"
const Error& ErrFatalSpeedTest();            // "fatal speed test error"

// Data of "bandwidth.content.refresh" and "bandwidth.top.refresh" requests:
// the sensor's own type; its Config, when set, is a BandwidthCollectorConfig
// (a top test uses its top legs).
using sensor::BandwidthEventData;
// The request data of an event: a BandwidthEventData, or any payload whose
// JSON form has that shape ("command_id" is accepted too). Nothing when the
// data is not an object.
std::optional<BandwidthEventData> BandwidthEventDataFrom(const events::Payload& data);

// What the collector needs of the sensor's store.
class BandwidthStore {
 public:
  virtual ~BandwidthStore() = default;
  virtual Status RecordContentBandwidth(const types::BandwidthMeasures& m) = 0;
  virtual Status RecordPeakBandwidth(const types::BandwidthMeasures& m) = 0;
  virtual Status RecordBandwidthProgress(const types::SpeedProgressMeasure& m) = 0;
  virtual Status RecordWebContent(const types::WebContentMeasures& m) = 0;
  virtual Status SetDiscreteMap(std::string_view key, types::Json value) = 0;
  virtual Status SetDiscreteString(std::string_view key, std::string value) = 0;
  // The "vyn_info" map (null when unset).
  virtual types::Json VynInfo() const = 0;
  virtual bool IsNetworkInterfaceConnected() const = 0;
};
// The sensor's store behind that interface, stamping values with clock.
std::shared_ptr<BandwidthStore> BandwidthStoreFrom(std::shared_ptr<vynstore::VynStore> store,
                                                   std::shared_ptr<Clock> clock = nullptr);

// What the collector needs of the cloud client.
class BandwidthCloud {
 public:
  virtual ~BandwidthCloud() = default;
  virtual Status SubmitBandwidthReport(const Context& ctx, const bandwidth::Report& report) = 0;
  virtual Status SendCommandAck(const Context& ctx, const std::string& commandID, const std::string& payload) = 0;
  virtual std::string GetClientVynID() const = 0;
};

// The arguments of one tester (see bandwidth::NewBandwidthTester).
struct TesterParams {
  int engine = 0;
  std::string serverURL;
  int iterations = 0;
  int connections = 0;
  std::int64_t maxBytes = 0;
  Duration maxDuration{};
  bool skipVerify = false;
  std::shared_ptr<const httpclient::CertPool> rootCAs;
  bool primeCache = false;
  std::string interfaceName;
};
using TesterFactory = std::function<vyn::Result<std::shared_ptr<bandwidth::BandwidthTester>>(const TesterParams&)>;

// The latency race of best-server selection: the index of the fastest of
// the pinger URLs.
using PingerRace = std::function<vyn::Result<std::size_t>(const Context& ctx, const std::vector<std::string>& urls,
                                                          const std::string& interfaceName)>;

struct BandwidthDeps {
  std::shared_ptr<BandwidthStore> store;  // required
  // Null: reports and acknowledgements go nowhere (no cloud link).
  std::shared_ptr<BandwidthCloud> cloud;
  std::shared_ptr<Clock> clock;  // the system clock when null
  // bandwidth::NewBandwidthTester when null.
  TesterFactory testers;
  // Pingers raced with anyping's selection (10 s cutoff, 5 s timeout, 5
  // pings) when null.
  PingerRace race;
  // The sensor's additional trusted roots, for speed servers and web URLs,
  // and the same roots as PEM for the pingers of the best-server race.
  std::shared_ptr<const httpclient::CertPool> rootCAs;
  std::shared_ptr<const anyping::CertPool> pingerRootCAs;
  // The pinned network interface ("" or null: none).
  std::function<std::string()> pinnedInterface;
  // The device policy: whether probes may use our own resolver (it talks
  // to the local network's DNS servers). Allowed when null.
  std::function<bool()> ownResolverAllowed;
  // Our own DNS resolver (over SystemDNSServers() when null) and the C
  // library's (NewSystemResolver() when null).
  std::shared_ptr<Resolver> ownResolver;
  std::shared_ptr<Resolver> systemResolver;
  std::shared_ptr<Random> random;  // "random" selection
};

std::shared_ptr<Collector> NewBandwidth(BandwidthDeps deps);

// The pinger URL that races a speed server in best-server selection:
// "<url>/__down?bytes=<size>" (plus "#skipverify=1") for "vyn" and "wave"
// servers, "icmp://<host>" for "tr471" and "iperf" servers (stored as bare
// "host[:port]"). Nothing (with a warning) for other engines.
vyn::Result<std::optional<std::string>> SelectionPingerURL(const config::SpeedServer& s, std::int64_t size);

// The top-test legs of a request after the limits a remote command may
// ask for: negative values are refused, connections are capped at 64, run
// counts at 10, durations at 5 minutes and bytes at 1 GB.
vyn::Result<config::BandwidthConfig> BoundedOverrideLeg(const config::BandwidthConfig& leg);

}  // namespace vyn::collectors
