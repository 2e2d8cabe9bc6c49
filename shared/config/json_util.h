// Small helpers shared by the configuration's hand-written JSON codecs.
//
// Every record is written field by field in declaration order with explicit
// omission rules, and read leniently in the usual way: unknown keys are
// ignored, missing keys and nulls keep the field's current value, and a value
// of the wrong type fails the record with the key's name in the message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/error.h"

namespace vyn::config::jsonutil {

using J = nlohmann::ordered_json;

// The one number format for floats: whole values are written as integers
// ("2", not "2.0"), others in the shortest form that reads back exactly.
J Number(double v);

// Parses JSON text without exceptions escaping; the error carries the
// parser's message.
Result<J> Parse(std::string_view text);

class Decoder {
 public:
  // `what` names the record in messages ("trigger", "lag config", ...).
  Decoder(const J& j, std::string_view what);

  void Get(std::string_view key, std::string& out);
  void Get(std::string_view key, bool& out);
  void Get(std::string_view key, int& out);
  void Get(std::string_view key, std::int64_t& out);
  void Get(std::string_view key, double& out);
  void Get(std::string_view key, Duration& out);
  void Get(std::string_view key, std::optional<bool>& out);
  void Get(std::string_view key, std::vector<std::string>& out);
  void Get(std::string_view key, std::map<std::string, std::int64_t>& out);
  // A nested record, decoded by fn (which is not called for a missing key or null).
  template <typename T, typename Fn>
  void GetWith(std::string_view key, T& out, Fn&& fn) {
    const J* v = Find(key);
    if (!v) return;
    auto r = fn(*v);
    if (!r) {
      Fail(key, r.error().Message());
      return;
    }
    out = std::move(*r);
  }

  // The value under key, or null when missing, null, or after an error.
  const J* Find(std::string_view key) const;
  // Records the first error.
  void Fail(std::string_view key, std::string_view why);
  Status Done() const;

 private:
  const J& j_;
  std::string what_;
  Error err_;
};

}  // namespace vyn::config::jsonutil
