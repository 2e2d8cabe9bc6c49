// Heap accounting for benchmarks: including this header replaces the
// program's global allocation functions with ones that count the bytes each
// allocation really occupies (usable size plus the allocator's header).
// Include it from exactly one file of a benchmark program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vyn::bench_alloc {

inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};
inline std::atomic<std::int64_t> count{0};

// glibc keeps one size word in front of every chunk.
constexpr std::int64_t kHeader = sizeof(std::size_t);

inline void Note(void* p) {
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p)) + kHeader;
  const auto now = live.fetch_add(n, std::memory_order_relaxed) + n;
  count.fetch_add(1, std::memory_order_relaxed);
  auto prev = peak.load(std::memory_order_relaxed);
  while (now > prev && !peak.compare_exchange_weak(prev, now, std::memory_order_relaxed)) {
  }
}
inline void Forget(void* p) {
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)) + kHeader, std::memory_order_relaxed);
}
inline void ResetPeak() { peak.store(live.load()); }

}  // namespace vyn::bench_alloc

// The replacements below pair malloc with free by design; GCC's check for
// mismatched new/delete sees only the free once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  vyn::bench_alloc::Note(p);
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  vyn::bench_alloc::Forget(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

#pragma GCC diagnostic pop
