// Monitor: one recipe turned into one running collector.
//
// Start builds a fresh collector from the registry, configures it with the
// recipe's options and runs its Collect loop on a task of its own. It feeds
// the collector's trigger queue from bus events that match the recipe's
// trigger prefixes and from periodic ticks of triggers with a minimum period.
// One dispatch task per monitor waits on all of its triggers' sources at once
// (bus subscriptions, tick queues, delayed deliveries and the end of the
// run); delays are clock timers, not waiting threads.
//
// Apply stops the running collector and waits for it (up to the stop
// timeout), so two instances of a collector never record at the same time,
// then starts again with the new recipe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sensor/collector.h"
#include "sensor/events/event.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/container/container.h"
#include "sensor/pkg/scheduler/scheduler.h"
#include "shared/config/recipe.h"

namespace vyn::sensor {

class Monitor {
 public:
  // How long Apply waits for a stopping collector before it starts the new
  // one anyway (logging "collector did not stop in time").
  static constexpr std::chrono::milliseconds kDefaultStopTimeout{5000};
  // Pending delayed deliveries per trigger; more count as overflow.
  static constexpr std::size_t kMaxPendingDelayed = 64;
  // Periods below this are raised to it (with a warning).
  static constexpr Duration kMinPeriod = std::chrono::milliseconds(10);

  Monitor() = default;
  // Stops the collector (bounded wait) and its schedules.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Stores the shared services: the event bus, the scheduler and the
  // collector registry.
  void Initialize(std::shared_ptr<events::NotificationBus> bus, std::shared_ptr<scheduler::Scheduler> scheduler,
                  std::shared_ptr<container::Container> container);

  // Stops the monitor if it runs; then, given a recipe, stores it and starts.
  // Without a recipe the monitor is only stopped.
  Status Apply(const Context& ctx, std::optional<config::Recipe> recipe);

  // Starts the stored recipe. Errors: "monitor already started" (also after
  // a failed start: re-apply to try again), a trigger duration that does not
  // parse, "collector not available: <name>" for a name the registry lacks or
  // whose instance is not a collector, and the collector's Configure error.
  // Bus subscriptions are in place when Start returns. Delays and ticks run
  // on ctx's clock.
  Status Start(const Context& ctx);

  // The recipe last applied.
  std::optional<config::Recipe> GetRecipe() const;
  // True from Start (even a failed one) until the next Apply.
  bool Started() const;
  // Keys of the schedules this run created, in creation order.
  std::vector<std::string> SchedulerKeys() const;

  void SetStopTimeout(std::chrono::milliseconds timeout);

  struct Run;

 private:
  Status StartLocked(const Context& ctx);
  void StopLocked();

  mutable std::mutex mu_;
  std::optional<config::Recipe> recipe_;
  std::shared_ptr<events::NotificationBus> bus_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  std::shared_ptr<container::Container> container_;
  std::shared_ptr<Run> run_;  // set while started: the run context and its tasks
  std::vector<std::string> scheduler_keys_;
  std::chrono::milliseconds stop_timeout_ = kDefaultStopTimeout;
};

// The sensor's monitors by recipe key.
using Monitors = std::map<std::string, std::shared_ptr<Monitor>>;

}  // namespace vyn::sensor
