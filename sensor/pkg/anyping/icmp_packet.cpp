/*
 * Builds ICMP echo requests and checks received bytes against the ping that sent them. BuildEcho
 * lays out type, identifier, sequence and payload and fills the IPv4 checksum through Checksum.
 * ICMPOfIPv4 strips the IPv4 header that a raw socket delivers, IsOurEchoReply matches a reply by
 * type, identifier, sequence and nonce, and ParseQuotedEchoV4 recovers the echo request quoted
 * inside an ICMPv4 error. Be16 reads big-endian fields and relies on each caller having checked
 * the length first.
 */
#include "sensor/pkg/anyping/icmp_packet.h"

#include <algorithm>

namespace vyn::anyping::icmp {
namespace {

// The caller must ensure off + 1 is within d.
std::uint16_t Be16(std::span<const std::uint8_t> d, std::size_t off) {
  return static_cast<std::uint16_t>((d[off] << 8) | d[off + 1]);
}

}  // namespace

std::uint16_t Checksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  // Adds the data as big-endian 16-bit words, and an odd last byte counts as the high byte of a
  // word padded with zero. Example: bytes 01 02 03 sum to 0x0102 + 0x0300 = 0x0402.
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // After carries above bit 15 have been folded back in (0x1FFFE becomes 0xFFFF), the complement
  // is taken, so data that holds its own correct checksum yields 0.
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::vector<std::uint8_t> BuildEcho(int version, std::uint16_t id, std::uint16_t seq,
                                    std::span<const std::uint8_t> payload) {
  // The vector starts zeroed, so the checksum bytes 2 and 3 are zero while the checksum is
  // computed over the packet that contains them.
  std::vector<std::uint8_t> pkt(8 + payload.size());
  pkt[0] = version == 6 ? kEchoRequestV6 : kEchoRequestV4;
  pkt[1] = 0;
  pkt[4] = static_cast<std::uint8_t>(id >> 8);
  pkt[5] = static_cast<std::uint8_t>(id);
  pkt[6] = static_cast<std::uint8_t>(seq >> 8);
  pkt[7] = static_cast<std::uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), pkt.begin() + 8);
  // The ICMPv6 checksum covers a pseudo-header with the addresses, so it is left zero here for the
  // kernel to fill in.
  if (version != 6) {
    auto sum = Checksum(pkt);
    pkt[2] = static_cast<std::uint8_t>(sum >> 8);
    pkt[3] = static_cast<std::uint8_t>(sum);
  }
  return pkt;
}

std::optional<std::span<const std::uint8_t>> ICMPOfIPv4(std::span<const std::uint8_t> packet) {
  // IHL counts 32-bit words, e.g. 0x45 gives 20 bytes; a value under 5 or past the end of the
  // packet is rejected before any offset is used.
  if (packet.size() < 20) return std::nullopt;
  if ((packet[0] >> 4) != 4) return std::nullopt;
  std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > packet.size()) return std::nullopt;
  if (packet[9] != 1) return std::nullopt;  // not ICMP
  // When the header fills the whole packet the result is empty, and IsOurEchoReply then rejects it
  // on length.
  return packet.subspan(ihl);
}

bool IsOurEchoReply(std::span<const std::uint8_t> icmp, int version, std::optional<std::uint16_t> id, std::uint16_t seq,
                    std::span<const std::uint8_t> nonce) {
  // One length check covers the 8-byte header and the nonce that follows it, so none of the reads
  // below leave the span.
  if (icmp.size() < 8 + nonce.size()) return false;
  // The code must be 0, and the type must be the reply of the socket's own family, so looped-back
  // requests and replies of the other family do not match.
  if (icmp[0] != (version == 6 ? kEchoReplyV6 : kEchoReplyV4) || icmp[1] != 0) return false;
  if (id && Be16(icmp, 4) != *id) return false;
  if (Be16(icmp, 6) != seq) return false;
  return std::equal(nonce.begin(), nonce.end(), icmp.begin() + 8);
}

// The layout is an 8-byte ICMP error header, then the quoted IPv4 header, then at least the first
// 8 bytes of the quoted ICMP message.
std::optional<QuotedEcho> ParseQuotedEchoV4(std::span<const std::uint8_t> icmp) {
  if (icmp.size() < 8) return std::nullopt;
  std::uint8_t type = icmp[0];
  if (type != kTimeExceededV4 && type != kDestUnreachableV4 && type != kSourceQuenchV4 && type != kParameterProblemV4) {
    return std::nullopt;
  }
  auto inner = icmp.subspan(8);
  if (inner.size() < 20 || (inner[0] >> 4) != 4) return std::nullopt;
  std::size_t ihl = static_cast<std::size_t>(inner[0] & 0x0f) * 4;
  if (ihl < 20 || inner.size() < ihl + 8) return std::nullopt;  // the quote holds at least 8 bytes of ICMP
  if (inner[9] != 1) return std::nullopt;
  auto echo = inner.subspan(ihl);
  if (echo[0] != kEchoRequestV4) return std::nullopt;
  QuotedEcho out;
  out.type = type;
  out.code = icmp[1];
  // Bytes 16 to 19 of the quoted IPv4 header hold the destination of the original request.
  std::copy(inner.begin() + 16, inner.begin() + 20, out.innerDestination.begin());
  out.id = Be16(echo, 4);
  out.seq = Be16(echo, 6);
  return out;
}

}  // namespace vyn::anyping::icmp
