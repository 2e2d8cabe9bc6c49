// HTTP header fields: an ordered multi-map with case-insensitive names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::httpx {

// ASCII case-insensitive comparison of header names.
bool EqualFold(std::string_view a, std::string_view b);
// Lower-case form of an ASCII text.
std::string ToLower(std::string_view s);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of the name, "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // True when a comma-separated value of the name holds the token (case
  // insensitive), as in "Connection: keep-alive, close".
  bool HasToken(std::string_view name, std::string_view token) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  std::size_t Size() const { return fields_.size(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// True for a valid field name (an RFC 9110 token).
bool ValidHeaderName(std::string_view name);
// A field value made safe to send: CR, LF and NUL become spaces, so that no
// value can split a response.
std::string SanitizeHeaderValue(std::string_view value);

}  // namespace vyn::httpx
