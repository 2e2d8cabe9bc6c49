// A non-blocking UDP socket whose waits can be woken.
//
// Reads and sends that must wait poll the socket together with the
// Context's descriptor (and, for reads, a deadline descriptor), so ending a
// context wakes every blocked call at once. The descriptor itself is closed
// only by the destructor, after everyone using it has stopped: closing a
// descriptor another thread is blocked on would let the number be reused
// under it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/udpst/addr.h"

namespace vyn::udpst {

// "i/o timeout": the read deadline passed (or the context ended) first.
const Error& ErrTimeout();
// "use of closed network connection": the connection's context ended, so its
// socket counts as closed for every further read or send.
const Error& ErrClosed();

// A descriptor that becomes readable once the clock reaches a deadline. The
// clock's timer is armed once per deadline, not once per wait, so a reader
// that polls after every datagram costs nothing extra.
class DeadlineFd {
 public:
  explicit DeadlineFd(std::shared_ptr<Clock> clock);
  ~DeadlineFd();
  DeadlineFd(const DeadlineFd&) = delete;
  DeadlineFd& operator=(const DeadlineFd&) = delete;

  // Arms for t (a no-op when already armed for t).
  void Arm(SteadyTime t);
  bool Passed() const { return clock_->SteadyNow() >= deadline_; }
  SteadyTime Deadline() const { return deadline_; }
  int Fd() const { return fd_; }
  const std::shared_ptr<Clock>& GetClock() const { return clock_; }

 private:
  void Disarm();

  std::shared_ptr<Clock> clock_;
  int fd_ = -1;
  SteadyTime deadline_{};
  TimerId timer_ = 0;
  bool armed_ = false;
};

struct Datagram {
  std::size_t size = 0;
  Addr from;
};

class UdpSocket {
 public:
  // Opens a socket of the family on an ephemeral port with the given send
  // and receive buffer sizes. The kernel may grant less than asked (the
  // limits net.core.rmem_max/wmem_max); the granted sizes are logged.
  static vyn::Result<std::unique_ptr<UdpSocket>> Open(int family, int buffer_bytes);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int Fd() const { return fd_; }
  int Family() const { return family_; }
  vyn::Result<Addr> LocalAddr() const;
  int RecvBufferBytes() const { return rcvbuf_; }
  int SendBufferBytes() const { return sndbuf_; }

  // Receives one datagram. Returns ErrTimeout when the deadline passes or
  // ctx ends while nothing is queued (callers tell the two apart through
  // ctx.Done()); a datagram already queued is returned even then, except
  // that an ended ctx wins.
  vyn::Result<Datagram> Recv(std::span<std::uint8_t> buf, const Context& ctx, DeadlineFd& deadline);

  // Receives up to buf.size() / slot datagrams at once into consecutive
  // slots of buf (datagram i starts at i * slot). A datagram longer than its
  // slot is cut, but its size is the full length. Waits like Recv for the
  // first datagram; returns how many arrived.
  vyn::Result<std::size_t> RecvBatch(std::span<std::uint8_t> buf, std::size_t slot, std::span<Datagram> out,
                                     const Context& ctx, DeadlineFd& deadline);

  // Sends one datagram, waiting for buffer space when the socket is full.
  // ErrClosed when ctx has ended.
  Status SendTo(std::span<const std::uint8_t> data, const Addr& to, const Context& ctx);

  // Sends datagrams made of a 32-byte header each and a shared filler
  // (datagram i is headers[i] + the first sizes[i]-32 filler bytes), in as
  // few system calls as the kernel allows. Waits for buffer space when the
  // socket is full. Stops with ErrClosed once ctx has ended; other send
  // errors skip that datagram. `abandon` (may be null) also ends a wait,
  // dropping the rest of the batch without an error.
  Status SendBatch(std::span<const std::array<std::uint8_t, 32>> headers, std::span<const std::uint16_t> sizes,
                   std::span<const std::uint8_t> filler, const Addr& to, const Context& ctx, const Context* abandon);

 private:
  UdpSocket(int fd, int family) : fd_(fd), family_(family) {}
  // Waits for events on the socket; false when ctx (or abandon) ended first.
  bool WaitWritable(const Context& ctx, const Context* abandon);

  int fd_ = -1;
  int family_ = 0;
  int rcvbuf_ = 0;
  int sndbuf_ = 0;
};

}  // namespace vyn::udpst
