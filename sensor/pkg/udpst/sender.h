// Upstream load sender: the server-dictated sending rate, paced bursts and
// the one loop that drives the senders of all connections of a test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/random.h"
#include "sensor/pkg/base/task.h"
#include "sensor/pkg/udpst/addr.h"
#include "sensor/pkg/udpst/pdu.h"
#include "sensor/pkg/udpst/socket.h"

namespace vyn::udpst {

inline constexpr std::uint32_t kMaxTxInterval = 1'000'000;  // µs
inline constexpr std::uint32_t kMaxPayload = 8972;
inline constexpr std::uint32_t kMaxBurst = 100;
// Shortest interval the sender honours. Rates are built from 100 µs and
// 1 ms timers; a shorter interval only makes the 5 ms catch-up issue
// thousands of bursts per step.
inline constexpr std::uint32_t kMinTxInterval = 100;  // µs
inline constexpr Duration kCatchUpWindow = std::chrono::milliseconds(5);
inline constexpr Duration kMaxLoopSleep = std::chrono::milliseconds(1);

// Drops out-of-range values: an interval above 1 s, a payload or add-on
// above 8972 bytes, a burst above 100 datagrams each become 0.
SendingRate SanitizeRate(SendingRate r);

// The size of one datagram for a configured payload value (top bit: draw
// at random). Over IPv6 sizes above 51 shrink by 20, because rates assume
// IPv4 headers. Sizes below 32 are not sent.
std::uint32_t PayloadSize(std::uint32_t configured, bool ipv6, Random& rnd);

// State the status reader hands to the sender.
struct SenderState {
  std::mutex mu;
  SendingRate sr;
  std::uint8_t testAction = 0;
  std::uint32_t spduSeqNo = 0;
  std::uint16_t spduSeqErr = 0;
  std::uint32_t spduTimeSec = 0;
  std::uint32_t spduTimeNsec = 0;
  SteadyTime pduRxTime{};

  // Applies an accepted status that arrived at now.
  void OnStatus(const StatusPdu& s, SteadyTime now);
};

// Where a sender's datagrams go: headers[i] followed by filler, sizes[i]
// bytes in all. Only ErrClosed is an error; other losses are the path's.
class DatagramWriter {
 public:
  virtual ~DatagramWriter() = default;
  virtual Status Write(std::span<const LoadHdrBytes> headers, std::span<const std::uint16_t> sizes) = 0;
};

// Writes to a connection's socket. `conn` is the connection's context (its
// end closes the socket for sending); `abandon` ends waits for buffer space
// without an error once the sender is cancelled.
class SocketWriter : public DatagramWriter {
 public:
  SocketWriter(std::shared_ptr<UdpSocket> sock, Addr to, Context conn, Context abandon)
      : sock_(std::move(sock)), to_(to), conn_(std::move(conn)), abandon_(std::move(abandon)) {}
  Status Write(std::span<const LoadHdrBytes> headers, std::span<const std::uint16_t> sizes) override;

 private:
  std::shared_ptr<UdpSocket> sock_;
  Addr to_;
  Context conn_;
  Context abandon_;
};

class Sender {
 public:
  Sender(std::shared_ptr<SenderState> st, std::unique_ptr<DatagramWriter> w, bool ipv6, std::shared_ptr<Random> rnd,
         Duration rx_stopped_after = std::chrono::seconds(1));

  // Schedules the first burst of each active stream 5 to 50 ms ahead.
  void Start(SteadyTime now);

  struct Step {
    bool finished = false;
    std::optional<SteadyTime> next;  // when the sender is next due
  };
  Step Run(SteadyTime now, WallTime wall);

  void Cancel() { cancelled_.store(true); }
  // Fails the sender from outside (the loop ending under it).
  void Abort(const Error& err) { Deliver(Fail(err)); }
  // Waits for the sender's result.
  Status Wait();
  std::uint32_t SeqNo() const { return seq_no_; }
  // Fill in header checksums (off by default: the client sends 0).
  void SetChecksums(bool on) { checksums_ = on; }

 private:
  Status TransmitStream(std::uint32_t interval, std::optional<SteadyTime>& due, SteadyTime now, std::uint32_t payload,
                        std::uint32_t burst, std::uint32_t addon);
  Status WriteBursts(std::uint64_t bursts, std::uint32_t payload, std::uint32_t burst, std::uint32_t addon);
  void AppendDatagram(std::uint32_t size);
  void Deliver(Status s);

  std::shared_ptr<SenderState> st_;
  std::unique_ptr<DatagramWriter> w_;
  const bool ipv6_;
  std::shared_ptr<Random> rnd_;
  const Duration rx_stopped_after_;

  LoadHdr tmpl_{};
  LoadHdrBytes tmpl_bytes_{};
  bool checksums_ = false;
  std::uint32_t seq_no_ = 0;
  std::optional<SteadyTime> next1_, next2_;
  std::vector<LoadHdrBytes> headers_;
  std::vector<std::uint16_t> sizes_;

  std::atomic<bool> cancelled_{false};
  std::once_flag delivered_;
  std::promise<Status> done_;
  std::future<Status> result_;
};

// Drives all senders of one upstream test from one task: each round starts
// the senders added since the last one, steps every active sender, then
// sleeps until the earliest due time but never longer than 1 ms.
class SendLoop {
 public:
  explicit SendLoop(std::shared_ptr<Clock> clock);
  ~SendLoop();
  SendLoop(const SendLoop&) = delete;
  SendLoop& operator=(const SendLoop&) = delete;

  void Add(std::shared_ptr<Sender> s);
  // Stops the loop and waits for it to exit.
  void Stop();
  // Rounds run so far (wake-ups), for measurements.
  std::uint64_t Rounds() const { return rounds_.load(); }

 private:
  void Loop();
  void SleepUntil(SteadyTime t);

  std::shared_ptr<Clock> clock_;
  const bool real_time_;  // clock_ is the process clock
  std::mutex mu_;
  std::condition_variable wake_;
  bool woken_ = false;
  std::vector<std::shared_ptr<Sender>> added_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> rounds_{0};
  std::shared_ptr<Task> task_;
};

}  // namespace vyn::udpst
