/*
 * Runs one connection of a UDP speed test. RunConnection opens a socket and runs Setup on the
 * control address, renegotiating the jumbo and MTU modifiers when the server reports a mismatch.
 * It then runs Activate against the test address the server returned. After that, Downstream
 * receives load and sends a status every trial interval, while Upstream hands a Sender to the
 * shared send loop and reads the server's statuses. Both report finished sub-intervals through
 * Conn::Report into the shared aggregator, capped at the count Activate computed. Failures that
 * happen after the test context ends are returned as success.
 */
#include "sensor/pkg/udpst/conn.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <vector>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/udpst/receiver.h"
#include "sensor/pkg/udpst/timeutil.h"

namespace vyn::udpst {
namespace {

// 64 KiB split into 2048-byte slots gives 32 datagrams per batch read.
constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kLoadSlotSize = 2048;
// Added per datagram when bytes are reported to the aggregator.
constexpr int kOverheadV4 = 28;  // IPv4 + UDP headers
constexpr int kOverheadV6 = 48;  // IPv6 + UDP headers

// Per-connection state, owned by RunConnection. sh points at the caller's TestShared, which is
// only read here.
struct Conn {
  int index = 0;
  const TestShared* sh = nullptr;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<UdpSocket> pc;
  udpst::Direction direction = udpst::Direction::kDownstream;
  Addr control;
  Addr test;
  int overhead = kOverheadV4;
  // These defaults hold until Activate overwrites them from the server's answer.
  Duration trialInt = std::chrono::milliseconds(50);
  Duration subIntPeriod = std::chrono::seconds(1);
  int testIntTime = 0;
  int maxSubInts = 0;
  SteadyTime activated{};
  SendingRate sr{};
  // Counts the sub-intervals handed over so far. It becomes the 1-based index passed to the
  // aggregator.
  int reports = 0;
  // One buffer serves the exchanges, the batched load reads and the status reads; the data is
  // decoded before the next read.
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kReadBufferSize);

  const Options& opts() const { return sh->options; }

  // Hands a completed sub-interval to the aggregator, up to maxSubInts.
  void Report(const SubIntStats& s) {
    // Before Activate sets maxSubInts, it is 0, so nothing can be reported.
    if (reports >= maxSubInts) return;
    ++reports;
    sh->aggregator->Add(reports, s.RxDatagrams, s.RxBytes, std::chrono::microseconds(s.DeltaTime), overhead);
  }
};

// The bytes are taken by value, so the checksum is written into this copy only.
template <std::size_t N>
Status SendPdu(Conn& c, std::array<std::uint8_t, N> bytes, std::size_t checksum_offset, const Addr& to,
               const Context& ctx) {
  if (c.opts().SendChecksums) SetChecksum(bytes, checksum_offset);
  return c.pc->SendTo(bytes, to, ctx);
}

// Sends a request once and waits for the first acceptable answer from
// `target`. Answers from anywhere else are ignored: a forged setup answer
// would otherwise pick the address the test traffic goes to.
template <typename Pdu, typename Decode, std::size_t N>
vyn::Result<std::pair<Pdu, Addr>> Exchange(Conn& c, const Context& ctx, const std::array<std::uint8_t, N>& request,
                                           std::size_t checksum_offset, const Addr& target, Decode decode) {
  // When the context has ended, its error is returned instead of the socket's, so a cancellation
  // reads as one.
  if (auto s = SendPdu(c, request, checksum_offset, target, ctx); !s) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(s.error());
  }
  // Armed once, so ExchangeTimeout bounds the whole wait, including datagrams that are skipped.
  DeadlineFd deadline(c.clock);
  deadline.Arm(c.clock->SteadyNow() + c.opts().ExchangeTimeout);
  for (;;) {
    auto d = c.pc->Recv(c.buf, ctx, deadline);
    if (!d) {
      if (!Is(d.error(), ErrTimeout())) return Fail(d.error());
      if (ctx.Done()) return Fail(ctx.Err());
      return Failf("timeout awaiting response from {}", target.String());
    }
    // Checks only the source address. Datagrams from there that do not decode are skipped, and the
    // wait goes on.
    if (!(d->from == target)) continue;
    std::optional<Pdu> pdu = decode(std::span<const std::uint8_t>(c.buf.data(), d->size));
    if (pdu) return std::pair{*pdu, d->from};
  }
}

