/*
 * Converts between Duration and unit-suffixed text and reads durations from JSON. FormatDuration
 * writes digits backward from the end of a fixed buffer, using ns, µs or ms for spans under a
 * second and h/m/s otherwise. ParseDuration reads a sign, then repeated number-unit pairs, summing
 * nanoseconds as uint64 bounded by 2^63 so the most negative value still fits.
 */
#include "sensor/pkg/base/duration.h"

#include <cstdint>
#include <limits>

#include "sensor/pkg/base/quote.h"

namespace vyn {
namespace {

// Writes v's lowest prec digits as a fraction (trailing zeros dropped) in
// front of buf[w]; returns the new start and v without those digits.
void FormatFraction(char* buf, int& w, std::uint64_t& v, int prec) {
  // Digits come from the low end, so leading zeros seen here are trailing zeros of the fraction
  // and are skipped; 500000000 with prec 9 writes only ".5".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
}

void FormatInt(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

Error Invalid(std::string_view orig) { return Errorf("time: invalid duration {}", Quote(orig)); }

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating through uint64 gives the magnitude even for INT64_MIN, whose 2^63 has no positive
  // int64.
  std::uint64_t u = neg ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // U+00B5 MICRO SIGN
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    // From one second up: a 9-digit fraction, seconds mod 60, then minutes mod 60 and hours only
    // when nonzero; 1500ms gives "1.5s", 5min gives "5m0s".
    buf[--w] = 's';
    FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  std::uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number accepted without a unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(Invalid(orig));
  // Up to 2^63 is allowed while parsing so a negative total can reach INT64_MIN; positive totals
  // are held to 2^63-1 at the end.
  constexpr std::uint64_t kLimit = 1ULL << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(orig));
    // The integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying so v * 10 cannot wrap.
      if (v > (kLimit - 1) / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(Invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
          overflow = true;  // further digits cannot matter
          continue;
        }
        f = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(Invalid(orig));
    // The unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return Fail(Errorf("time: missing unit in duration {}", Quote(orig)));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000ULL;
    } else if (unit_text == "m") {
      unit = 60'000'000'000ULL;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000ULL;
    } else {
      return Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit_text), Quote(orig)));
    }
    // Checked before multiplying: 3000000h fails because 3000000 exceeds 2^63 / 3.6e12, about
    // 2562047.
    if (v > kLimit / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // The fraction goes through double: "1.5h" has f=5, scale=10, adding 5 * 3.6e11 = 1.8e12 ns
      // to 3.6e12.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kLimit) return Fail(Invalid(orig));
  }
  // 0 - total wraps in uint64, so a total of 2^63 becomes INT64_MIN.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return Fail(Invalid(orig));
  return Duration(static_cast<std::int64_t>(total));
}

template <typename J>
static Result<Duration> FromJson(const J& j) {
  if (j.is_string()) {
    auto d = ParseDuration(j.template get_ref<const std::string&>());
    if (!d) return Fail(d.error());
    return d;
  }
  if (j.is_number_integer()) return Duration(j.template get<std::int64_t>());
  if (j.is_number_float()) {
    double v = j.template get<double>();
    // NaN also fails this test; inside the range the cast truncates toward zero.
    if (!(v > -9.2e18 && v < 9.2e18)) return Failf("invalid duration");
    return Duration(static_cast<std::int64_t>(v));
  }
  return Failf("invalid duration");
}

Result<Duration> DurationFromJson(const nlohmann::ordered_json& j) { return FromJson(j); }
Result<Duration> DurationFromJson(const nlohmann::json& j) { return FromJson(j); }

}  // namespace vyn
