// The active-interface change listener.
//
// A task reads the active interface every poll period and feeds it to a
// DebouncedValue with count 2: a new interface has to be seen on two
// consecutive reads before it is handed over. A wake-up source (rtnetlink
// notifications on Linux) brings the next read forward, after a short
// settling delay, so a real change is reported sooner without letting a
// flapping link through. Hand-over is a keep-newest slot: a change the
// receiver has not taken yet is replaced by a newer one, never dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/task.h"
#include "sensor/pkg/hardware/hardware.h"

namespace vyn::hardware {

class ChangeListener {
 public:
  using ReadFn = std::function<Result<NetworkInterface>(const Context&)>;
  // Opens a descriptor that becomes readable when something changed, and
  // drains it. Called on the listener task; -1 for none.
  struct WakeSource {
    std::function<int()> open;
    std::function<void(int)> drain;
    std::function<void(int)> close;
  };

  ChangeListener(std::shared_ptr<Clock> clock, Duration period, ReadFn read, WakeSource wake = {});
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  // Fails with "already listening for network changes" while listening.
  Result<NetworkChanges> Listen(const Context& ctx);
  // Closes the slot and ends the task. Idempotent.
  void Stop();
  void Mute();
  void Unmute();
  bool Muted() const;

  // How long a wake-up waits for the burst of notifications to settle.
  static constexpr Duration kSettle = std::chrono::milliseconds(250);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vyn::hardware