// Starts with the jumbo bit set. Each mismatch code may flip its own bit once, and a second
// identical mismatch fails. Answers 3, 3 send 1 then 0 and fail, so there are at most three
// exchanges.
Status Setup(Conn& c, const Context& ctx) {
  std::uint8_t modifiers = kModJumbo;
  bool jumbo_toggled = false, mtu_toggled = false;
  for (;;) {
    SetupPdu req;
    req.MCIndex = static_cast<std::uint8_t>(c.index);
    req.MCCount = static_cast<std::uint8_t>(c.sh->connections);
    req.MCIdent = c.sh->mc_ident;
    req.ModifierBitmap = modifiers;
    auto answer = Exchange<SetupPdu>(c, ctx, Encode(req), kSetupChecksumOffset, c.control, DecodeSetup);
    if (!answer) return Fail(answer.error());
    const SetupPdu& resp = answer->first;
    switch (resp.CmdResponse) {
      case kSetupOk:
        // The test address is the host that answered, with the port named in the answer.
        c.test = answer->second.WithPort(resp.TestPort);
        return Ok();
      case kSetupJumboMismatch:
        if (jumbo_toggled) return Fail(SetupError(resp.CmdResponse));
        jumbo_toggled = true;
        modifiers ^= kModJumbo;
        break;
      case kSetupTraditionalMtuMismatch:
        if (mtu_toggled) return Fail(SetupError(resp.CmdResponse));
        mtu_toggled = true;
        modifiers ^= kModTraditionalMtu;
        break;
      default:
        return Fail(SetupError(resp.CmdResponse));
    }
    log::Debug("udpst setup renegotiated", {{"conn", c.index}, {"modifiers", modifiers}});
  }
}

Status Activate(Conn& c, const Context& ctx) {
  ActivationPdu req;
  req.CmdRequest = c.direction == udpst::Direction::kDownstream ? kCmdDownstream : kCmdUpstream;
  req.TestIntTime = static_cast<std::uint16_t>(c.sh->test_seconds);
  auto answer = Exchange<ActivationPdu>(c, ctx, Encode(req), kActivationChecksumOffset, c.test, DecodeActivation);
  if (!answer) return Fail(answer.error());
  const ActivationPdu& resp = answer->first;
  if (resp.CmdResponse != kActivationAccepted) {
    return Failf("test activation rejected by server (response {})", resp.CmdResponse);
  }
  // A trial interval of 0 means 50 ms.
  c.trialInt = std::chrono::milliseconds(resp.TrialInt == 0 ? 50 : resp.TrialInt);
  c.testIntTime = resp.TestIntTime;
  // Periods outside 100–10000 ms fall back to 1000. Test time 1 s with a 200 ms period gives
  // maxSubInts 1000 / 200 = 5.
  int period_ms = resp.SubIntPeriod >= 100 && resp.SubIntPeriod <= 10000 ? resp.SubIntPeriod : 1000;
  c.subIntPeriod = std::chrono::milliseconds(period_ms);
  c.maxSubInts = c.testIntTime * 1000 / period_ms;
  if (c.direction == udpst::Direction::kUpstream) c.sr = SanitizeRate(resp.SR);
  // The base from which Downstream and ReadStatuses judge whether the full test time has passed.
  c.activated = c.clock->SteadyNow();
  return Ok();
}

Status SendStatus(Conn& c, Receiver& r, const Context& ctx, SteadyTime now) {
  StatusPdu pdu;
  // When the receiver has no status due, nothing is sent. AfterStatus runs only after a successful
  // send.
  if (!r.NextStatus(now, c.clock->Now(), &pdu)) return Ok();
  if (auto s = SendPdu(c, Encode(pdu), kStatusChecksumOffset, c.test, ctx); !s) return s;
  r.AfterStatus(now);
  return Ok();
}

