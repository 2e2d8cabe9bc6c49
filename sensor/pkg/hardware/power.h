// Sleep and wake hand-over between the power source and the sensor.
//
// States arrive in an incoming slot that keeps only the newest (a suspend
// followed by a resume before the task saw the first leaves only the
// resume). One task per listening period moves them to the outgoing slot.
// A state equal to the last *recorded* one is dropped, and the outgoing
// slot keeps the newest too, so a state the receiver was too busy to take
// is replaced rather than lost: PowerState() never disagrees with what the
// receiver gets next.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/task.h"
#include "sensor/pkg/hardware/hardware.h"

namespace vyn::hardware {

class PowerHandover {
 public:
  // Called on the hand-over task once the receiver took a "sleep" (or after
  // a bound, when nobody took it); lets the power source release its
  // sleep delay.
  using SleepTakenFn = std::function<void()>;

  PowerHandover();
  ~PowerHandover();
  PowerHandover(const PowerHandover&) = delete;
  PowerHandover& operator=(const PowerHandover&) = delete;

  // Fails with "already listening for sleep state changes" while listening.
  Result<PowerStates> Listen(const Context& ctx, SleepTakenFn on_sleep_taken = nullptr);
  // Closes and forgets the outgoing slot and ends the task. Idempotent.
  void Stop();
  // Never waits; the newest state wins.
  void Notify(PowerStateType s);
  PowerStateType State() const;
  bool Listening() const;

  // How long a "sleep" may stay untaken before on_sleep_taken runs anyway.
  static constexpr std::chrono::milliseconds kSleepTakeBound{4000};

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vyn::hardware
