/*
 * Provides a loopback test server that answers a client's control and test exchanges, for tests to
 * script. FakeServer's control thread reads the control socket and keeps every datagram. It routes
 * each setup request to a Session chosen by client address; the first time an address is seen, it
 * creates the Session and starts the handler for it on its own thread. A Session's setup queue
 * feeds NextSetup, and its test socket carries activations, statuses and load. Datagrams received
 * on the test socket are decoded and counted into a SessionLog under the session's mutex.
 * ServeDownstream and ServeUpstream play the server side of a whole test, paced by the steady
 * clock, and finish with a stop exchange when the plan has a stop code.
 */
#include "sensor/pkg/udpst/testing/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sensor/pkg/udpst/timeutil.h"

namespace vyn::udpst::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up by one millisecond so that a poll given this timeout does not wake just before the
// deadline. For example, 2.4 ms left truncates to 2 and becomes 3; a deadline already passed gives
// 0.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

WireStamp WallStamp() { return ToWire(std::chrono::system_clock::now()); }

}  // namespace

// Throws if the socket cannot be created or bound. Binding to port 0 on loopback lets the kernel
// choose a free port, which getsockname then reads back into local_.
ServerSocket::ServerSocket(int family) {
  fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int buf = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  auto bind_to = Addr::FromIP(family == AF_INET6 ? "::1" : "127.0.0.1", 0);
  if (::bind(fd_, bind_to->Sockaddr(), bind_to->Len()) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  local_ = *Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

ServerSocket::~ServerSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void ServerSocket::SendTo(std::span<const std::uint8_t> data, const Addr& to) {
  while (::sendto(fd_, data.data(), data.size(), 0, to.Sockaddr(), to.Len()) < 0 && errno == EINTR) {
  }
}

std::optional<std::pair<std::vector<std::uint8_t>, Addr>> ServerSocket::Recv(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return std::pair{std::move(buf), *Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)};
    }
    // EINTR goes back to waiting; any other receive error ends the call with nothing.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
    int wait = RemainingMs(deadline);
    if (Clock::now() >= deadline) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, wait);
  }
}

ActivationPdu AcceptedActivation(std::uint16_t test_seconds, std::uint16_t trial_ms, std::uint16_t sub_int_ms,
                                 SendingRate sr) {
  ActivationPdu a;
  a.CmdResponse = kActivationAccepted;
  a.TestIntTime = test_seconds;
  a.TrialInt = trial_ms;
  a.SubIntPeriod = sub_int_ms;
  a.SR = sr;
  return a;
}

// test_ and forged_ each bind their own loopback port, so anything sent from forged_ reaches the
// client from a different source port than the test socket.
Session::Session(int family, Addr client, bool checksums)
    : family_(family), client_(client), checksums_(checksums), test_(family), forged_(family) {}

void Session::PushSetup(const SetupPdu& s) {
  {
    std::lock_guard lock(mu_);
    // setups_ is the queue that NextSetup consumes, while log_.setups keeps every request for
    // later inspection.
    setups_.push_back(s);
    log_.setups.push_back(s);
  }
  // The notify happens after the lock is released, so a woken NextSetup can take the mutex at
  // once.
  setup_cv_.notify_all();
}

std::optional<SetupPdu> Session::NextSetup(Millis timeout) {
  std::unique_lock lock(mu_);
  // Returns nullopt when no setup arrives within the timeout; otherwise setups are handed out in
  // arrival order.
  if (!setup_cv_.wait_for(lock, timeout, [&] { return !setups_.empty(); })) return std::nullopt;
  SetupPdu s = setups_.front();
  setups_.pop_front();
  return s;
}

template <std::size_t N>
void Session::Send(std::array<std::uint8_t, N> bytes, std::size_t checksum_offset, ServerSocket& from) {
  // The checksum is set on this local copy after encoding, so it covers the final bytes.
  if (checksums_) SetChecksum(bytes, checksum_offset);
  from.SendTo(bytes, client_);
}

void Session::AnswerSetup(const SetupPdu& request, std::uint8_t code) {
  SetupPdu a = request;
  a.CmdResponse = code;
  // Only an accepted setup advertises the test socket's port; any other code answers with port 0.
  a.TestPort = code == kSetupOk ? TestPort() : 0;
  Send(Encode(a), kSetupChecksumOffset, *control_);
}

void Session::AnswerSetupForged(const SetupPdu& request, std::uint8_t code) {
  SetupPdu a = request;
  a.CmdResponse = code;
  // Advertises the forged socket's port and sends from that socket, which points the client at a
  // port other than the test socket.
  a.TestPort = forged_.Local().Port();
  Send(Encode(a), kSetupChecksumOffset, forged_);
}