Status Downstream(Conn& c, const Context& ctx) {
  SteadyTime now = c.clock->SteadyNow();
  Receiver r({c.trialInt, c.subIntPeriod, c.opts().RxStoppedAfter}, now, [&c](const SubIntStats& s) { c.Report(s); });
  SteadyTime last_load = now;
  DeadlineFd deadline(c.clock);
  // The deadline doubles as the status timer: one status per trial interval.
  deadline.Arm(now + c.trialInt);
  const Duration test_time = std::chrono::seconds(c.testIntTime);
  // The 64 KiB read buffer in slots: only a load's header is read, so a
  // datagram longer than its slot still counts with its full size.
  std::array<Datagram, kReadBufferSize / kLoadSlotSize> batch;
  std::size_t count = 0, next = 0;
  for (;;) {
    // Reads a new batch only once the last one is used up. A timeout leaves count 0, so the loop
    // still reaches the deadline checks.
    if (next == count) {
      next = count = 0;
      auto n = c.pc->RecvBatch(c.buf, kLoadSlotSize, batch, ctx, deadline);
      if (!n && !Is(n.error(), ErrTimeout())) return Fail(n.error());
      if (n) count = *n;
    }
    // One datagram per pass, so the stop code and the status deadline are
    // looked at after each.
    if (next < count) {
      const Datagram& d = batch[next];
      // The slice is clipped to its slot, while d.size keeps the datagram's full length.
      std::span<const std::uint8_t> bytes(c.buf.data() + next * kLoadSlotSize, std::min(d.size, kLoadSlotSize));
      ++next;
      if (d.from == c.test) {
        if (auto h = DecodeLoad(bytes)) {
          now = c.clock->SteadyNow();
          r.OnLoad(*h, now, c.clock->Now());
          last_load = now;
        }
      }
    }
    // A stop code ends the loop after one final status, which echoes the code.
    if (r.StopCode() != 0) return SendStatus(c, r, ctx, c.clock->SteadyNow());
    // Ending early on the context returns Ok; RunConnection decides whether that was a failure.
    if (ctx.Done()) return Ok();
    if (!deadline.Passed()) continue;
    now = c.clock->SteadyNow();
    // After a TrafficGap of silence, it is a success only if the last load came at least the test
    // time after activation. A 1 s test whose load stopped 1.05 s in succeeds.
    if (now - last_load >= c.opts().TrafficGap) {
      // Silence after the full test time is the normal end of a test.
      if (last_load - c.activated >= test_time) return Ok();
      return Fail(ErrNoTrafficReceived());
    }
    if (auto s = SendStatus(c, r, ctx, now); !s) return s;
    // Rearmed from now, so a late wake-up does not produce a burst of catch-up statuses.
    deadline.Arm(now + c.trialInt);
  }
}

// Reads the server's statuses until a stop code (true), a silence or the
// end of ctx (false), or an error.
vyn::Result<bool> ReadStatuses(Conn& c, const Context& ctx, SenderState& st) {
  // Seeded from the time Upstream started the sender, so silence from the very start is measured
  // from there.
  SteadyTime last_valid;
  {
    std::lock_guard lock(st.mu);
    last_valid = st.pduRxTime;
  }
  std::uint32_t last_sub_int = 0;
  const Duration test_time = std::chrono::seconds(c.testIntTime);
  DeadlineFd deadline(c.clock);
  for (;;) {
    // Rearmed after every status, so the gap counts from the last valid one.
    deadline.Arm(c.clock->SteadyNow() + c.opts().TrafficGap);
    std::optional<StatusPdu> status;
    while (!status) {
      auto d = c.pc->Recv(c.buf, ctx, deadline);
      if (!d) {
        if (!Is(d.error(), ErrTimeout())) return Fail(d.error());
        // A silence before the test time is covered is a failure. A silence after it, or an ended
        // context, just ends reading without a stop.
        if (!ctx.Done() && last_valid - c.activated < test_time) return Fail(ErrNoTrafficReceived());
        return false;
      }
      if (!(d->from == c.test)) continue;
      status = DecodeStatus(std::span<const std::uint8_t>(c.buf.data(), d->size));
    }
    SteadyTime now = c.clock->SteadyNow();
    last_valid = now;
    // Passes the status to the sender's shared state before the stop and sub-interval checks.
    st.OnStatus(*status, now);
    if (status->TestAction != 0) return true;
    // Reports only when the sub-interval number changes; a first status with number 0 is never
    // reported.
    if (status->SubIntSeqNo != last_sub_int) {
      last_sub_int = status->SubIntSeqNo;
      c.Report(status->SisSav);
    }
  }
}

