#include "sensor/pkg/base/select.h"

namespace vyn {

int WaitAny(std::span<const Selectable* const> sources) {
  auto first_ready = [&]() -> int {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] && sources[i]->Ready()) return static_cast<int>(i);
    }
    return -1;
  };
  if (std::none_of(sources.begin(), sources.end(), [](auto* s) { return s != nullptr; })) return -1;
  if (int i = first_ready(); i >= 0) return i;
  auto waker = std::make_shared<Waker>();
  for (auto* s : sources) {
    if (s) s->AddWaker(waker);
  }
  int ready;
  // Registration happened after the first check: look again before sleeping
  // so a wake-up between the two is not lost.
  while ((ready = first_ready()) < 0) waker->Wait();
  for (auto* s : sources) {
    if (s) s->RemoveWaker(waker);
  }
  return ready;
}

}  // namespace vyn
