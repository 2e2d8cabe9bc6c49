// ICMP echo messages: building requests and checking what comes back.
//
// Everything here reads outside input (a raw socket sees every ICMP packet
// on the host), so every field is read only after its length is checked,
// and a reply counts only when identifier (where we chose it), sequence
// and the per-ping nonce at the start of the payload all match.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vyn::anyping::icmp {

inline constexpr std::uint8_t kEchoReplyV4 = 0;
inline constexpr std::uint8_t kDestUnreachableV4 = 3;
inline constexpr std::uint8_t kSourceQuenchV4 = 4;
inline constexpr std::uint8_t kEchoRequestV4 = 8;
inline constexpr std::uint8_t kTimeExceededV4 = 11;
inline constexpr std::uint8_t kParameterProblemV4 = 12;
inline constexpr std::uint8_t kEchoRequestV6 = 128;
inline constexpr std::uint8_t kEchoReplyV6 = 129;

// The Internet checksum (one's complement sum of 16-bit words).
std::uint16_t Checksum(std::span<const std::uint8_t> data);

// An echo request with the checksum filled in (the kernel fills it for
// ICMPv6 and for datagram sockets, where it is simply recomputed).
std::vector<std::uint8_t> BuildEcho(int version, std::uint16_t id, std::uint16_t seq,
                                    std::span<const std::uint8_t> payload);

// The ICMP part of an IPv4 packet as a raw socket delivers it; none when
// the packet is short, not IPv4, not ICMP or its header length is invalid.
std::optional<std::span<const std::uint8_t>> ICMPOfIPv4(std::span<const std::uint8_t> packet);

// True for an echo reply of the given family carrying our sequence, our
// identifier (unless id is none: the kernel chose it) and our nonce.
bool IsOurEchoReply(std::span<const std::uint8_t> icmp, int version, std::optional<std::uint16_t> id, std::uint16_t seq,
                    std::span<const std::uint8_t> nonce);

// An ICMPv4 error message and the echo request it quotes.
struct QuotedEcho {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::array<std::uint8_t, 4> innerDestination{};
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
};
// For time exceeded, destination unreachable, source quench and parameter
// problem messages that quote an ICMP echo request; none otherwise.
std::optional<QuotedEcho> ParseQuotedEchoV4(std::span<const std::uint8_t> icmp);

}  // namespace vyn::anyping::icmp
