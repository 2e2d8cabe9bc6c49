// Event bus costs: publish-to-delivery time per event and heap allocations
// per event, for 1, 8 and 64 subscribers; the prefix-filtered fan-out the
// monitors create; the drop path with a stuck subscriber; and the latency to
// subscribers waiting on other threads.
//
// Allocations are counted by replacing the global operator new in this
// program. Counters: allocs_per_event (whole publish and delivery) and
// allocs_per_delivery (per event per subscriber).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "sensor/events/event.h"
#include "sensor/pkg/base/context.h"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

// The replacements pair malloc with free by design; GCC cannot see that
// through the inlined operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using vyn::Context;
using vyn::events::Event;
using vyn::events::Result;

// A realistic bus event: a key longer than the short-string buffer, a Result
// as data and collector metadata.
Event SampleEvent(const std::string& key) {
  Event e = vyn::events::NewEvent(key, Result{{"ssid", "home"}, {"connected", true}});
  e.Metadata = vyn::events::CollectorMetadata{"bandwidth", "1.0"};
  return e;
}

void SetCounters(benchmark::State& state, std::uint64_t allocs, std::size_t subscribers) {
  const double events = static_cast<double>(state.iterations());
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / events;
  state.counters["allocs_per_delivery"] = static_cast<double>(allocs) / events / static_cast<double>(subscribers);
  state.SetItemsProcessed(state.iterations());
}

// Publish one event and take it out of every subscription on this thread:
// the pure cost of the fan-out (filter, copy into each queue, receive).
void BM_PublishDeliver(benchmark::State& state, std::string key) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto bus = vyn::events::NewNotificationBus();
  Context ctx = Context::Background();
  std::vector<vyn::broadcast::Subscription<Event>> subs;
  for (std::size_t i = 0; i < n; ++i) subs.push_back(bus->Subscribe(ctx));
  const Event e = SampleEvent(key);
  // Warm the queues so steady state is measured.
  for (int i = 0; i < 256; ++i) {
    bus->Publish(e);
    for (auto& s : subs) s->TryRecv();
  }
  const auto before = g_allocs.load();
  for (auto _ : state) {
    bus->Publish(e);
    for (auto& s : subs) benchmark::DoNotOptimize(s->TryRecv());
  }
  SetCounters(state, g_allocs.load() - before, n);
}
BENCHMARK_CAPTURE(BM_PublishDeliver, long_key, std::string("bandwidth.top.refresh"))->Arg(1)->Arg(8)->Arg(64);
BENCHMARK_CAPTURE(BM_PublishDeliver, short_key, std::string("network.changed"))->Arg(1)->Arg(8)->Arg(64);

// The monitors' fan-out: 40 subscriptions with key-prefix filters, of which
// only a few match a given event.
void BM_PublishPrefixFiltered40(benchmark::State& state) {
  auto bus = vyn::events::NewNotificationBus();
  Context ctx = Context::Background();
  const std::vector<std::string> prefixes = {"network.changed",
                                             "runtime.resumed",
                                             "runtime.paused",
                                             "bandwidth.content.refresh",
                                             "bandwidth.top.refresh",
                                             "runtime.started",
                                             "response.internet.connected",
                                             "response.publicIP.changed",
                                             "runtime.newSession",
                                             "nearby_ap.scan"};
  std::vector<vyn::broadcast::Subscription<Event>> subs;
  for (int i = 0; i < 40; ++i) {
    subs.push_back(bus->SubscribeWithFilter(ctx, vyn::events::KeyPrefixFilter({prefixes[i % prefixes.size()]})));
  }
  const Event e = SampleEvent("response.internet.connected");
  const auto before = g_allocs.load();
  for (auto _ : state) {
    bus->Publish(e);
    for (auto& s : subs) {
      if (s->Len() > 0) benchmark::DoNotOptimize(s->TryRecv());
    }
  }
  SetCounters(state, g_allocs.load() - before, 4);  // 4 of the 40 match
}
BENCHMARK(BM_PublishPrefixFiltered40);

// One subscriber never reads: its queue stays full and every publish drops
// for it, while the others still receive everything.
void BM_PublishWithStuckSubscriber(benchmark::State& state) {
  auto bus = vyn::broadcast::NewNonBlockingChannel<Event>(128, [](const Event&) {});
  Context ctx = Context::Background();
  auto stuck = bus->Subscribe(ctx);
  std::vector<vyn::broadcast::Subscription<Event>> subs;
  for (int i = 0; i < 7; ++i) subs.push_back(bus->Subscribe(ctx));
  const Event e = SampleEvent("bandwidth.top.refresh");
  for (int i = 0; i < 200; ++i) bus->Publish(e);
  for (auto& s : subs) {
    while (s->TryRecv()) {
    }
  }
  std::size_t received = 0;
  for (auto _ : state) {
    bus->Publish(e);
    for (auto& s : subs) received += s->TryRecv().has_value();
  }
  if (received != state.iterations() * subs.size()) state.SkipWithError("a live subscriber lost events");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishWithStuckSubscriber);

// Latency from Publish to the moment every subscriber thread has the event
// (each blocks in Recv on its own thread).
void BM_PublishToWaitingThreads(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto bus = vyn::events::NewNotificationBus();
  auto [ctx, cancel] = vyn::WithCancel(Context::Background());
  std::atomic<std::uint64_t> received{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    auto sub = bus->Subscribe(ctx);
    threads.emplace_back([sub, ctx = ctx, &received] {
      while (sub->Recv(ctx)) received.fetch_add(1, std::memory_order_release);
    });
  }
  const Event e = SampleEvent("bandwidth.top.refresh");
  std::uint64_t expected = 0;
  for (auto _ : state) {
    bus->Publish(e);
    expected += n;
    while (received.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  cancel();
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishToWaitingThreads)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
