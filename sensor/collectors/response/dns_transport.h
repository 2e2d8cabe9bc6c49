// The transport of our small DNS exchanges, shared by the public-IP lookup
// and the tracking resolver of the web probes: one query to one server over
// UDP and the answer that carries the query's ID. An answer with the TC bit
// (truncated) is asked again over TCP of the same server, with the two-byte
// length in front of each message, within the same time limit.
//
// Header-only, so that collectors share it without linking each other.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::collectors::dnsmsg {

// The TC bit of the header's third byte.
inline constexpr std::uint8_t kTruncatedBit = 0x02;

struct ServerAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// An IPv4 or IPv6 literal and a port; nothing for names (a lookup here would
// leak traffic).
inline std::optional<ServerAddress> MakeServerAddress(const std::string& host, int port) {
  if (port <= 0 || port > 65535) return std::nullopt;
  ServerAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    out.len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return out;
}

namespace transport_detail {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until fd is ready for events, the deadline (if any) passes or ctx
// ends.
inline Status Wait(const Context& ctx, int fd, short events, std::optional<SteadyTime> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up: a time-out is never reported before the deadline, so a
      // caller that checks the deadline afterwards finds it passed.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Fail(Errorf("i/o timeout"));
      timeout = static_cast<int>(left);
    }
    pollfd p[2] = {{fd, events, 0}, {ctx.Fd(), POLLIN, 0}};
    const int n = ::poll(p, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("poll: {}", std::strerror(errno)));
    }
    if (ctx.Done()) return Fail(ctx.Err());
    if (n > 0 && p[0].revents != 0) return Ok();
  }
}

inline bool IsAnswerTo(std::span<const std::uint8_t> m, std::uint16_t id) {
  return m.size() >= 12 && ((m[0] << 8) | m[1]) == id && (m[2] & 0x80) != 0;
}

inline Result<std::vector<std::uint8_t>> OverTCP(const Context& ctx, const ServerAddress& server,
                                                 std::span<const std::uint8_t> query, std::uint16_t id,
                                                 std::optional<SteadyTime> deadline) {
  Fd s{::socket(server.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return Failf("socket: {}", std::strerror(errno));
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&server.ss), server.len) != 0) {
    if (errno != EINPROGRESS) return Failf("dial tcp: {}", std::strerror(errno));
    if (auto st = Wait(ctx, s.fd, POLLOUT, deadline); !st) return Fail(Error::Wrap("dial tcp", st.error()));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Failf("dial tcp: {}", std::strerror(err));
  }
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(query.size() >> 8),
                                   static_cast<std::uint8_t>(query.size())};
  out.insert(out.end(), query.begin(), query.end());
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(s.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Failf("write tcp: {}", std::strerror(errno));
    if (auto st = Wait(ctx, s.fd, POLLOUT, deadline); !st) return Fail(Error::Wrap("write tcp", st.error()));
  }
  // The length, then exactly that many bytes.
  std::vector<std::uint8_t> in(2);
  std::size_t want = 2, have = 0;
  for (bool body = false;;) {
    while (have < want) {
      const ssize_t n = ::recv(s.fd, in.data() + have, want - have, 0);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return Failf("read tcp: connection closed before the answer was complete");
      if (errno != EAGAIN && errno != EINTR) return Failf("read tcp: {}", std::strerror(errno));
      if (auto st = Wait(ctx, s.fd, POLLIN, deadline); !st) return Fail(Error::Wrap("read tcp", st.error()));
    }
    if (body) break;
    want = (static_cast<std::size_t>(in[0]) << 8) | in[1];
    if (want < 12) return Failf("read tcp: answer too short");
    in.assign(want, 0);
    have = 0;
    body = true;
  }
  if (!IsAnswerTo(in, id)) return Failf("read tcp: the answer does not match the query");
  return in;
}

}  // namespace transport_detail

// Sends query (whose ID is id) to server and returns the first answer with
// that ID; other datagrams are skipped. Ends with the deadline when one is
// given, else only with ctx. answered (when given) is set once anything
// came back from the server.
inline Result<std::vector<std::uint8_t>> ExchangeWith(const Context& ctx, const ServerAddress& server,
                                                      std::span<const std::uint8_t> query, std::uint16_t id,
                                                      std::optional<SteadyTime> deadline = std::nullopt,
                                                      bool* answered = nullptr) {
  using transport_detail::Fd;
  Fd s{::socket(server.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return Failf("socket: {}", std::strerror(errno));
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&server.ss), server.len) != 0) {
    return Failf("dial: {}", std::strerror(errno));
  }
  if (::send(s.fd, query.data(), query.size(), 0) < 0) return Failf("write: {}", std::strerror(errno));
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    if (auto st = transport_detail::Wait(ctx, s.fd, POLLIN, deadline); !st) return Fail(st.error());
    const ssize_t got = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Failf("read: {}", std::strerror(errno));
    }
    if (answered) *answered = true;
    const std::span<const std::uint8_t> msg(buf.data(), static_cast<std::size_t>(got));
    if (!transport_detail::IsAnswerTo(msg, id)) continue;  // not our answer: keep waiting for it
    if (msg[2] & kTruncatedBit) {
      auto full = transport_detail::OverTCP(ctx, server, query, id, deadline);
      if (!full) return Fail(Error::Wrap("truncated answer, retry over tcp", full.error()));
      return full;
    }
    buf.resize(static_cast<std::size_t>(got));
    return buf;
  }
}

}  // namespace vyn::collectors::dnsmsg
