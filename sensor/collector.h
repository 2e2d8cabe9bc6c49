// The contract between a monitor and the collector it runs.
//
// A collector is built fresh for every start of its monitor, configured once
// with the recipe's typed options, and then runs Collect until its context
// ends or it decides to stop. It reads trigger events from its queue (bus
// events matching a recipe trigger, and periodic ticks) and publishes what it
// observes through its Output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sensor/events/event.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/queue.h"
#include "shared/config/recipe.h"

namespace vyn::collectors {

// The collector's trigger queue. Trigger events have Type "trigger", Key the
// trigger's name from the recipe, Data the originating bus event and ID its
// ID; schedule events have Type "schedule", Key the trigger's name and a
// fresh ID. "<recipe key>.options.changed" arrives as the trigger
// "options.changed" whose originating event's Data holds the new
// config::CollectorOptionsPtr (the same type Configure receives).
using TriggerQueue = Queue<events::Event>;
inline constexpr std::size_t kTriggerQueueCapacity = 64;

class Output {
 public:
  virtual ~Output() = default;
  // Publishes an observation under the collector's namespace: key
  // "changed" of the recipe "network" goes out as "network.changed".
  virtual void Event(std::string_view key, events::Payload data) = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Runs until ctx ends or the collector stops on its own. An error return
  // is logged by the monitor; the collector is not restarted until its
  // recipe is applied again.
  virtual Status Collect(const Context& ctx, std::shared_ptr<TriggerQueue> triggers,
                         std::shared_ptr<Output> output) = 0;
  // Called exactly once, before Collect, with the recipe's typed options or
  // null for collectors that have none.
  virtual Status Configure(config::CollectorOptionsPtr options) = 0;
  // Published in the metadata of every event the collector outputs.
  virtual std::string Version() const = 0;
};

// The Output a monitor hands to its collector: events are namespaced by the
// recipe key, stamped with the collector's metadata, the time and a new ID,
// and published on the bus. It stays usable after the monitor stopped.
class OutputPublisher : public Output {
 public:
  OutputPublisher(events::CollectorMetadata metadata, std::string ns, std::shared_ptr<events::NotificationBus> bus,
                  std::shared_ptr<Clock> clock = SystemClock())
      : metadata_(std::move(metadata)), namespace_(std::move(ns)), bus_(std::move(bus)), clock_(std::move(clock)) {}

  void Event(std::string_view key, events::Payload data) override {
    events::Event e;
    e.Key.reserve(namespace_.size() + 1 + key.size());
    e.Key.append(namespace_).append(".").append(key);
    e.Type = events::EventType::kEvent;
    e.Metadata = metadata_;
    e.Data = std::move(data);
    const WallTime now = clock_->Now();
    e.Time = vyntime::Time(now);
    e.ID = events::UUID(now);
    bus_->Publish(e);
  }

  const events::CollectorMetadata& Metadata() const { return *metadata_.get<events::CollectorMetadata>(); }
  const std::string& Namespace() const { return namespace_; }

 private:
  // Built once, so every event shares the same metadata value.
  const events::Payload metadata_;
  const std::string namespace_;
  const std::shared_ptr<events::NotificationBus> bus_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace vyn::collectors
