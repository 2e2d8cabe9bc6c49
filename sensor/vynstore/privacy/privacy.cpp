/*
 * Masks personal values. Texts keep a few leading and trailing bytes around four stars, IP address
 * literals keep only their network prefix, and numbers are rounded to two decimals.
 * Anonymizer::AnonymizeComparable joins these: it ranks the caller's identifiable level against
 * each rule's level and applies the rule's mask to a plain text or double, or to the named entry
 * of a map, inside its own copy of the value.
 */
#include "sensor/vynstore/privacy/privacy.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>

#include "sensor/pkg/base/log.h"

namespace vyn::privacy {
namespace {

// The filler every string mask inserts; AlreadyMasked looks for it at exactly the offsets
// AnonymizeString puts it.
constexpr std::string_view kStars = "****";

// Matches the four output shapes of AnonymizeString: bare stars (input under 3 bytes), one byte
// then stars (length 5, from 3–4 byte input), one byte each side (length 6, from 5–8 bytes) and
// two bytes each side (length 8, from over 8 bytes). Any other text with stars at those offsets
// also counts as masked.
bool AlreadyMasked(std::string_view s) {
  if (s == kStars) return true;
  if ((s.size() == 5 || s.size() == 6) && s.substr(1, 4) == kStars) return true;
  if (s.size() == 8 && s.substr(2, 4) == kStars) return true;
  return false;
}

std::string MaskedV4(const unsigned char* b) {
  char out[INET_ADDRSTRLEN];
  unsigned char v4[4] = {b[0], b[1], 0, 0};
  if (inet_ntop(AF_INET, v4, out, sizeof out) == nullptr) return "";
  return out;
}

}  // namespace

// Only the exact texts "none" and "full" are special; any other level, even a misspelt one, ranks
// in the middle.
int IdentifiableRank(std::string_view level) {
  if (level == kLevelNone) return 0;
  if (level == kLevelFull) return 2;
  return 1;
}

std::string AnonymizeString(std::string_view s) {
  if (s.empty()) return "";
  // Checked before the length cases so a mask passed in again comes back unchanged; for example
  // "a****e" would otherwise become "a****e" masked a second time as "a****e" by luck, but
  // "ab****hi" would become "a****i".
  if (AlreadyMasked(s)) return std::string(s);
  std::string out;
  // Worked lengths: "ab" gives "****", "abcd" gives "a****", "abcde" gives "a****e", "abcdefghi"
  // gives "ab****hi".
  if (s.size() < 3) return std::string(kStars);
  if (s.size() <= 4) {
    out.append(s.substr(0, 1)).append(kStars);
  } else if (s.size() > 8) {
    out.append(s.substr(0, 2)).append(kStars).append(s.substr(s.size() - 2));
  } else {
    out.append(s.substr(0, 1)).append(kStars).append(s.substr(s.size() - 1));
  }
  return out;
}

std::string AnonymizeIP(std::string_view s) {
  // inet_pton needs a terminated string; anything longer than the longest
  // literal cannot be an address.
  char buf[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof buf || s.find('\0') != std::string_view::npos) return "";
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';

  unsigned char addr[16];
  if (inet_pton(AF_INET, buf, addr) == 1) return MaskedV4(addr);
  if (inet_pton(AF_INET6, buf, addr) != 1) return "";
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(addr, kMappedPrefix, sizeof kMappedPrefix) == 0) return MaskedV4(addr + 12);
  // Keeps the first four bytes (the /32); 2001:db8:1234:5678::1 gives 2001:db8::.
  std::memset(addr + 4, 0, 12);
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, addr, out, sizeof out) == nullptr) return "";
  return out;
}

double RoundTwoDecimals(double x) {
  // NaN and infinities are returned as they are. Finite values: 47.6062 times 100 is 4760.62,
  // which rounds to 4761 and gives 47.61; std::round sends halves away from zero.
  if (!std::isfinite(x)) return x;
  return std::round(x * 100) / 100;
}

std::pair<double, double> AnonymizeLatLon(double latitude, double longitude) {
  return {RoundTwoDecimals(latitude), RoundTwoDecimals(longitude)};
}

types::Comparable Anonymizer::AnonymizeComparable(std::string_view level, types::Comparable value) const {
  const int rank = IdentifiableRank(level);
  for (const auto& [field, rule] : rules_) {
    // A rule masks only below its own rank; a "minimal" rule (rank 1) masks at "none" (rank 0) but
    // not at "minimal" or "full".
    if (rank >= IdentifiableRank(rule.identifiable_level)) continue;
    const types::Json* target = nullptr;
    std::string_view set_field;
    // Text and double values are targeted whole and keep an empty set_field, so every applicable
    // rule hits the same value in rule-name order. Maps are targeted by the rule's field name.
    // Other kinds are never masked.
    switch (value.kind()) {
      case types::Comparable::Kind::kText:
      case types::Comparable::Kind::kDouble:
        target = &value.Value();
        break;
      case types::Comparable::Kind::kMap: {
        auto it = value.Value().find(field);
        if (it != value.Value().end()) target = &*it;
        set_field = field;
        break;
      }
      default:
        break;
    }
    if (target == nullptr) continue;

    types::Json masked;
    // The mask must fit the JSON type; a text under a rounding rule, or a number under a string
    // rule, is left as it is.
    if (target->is_string() && rule.mask_type == MaskType::kString) {
      masked = AnonymizeString(target->get_ref<const std::string&>());
    } else if (target->is_string() && rule.mask_type == MaskType::kIP) {
      masked = AnonymizeIP(target->get_ref<const std::string&>());
    } else if (target->is_number_float() && rule.mask_type == MaskType::kRound) {
      masked = RoundTwoDecimals(target->get<double>());
    } else {
      continue;
    }
    // A failed Set is only logged; the remaining rules are still applied.
    if (auto st = value.Set(set_field, std::move(masked)); !st) {
      log::Error("failed to set anonymized value", {{"field", field}, {"error", st.error()}});
    }
  }
  return value;
}

}  // namespace vyn::privacy
