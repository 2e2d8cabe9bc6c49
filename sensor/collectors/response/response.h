// The responsiveness collector: the sensor's heartbeat.
//
// Two lag meters measure the internet path against pingers chosen from a
// pool of endpoints (replaced when they turn unhealthy, and every
// pinger_ttl), one lag meter measures the first router on the path (found
// with a TTL-1 probe). Each path has a connection status (events and
// discrete values), a reliability tracker and a metrics aggregator that
// yields one merged second at a time; every second becomes one
// ResponsivenessMeasures record in the store. The first hop's second is
// capped by the internet's second of the same time. The collector also
// looks up the sensor's public IP address.
//
// Everything that reaches outside goes through ResponseDeps, so tests (and
// the sensor's loopback mode) decide where packets may go.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/collector.h"
#include "sensor/collectors/response/capped.h"
#include "sensor/collectors/response/public_ip.h"
#include "sensor/pkg/anyping/aggregator.h"
#include "sensor/pkg/anyping/lag.h"
#include "sensor/pkg/anyping/pinger.h"
#include "sensor/pkg/anyping/pool.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/task.h"
#include "sensor/pkg/hopping/hopping.h"
#include "sensor/pkg/methodology/reliability.h"
#include "sensor/vynstore/types/comparable.h"
#include "sensor/vynstore/types/discrete.h"
#include "sensor/vynstore/types/measures.h"
#include "shared/config/options.h"

namespace vyn::collectors {

// Empty (not known), "connected", "disconnected", "unresponsive", or
// "disabled" (first hop only).
using ConnectionStatus = std::string;
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusUnresponsive = "unresponsive";
inline constexpr std::string_view kStatusDisabled = "disabled";

// "internet" or "first_hop".
using ResponseHopType = std::string;
inline constexpr std::string_view kHopInternet = "internet";
inline constexpr std::string_view kHopFirstHop = "first_hop";

// "no intermediate hop to vyn endpoint": the probe's destination is itself
// the first hop, so there is no router to measure.
const Error& ErrNoIntermediateHop();

// What the collector needs of the sensor store.
class ResponseStore {
 public:
  virtual ~ResponseStore() = default;
  virtual Status RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) = 0;
  virtual Status RecordFirstHopResponsiveness(const types::ResponsivenessMeasures& m) = 0;
  virtual Status SetDiscrete(std::string_view key, types::Comparable value, types::Time t) = 0;
  virtual Result<std::vector<types::DiscreteValue>> Discrete(const std::vector<std::string>& keys) const = 0;
  // "none", "minimal" or "full": how much identifying data logs may show.
  virtual std::string IdentifiableLevel() const = 0;
};

// Adapts any store with those member functions (the sensor's VynStore).
template <typename S>
class ResponseStoreAdapter : public ResponseStore {
 public:
  explicit ResponseStoreAdapter(std::shared_ptr<S> s) : s_(std::move(s)) {}
  Status RecordInternetResponsiveness(const types::ResponsivenessMeasures& m) override {
    return s_->RecordInternetResponsiveness(m);
  }
  Status RecordFirstHopResponsiveness(const types::ResponsivenessMeasures& m) override {
    return s_->RecordFirstHopResponsiveness(m);
  }
  Status SetDiscrete(std::string_view key, types::Comparable value, types::Time t) override {
    return s_->SetDiscrete(key, std::move(value), t);
  }
  Result<std::vector<types::DiscreteValue>> Discrete(const std::vector<std::string>& keys) const override {
    return s_->Discrete(keys);
  }
  std::string IdentifiableLevel() const override { return s_->IdentifiableLevel(); }

 private:
  std::shared_ptr<S> s_;
};
template <typename S>
std::shared_ptr<ResponseStore> MakeResponseStore(std::shared_ptr<S> s) {
  return std::make_shared<ResponseStoreAdapter<S>>(std::move(s));
}

