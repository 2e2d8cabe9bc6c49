/*
 * Sends one DNS query over UDP per ping and times the wait for the matching answer. BuildQuery
 * encodes the header and question as bytes. IsResponseTo accepts a datagram only when it is a
 * response that carries the query's ID. Ping resolves the address, opens a connected non-blocking
 * socket, sends the query and waits until the deadline, dropping every datagram that is not the
 * answer. NewDNSRoundTripper admits only addresses that end in ":53".
 */
#include "sensor/pkg/anyping/dns.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "sensor/pkg/anyping/errors.h"
#include "sensor/pkg/anyping/icmp_socket.h"
#include "sensor/pkg/anyping/netaddr.h"
#include "sensor/pkg/anyping/sockaddr_linux.h"

namespace vyn::anyping {
namespace dnsmsg {

Result<std::vector<std::uint8_t>> BuildQuery(std::uint16_t id, std::string_view name, std::uint16_t qtype,
                                             std::uint16_t qclass) {
  std::string fqdn(name);
  // Adding the dot makes every label, the last one included, end at a dot, so the find below never
  // returns npos; an empty name becomes "." and encodes the root alone.
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  std::vector<std::uint8_t> msg = {
      static_cast<std::uint8_t>(id >> 8),
      static_cast<std::uint8_t>(id),
      0x00,
      0x00,  // flags: query, RD clear
      0x00,
      0x01,
      0x00,
      0x00,
      0x00,
      0x00,
      0x00,
      0x00,  // one question
  };
  if (fqdn != ".") {
    std::string_view rest(fqdn);
    while (!rest.empty()) {
      auto dot = rest.find('.');
      std::string_view label = rest.substr(0, dot);
      // An empty label comes from two dots in a row, as in "a..b"; labels longer than 63 bytes are
      // refused too.
      if (label.empty() || label.size() > 63) return Failf("invalid DNS name \"{}\"", name);
      msg.push_back(static_cast<std::uint8_t>(label.size()));
      msg.insert(msg.end(), label.begin(), label.end());
      rest.remove_prefix(dot + 1);
    }
  }
  msg.push_back(0);
  // The bytes after the 12-byte header are the encoded name: "a.example" gives
  // 1,'a',7,"example",0, which is 11 bytes here; an encoded name over 255 bytes is refused.
  if (msg.size() - 12 > 255) return Failf("invalid DNS name \"{}\"", name);
  msg.push_back(static_cast<std::uint8_t>(qtype >> 8));
  msg.push_back(static_cast<std::uint8_t>(qtype));
  msg.push_back(static_cast<std::uint8_t>(qclass >> 8));
  msg.push_back(static_cast<std::uint8_t>(qclass));
  return msg;
}

bool IsResponseTo(std::span<const std::uint8_t> msg, std::uint16_t id) {
  if (msg.size() < 12) return false;
  // The ID is the first two bytes, big-endian: 0xbeef arrives as 0xbe, 0xef.
  if (((msg[0] << 8) | msg[1]) != id) return false;
  // The top bit of byte 2 is set only in responses, so an echo of our own query does not count.
  return (msg[2] & 0x80) != 0;
}

}  // namespace dnsmsg

DNSRoundTripper::DNSRoundTripper(std::string address) : address_(std::move(address)) {}

Result<Duration> DNSRoundTripper::Ping(const Context& ctx, Duration timeout) {
  if (ctx.Done()) return Fail(ctx.Err());
  const auto started = std::chrono::steady_clock::now();
  // The deadline runs from the start, so address resolution time counts against the timeout.
  const auto deadline = started + timeout;
  auto server = resolveUDPAddr(ctx, address_);
  if (!server) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(server.error());
  }
  SockAddr to(server->ip, server->port);
  int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Connecting fixes the peer, so recv returns only the server's datagrams, and an ICMP port
  // unreachable for it shows up as an error on recv.
  if (::connect(fd, to.get(), to.len()) != 0) return Fail(SysError("connect", errno));

  std::uint16_t id;
  RandomBytes(&id, sizeof id);
  auto query = dnsmsg::BuildQuery(id, kDNSQueryName);
  if (!query) return Fail(query.error());
  // Timing starts here, after resolution and socket setup, so the result covers only the send and
  // the answer.
  const auto sent = std::chrono::steady_clock::now();
  if (::send(fd, query->data(), query->size(), 0) < 0) return Fail(SysError("write", errno));

  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto ready = WaitReadable(ctx, fd, deadline);
    if (!ready) return Fail(ready.error());
    // Zero ready descriptors means the deadline passed before anything arrived.
    if (*ready == 0) return Fail(ErrPingerTimeout());
    for (;;) {
      // Drains every queued datagram before waiting again, skipping short packets and responses
      // with other IDs.
      ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        // ECONNREFUSED and unreachable errors from ICMP land here.
        return Fail(SysError("read", errno));
      }
      if (dnsmsg::IsResponseTo(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)), id)) {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - sent);
      }
    }
  }
}

Result<std::shared_ptr<DNSRoundTripper>> NewDNSRoundTripper(std::string address, const PingerOptions&) {
  // The options are not used; an address such as "host:5353" is refused before any round tripper
  // exists.
  if (!address.ends_with(":53")) return Failf("the only supported UDP ping is DNS over UDP on :53");
  return std::make_shared<DNSRoundTripper>(std::move(address));
}

}  // namespace vyn::anyping
