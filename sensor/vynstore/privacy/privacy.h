// Masks for personal data and the identifiable level that decides which
// fields are masked.
//
// Levels rank "none" 0, "full" 2 and every other text (including "minimal"
// and the empty text) 1. A rule keeps its field unmasked at and above the
// rank of the rule's own level.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "sensor/vynstore/types/comparable.h"

namespace vyn::privacy {

inline constexpr std::string_view kLevelNone = "none";
inline constexpr std::string_view kLevelMinimal = "minimal";
inline constexpr std::string_view kLevelFull = "full";

int IdentifiableRank(std::string_view level);

// Byte-based string mask; idempotent. May cut a multi-byte character; the
// JSON writers replace the resulting invalid sequences.
std::string AnonymizeString(std::string_view s);
// IPv4 (also IPv4-mapped IPv6) keeps its /16, IPv6 its /32; anything that is
// not an IP address literal gives the empty text.
std::string AnonymizeIP(std::string_view s);
// round(x * 100) / 100, halves away from zero.
double RoundTwoDecimals(double x);
std::pair<double, double> AnonymizeLatLon(double latitude, double longitude);

enum class MaskType { kString = 0, kIP = 1, kRound = 2 };

struct MaskRule {
  std::string identifiable_level;  // kept unmasked from this level's rank up
  MaskType mask_type = MaskType::kString;
};

// Masking rules by field name. For a plain text or double value the field
// name is not used; for a map it names the entry.
class Anonymizer {
 public:
  Anonymizer() = default;
  explicit Anonymizer(std::map<std::string, MaskRule> rules) : rules_(std::move(rules)) {}

  // Returns the value with every rule applied whose level ranks above the
  // given level. Takes the value by copy, so the caller's map is untouched.
  types::Comparable AnonymizeComparable(std::string_view level, types::Comparable value) const;

  const std::map<std::string, MaskRule>& rules() const { return rules_; }

 private:
  std::map<std::string, MaskRule> rules_;
};

}  // namespace vyn::privacy