// Builds the pingers and the pool (the network engines by default).
class PingerFactory {
 public:
  virtual ~PingerFactory() = default;
  virtual Result<std::shared_ptr<anyping::Pinger>> NewPinger(std::string_view protocol, std::string_view address,
                                                             std::vector<anyping::Option> options) = 0;
  virtual Result<std::shared_ptr<anyping::PingerPool>> NewPingerPool(const std::vector<std::string>& urls,
                                                                     std::vector<anyping::Option> options,
                                                                     std::shared_ptr<Clock> clock) = 0;
};
std::shared_ptr<PingerFactory> DefaultPingerFactory();

// The TTL-limited probe that finds the first router.
class HopProber {
 public:
  virtual ~HopProber() = default;
  virtual Result<hopping::HopInfo> PingHop(const Context& ctx, std::string_view destination, int hop,
                                           Duration timeout) = 0;
};
std::shared_ptr<HopProber> DefaultHopProber();

// Whether the sensor has a network connection.
struct InterfaceState {
  bool known = false;
  bool connected = false;
};

// The interface the sensor is pinned to, when it is pinned and active.
struct PinnedInterface {
  std::string name;
  std::string localIP;
};

struct ResponseDeps {
  // Required.
  std::shared_ptr<ResponseStore> store;
  // The system clock when null.
  std::shared_ptr<Clock> clock;
  // The network engines when null.
  std::shared_ptr<PingerFactory> pingers;
  std::shared_ptr<HopProber> hops;
  // Null: public-IP lookups are off.
  std::shared_ptr<PublicIPLookup> publicIP;
  // Null: read the store's "network_interface" value.
  std::function<InterfaceState()> interfaceState;
  // Null or empty: not pinned.
  std::function<std::optional<PinnedInterface>()> pinnedInterface;
  // Trusted by the HTTPS and HTTP/3 pingers next to the system roots.
  std::shared_ptr<const anyping::CertPool> rootCAs;
  // First-hop probe destinations when no vyn endpoint is configured.
  std::vector<std::string> firstHopDestinations = {"192.0.2.1", "9.9.9.9"};
  // Turns first-hop monitoring off whatever the options say.
  bool firstHopDisabled = false;
  // Resolves a vyn endpoint host to one IPv4 address (IP literals need no
  // lookup); getaddrinfo when null.
  std::function<Result<std::string>(std::string_view host)> resolveIPv4;
};

// The collector's own state, for tests and diagnostics.
struct FirstHopSnapshot {
  ConnectionStatus Status;
  WallTime LastDiscovered{};
  std::string PeerIP;
  bool DiscoveredAtLeastOnce = false;
};
struct InternetSnapshot {
  ConnectionStatus Status;
  WallTime StatusLastUpdated{};
  WallTime LastFullRefresh{};
  WallTime LastUnhealthyRefresh{};
  std::string LastPingerHash;
  std::vector<std::string> MeterURLs;  // per meter, empty without a pinger
};
struct IPSnapshot {
  WallTime LastRefreshed{};
  std::string IP;
};

// One second of a path into the reliability tracker and the store:
// returns the measures handed to the store.
types::ResponsivenessMeasures saveMetrics(WallTime second, methodology::Reliability& tracker, std::string_view hop,
                                          const anyping::PingMetrics& metrics,
                                          const std::vector<anyping::PingerInfo>& pingers, ResponseStore& store,
                                          Clock& clock);

// 64-bit FNV-1a.
std::uint64_t Fnv1a64(std::string_view data);

class Response : public Collector, public std::enable_shared_from_this<Response> {
 public:
  static constexpr std::string_view kVersion = "0.1.0";
  static constexpr Duration kBanTime = std::chrono::minutes(30);
  static constexpr Duration kUnhealthyRefreshEvery = std::chrono::seconds(60);
  static constexpr Duration kMonitorRound = std::chrono::seconds(1);
  static constexpr Duration kErrorSleep = std::chrono::seconds(5);
  static constexpr Duration kBackoffStep = std::chrono::seconds(5);
  static constexpr Duration kBackoffMax = std::chrono::seconds(60);
  // Bound on waiting for stopping monitors and their meters.
  static constexpr std::chrono::milliseconds kJoinLimit{5000};

