// Aggregation costs.
//
// BM_ThirtyMinuteWindow: one 30-minute window of 1,800 per-second records
// (one dimensions key) bucketed and combined into its record.
// BM_CombinePerRecord: the combine rule of each type, per input record.
// BM_CatchUp: a 1-minute aggregate catching up after 1 h and 24 h of
// downtime from stored JSON lines (decode with interning, stream window by
// window); reports the peak heap growth.
// Heap accounting: bench/alloc_counter.h.
#include "bench/alloc_counter.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "sensor/vynstore/datasets/aggregate.h"
#include "sensor/vynstore/datasets/datasets.h"
#include "sensor/vynstore/datasets/test_records.h"

namespace vyn::datasets {
namespace {

using namespace std::chrono_literals;
using testing_records::FullDimensions;
using testing_records::SampleRecord;

const Time kW0 = FakeClock::DefaultStart();

std::vector<RecordPtr> PerSecond(DatasetType t, int n, DimensionsPtr dims) {
  std::vector<RecordPtr> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto r = SampleRecord(t, dims);
    r->Metadata().Timestamp = kW0 + std::chrono::seconds(i);
    r->Metadata().IntervalMs = 1000;
    out.push_back(r);
  }
  return out;
}

void BM_ThirtyMinuteWindow(benchmark::State& state) {
  const DatasetType t = kAllDatasetTypes[state.range(0)];
  auto clock = std::make_shared<FakeClock>(kW0 + 30min + 6s);
  auto builder = std::make_shared<DimensionBuilder>(clock);
  auto source = std::make_shared<Reliability>(builder, clock);  // only its clock and type matter below
  const auto records = PerSecond(t, 1800, FullDimensions());
  for (auto _ : state) {
    // A fresh aggregate per window, fed one batch per second as live.
    state.PauseTiming();
    auto agg = std::make_shared<Aggregate>(source, 30min, RecordCombiner(t, clock), clock);
    state.ResumeTiming();
    for (const auto& r : records) agg->AddRecords(RecordBatch{r});
    auto out = agg->CatchUp({});
    if (!out || out->size() != 1) state.SkipWithError("expected one record");
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::string(ToString(t)));
}
BENCHMARK(BM_ThirtyMinuteWindow)
    ->Arg(0)  // responsiveness
    ->Arg(2)  // scores
    ->Arg(3)  // digest
    ->Arg(1)  // reliability
    ->Unit(benchmark::kMicrosecond);

void BM_CombinePerRecord(benchmark::State& state) {
  const DatasetType t = kAllDatasetTypes[state.range(0)];
  auto combiner = RecordCombiner(t);
  if (!combiner) {
    state.SkipWithError("not aggregated");
    return;
  }
  const auto records = PerSecond(t, 60, FullDimensions());
  for (auto _ : state) benchmark::DoNotOptimize(combiner(records));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
  state.SetLabel(std::string(ToString(t)));
}
BENCHMARK(BM_CombinePerRecord)->DenseRange(0, 10)->Unit(benchmark::kMicrosecond);

void BM_CatchUp(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  auto clock = std::make_shared<FakeClock>(kW0 + std::chrono::seconds(seconds));
  auto builder = std::make_shared<DimensionBuilder>(clock);
  auto source = std::make_shared<Responsiveness>(builder, clock);
  std::vector<std::string> lines;
  lines.reserve(seconds);
  {
    auto dims = FullDimensions();
    for (int i = 0; i < seconds; ++i) {
      auto r = SampleRecord(DatasetType::kResponsiveness, dims);
      r->Metadata().Timestamp = kW0 + std::chrono::seconds(i);
      lines.push_back(*r->Encode());
    }
  }
  std::int64_t peak_growth = 0;
  std::size_t windows = 0;
  for (auto _ : state) {
    auto agg = *NewDatasetAggregate(source, 1min, clock);
    RecordDecoder decoder;
    std::size_t i = 0;
    bench_alloc::ResetPeak();
    const auto base = bench_alloc::live.load();
    windows = 0;
    auto st = agg->CatchUpStream(
        [&](RecordPtr& r) {
          if (i == lines.size()) return false;
          auto d = decoder.Decode(DatasetType::kResponsiveness, lines[i++]);
          if (d) r = *d;
          return true;
        },
        [&](std::vector<MutableRecordPtr>&& recs) {
          windows += recs.size();
          benchmark::DoNotOptimize(recs.data());
        });
    peak_growth = bench_alloc::peak.load() - base;
    if (!st) state.SkipWithError("catch-up failed");
  }
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["peak_heap_kib"] = static_cast<double>(peak_growth) / 1024;
  state.SetItemsProcessed(state.iterations() * seconds);
}
BENCHMARK(BM_CatchUp)->Arg(3600)->Arg(86400)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vyn::datasets

BENCHMARK_MAIN();
