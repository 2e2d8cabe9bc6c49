/*
 * Implements the checks behind Comparable. JSON equality is structural and treats signed and
 * unsigned integers as one class. Type names follow the form the error messages use. Setting,
 * encoding and decoding are all checked against the wrapped kind. Set is the single gate for new
 * values, and Decode parses and then calls Set, so decoded text obeys the same kind rules.
 */
#include "sensor/vynstore/types/comparable.h"

#include <fmt/format.h>

namespace vyn::types {
namespace {

bool IsInteger(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

// A negative signed value never equals an unsigned one; a non-negative one is compared after
// widening. So unsigned 5 equals signed 5, but unsigned 2^64-1 does not equal signed -1. Two
// signed values fall through to the last line.
bool IntegersEqual(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.is_number_unsigned()) {
    auto u = a.get<std::uint64_t>();
    auto s = b.get<std::int64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  // Swaps the arguments so the branch above always sees the unsigned value first.
  if (b.is_number_unsigned()) return IntegersEqual(b, a);
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

std::string_view KindTypeName(Comparable::Kind k) {
  switch (k) {
    case Comparable::Kind::kText:
      return "string";
    case Comparable::Kind::kInt:
      return "int64";
    case Comparable::Kind::kDouble:
      return "float64";
    case Comparable::Kind::kMap:
      return "map[string]interface {}";
  }
  return "";
}

// An int also takes unsigned JSON numbers up to INT64_MAX, because the parser yields unsigned for
// non-negative literals.
bool FitsKind(Comparable::Kind k, const Json& v) {
  switch (k) {
    case Comparable::Kind::kText:
      return v.is_string();
    case Comparable::Kind::kInt:
      return v.is_number_integer() &&
             (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    case Comparable::Kind::kDouble:
      // Only floats are accepted here. Decode converts integral numbers to doubles before calling
      // Set.
      return v.is_number_float();
    case Comparable::Kind::kMap:
      return v.is_object();
  }
  return false;
}

}  // namespace

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::object:
      return "map[string]interface {}";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
      return "int64";
    case Json::value_t::number_unsigned:
      return "uint64";
    case Json::value_t::number_float:
      return "float64";
    default:
      return "unknown";
  }
}

bool JsonEqual(const Json& a, const Json& b) {
  // If either side is an integer, both must be, so 1 never equals 1.0.
  if (IsInteger(a) || IsInteger(b)) return IsInteger(a) && IsInteger(b) && IntegersEqual(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      // Sizes are checked first, so finding every key of a in b also proves b has no extra keys.
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        auto it = b.find(key);
        if (it == b.end() || !JsonEqual(value, *it)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!JsonEqual(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      // Strings, booleans, floats and null use the library's own equality.
      return a == b;
  }
}

Comparable Comparable::Map(Json object) {
  // Any non-object becomes an empty object, so a map wrapper always holds an object.
  if (!object.is_object()) object = Json::object();
  return Comparable(Kind::kMap, std::move(object));
}

bool Comparable::Equals(const Comparable& other) const {
  return kind_ == other.kind_ && JsonEqual(value_, other.value_);
}

Status Comparable::Set(std::string_view field, Json value) {
  if (kind_ == Kind::kMap) {
    // A named field sets one entry and rejects null. An empty field replaces the whole map, which
    // must then be an object.
    if (!field.empty()) {
      if (value.is_null()) {
        return Failf("cannot set field value of type {} to MapComparable[string, interface {{}}]", JsonTypeName(value));
      }
      value_[std::string(field)] = std::move(value);
      return Ok();
    }
    if (!value.is_object()) {
      return Failf("cannot set value of type {} to MapComparable[string, interface {{}}]", JsonTypeName(value));
    }
    value_ = std::move(value);
    return Ok();
  }
  // For non-map kinds the field name is ignored.
  if (!FitsKind(kind_, value)) {
    return Failf("cannot set value of type {} to CompareableWrapper[{}]", JsonTypeName(value), KindTypeName(kind_));
  }
  // An unsigned value is stored as signed, so an int wrapper always holds a signed integer.
  // FitsKind has already bounded it to INT64_MAX.
  if (kind_ == Kind::kInt && value.is_number_unsigned()) value = Json(value.get<std::int64_t>());
  value_ = std::move(value);
  return Ok();
}

// The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing.
std::string Comparable::Encode() const { return value_.dump(-1, ' ', false, Json::error_handler_t::replace); }

Status Comparable::Decode(std::string_view json) {
  // This parse does not throw; a discarded result marks bad JSON.
  Json parsed = Json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return Failf("invalid JSON for {}", KindTypeName(kind_));
  // Any number becomes a double for a double wrapper, so "2" decodes to 2.0.
  if (kind_ == Kind::kDouble && parsed.is_number()) parsed = Json(parsed.get<double>());
  return Set("", std::move(parsed));
}

}  // namespace vyn::types
