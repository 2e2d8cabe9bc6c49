/*
 * Keeps the downstream accounting of one connection. Each accepted load header updates the loss,
 * reordering and duplicate counts and the one-way delay variation against the smallest delay seen.
 * When the load echoes a new status time, it also gives a round-trip sample. Counts go both into
 * the per-status period (period_) and into the sub-interval accumulator (acc_). NextStatus copies
 * the period into a status and resets it. AfterStatus, called after each status, closes a
 * sub-interval once it is long enough, reports it and keeps it in sis_sav_ for later statuses.
 */
#include "sensor/pkg/udpst/receiver.h"

#include <algorithm>

namespace vyn::udpst {
namespace {

// Keeps results in 0..0xFFFFFFFE, so a value never equals 0xFFFFFFFF, the initial value of
// rtt_min_ and rtt_var_sample.
std::uint32_t ClampU32(std::int64_t v) {
  if (v < 0) return 0;
  return v > 0xFFFFFFFE ? 0xFFFFFFFEu : static_cast<std::uint32_t>(v);
}

}  // namespace

Receiver::Receiver(Params p, SteadyTime now, ReportFunc report)
    : p_(p), report_(std::move(report)), rx_stopped_clock_(now), period_start_(now), sub_int_start_(now) {}

void Receiver::OnLoad(const LoadHdr& h, SteadyTime now, WallTime wall) {
  // Once stopped, every later load is ignored, including its byte and datagram counts.
  if (stop_code_ != 0) return;
  if (h.TestAction != 0) {
    stop_code_ = h.TestAction;
    return;
  }
  // Restarts the receive-stopped timer that NextStatus compares with rx_stopped_after.
  rx_stopped_clock_ = now;
  acc_.RxDatagrams = SatAdd(acc_.RxDatagrams, 1);
  acc_.RxBytes = SatAdd(acc_.RxBytes, h.PayloadSize);
  period_.rx_datagrams = SatAdd(period_.rx_datagrams, 1);
  period_.rx_bytes = SatAdd(period_.rx_bytes, h.PayloadSize);

  const std::uint32_t seq = h.SeqNo;
  // A number not above highest_ is a duplicate if it is still in the ring of the 32 most recent,
  // else a late arrival. Sequence 0 always lands here while highest_ is 0, so it never counts as
  // in order.
  if (seq <= highest_) {
    if (std::find(ring_.begin(), ring_.end(), seq) != ring_.end()) {
      period_.dup = SatAdd(period_.dup, 1);
      acc_.SeqErrDup = SatAdd(acc_.SeqErrDup, 1);
      return;
    }
    // A late arrival: it was counted lost when the sequence jumped past it.
    period_.ooo = SatAdd(period_.ooo, 1);
    acc_.SeqErrOoo = SatAdd(acc_.SeqErrOoo, 1);
    // The loss may sit in an earlier period that was already reset, so each counter stops at zero.
    if (period_.loss > 0) period_.loss--;
    if (acc_.SeqErrLoss > 0) acc_.SeqErrLoss--;
    // Late arrivals enter the ring too, so a second copy counts as a duplicate.
    ring_[ring_next_] = seq;
    ring_next_ = (ring_next_ + 1) % ring_.size();
    return;
  }
  if (seq > highest_ + 1ull) {
    // For example, highest_ 4 and seq 9 count 4 lost (5 to 8).
    std::uint64_t lost = std::uint64_t{seq} - highest_ - 1;
    period_.loss = SatAdd(period_.loss, lost);
    acc_.SeqErrLoss = SatAdd(acc_.SeqErrLoss, lost);
  }
  highest_ = seq;
  ring_[ring_next_] = seq;
  ring_next_ = (ring_next_ + 1) % ring_.size();

  // Delay samples come only from in-order loads.
  RoundTrip(h, wall);
  OneWayDelay(h, wall);
  in_order_seen_ = true;
}

void Receiver::RoundTrip(const LoadHdr& h, WallTime wall) {
  WireStamp echo{h.SpduTimeSec, h.SpduTimeNsec};
  // Only the first load carrying a given status time gives a sample.
  if (echo == last_echo_) return;
  last_echo_ = echo;
  // The echo is the send time of one of our own statuses, so elapsed is
  // measured on one clock; a negative span means that clock stepped back
  // and says nothing about the path.
  std::int64_t elapsed = RoundMs(SinceWire(wall, echo));
  if (elapsed < 0) return;
  std::int64_t delay = h.StatusRespDelay;
  std::int64_t sample = elapsed;
  // Subtracts the peer's response delay. An excess of 1 ms counts as rounding and gives 0, while a
  // larger excess keeps the raw elapsed time: elapsed 25 with delay 40 gives 25.
  if (elapsed >= delay) {
    sample = elapsed - delay;
  } else if (delay - elapsed == 1) {
    sample = 0;
  }
  std::uint32_t s = ClampU32(sample);
  if (s < rtt_min_) {
    rtt_min_ = s;
    period_.delay_min_upd = 1;
  }
  // rtt_min_ was just lowered to s if needed, so this cannot wrap.
  std::uint32_t var = s - rtt_min_;
  period_.rtt_var_sample = var;
  acc_.RttVarMinimum = std::min(acc_.RttVarMinimum, var);
  acc_.RttVarMaximum = std::max(acc_.RttVarMaximum, var);
}

void Receiver::OneWayDelay(const LoadHdr& h, WallTime wall) {
  // Includes the offset between the two clocks, so it may be negative.
  std::int64_t d = RoundMs(SinceWire(wall, WireStamp{h.SendTimeSec, h.SendTimeNsec}));
  // The first in-order load only sets the minimum and gives no variation sample.
  if (!in_order_seen_) {
    clock_delta_min_ = d;
    period_.delay_min_upd = 1;
    return;
  }
  if (d < clock_delta_min_) {
    clock_delta_min_ = d;
    period_.delay_min_upd = 1;
  }
  // For example, delays -100, -90 and -95 ms give variations 10 and 5.
  std::uint32_t var = ClampU32(d - clock_delta_min_);
  period_.delay_var_min = std::min(period_.delay_var_min, var);
  period_.delay_var_max = std::max(period_.delay_var_max, var);
  period_.delay_var_sum = SatAdd(period_.delay_var_sum, var);
  period_.delay_var_cnt = SatAdd(period_.delay_var_cnt, 1);
  acc_.DelayVarMin = std::min(acc_.DelayVarMin, var);
  acc_.DelayVarMax = std::max(acc_.DelayVarMax, var);
  acc_.DelayVarSum = SatAdd(acc_.DelayVarSum, var);
  acc_.DelayVarCnt = SatAdd(acc_.DelayVarCnt, 1);
}

bool Receiver::NextStatus(SteadyTime now, WallTime wall, StatusPdu* out) {
  if (stop_code_ == 0 && !in_order_seen_) return false;
  // The timer is cleared when the flag is set, so RxStopped stays 1 until OnLoad restarts it.
  if (rx_stopped_clock_) {
    if (now - *rx_stopped_clock_ >= p_.rx_stopped_after) {
      rx_stopped_ = 1;
      rx_stopped_clock_.reset();
    } else {
      rx_stopped_ = 0;
    }
  }
  spdu_seq_no_++;
  StatusPdu s;
  s.TestAction = stop_code_;
  s.RxStopped = rx_stopped_;
  s.SpduSeqNo = spdu_seq_no_;
  s.SubIntSeqNo = sub_int_seq_no_;
  s.SisSav = sis_sav_;
  s.SeqErrLoss = period_.loss;
  s.SeqErrOoo = period_.ooo;
  s.SeqErrDup = period_.dup;
  s.ClockDeltaMin = static_cast<std::uint32_t>(clock_delta_min_);  // two's complement on the wire
  s.DelayVarMin = period_.delay_var_min;
  s.DelayVarMax = period_.delay_var_max;
  s.DelayVarSum = period_.delay_var_sum;
  s.DelayVarCnt = period_.delay_var_cnt;
  s.RttMinimum = rtt_min_;
  s.RttVarSample = period_.rtt_var_sample;
  s.DelayMinUpd = period_.delay_min_upd;
  // Period length in microseconds, e.g. 50 ms gives 50000.
  s.TiDeltaTime = ClampU32(RoundUs(now - period_start_));
  s.TiRxDatagrams = period_.rx_datagrams;
  s.TiRxBytes = period_.rx_bytes;
  WireStamp t = ToWire(wall);
  s.SpduTimeSec = t.sec;
  s.SpduTimeNsec = t.nsec;
  *out = s;
  // Per-status fields restart here, while rtt_min_ and clock_delta_min_ carry over.
  period_ = Period{};
  period_start_ = now;
  return true;
}

void Receiver::AfterStatus(SteadyTime now) {
  // The first status only opens sub-interval 1 and drops what acc_ held.
  if (!sub_int_started_) {
    sub_int_started_ = true;
    acc_ = SubIntStats{};
    sub_int_start_ = now;
    return;
  }
  Duration len = now - sub_int_start_;
  // A boundary needs more than sub_int_period minus half a trial interval: with 1000 and 50 ms,
  // 975 ms is not enough and 976 ms is.
  if (len <= p_.sub_int_period - p_.trial_int / 2) return;
  sub_int_seq_no_++;
  accum_ms_ += static_cast<std::uint64_t>(std::max<std::int64_t>(0, RoundMs(len)));
  acc_.DeltaTime = ClampU32(RoundUs(len));
  acc_.AccumTime = static_cast<std::uint32_t>(std::min<std::uint64_t>(accum_ms_, 0xFFFFFFFFu));
  // sis_sav_ goes out in each later status until the next boundary.
  sis_sav_ = acc_;
  if (stop_code_ == 0 && report_) report_(acc_);
  acc_ = SubIntStats{};
  sub_int_start_ = now;
}

}  // namespace vyn::udpst
