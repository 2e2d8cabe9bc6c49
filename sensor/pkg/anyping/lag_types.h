// Results and callbacks of lag measurements.
//
// A lag measurement reports through seven optional callbacks. Each runs on
// a callback executor, never on the measuring thread, so a slow consumer
// cannot delay measuring.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "sensor/pkg/anyping/errors.h"
#include "sensor/pkg/anyping/executor.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/error.h"

namespace vyn::anyping {

struct LagResult {
  std::uint32_t LagID = 0;  // the meter's measurement number, from 1
  WallTime StartTS{};
  Duration Lag{};
  // The ping (or packet) whose answer ended the measurement; none on failure.
  std::optional<std::uint32_t> SuccessfulPingID;
  int RetryCount = 0;
  vyn::Error Err;  // empty on success

  bool TimedOut() const { return Is(Err, ErrPingerTimeout()); }
};

// One probe within a measurement.
struct ActionPingResult {
  std::uint32_t PingID = 0;
  std::uint32_t LagID = 0;
  WallTime StartTS{};           // when the probe was sent
  Duration RTT{};               // 0 on failure
  Duration AccumulatedDelay{};  // from the measurement's start to this probe
  vyn::Error Error;
};

using OnPingRecvType = std::function<void(Duration rtt)>;
using OnPingLostType = std::function<void(Duration timeout)>;
using OnLagStartType = std::function<void(std::uint32_t lagID)>;
using OnLagEndType = std::function<void(const LagResult&)>;
using OnActionPingStartType = std::function<void(std::uint32_t pingID, std::uint32_t lagID)>;
using OnActionPingEndType = std::function<void(const ActionPingResult&)>;

// A value: copy it and replace fields with the With* modifiers.
class LagCallbacks {
 public:
  OnLagStartType onLagStart;
  OnLagEndType onLagEnd;
  OnLagEndType onLagError;
  OnPingLostType onPingLost;
  OnPingRecvType onPingRecv;
  OnActionPingStartType onActionPingStart;
  OnActionPingEndType onActionPingEnd;
  // Where the callbacks run; the process-wide executor when null.
  std::shared_ptr<CallbackExecutor> executor;

  LagCallbacks WithLagStart(OnLagStartType f) const;
  LagCallbacks WithLagEnd(OnLagEndType f) const;
  LagCallbacks WithLagError(OnLagEndType f) const;
  LagCallbacks WithPingLost(OnPingLostType f) const;
  LagCallbacks WithPingRecv(OnPingRecvType f) const;
  LagCallbacks WithActionPingStart(OnActionPingStartType f) const;
  LagCallbacks WithActionPingEnd(OnActionPingEndType f) const;
  LagCallbacks WithExecutor(std::shared_ptr<CallbackExecutor> e) const;

  // Each queues its callback on the executor; nothing when it is absent.
  void OnLagStart(std::uint32_t lagID) const;
  // Nothing either when the result's error is ErrInconclusive.
  void OnLagEnd(const LagResult& r) const;
  void OnLagError(const LagResult& r) const;
  void OnPingLost(Duration timeout) const;
  void OnPingRecv(Duration rtt) const;
  void OnActionPingStart(std::uint32_t pingID, std::uint32_t lagID) const;
  void OnActionPingEnd(const ActionPingResult& r) const;

 private:
  void Post(std::function<void()> fn) const;
};

}  // namespace vyn::anyping
