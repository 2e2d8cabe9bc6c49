/*
 * Builds the table of collector factories by name, with response and bandwidth each present only
 * when its macro is defined, so the map may be empty. Each factory keeps a copy of the settings.
 * When it is called with the shared deps, it wires in the store and the clock and turns the
 * hardware layer into the callbacks the collector asks for. Loopback mode replaces the parts that
 * would reach the network.
 */
#include "sensor/builtin_collectors.h"

#include "sensor/vynstore/store/vynstore.h"

#ifdef VYN_HAVE_RESPONSE_COLLECTOR
#include "sensor/collectors/response/public_ip.h"
#include "sensor/collectors/response/response.h"
#endif
#ifdef VYN_HAVE_BANDWIDTH_COLLECTOR
#include "sensor/collectors/bandwidth/bandwidth_collector.h"
#endif

namespace vyn::sensor {

std::map<std::string, CollectorMake> BuiltCollectors(const CollectorSettings& settings) {
  std::map<std::string, CollectorMake> out;
#ifdef VYN_HAVE_RESPONSE_COLLECTOR
  out["response"] = CollectorFactory([settings](const CollectorDeps& deps) {
    collectors::ResponseDeps rd;
    rd.store = collectors::MakeResponseStore(deps.store);
    rd.clock = deps.clock;
    // Held weakly so the collector does not keep the hardware layer alive; once that layer is
    // gone, the callbacks report no pinned interface.
    std::weak_ptr<hardware::Hardware> hal = settings.hal;
    if (settings.loopback) {
      rd.firstHopDisabled = true;
      // Loopback reports the interface as known and connected without asking the hardware, turns
      // off the first-hop probe and sets no public-IP resolver.
      rd.interfaceState = [] { return collectors::InterfaceState{.known = true, .connected = true}; };
    } else {
      rd.publicIP = std::make_shared<collectors::PublicIPResolver>(collectors::DefaultPublicIPConfig());
    }
    // Runs on each call: it yields the pinned name and its local IP only when the name is set, the
    // interface list can be read and a matching entry has an address; otherwise it yields nullopt.
    rd.pinnedInterface = [hal]() -> std::optional<collectors::PinnedInterface> {
      auto h = hal.lock();
      if (!h) return std::nullopt;
      const std::string name = h->PinnedInterface();
      if (name.empty()) return std::nullopt;
      auto list = h->NetworkInterfaces();
      if (!list) return std::nullopt;
      for (const auto& i : *list) {
        if (i.Name == name && !i.LocalIP.empty()) return collectors::PinnedInterface{i.Name, i.LocalIP};
      }
      return std::nullopt;
    };
    return collectors::NewResponse(std::move(rd));
  });
#endif
#ifdef VYN_HAVE_BANDWIDTH_COLLECTOR
  out["bandwidth"] = CollectorFactory([settings](const CollectorDeps& deps) {
    collectors::BandwidthDeps bd;
    bd.store = collectors::BandwidthStoreFrom(deps.store, deps.clock);
    bd.clock = deps.clock;
    std::weak_ptr<hardware::Hardware> hal = settings.hal;
    bd.pinnedInterface = [hal] {
      auto h = hal.lock();
      // An empty name stands for no pinned interface, and it is also returned when the hardware
      // layer is gone.
      return h ? h->PinnedInterface() : std::string();
    };
    // Our own resolver asks the local network's DNS servers; in loopback
    // mode only the C library's resolver may run, and the loopback URLs are
    // IP literals that it answers without a query.
    if (settings.loopback) bd.ownResolverAllowed = [] { return false; };
    return collectors::NewBandwidth(std::move(bd));
  });
#endif
  (void)settings;
  return out;
}

}  // namespace vyn::sensor
