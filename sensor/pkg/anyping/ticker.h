// A periodic tick on an injected clock, delivered into a capacity-1 queue
// (a tick that finds the previous one untaken is dropped, so a slow
// consumer never sees a burst). Stopping (or destroying) it guarantees no
// further tick.
#pragma once

#include <memory>
#include <mutex>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/queue.h"

namespace vyn::anyping {

class Ticker {
 public:
  Ticker(std::shared_ptr<Clock> clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Ready when a tick is waiting; take it with C().TryRecv().
  Queue<SteadyTime>& C() { return *ticks_; }
  void Stop();

 private:
  struct State {
    std::mutex mu;
    bool stopped = false;
    TimerId timer = 0;
    SteadyTime next{};
  };
  static void Arm(const std::shared_ptr<Clock>& clock, Duration period, const std::shared_ptr<State>& st,
                  const std::shared_ptr<Queue<SteadyTime>>& ticks);

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Queue<SteadyTime>> ticks_;
};

}  // namespace vyn::anyping