void Session::Record(const std::vector<std::uint8_t>& d) {
  std::lock_guard lock(mu_);
  // The bytes are tried as an activation, then a status, then a load, and the first decoder that
  // accepts them decides. The first raw copy of each kind is kept.
  if (auto a = DecodeActivation(d)) {
    log_.activations.push_back(*a);
    if (log_.raw_activation.empty()) log_.raw_activation = d;
  } else if (auto s = DecodeStatus(d)) {
    log_.statuses.push_back(*s);
    if (log_.raw_status.empty()) log_.raw_status = d;
  } else if (auto l = DecodeLoad(d)) {
    if (log_.raw_load.empty()) log_.raw_load = d;
    log_.loads++;
    log_.load_bytes += d.size();
    log_.last_load = *l;
    // The latest load with a non-zero action is kept as the echo of a stop request.
    if (l->TestAction != 0) log_.stop_echo = *l;
  }
}

std::optional<ActivationPdu> Session::NextActivation(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto d = test_.Recv(Millis(RemainingMs(deadline)));
    // Datagrams from other addresses are dropped without being recorded. Datagrams from the client
    // that are not activations are still recorded, and the wait goes on.
    if (!d || !(d->second == client_)) continue;
    Record(d->first);
    if (auto a = DecodeActivation(d->first)) return a;
  }
  return std::nullopt;
}

void Session::AnswerActivation(ActivationPdu answer) {
  answer.PDUID = kActivationPduId;
  // AnswerActivationForged, unlike this method, leaves ProtocolVer as the caller set it.
  answer.ProtocolVer = kProtocolVersion;
  Send(Encode(answer), kActivationChecksumOffset, test_);
}

void Session::AnswerActivationForged(ActivationPdu answer) {
  answer.PDUID = kActivationPduId;
  Send(Encode(answer), kActivationChecksumOffset, forged_);
}

// Runs the two-step handshake: accepts the next setup, then waits on the test socket for an
// activation and answers it with answer. Returns false when either request does not arrive in
// time.
bool Session::Accept(ActivationPdu answer) {
  auto setup = NextSetup();
  if (!setup) return false;
  AnswerSetup(*setup, kSetupOk);
  if (!NextActivation()) return false;
  AnswerActivation(answer);
  return true;
}

void Session::SendLoad(LoadHdr hdr, std::size_t size) {
  // The buffer is at least one full header long; every byte after the header stays zero.
  std::vector<std::uint8_t> buf(std::max<std::size_t>(size, kLoadHdrSize));
  hdr.PDUID = kLoadPduId;
  auto h = Encode(hdr);
  if (checksums_) SetChecksum(h, kLoadChecksumOffset);
  std::copy(h.begin(), h.end(), buf.begin());
  test_.SendTo(buf, client_);
}

std::optional<StatusPdu> Session::NextStatus(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto d = test_.Recv(Millis(RemainingMs(deadline)));
    if (!d || !(d->second == client_)) continue;
    Record(d->first);
    if (auto s = DecodeStatus(d->first)) return s;
  }
  return std::nullopt;
}

void Session::SendStatus(StatusPdu s) {
  s.PDUID = kStatusPduId;
  Send(Encode(s), kStatusChecksumOffset, test_);
}

std::optional<ReceivedLoad> Session::NextLoad(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto d = test_.Recv(Millis(RemainingMs(deadline)));
    if (!d || !(d->second == client_)) continue;
    Record(d->first);
    if (auto l = DecodeLoad(d->first)) return ReceivedLoad{*l, d->first.size()};
  }
  return std::nullopt;
}

void Session::SendRaw(std::span<const std::uint8_t> data, bool forged) {
  (forged ? forged_ : test_).SendTo(data, client_);
}

