// GetVynSummary over a store holding a full day of records.
//
//   store_summary_bench
//
// Warm: the per-second score cache answers. Cold: the cache is emptied
// before every call, so all four windows are combined again from the
// buffers. Concurrent: the API, the bridge and the submission task asking
// at once. The first run also reports the memory the buffers hold when full
// and the disk written for the day (see store_startup_bench for start-up).
#include <benchmark/benchmark.h>

#include "bench/store_bench_day.h"

namespace vyn::bench_store {
namespace {

void BM_GetVynSummaryWarm(benchmark::State& state) {
  auto& day = SimulatedDay();
  for (auto _ : state) {
    auto s = day.store->GetVynSummary();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GetVynSummaryWarm)->Unit(benchmark::kMicrosecond);

void BM_GetVynSummaryCold(benchmark::State& state) {
  auto& day = SimulatedDay();
  std::size_t windows = 0;
  for (auto _ : state) {
    day.store->Summaries().ClearCache();
    auto s = day.store->GetVynSummary();
    windows = s ? s->vyn_scores.size() : 0;
    benchmark::DoNotOptimize(s);
  }
  state.counters["windows"] = static_cast<double>(windows);
}
BENCHMARK(BM_GetVynSummaryCold)->Unit(benchmark::kMicrosecond);

void BM_GetVynSummaryConcurrent(benchmark::State& state) {
  auto& day = SimulatedDay();
  for (auto _ : state) {
    if (state.thread_index() == 0) day.store->Summaries().ClearCache();
    auto s = day.store->GetVynSummary();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GetVynSummaryConcurrent)->Threads(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Not a timing: the figures of the simulated day, reported once.
void BM_DayFigures(benchmark::State& state) {
  auto& day = SimulatedDay();
  DiskUse disk;
  for (auto _ : state) disk = MeasureDisk(day.dir / "vynstore" / "filestore");
  state.counters["disk_bytes_per_day"] = static_cast<double>(disk.files);
  state.counters["json_bytes_per_day"] = static_cast<double>(disk.json);
  state.counters["heap_growth_bytes"] = static_cast<double>(day.heap_after - day.heap_before);
  state.counters["buffered_records"] = static_cast<double>(day.buffered_records);
  state.counters["simulation_s"] = day.build_seconds;
}
BENCHMARK(BM_DayFigures)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vyn::bench_store

BENCHMARK_MAIN();
