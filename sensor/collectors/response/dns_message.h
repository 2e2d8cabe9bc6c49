// The small DNS exchange of the public-IP lookup: one question, one UDP
// answer, read defensively (the answer comes from the network).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::collectors::dnsmsg {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;
inline constexpr std::uint16_t kClassCHAOS = 3;

struct Question {
  std::string name;  // with the trailing dot
  std::uint16_t type = kTypeA;
  std::uint16_t qclass = kClassIN;
};

// The text of the first A, AAAA or TXT answer record (TXT: its first
// string), or an error: "malformed dns message", an ID or question that
// does not match ours, a failure code ("dns server answered rcode N"), or
// "no answer found".
Result<std::string> FirstAnswer(std::span<const std::uint8_t> msg, std::uint16_t id, const Question& q);

// Sends the query to server ("ip:port") over UDP and waits (until ctx
// ends) for the answer with the query's ID; other datagrams are skipped. A
// truncated answer is asked again over TCP (see dns_transport.h).
Result<std::vector<std::uint8_t>> Exchange(const Context& ctx, std::string_view server,
                                           std::span<const std::uint8_t> query, std::uint16_t id);

}  // namespace vyn::collectors::dnsmsg
