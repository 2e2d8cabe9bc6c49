// Sleep and wake from logind's PrepareForSleep signal on the system bus.
//
// The watcher subscribes with sender "org.freedesktop.login1" and also
// checks each signal's sender against the name's current owner, so no other
// client on the bus can pause the sensor. While awake it holds a "delay"
// sleep inhibitor; the owner of the watcher releases it once the "sleep"
// was handed over, and the watcher takes a new one on wake. The bus is
// served on a thread of its own that polls the bus descriptor together
// with the context and a stop descriptor, so Stop returns promptly.
#pragma once

#include <functional>
#include <memory>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/hardware/hardware.h"

namespace vyn::hardware::os {

class LogindWatcher {
 public:
  using OnState = std::function<void(PowerStateType)>;

  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and
  // subscribes; an error when there is no bus. The watcher runs until ctx
  // ends or Stop.
  static Result<std::unique_ptr<LogindWatcher>> Start(const Context& ctx, OnState on_state);

  virtual ~LogindWatcher() = default;
  // Closes the sleep inhibitor (thread-safe; nothing when none is held).
  virtual void ReleaseSleepDelay() = 0;
  // True while a sleep inhibitor is held (tests).
  virtual bool HoldsSleepDelay() const = 0;
  // Ends the bus thread and releases the bus. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace vyn::hardware::os
