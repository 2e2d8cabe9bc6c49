// Comparable: the form of every discrete value.
//
// A comparable is one of a text, a signed 64-bit integer, a double (each a
// "wrapper" that is equal only to a wrapper of the same kind holding an equal
// value) or a map from text to any JSON value (equal to another map with the
// same keys and equal values, whatever the key order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/error.h"

namespace vyn::types {

using Json = nlohmann::ordered_json;

class Comparable {
 public:
  enum class Kind { kText, kInt, kDouble, kMap };

  // An empty text wrapper.
  Comparable() : kind_(Kind::kText), value_("") {}
  static Comparable Text(std::string v) { return Comparable(Kind::kText, Json(std::move(v))); }
  static Comparable Int(std::int64_t v) { return Comparable(Kind::kInt, Json(v)); }
  static Comparable Double(double v) { return Comparable(Kind::kDouble, Json(v)); }
  // A map wrapper; anything but a JSON object becomes an empty map.
  static Comparable Map(Json object);

  Kind kind() const { return kind_; }
  // The plain value (a JSON string, integer, number or object).
  const Json& Value() const { return value_; }

  bool Equals(const Comparable& other) const;

  // Replaces the value (empty field) or, for maps, sets one entry. Fails when
  // the new value does not fit the wrapped kind.
  Status Set(std::string_view field, Json value);

  // The value's JSON text. Never fails: invalid UTF-8 in texts is replaced.
  std::string Encode() const;
  // Fills the value from JSON text of the wrapped kind.
  Status Decode(std::string_view json);

  // Typed views; null when the kind differs.
  const std::string* AsText() const { return kind_ == Kind::kText ? value_.get_ptr<const std::string*>() : nullptr; }

 private:
  Comparable(Kind k, Json v) : kind_(k), value_(std::move(v)) {}
  Kind kind_;
  Json value_;
};

// Structural JSON equality: objects compare by key set regardless of order,
// arrays element by element, integers (signed or unsigned) with integers,
// floating-point numbers with floating-point numbers.
bool JsonEqual(const Json& a, const Json& b);

// The name of a JSON value's type as error messages show it.
std::string_view JsonTypeName(const Json& v);

}  // namespace vyn::types