  explicit Response(ResponseDeps deps);
  ~Response() override;

  Status Collect(const Context& ctx, std::shared_ptr<TriggerQueue> triggers, std::shared_ptr<Output> output) override;
  Status Configure(config::CollectorOptionsPtr options) override;
  std::string Version() const override { return std::string(kVersion); }

  FirstHopSnapshot FirstHop() const;
  InternetSnapshot Internet() const;
  IPSnapshot PublicIP() const;

  // The live engine pieces (null before Configure); for tests.
  std::shared_ptr<anyping::PingerPool> Pool() const;
  std::shared_ptr<anyping::MetricsAggregator> InternetAggregator() const;
  std::shared_ptr<methodology::Reliability> InternetReliability() const;

  struct Engine;

 private:
  void startMonitors(const Context& ctx);
  void waitMonitors();
  void monitorFirstHop(const Context& ctx, const std::shared_ptr<Engine>& e);
  void monitorInternet(const Context& ctx, const std::shared_ptr<Engine>& e);
  Status discoverFirstHop(const Context& ctx, const std::shared_ptr<Engine>& e);
  Status refreshPingers(const Context& ctx, const std::shared_ptr<Engine>& e);
  struct Slot {
    int index;
    bool clearWithoutCandidate;  // its endpoint must go even without a replacement
  };
  std::pair<std::vector<Slot>, std::map<std::string, int>> identifyPingersToReplace(const std::shared_ptr<Engine>& e,
                                                                                    bool all);
  Status replacePingers(const Context& ctx, const std::shared_ptr<Engine>& e, std::vector<Slot> slots,
                        const std::map<std::string, int>& active);
  void replaceSinglePinger(const std::shared_ptr<Engine>& e, int i, const anyping::SelectionResult* candidate);
  void savePingersDiscrete(const std::shared_ptr<Engine>& e);
  Status startLagMeasureOngoing(const Context& ctx, std::string_view hop, Duration interval,
                                const std::shared_ptr<anyping::LagMeter>& meter,
                                const std::shared_ptr<anyping::MetricsAggregator>& agg);
  void refreshPublicIP(const Context& ctx);
  void doRefreshPublicIP(const Context& ctx);

  Status setFirstHopStatus(std::string_view s);
  Status setInternetStatus(std::string_view s);
  void setUnknownReliablityState(std::string_view hop);
  void resetFirstHopState();
  void resetInternetState();
  InterfaceState isNetworkInterfaceConnected() const;
  std::optional<PinnedInterface> pinned() const;
  Status writeDiscrete(std::string_view key, types::Comparable value);
  std::string maskIP(std::string_view ip) const;
  std::shared_ptr<Engine> engine() const;
  void publish(std::string_view key, std::string data);

  const ResponseDeps deps_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<PingerFactory> pingerFactory_;
  const std::shared_ptr<HopProber> hops_;

  mutable std::mutex engineMu_;
  std::shared_ptr<Engine> engine_;

  mutable std::mutex outputMu_;
  std::shared_ptr<Output> output_;

  // State read by tests and written by the monitors.
  mutable std::mutex stateMu_;
  FirstHopSnapshot firstHop_;
  InternetSnapshot internet_;
  IPSnapshot publicIP_;

  // Serialises the monitors of consecutive runs.
  std::mutex firstHopMu_;
  std::mutex internetMu_;
  std::mutex tasksMu_;
  std::shared_ptr<Task> firstHopTask_;
  std::shared_ptr<Task> internetTask_;
  std::shared_ptr<Task> publicIPTask_;
  bool publicIPRunning_ = false;
  std::optional<Context> publicIPPending_;
};

// The factory the sensor's collector registry calls.
std::shared_ptr<Collector> NewResponse(ResponseDeps deps);

}  // namespace vyn::collectors
