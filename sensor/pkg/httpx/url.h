// Request targets, percent-decoding and query strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/pkg/base/error.h"

namespace vyn::httpx {

// Decodes %XX escapes; "+" stays a plus. A truncated or non-hex escape is an
// error.
Result<std::string> PathUnescape(std::string_view s);
// Like PathUnescape, and "+" becomes a space (form encoding).
Result<std::string> QueryUnescape(std::string_view s);
// Escapes everything but unreserved characters and "/".
std::string PathEscape(std::string_view s);
// Form encoding of a query component (space as "+").
std::string QueryEscape(std::string_view s);

// Decoded query parameters in their order of appearance.
class QueryValues {
 public:
  // The first value of the key, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=2". Lenient the way browsers and common servers are: pairs
// that do not decode, or that hold a ";", are skipped; a key without "=" has
// an empty value.
QueryValues ParseQuery(std::string_view raw);

// The parts of a request target.
struct Target {
  std::string raw_path;   // as received, without the query
  std::string path;       // percent-decoded
  std::string raw_query;  // after "?", without it
};

// Accepts the origin form ("/a/b?x=1"), the absolute form
// ("https://host/a/b?x=1", whose authority is dropped) and "*" for OPTIONS.
// Rejects anything else, control bytes, bad escapes and an escaped NUL.
Result<Target> ParseTarget(std::string_view target, std::string_view method);

}  // namespace vyn::httpx
