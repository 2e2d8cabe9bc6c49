// Record encoding, decoding and memory per buffered record.
//
//   datasets_records_bench --benchmark_filter=Encode
//
// Encode/Decode run per record type with full dimensions. The memory
// figures count the heap bytes held per record (allocator headers
// included) for records as a 1-second dataset produces them (sharing one
// dimensions snapshot) and as a bulk load decodes them, with and without
// interning the dimensions.
// Heap accounting: bench/alloc_counter.h.
#include "bench/alloc_counter.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/vynstore/datasets/datasets.h"
#include "sensor/vynstore/datasets/records.h"
#include "sensor/vynstore/datasets/test_records.h"

namespace vyn::datasets {
namespace {

using testing_records::FullDimensions;
using testing_records::SampleRecord;

void BM_Encode(benchmark::State& state, DatasetType t) {
  auto rec = SampleRecord(t);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = rec->Encode();
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// Appending into a reused buffer, as a batch writer does.
void BM_EncodeTo(benchmark::State& state, DatasetType t) {
  auto rec = SampleRecord(t);
  std::string out;
  for (auto _ : state) {
    out.clear();
    rec->EncodeTo(out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DecodeRecord(benchmark::State& state, DatasetType t) {
  const std::string line = *SampleRecord(t)->Encode();
  for (auto _ : state) {
    auto r = DecodeRecord(t, line);
    benchmark::DoNotOptimize(r);
  }
}

// Bulk decoding with interned dimensions (buffer refill, catch-up).
void BM_DecodeInterned(benchmark::State& state, DatasetType t) {
  const std::string line = *SampleRecord(t)->Encode();
  RecordDecoder decoder;
  for (auto _ : state) {
    auto r = decoder.Decode(t, line);
    benchmark::DoNotOptimize(r);
  }
}

constexpr int kBuffered = 20000;

using types::ResponsivenessMeasures;

void ReportPerRecord(benchmark::State& state, std::int64_t before, std::int64_t allocs_before) {
  state.counters["bytes_per_record"] = static_cast<double>(bench_alloc::live.load() - before) / kBuffered;
  state.counters["allocs_per_record"] = static_cast<double>(bench_alloc::count.load() - allocs_before) / kBuffered;
}

// Records as the 1-second responsiveness dataset publishes them (driven
// second by second under a fake clock), kept in a buffer: one shared
// dimensions snapshot and one shared pinger text for all of them.
class BufferSink : public RecordSink {
 public:
  bool Offer(const RecordBatch& batch) override {
    for (const auto& r : batch) records.push_back(r);
    return true;
  }
  std::vector<RecordPtr> records;
};

void BM_MemoryLiveResponsiveness(benchmark::State& state) {
  for (auto _ : state) {
    auto clock = std::make_shared<FakeClock>();
    auto builder = std::make_shared<DimensionBuilder>(clock);
    builder->Update(types::DiscreteValue{"network_interface", clock->Now(),
                                         std::make_shared<const types::Comparable>(types::Comparable::Map(
                                             {{"type", "wifi"}, {"name", "HomeNet"}, {"local_ip", "192.168.1.2"}}))});
    auto dataset = std::make_shared<Responsiveness>(builder, clock);
    auto sink = std::make_shared<BufferSink>();
    sink->records.reserve(kBuffered);
    dataset->Subscribe(sink);
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    dataset->Start(ctx);
    types::ResponsivenessMeasures m;
    m.RTT = 25000;
    m.RTTCount = 4;
    m.Lag = 12000;
    m.LagCount = 10;
    m.Pingers = {{"icmp", "127.0.0.1", 4}, {"https", "127.0.0.1:7443", 4}};
    // The first record brings the shared pieces; count the steady state.
    dataset->RecordInternetResponsiveness(m);
    clock->Advance(std::chrono::seconds(1));
    const auto before = bench_alloc::live.load();
    const auto allocs = bench_alloc::count.load();
    for (int i = 1; i <= kBuffered; ++i) {
      dataset->RecordInternetResponsiveness(m);
      clock->Advance(std::chrono::seconds(1));
    }
    ReportPerRecord(state, before, allocs);
    cancel();
  }
}
BENCHMARK(BM_MemoryLiveResponsiveness)->Iterations(3)->Unit(benchmark::kMillisecond);

// Records read back from disk: with interning they share dimensions like
// live ones; without it each holds a private copy.
void MemoryDecoded(benchmark::State& state, bool intern) {
  const std::string line = *SampleRecord(DatasetType::kResponsiveness)->Encode();
  for (auto _ : state) {
    std::vector<RecordPtr> buffer;
    buffer.reserve(kBuffered);
    RecordDecoder decoder;
    const auto before = bench_alloc::live.load();
    const auto allocs = bench_alloc::count.load();
    for (int i = 0; i < kBuffered; ++i) {
      auto r = intern ? decoder.Decode(DatasetType::kResponsiveness, line)
                      : DecodeRecord(DatasetType::kResponsiveness, line);
      buffer.push_back(*r);
    }
    ReportPerRecord(state, before, allocs);
    benchmark::DoNotOptimize(buffer.data());
  }
}
void BM_MemoryDecodedInterned(benchmark::State& state) { MemoryDecoded(state, true); }
void BM_MemoryDecodedPrivate(benchmark::State& state) { MemoryDecoded(state, false); }
BENCHMARK(BM_MemoryDecodedInterned)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryDecodedPrivate)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vyn::datasets

int main(int argc, char** argv) {
  using namespace vyn::datasets;
  for (DatasetType t : kAllDatasetTypes) {
    const std::string name(ToString(t));
    benchmark::RegisterBenchmark(("BM_Encode/" + name).c_str(), BM_Encode, t);
    benchmark::RegisterBenchmark(("BM_EncodeTo/" + name).c_str(), BM_EncodeTo, t);
    benchmark::RegisterBenchmark(("BM_DecodeRecord/" + name).c_str(), BM_DecodeRecord, t);
    benchmark::RegisterBenchmark(("BM_DecodeInterned/" + name).c_str(), BM_DecodeInterned, t);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
