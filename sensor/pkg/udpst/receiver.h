// Downstream receiver state of one connection: load accounting, status
// reports and sub-interval boundaries. Pure state with explicit times; the
// connection's read loop feeds it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/udpst/pdu.h"
#include "sensor/pkg/udpst/timeutil.h"

namespace vyn::udpst {

class Receiver {
 public:
  struct Params {
    Duration trial_int = std::chrono::milliseconds(50);
    Duration sub_int_period = std::chrono::seconds(1);
    Duration rx_stopped_after = std::chrono::seconds(1);
  };
  using ReportFunc = std::function<void(const SubIntStats&)>;

  Receiver(Params p, SteadyTime now, ReportFunc report);

  // An accepted load header, arrived at (now, wall).
  void OnLoad(const LoadHdr& h, SteadyTime now, WallTime wall);
  std::uint8_t StopCode() const { return stop_code_; }

  // Fills the next status and starts a new status period. False (and no
  // change) while no status may go out: before the first in-order load,
  // unless a stop code was recorded.
  bool NextStatus(SteadyTime now, WallTime wall, StatusPdu* out);
  // Sub-interval bookkeeping once the status went out.
  void AfterStatus(SteadyTime now);

 private:
  struct Period {
    std::uint32_t loss = 0, ooo = 0, dup = 0;
    std::uint32_t delay_var_min = 0xFFFFFFFFu, delay_var_max = 0, delay_var_sum = 0, delay_var_cnt = 0;
    std::uint32_t rtt_var_sample = 0xFFFFFFFFu;
    std::uint8_t delay_min_upd = 0;
    std::uint32_t rx_datagrams = 0, rx_bytes = 0;
  };

  void RoundTrip(const LoadHdr& h, WallTime wall);
  void OneWayDelay(const LoadHdr& h, WallTime wall);

  const Params p_;
  ReportFunc report_;

  std::uint8_t stop_code_ = 0;
  std::uint8_t rx_stopped_ = 0;
  std::optional<SteadyTime> rx_stopped_clock_;
  std::uint32_t spdu_seq_no_ = 0;
  SteadyTime period_start_;
  Period period_;

  // Sequence tracking.
  std::uint32_t highest_ = 0;
  std::array<std::uint32_t, 32> ring_{};
  std::size_t ring_next_ = 0;
  bool in_order_seen_ = false;

  // Delay tracking.
  std::int64_t clock_delta_min_ = 0;  // ms, may be negative (clock offset)
  std::uint32_t rtt_min_ = 0xFFFFFFFFu;
  WireStamp last_echo_{};

  // Sub-intervals.
  bool sub_int_started_ = false;
  SteadyTime sub_int_start_;
  SubIntStats acc_{};
  SubIntStats sis_sav_{};
  std::uint32_t sub_int_seq_no_ = 0;
  std::uint64_t accum_ms_ = 0;
};

// Adds with saturation at the type's maximum.
template <typename T>
T SatAdd(T a, std::uint64_t b) {
  constexpr std::uint64_t max = static_cast<std::uint64_t>(static_cast<T>(~T{0}));
  std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return static_cast<T>(s > max || s < b ? max : s);
}

}  // namespace vyn::udpst