Status Upstream(Conn& c, const Context& ctx) {
  // State shared between the send loop's Sender and this thread's status reads, guarded by its
  // mutex.
  auto st = std::make_shared<SenderState>();
  st->sr = c.sr;
  st->pduRxTime = c.clock->SteadyNow();
  // Cancelling the sender also ends any wait of its writer for buffer space.
  auto [sender_ctx, cancel_sender] = WithCancel(ctx);
  auto writer = std::make_unique<SocketWriter>(c.pc, c.test, ctx, sender_ctx);
  auto sender =
      std::make_shared<Sender>(st, std::move(writer), c.pc->Family() == AF_INET6, c.sh->rnd, c.opts().RxStoppedAfter);
  sender->SetChecksums(c.opts().SendChecksums);
  // From here on, the shared send loop drives the sender, not this thread.
  c.sh->send_loop->Add(sender);

  auto stopped = ReadStatuses(c, ctx, *st);
  // On an error or a stop-less end, the sender is cancelled so Wait returns. On a stop code it is
  // left to finish, and its last datagram echoes the code.
  if (!stopped || !*stopped) {
    sender->Cancel();
    cancel_sender();
  }
  Status sent = sender->Wait();
  // A read error takes precedence over the sender's result.
  if (!stopped) return Fail(stopped.error());
  return sent;
}

}  // namespace

Error SetupError(std::uint8_t code) {
  switch (code) {
    case kSetupBadVersion:
      return Errorf("server rejected protocol version {}", kProtocolVersion);
    case kSetupJumboMismatch:
      return Error::New("jumbo datagram setting does not match server");
    case kSetupMaxBandwidthRequired:
      return Error::New("server requires a max bandwidth");
    case kSetupCapacityExceeded:
      return Error::New("server capacity exceeded");
    case kSetupTraditionalMtuMismatch:
      return Error::New("traditional MTU setting does not match server");
    case kSetupBadMultiConnection:
      return Error::New("server rejected multi-connection parameters");
    case kSetupAllocationFailure:
      return Error::New("server connection allocation failure");
    default:
      // A range of response codes all mean authentication is required; the tests use 4 and 8.
      if (code >= kSetupAuthFirst && code <= kSetupAuthLast) {
        return Errorf("server requires authentication (response {})", code);
      }
      return Errorf("unexpected setup response {}", code);
  }
}

Status RunConnection(const Context& ctx, int index, const TestShared& shared) {
  Conn c;
  c.index = index;
  c.sh = &shared;
  c.clock = ctx.GetClock();
  c.direction = shared.direction;
  c.control = shared.server;
  // The header overhead depends on the server's address family.
  c.overhead = shared.server.IsV6() ? kOverheadV6 : kOverheadV4;
  auto sock = UdpSocket::Open(shared.server.Family(), shared.options.SocketBufferBytes);
  if (!sock) return Fail(sock.error());
  c.pc = std::move(*sock);

  Status st = Setup(c, ctx);
  if (st) st = Activate(c, ctx);
  // A setup or activation failure after the context ended is reported as Ok; the reason for the
  // end comes from elsewhere.
  if (!st) return ctx.Done() ? Ok() : st;
  // The test phase gets the negotiated test time plus TestSlack before its context ends.
  auto [test_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(c.testIntTime) + shared.options.TestSlack);
  st = c.direction == udpst::Direction::kDownstream ? Downstream(c, test_ctx) : Upstream(c, test_ctx);
  // Whatever failed after the time limit or a cancellation is a side effect
  // of the end, not a fault of the test.
  bool ended = test_ctx.Done();
  cancel();
  return ended ? Ok() : st;
}

}  // namespace vyn::udpst