void Session::ServeDownstream(const LoadPlan& plan) {
  constexpr std::size_t kBatch = 64;
  // Every datagram has this same size, never smaller than the header, and all share one zeroed
  // filler.
  const std::size_t size = std::max<std::size_t>(plan.payload, kLoadHdrSize);
  std::vector<std::uint8_t> filler(size);
  std::vector<std::array<std::uint8_t, kLoadHdrSize>> hdrs(kBatch);
  std::vector<std::uint8_t> rbuf(65536);
  WireStamp echo{};
  Clock::time_point last_status{};
  bool have_status = false;
  std::uint32_t seq = 0;

  // Waits up to wait_ms for the test socket to become readable, then reads everything queued
  // without blocking. Every datagram is recorded. Each status refreshes the timestamp echoed in
  // later load headers and the time it arrived.
  auto drain_statuses = [&](int wait_ms) {
    pollfd p{test_.Fd(), POLLIN, 0};
    if (wait_ms > 0) ::poll(&p, 1, wait_ms);
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n =
          ::recvfrom(test_.Fd(), rbuf.data(), rbuf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) return;
      std::vector<std::uint8_t> d(rbuf.begin(), rbuf.begin() + n);
      Record(d);
      if (auto s = DecodeStatus(d)) {
        echo = {s->SpduTimeSec, s->SpduTimeNsec};
        last_status = Clock::now();
        have_status = true;
      }
    }
  };
  // All datagrams in a burst share one header and one send time and differ only in SeqNo. seq
  // advances for each datagram that is built, whether or not sendmmsg accepts it.
  auto send_burst = [&](int count, std::uint8_t action) {
    LoadHdr h;
    h.TestAction = action;
    h.PayloadSize = static_cast<std::uint16_t>(size);
    h.SpduTimeSec = echo.sec;
    h.SpduTimeNsec = echo.nsec;
    if (have_status) {
      auto since = Clock::now() - last_status;
      // A response delay is reported only for a status received within the last second, rounded to
      // whole milliseconds; otherwise the header's default is kept.
      if (since < std::chrono::seconds(1)) h.StatusRespDelay = static_cast<std::uint16_t>(RoundMs(since));
    }
    WireStamp now = WallStamp();
    h.SendTimeSec = now.sec;
    h.SendTimeNsec = now.nsec;
    while (count > 0) {
      std::size_t n = std::min<std::size_t>(kBatch, static_cast<std::size_t>(count));
      mmsghdr msgs[kBatch];
      iovec iov[kBatch][2];
      for (std::size_t k = 0; k < n; ++k) {
        h.SeqNo = ++seq;
        hdrs[k] = Encode(h);
        if (checksums_) SetChecksum(hdrs[k], kLoadChecksumOffset);
        iov[k][0] = {hdrs[k].data(), kLoadHdrSize};
        iov[k][1] = {filler.data(), size - kLoadHdrSize};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(client_.Sockaddr());
        msgs[k].msg_hdr.msg_namelen = client_.Len();
        msgs[k].msg_hdr.msg_iov = iov[k];
        msgs[k].msg_hdr.msg_iovlen = 2;
      }
      std::size_t sent = 0;
      while (sent < n) {
        int r = ::sendmmsg(test_.Fd(), msgs + sent, static_cast<unsigned>(n - sent), 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          // Any other error drops the rest of this batch, and count still goes down by n.
          break;
        }
        sent += static_cast<std::size_t>(r);
      }
      count -= static_cast<int>(n);
    }
  };

  // Writes the number of load datagrams built into the log on every return path, the early returns
  // included.
  struct CountSent {
    Session* s;
    std::uint32_t& seq;
    ~CountSent() {
      std::lock_guard lock(s->mu_);
      s->log_.loads_sent = seq;
    }
  } count_sent{this, seq};

  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < plan.duration) {
    // A zero interval sends bursts back to back and drains statuses between them without waiting.
    if (plan.interval.count() == 0) {
      send_burst(plan.burst, 0);
      drain_statuses(0);
      continue;
    }
    if (Clock::now() >= next) {
      send_burst(plan.burst, 0);
      // next moves forward by the interval, not from now, so a late wake-up is caught up in later
      // passes. Example: with a 10 ms interval and 35 ms of lateness, the due burst is sent and
      // next is still 25 ms behind, so the next three passes each send a burst without waiting.
      next += plan.interval;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    drain_statuses(wait > 0 ? static_cast<int>(wait) : 0);
  }
  if (plan.stop_code == 0) return;
  // Sends a single stop-coded datagram about every 10 ms until the latest recorded status carries
  // the same code or 3 s have passed.
  auto stop_deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < stop_deadline) {
    send_burst(1, plan.stop_code);
    drain_statuses(10);
    std::lock_guard lock(mu_);
    if (!log_.statuses.empty() && log_.statuses.back().TestAction == plan.stop_code) return;
  }
}

