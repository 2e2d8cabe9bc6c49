// The lag meter: one lag measurement per interval against one pinger.
//
// Lag is the time from sending the first probe of a measurement until the
// first answer to any of its probes, resends included. Request/response
// pingers are resent by the meter itself after a retry delay derived from
// recent round trips; a PingerWithResend (h3) does the whole measurement
// itself. Every measurement is capped at maxLagDuration: a capped one is a
// valid (bad) sample, reported as lag = cap with ErrPingerTimeout.
//
// Time comes from the clock of the context given to Start / MeasureLag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "sensor/pkg/anyping/lag_types.h"
#include "sensor/pkg/anyping/pinger.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/collections/circular_slice.h"

namespace vyn::anyping {

// "lag meter is already running"
const Error& ErrLagMeterRunning();

class LagMeter : public std::enable_shared_from_this<LagMeter> {
 public:
  static constexpr Duration kMinRetryDelay = std::chrono::milliseconds(10);
  static constexpr Duration kMaxRetryDelay = std::chrono::seconds(1);

  // maxLag caps each measurement (a non-positive cap is refused by Start
  // and MeasureLag). A multiplier below 1 would shrink the retry delay
  // into a resend storm and is raised to 1; a window below 1 holds 1.
  static std::shared_ptr<LagMeter> NewLagMeter(Duration maxLag, double resendMultiplier, int windowSize);

  // Replaces all callbacks; a PingerWithResend is re-subscribed so its
  // packet events follow them.
  void SetCallbacks(LagCallbacks callbacks);
  LagCallbacks Callbacks() const;
  // Running measurements keep the pinger they started with.
  void SetPinger(std::shared_ptr<anyping::Pinger> pinger);
  bool HasPinger() const;
  std::shared_ptr<anyping::Pinger> Pinger() const;
  bool IsRunning() const;
  // Past the whole second at which Start begins.
  void SetStartOffset(Duration d);
  std::optional<anyping::PingerInfo> PingerInfo() const;
  // "proto://address", empty without a pinger.
  std::string URL() const;

  // Measures once now and then once per interval until Stop or the end of
  // ctx, starting at the next whole second plus the start offset when an
  // offset is set. Blocks; returns success when stopped.
  Status Start(const Context& ctx, Duration interval);
  void Stop();

  // One measurement. Callbacks: OnLagStart, then OnLagEnd (including
  // capped, timed-out measurements) or OnLagError (other errors).
  // A measurement cut short by Stop or by the end of ctx reports nothing
  // and returns ErrCanceled or the context's error.
  Result<LagResult> MeasureLag(const Context& ctx);

  Duration maxLagDuration() const { return maxLagDuration_; }
  double resendMultiplier() const { return resendMultiplier_; }
  // The delay before the next resend.
  Duration CurrentRetryDelay() const;
  // min(max(largest recent RTT x multiplier, minimum), 1 s).
  Duration retryDelay() const;
  void increaseRetryDelay();
  void resetRetryDelay();
  // Adds a successful round trip to the window the delay is derived from.
  void RecordRTT(Duration rtt);

 private:
  LagMeter(Duration maxLag, double resendMultiplier, int windowSize);

  struct Outcome {
    LagResult result;
    bool cut = false;  // ended by Stop or by the context, not by an answer
  };
  Outcome pingWithRetry(const Context& ctx, std::uint32_t lagID, WallTime start,
                        const std::shared_ptr<anyping::Pinger>& pinger, const LagCallbacks& callbacks,
                        const Stopper& done);
  void Subscribe(const std::shared_ptr<anyping::Pinger>& pinger);
  void ReportError(const Context& ctx, const Error& err);

  mutable std::mutex mu_;
  LagCallbacks callbacks_;
  std::shared_ptr<anyping::Pinger> pinger_;
  bool isRunning_ = false;
  Duration startOffset_{};
  Stopper done_;

  const Duration maxLagDuration_;
  const double resendMultiplier_;

  mutable std::shared_mutex retryMu_;
  Duration currentRetryDelay_ = kMinRetryDelay;
  const Duration minRetryDelay_ = kMinRetryDelay;
  collections::CircularSlice<Duration> highwaterWindow_;

  std::atomic<std::uint32_t> lagCounter_{0};
  std::atomic<std::uint32_t> pingCounter_{0};

  std::mutex warnMu_;
  std::optional<SteadyTime> lastWarn_;
};

}  // namespace vyn::anyping
