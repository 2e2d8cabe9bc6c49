// Start-up of the store over a day of records on disk: open (lock,
// catalog, recovery, pruning), build the topology, refill every buffer
// (catch-up included) and start, then stop again.
//
//   store_startup_bench
#include <benchmark/benchmark.h>

#include "bench/store_bench_day.h"

namespace vyn::bench_store {
namespace {

void BM_StartupRefill24h(benchmark::State& state) {
  auto& day = SimulatedDay();
  if (day.store) {
    (void)day.store->Stop();
    day.store.reset();
  }
  // A restart a few seconds after the last record.
  auto clock = std::make_shared<FakeClock>(day.clock->Now() + 5s);
  std::int64_t loaded = 0;
  for (auto _ : state) {
    auto s = vynstore::NewVynStore(DayOptions(day.dir, clock));
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    (void)(*s)->Start(Context::Background(clock));
    state.PauseTiming();
    loaded = 0;
    for (const auto& ds : (*s)->Manager()->Datasets()) {
      if (auto b = (*s)->Manager()->RecordBuffer(ds->Key())) loaded += static_cast<std::int64_t>(b->All().size());
    }
    (void)(*s)->Stop();
    state.ResumeTiming();
  }
  state.counters["records_loaded"] = static_cast<double>(loaded);
}
BENCHMARK(BM_StartupRefill24h)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vyn::bench_store

BENCHMARK_MAIN();
