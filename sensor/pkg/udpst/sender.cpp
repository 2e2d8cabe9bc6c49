/*
 * Paces the load datagrams of each connection. SenderState holds what the latest status set (rate,
 * stop code, echo fields) under its mutex. On each Run, a Sender copies that state into a header
 * template and writes due bursts of up to two streams through its DatagramWriter. SendLoop's
 * thread starts newly added senders and runs each with one shared time per round. It drops senders
 * that finish and sleeps until the earliest due time or kMaxLoopSleep. A sender's result is set
 * once on a promise that Wait reads.
 */
#include "sensor/pkg/udpst/sender.h"

#include <algorithm>

#include "sensor/pkg/udpst/timeutil.h"

namespace vyn::udpst {
namespace {

// Bytes after the 32-byte header; their content does not matter.
const std::array<std::uint8_t, kMaxPayload> kFiller{};

// Above kMaxPayload, ignoring the random bit, the size becomes 0, which AppendDatagram turns into
// no datagram.
std::uint32_t SanitizeSize(std::uint32_t v) { return (v & ~kRandomSizeBit) > kMaxPayload ? 0 : v; }

// Big-endian store of the low 16 bits of v.
void PutU16(LoadHdrBytes& b, std::size_t off, std::uint32_t v) {
  b[off] = static_cast<std::uint8_t>(v >> 8);
  b[off + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace

// Out-of-range intervals and burst sizes become 0. An interval of 0 turns its stream off.
SendingRate SanitizeRate(SendingRate r) {
  if (r.TxInterval1 > kMaxTxInterval) r.TxInterval1 = 0;
  if (r.TxInterval2 > kMaxTxInterval) r.TxInterval2 = 0;
  r.UDPPayload1 = SanitizeSize(r.UDPPayload1);
  r.UDPPayload2 = SanitizeSize(r.UDPPayload2);
  r.UDPAddon2 = SanitizeSize(r.UDPAddon2);
  if (r.BurstSize1 > kMaxBurst) r.BurstSize1 = 0;
  if (r.BurstSize2 > kMaxBurst) r.BurstSize2 = 0;
  return r;
}

// Under IPv6, 20 bytes come off sizes above 51, and the floor for random sizes is 32 instead of
// 52. With the random bit set, a size above the floor is replaced by a random size not below it.
std::uint32_t PayloadSize(std::uint32_t configured, bool ipv6, Random& rnd) {
  std::uint32_t size = configured & ~kRandomSizeBit;
  if (ipv6 && size > 51) size -= 20;
  const std::uint32_t lower = ipv6 ? 32 : 52;
  if ((configured & kRandomSizeBit) != 0 && size > lower) {
    size = lower + static_cast<std::uint32_t>(rnd.Int63n(static_cast<std::int64_t>(size - lower) + 1));
  }
  return size;
}

void SenderState::OnStatus(const StatusPdu& s, SteadyTime now) {
  std::lock_guard lock(mu);
  if (s.TestAction != 0) testAction = s.TestAction;
  pduRxTime = now;
  // A number not above the last accepted one sets spduSeqErr to 0xFFFF. Otherwise spduSeqErr
  // counts the skipped numbers, e.g. 4 after 1 gives 2.
  if (s.SpduSeqNo <= spduSeqNo) {
    spduSeqErr = 0xFFFF;  // repeated or older
  } else {
    std::uint64_t skipped = std::uint64_t{s.SpduSeqNo} - spduSeqNo - 1;
    spduSeqErr = static_cast<std::uint16_t>(std::min<std::uint64_t>(skipped, 0xFFFF));
    spduSeqNo = s.SpduSeqNo;
  }
  // The echo time is taken even from a repeated or older status.
  spduTimeSec = s.SpduTimeSec;
  spduTimeNsec = s.SpduTimeNsec;
  // The rate is adopted only from statuses without a stop code.
  if (s.TestAction == 0) sr = SanitizeRate(s.SR);
}

Status SocketWriter::Write(std::span<const LoadHdrBytes> headers, std::span<const std::uint16_t> sizes) {
  return sock_->SendBatch(headers, sizes, kFiller, to_, conn_, &abandon_);
}

Sender::Sender(std::shared_ptr<SenderState> st, std::unique_ptr<DatagramWriter> w, bool ipv6,
               std::shared_ptr<Random> rnd, Duration rx_stopped_after)
    : st_(std::move(st)),
      w_(std::move(w)),
      ipv6_(ipv6),
      rnd_(std::move(rnd)),
      rx_stopped_after_(rx_stopped_after),
      result_(done_.get_future()) {}

// A stream off at start gets its due time from TransmitStream once a nonzero interval appears.
void Sender::Start(SteadyTime now) {
  SendingRate sr;
  {
    std::lock_guard lock(st_->mu);
    sr = st_->sr;
  }
  // Connections start out of step so their bursts do not line up.
  auto offset = [&] { return std::chrono::milliseconds(5) + rnd_->Jitter(std::chrono::milliseconds(45)); };
  if (sr.TxInterval1 != 0) next1_ = now + offset();
  if (sr.TxInterval2 != 0) next2_ = now + offset();
}

Sender::Step Sender::Run(SteadyTime now, WallTime wall) {
  if (cancelled_.load()) {
    Deliver(Ok());
    return {true, std::nullopt};
  }
  SendingRate sr;
  SteadyTime rx;
  // Rebuilt under one lock each Run, so all datagrams of a call share the echo fields and send
  // time.
  tmpl_ = LoadHdr{};
  {
    std::lock_guard lock(st_->mu);
    sr = st_->sr;
    tmpl_.TestAction = st_->testAction;
    tmpl_.SpduSeqErr = st_->spduSeqErr;
    tmpl_.SpduTimeSec = st_->spduTimeSec;
    tmpl_.SpduTimeNsec = st_->spduTimeNsec;
    rx = st_->pduRxTime;
  }
  WireStamp t = ToWire(wall);
  tmpl_.SendTimeSec = t.sec;
  tmpl_.SendTimeNsec = t.nsec;
  // RxStopped is set when no status arrived for rx_stopped_after. StatusRespDelay is the time
  // since the last status in ms, clamped to 16 bits, and 0 once stopped.
  Duration since = now - rx;
  tmpl_.RxStopped = since >= rx_stopped_after_ ? 1 : 0;
  tmpl_.StatusRespDelay =
      since < rx_stopped_after_ ? static_cast<std::uint16_t>(std::clamp<std::int64_t>(RoundMs(since), 0, 0xFFFF)) : 0;
  tmpl_bytes_ = Encode(tmpl_);

  headers_.clear();
  sizes_.clear();
  if (tmpl_.TestAction != 0) {
    // Echo the stop code in one last datagram.
    std::uint32_t size = PayloadSize(sr.UDPPayload1, ipv6_, *rnd_);
    // Falls back to stream 2 when stream 1 is off, and always sends at least a bare header.
    if (size == 0) size = PayloadSize(sr.UDPPayload2, ipv6_, *rnd_);
    AppendDatagram(std::max<std::uint32_t>(size, kLoadHdrSize));
    // The write result becomes the sender's result and the sender finishes.
    Deliver(w_->Write(headers_, sizes_));
    return {true, std::nullopt};
  }
  Status s = TransmitStream(sr.TxInterval1, next1_, now, sr.UDPPayload1, sr.BurstSize1, 0);
  // Stream 2 runs only if stream 1 wrote without error.
  if (s) s = TransmitStream(sr.TxInterval2, next2_, now, sr.UDPPayload2, sr.BurstSize2, sr.UDPAddon2);
  if (!s) {
    Deliver(s);
    return {true, std::nullopt};
  }
  // next is the earlier due time of the two streams, or empty if both are off.
  Step r;
  if (next1_) r.next = next1_;
  if (next2_ && (!r.next || *next2_ < *r.next)) r.next = next2_;
  return r;
}

Status Sender::TransmitStream(std::uint32_t interval, std::optional<SteadyTime>& due, SteadyTime now,
                              std::uint32_t payload, std::uint32_t burst, std::uint32_t addon) {
  if (interval == 0) {
    due.reset();
    return Ok();
  }
  // The interval is in microseconds, raised to at least kMinTxInterval.
  const Duration iv = std::chrono::microseconds(std::max(interval, kMinTxInterval));
  // A stream's first due time is one interval after the first Run that sees it.
  if (!due) {
    due = now + iv;
    return Ok();
  }
  if (now < *due) return Ok();
  const Duration late = now - *due;
  std::uint64_t bursts = 1;
  // For example, with iv 1 ms and 2.5 ms late, 3 bursts go out, and due moves 3 ms to 0.5 ms after
  // now.
  if (late <= kCatchUpWindow) {
    // Catch up on intervals a short scheduling delay skipped.
    bursts = static_cast<std::uint64_t>(late / iv) + 1;
    *due += iv * static_cast<std::int64_t>(bursts);
  } else {
    // After a longer stall, carry on from now rather than burst.
    due = now + iv;
  }
  return WriteBursts(bursts, payload, burst, addon);
}

Status Sender::WriteBursts(std::uint64_t bursts, std::uint32_t payload, std::uint32_t burst, std::uint32_t addon) {
  // Clearing here means each stream's write carries only its own datagrams.
  headers_.clear();
  sizes_.clear();
  for (std::uint64_t b = 0; b < bursts; ++b) {
    for (std::uint32_t k = 0; k < burst; ++k) AppendDatagram(PayloadSize(payload, ipv6_, *rnd_));
    // Each burst ends with one addon datagram. Stream 1 passes 0, which adds nothing.
    AppendDatagram(PayloadSize(addon, ipv6_, *rnd_));
  }
  if (headers_.empty()) return Ok();
  return w_->Write(headers_, sizes_);
}

void Sender::AppendDatagram(std::uint32_t size) {
  // Sizes below the header, including 0, add nothing and use no sequence number.
  if (size < kLoadHdrSize) return;
  ++seq_no_;
  LoadHdrBytes h = tmpl_bytes_;
  // Bytes 4 to 7 take the big-endian sequence number and bytes 8 to 9 the size, replacing the
  // template's values. The checksum is computed after both.
  h[4] = static_cast<std::uint8_t>(seq_no_ >> 24);
  h[5] = static_cast<std::uint8_t>(seq_no_ >> 16);
  h[6] = static_cast<std::uint8_t>(seq_no_ >> 8);
  h[7] = static_cast<std::uint8_t>(seq_no_);
  PutU16(h, 8, size);
  if (checksums_) SetChecksum(h, kLoadChecksumOffset);
  headers_.push_back(h);
  sizes_.push_back(static_cast<std::uint16_t>(size));
}

void Sender::Deliver(Status s) {
  // Only the first result is kept, and later calls are dropped.
  std::call_once(delivered_, [&] { done_.set_value(std::move(s)); });
}

// Blocks until a result is delivered.
Status Sender::Wait() { return result_.get(); }

SendLoop::SendLoop(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), real_time_(clock_.get() == SystemClock().get()) {
  task_ = Go("udpst-send", [this] { Loop(); });
}

SendLoop::~SendLoop() { Stop(); }

void SendLoop::Add(std::shared_ptr<Sender> s) {
  std::lock_guard lock(mu_);
  added_.push_back(std::move(s));
}

void SendLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a waiter cannot check the flag and then miss the notify.
    stopped_.store(true);
  }
  wake_.notify_all();
  // Join waits for Loop to finish, including its Abort calls. A second Stop skips it.
  if (task_) {
    task_->Join();
    task_.reset();
  }
}

void SendLoop::SleepUntil(SteadyTime t) {
  SteadyTime now = clock_->SteadyNow();
  if (t <= now) return;
  if (real_time_) {
    // On the process clock, sleep on it directly: a hand-off through the
    // clock's timer thread doubles the wake-up latency the 5 ms catch-up
    // has to absorb.
    std::unique_lock lock(mu_);
    wake_.wait_until(lock, t, [&] { return stopped_.load(); });
    return;
  }
  // Other clocks wake the loop only through this callback setting woken_.
  TimerId id = clock_->AfterFunc(t - now, [this] {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    wake_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return woken_ || stopped_.load(); });
    woken_ = false;
  }
  // After a stop the timer may still be pending, and a callback that already ran may have set
  // woken_ again.
  clock_->CancelTimer(id);
  std::lock_guard lock(mu_);
  woken_ = false;
}

void SendLoop::Loop() {
  std::vector<std::shared_ptr<Sender>> active;
  while (!stopped_.load()) {
    std::vector<std::shared_ptr<Sender>> fresh;
    {
      std::lock_guard lock(mu_);
      fresh.swap(added_);
    }
    for (auto& s : fresh) {
      s->Start(clock_->SteadyNow());
      active.push_back(std::move(s));
    }
    // Every sender in a round sees the same steady and wall time.
    const SteadyTime round = clock_->SteadyNow();
    const WallTime wall = clock_->Now();
    std::optional<SteadyTime> earliest;
    for (std::size_t i = 0; i < active.size();) {
      Sender::Step r = active[i]->Run(round, wall);
      if (r.finished) {
        // Erasing shifts the next sender into slot i, so i is not advanced.
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (r.next && (!earliest || *r.next < *earliest)) earliest = r.next;
      ++i;
    }
    rounds_.fetch_add(1);
    // Add does not notify, so newly added senders are picked up within kMaxLoopSleep at most.
    SteadyTime wake = round + kMaxLoopSleep;
    if (earliest && *earliest < wake) wake = *earliest;
    SleepUntil(wake);
  }
  // Senders still here never delivered a result; nobody should be waiting
  // for them, but a waiter must not hang.
  std::lock_guard lock(mu_);
  for (auto& s : active) s->Abort(ErrClosed());
  for (auto& s : added_) s->Abort(ErrClosed());
  added_.clear();
}

}  // namespace vyn::udpst
