/*
 * Percent-decodes and percent-encodes path and query strings, splits query strings into ordered
 * key/value pairs, and breaks an HTTP request target into its raw path, decoded path and raw
 * query. Path and query handling share one decoder and one encoder, and flags choose whether "+"
 * means a space and whether "/" is kept as it is. ParseTarget first rejects control bytes and
 * whitespace, reduces the absolute form to its path and query, and then decodes the path.
 */
#include "sensor/pkg/httpx/url.h"

#include <algorithm>

namespace vyn::httpx {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters. For example, "%4" at the end fails (i+2=2 is not
      // below a size of 2), while "%41" decodes to "A".
      if (i + 2 >= s.size()) return Failf("invalid URL escape {:?}", std::string(s.substr(i)));
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Failf("invalid URL escape {:?}", std::string(s.substr(i, 3)));
      // For example, "%2F" becomes hi=2 and lo=15, which gives 47 ('/'). Decoded bytes are not
      // checked, so the caller has to reject bytes such as NUL.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool keep_slash, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(c);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      // Casting to unsigned keeps the shift in the range 0 to 15 for bytes of 0x80 and above. For
      // example, byte 0xC3 gives "%C3".
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathEscape(std::string_view s) { return Escape(s, true, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, false, true); }

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string> QueryValues::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto pair = raw.substr(0, amp);
    // Splits at each '&'. For "a=1&&b&c;d=2&x=%zz" the loop yields a=1 and b="", while it skips
    // the empty pair, the pair holding ';' and the pair that fails to decode.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Only the first '=' separates key from value, so "k=a=b" gives the key "k" and the value
    // "a=b".
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values.Add(std::move(*key), std::move(*value));
  }
  return values;
}

Result<Target> ParseTarget(std::string_view target, std::string_view method) {
  if (target.empty()) return Failf("empty request target");
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    // This rejects spaces, every control byte and DEL anywhere in the target, before any
    // form-specific parsing is done.
    if (u <= 0x20 || u == 0x7f) return Failf("invalid request target");
  }
  if (target == "*") {
    if (method != "OPTIONS") return Failf("invalid request target");
    // The asterisk form has no query, and its raw and decoded paths are both "*".
    return Target{"*", "*", ""};
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority [path].
    auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return Failf("invalid request target");
    auto scheme = rest.substr(0, scheme_end);
    if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                 c == '.';
        })) {
      return Failf("invalid request target");
    }
    rest.remove_prefix(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
    if (rest.front() == '?') return Failf("invalid request target");
  }
  Target t;
  auto q = rest.find('?');
  t.raw_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  auto path = PathUnescape(t.raw_path);
  if (!path) return Fail(path.error());
  // Checked after decoding, so "/a%00b" is rejected even though the raw bytes passed the check
  // above.
  if (path->find('\0') != std::string::npos) return Failf("invalid request target");
  t.path = std::move(*path);
  return t;
}

}  // namespace vyn::httpx