void Session::ServeUpstream(const StatusPlan& plan) {
  constexpr std::size_t kBatch = 64;
  // Each 9216-byte slot is larger than the 8972-byte payload limit, so one load datagram fits in
  // one slot.
  constexpr std::size_t kSlot = 9216;
  std::vector<std::uint8_t> bufs(kBatch * kSlot);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];
  std::uint64_t cur_datagrams = 0, cur_bytes = 0;

  // Receives in batches until the given time and waits on the socket when nothing is queued. Only
  // decodable load datagrams are counted and logged here, from any source; everything else is
  // discarded.
  auto receive_until = [&](Clock::time_point until) {
    for (;;) {
      for (std::size_t k = 0; k < kBatch; ++k) {
        iov[k] = {bufs.data() + k * kSlot, kSlot};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        msgs[k].msg_hdr.msg_name = &from[k];
        msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      }
      int n = ::recvmmsg(test_.Fd(), msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        int wait = RemainingMs(until);
        if (Clock::now() >= until) return;
        pollfd p{test_.Fd(), POLLIN, 0};
        ::poll(&p, 1, wait);
        continue;
      }
      std::lock_guard lock(mu_);
      for (int k = 0; k < n; ++k) {
        std::span<const std::uint8_t> d(bufs.data() + static_cast<std::size_t>(k) * kSlot, msgs[k].msg_len);
        auto l = DecodeLoad(d);
        if (!l) continue;
        if (log_.raw_load.empty()) log_.raw_load.assign(d.begin(), d.end());
        log_.loads++;
        log_.load_bytes += d.size();
        log_.last_load = *l;
        if (l->TestAction != 0) log_.stop_echo = *l;
        cur_datagrams++;
        // Adds the payload size the header claims, not the number of bytes received.
        cur_bytes += l->PayloadSize;
      }
      if (Clock::now() >= until) return;
    }
  };

  const auto start = Clock::now();
  auto next_status = start + plan.trial_int;
  auto sub_start = start;
  std::uint32_t spdu_seq = 0, sub_seq = 0;
  SubIntStats sis;
  while (Clock::now() - start < plan.duration) {
    receive_until(next_status);
    auto now = Clock::now();
    // The counters roll into sis only once a full sub-interval has passed, and the statuses in
    // between repeat the last snapshot. Example: with a 50 ms trial interval and a 1 s period,
    // about 20 statuses carry the same sub_seq and counts.
    if (now - sub_start >= plan.sub_int_period) {
      sub_seq++;
      sis = SubIntStats{};
      sis.RxDatagrams = static_cast<std::uint32_t>(cur_datagrams);
      sis.RxBytes = cur_bytes;
      sis.DeltaTime = static_cast<std::uint32_t>(RoundUs(now - sub_start));
      cur_datagrams = cur_bytes = 0;
      sub_start = now;
    }
    StatusPdu s;
    s.SpduSeqNo = ++spdu_seq;
    s.SR = plan.rate;
    s.SubIntSeqNo = sub_seq;
    s.SisSav = sis;
    WireStamp w = WallStamp();
    s.SpduTimeSec = w.sec;
    s.SpduTimeNsec = w.nsec;
    SendStatus(s);
    // Each status is scheduled from the previous one, not from now, which keeps statuses on a
    // fixed grid.
    next_status += plan.trial_int;
  }
  if (plan.stop_code == 0) return;
  auto stop_deadline = Clock::now() + std::chrono::seconds(3);
  // Sends a stop-coded status once per trial interval until a load with a non-zero action has been
  // seen or 3 s have passed.
  while (Clock::now() < stop_deadline) {
    StatusPdu s;
    s.SpduSeqNo = ++spdu_seq;
    s.TestAction = plan.stop_code;
    s.SubIntSeqNo = sub_seq;
    SendStatus(s);
    receive_until(Clock::now() + plan.trial_int);
    std::lock_guard lock(mu_);
    if (log_.stop_echo) return;
  }
}

SessionLog Session::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

FakeServer::FakeServer(int family, Handler handler, bool checksums)
    : family_(family), handler_(std::move(handler)), checksums_(checksums), control_(family) {
  // The body runs after the member initializers, so control_ and the other members already exist
  // when the thread starts.
  control_thread_ = std::thread([this] { ControlLoop(); });
}

FakeServer::~FakeServer() {
  // ControlLoop sees the flag within one 20 ms receive timeout. Handlers are joined only after the
  // control thread has ended, so no new handler can be added during that join.
  stop_.store(true);
  control_thread_.join();
  Wait();
}

void FakeServer::Wait() {
  std::vector<std::thread> threads;
  // Repeats until the list comes back empty, because the control thread can add handler threads
  // while earlier ones are being joined.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      threads.swap(handlers_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

std::vector<std::shared_ptr<Session>> FakeServer::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::vector<std::vector<std::uint8_t>> FakeServer::ControlDatagrams() {
  std::lock_guard lock(mu_);
  return control_datagrams_;
}

void FakeServer::ControlLoop() {
  while (!stop_.load()) {
    auto d = control_.Recv(Millis(20));
    if (!d) continue;
    std::lock_guard lock(mu_);
    control_datagrams_.push_back(d->first);
    auto setup = DecodeSetup(d->first);
    if (!setup) continue;
    std::shared_ptr<Session> session;
    for (auto& s : sessions_) {
      // Matching by client address sends all of a client's setup requests to the same session.
      if (s->Client() == d->second) session = s;
    }
    if (!session) {
      session = std::make_shared<Session>(family_, d->second, checksums_);
      // control_ is set before the handler thread starts, so AnswerSetup always has the control
      // socket to reply from.
      session->control_ = &control_;
      sessions_.push_back(session);
      handlers_.emplace_back([this, session] { handler_(*session); });
    }
    // The push happens while mu_ is held, and the new session is already listed in Sessions() by
    // then.
    session->PushSetup(*setup);
  }
}

}  // namespace vyn::udpst::testing
