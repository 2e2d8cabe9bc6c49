// Monitor costs: one Apply cycle (stop the running collector, start a fresh
// one with its subscriptions and schedules) and the latency from a bus
// publish to the collector taking the trigger from its queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "sensor/collector.h"
#include "sensor/monitor.h"
#include "sensor/pkg/base/task.h"

namespace {

using namespace vyn;

// Reads its queue and counts what it took; stops at once when asked.
struct CountingCollector : collectors::Collector {
  // The counter is held through a shared_ptr that the fixture also owns, so every collector
  // instance Apply creates adds to one total the benchmark thread can read.
  explicit CountingCollector(std::shared_ptr<std::atomic<std::uint64_t>> n) : taken(std::move(n)) {}
  Status Configure(config::CollectorOptionsPtr) override { return Ok(); }
  std::string Version() const override { return "1"; }
  // Each trigger taken from the queue is counted with a release increment, paired with the acquire
  // load in BM_BusEventToCollector's wait loop; Recv returning false ends the loop and the
  // collector.
  Status Collect(const Context& ctx, std::shared_ptr<collectors::TriggerQueue> q,
                 std::shared_ptr<collectors::Output>) override {
    while (q->Recv(ctx)) taken->fetch_add(1, std::memory_order_release);
    return Ok();
  }
  std::shared_ptr<std::atomic<std::uint64_t>> taken;
};

// Empty delay or period strings leave those fields empty. For example, T("network",
// {"network.changed"}, "10s") gives a 10-second delay and no period, while T("ttfb", {}, "", "1m")
// has no events and only a 1-minute period.
config::Trigger T(std::string event, std::vector<std::string> on, std::string delay = "", std::string every = "") {
  config::Trigger t;
  t.event = std::move(event);
  t.on = std::move(on);
  t.delay = std::move(delay);
  t.atLeastEvery = std::move(every);
  return t;
}

// Shaped like the bandwidth recipe: six triggers, two periods, one delay.
config::Recipe BenchRecipe() {
  config::Recipe r;
  r.key = "bench";
  r.collector.name = "counting";
  r.collector.triggers = {
      T("network", {"network.changed"}, "10s"), T("content", {"bandwidth.content.refresh"}, "", "1h"),
      T("top", {"bandwidth.top.refresh"}),      T("stop", {"runtime.paused"}),
      T("resume", {"runtime.resumed"}),         T("ttfb", {}, "", "1m")};
  return r;
}

struct Fixture {
  Fixture() {
    // The factory captures the fixture's counter by value, so collectors made on later Apply calls
    // keep counting into the same total. It is registered before Initialize, which receives the
    // registry.
    registry->Register<collectors::Collector>(
        "counting", [n = taken](container::Container&) { return std::make_shared<CountingCollector>(n); });
    monitor.Initialize(bus, sched, registry);
  }
  std::shared_ptr<events::NotificationBus> bus = events::NewNotificationBus();
  std::shared_ptr<scheduler::Scheduler> sched = scheduler::NewScheduler();
  std::shared_ptr<container::Container> registry = container::New();
  std::shared_ptr<std::atomic<std::uint64_t>> taken = std::make_shared<std::atomic<std::uint64_t>>(0);
  sensor::Monitor monitor;
};

void BM_ApplyCycle(benchmark::State& state) {
  Fixture f;
  const auto recipe = BenchRecipe();
  const Context ctx = Context::Background();
  // Baseline taken before any Apply, so the counter below is the number of tasks still alive after
  // the final teardown.
  const auto tasks = LiveTasks();
  for (auto _ : state) {
    if (!f.monitor.Apply(ctx, recipe)) state.SkipWithError("apply failed");
  }
  (void)f.monitor.Apply(ctx, std::nullopt);
  state.counters["leaked_subscriptions"] = static_cast<double>(f.bus->Subscribers());
  state.counters["leaked_schedules"] = static_cast<double>(f.sched->Len());
  state.counters["leaked_tasks"] = static_cast<double>(LiveTasks() - tasks);
}
// Real time, because the stop and start work of each cycle runs on other threads.
BENCHMARK(BM_ApplyCycle)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Round trip of one event: publish, then spin until the collector has taken one more trigger. The
// wait counts on each "bandwidth.top.refresh" publish yielding a trigger; "top" has no delay, and
// if none arrived the loop would never end.
void BM_BusEventToCollector(benchmark::State& state) {
  Fixture f;
  const Context ctx = Context::Background();
  if (!f.monitor.Apply(ctx, BenchRecipe())) state.SkipWithError("apply failed");
  const auto ev = events::NewEvent("bandwidth.top.refresh");
  std::uint64_t expected = 0;
  for (auto _ : state) {
    f.bus->Publish(ev);
    ++expected;
    while (f.taken->load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  (void)f.monitor.Apply(ctx, std::nullopt);
}
BENCHMARK(BM_BusEventToCollector)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
