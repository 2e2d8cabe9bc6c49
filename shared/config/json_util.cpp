/*
 * Implements the shared number output, exception-free parsing, and the lenient field Decoder for
 * ordered JSON. A Decoder keeps only its first error in err_. Each reader goes through Find, which
 * returns null once an error exists, so after the first failure later calls do nothing and Done
 * reports that one error. Missing keys and nulls leave the output untouched, so callers preset
 * defaults in the record before decoding.
 */
#include "shared/config/json_util.h"

#include <cmath>
#include <limits>

namespace vyn::config::jsonutil {
namespace {

std::string TypeName(const J& v) { return std::string(v.type_name()); }

}  // namespace

// Example: 2.0 becomes the int64 2 and is written "2"; 2.5, NaN, infinities and 1e300 (beyond
// 2^53) stay doubles.
J Number(double v) {
  // Integers up to 2^53 are exact in a double, so writing them without a
  // fraction loses nothing and keeps texts stable.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

// Only the library's own exceptions are caught; their message becomes the error text.
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const J::exception& e) {
    return Failf("{}", e.what());
  }
}

// Null is accepted as an empty record, so all fields keep their defaults. Any other non-object,
// e.g. an array for "lag config", sets the error at once, so every Get is a no-op and Done fails.
Decoder::Decoder(const J& j, std::string_view what) : j_(j), what_(what) {
  if (!j_.is_object() && !j_.is_null()) {
    err_ = Errorf("cannot decode {} from JSON {}", what_, TypeName(j_));
  }
}

// A null value is treated exactly like a missing key.
const J* Decoder::Find(std::string_view key) const {
  if (err_ || !j_.is_object()) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Later failures are dropped, so the message always names the first bad key.
void Decoder::Fail(std::string_view key, std::string_view why) {
  if (!err_) err_ = Errorf("invalid {} field {:?}: {}", what_, std::string(key), why);
}

Status Decoder::Done() const {
  if (err_) return vyn::Fail(err_);
  return Ok();
}

void Decoder::Get(std::string_view key, std::string& out) {
  const J* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(key, "expected a string, got " + TypeName(*v));
  out = v->get<std::string>();
}

void Decoder::Get(std::string_view key, bool& out) {
  const J* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Fail(key, "expected a boolean, got " + TypeName(*v));
  out = v->get<bool>();
}

void Decoder::Get(std::string_view key, std::optional<bool>& out) {
  const J* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Fail(key, "expected a boolean, got " + TypeName(*v));
  out = v->get<bool>();
}

// Unsigned values are checked first because the library counts them as integers too; e.g.
// 9223372036854775808 exceeds the int64 maximum and fails. A float such as 1.5 fails with its
// dumped text in the message instead of a type name.
void Decoder::Get(std::string_view key, std::int64_t& out) {
  const J* v = Find(key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(key, "number out of range");
    }
    out = static_cast<std::int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) return Fail(key, "expected an integer, got " + v->dump());
  out = v->get<std::int64_t>();
}

// wide starts from out, so a missing key or an error in the wider Get leaves out unchanged and
// passes the range check. Example: 3000000000 fits int64 but exceeds the int maximum and fails.
void Decoder::Get(std::string_view key, int& out) {
  std::int64_t wide = out;
  Get(key, wide);
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Fail(key, "number out of range");
  }
  out = static_cast<int>(wide);
}

// Integer JSON values are accepted too and converted to double.
void Decoder::Get(std::string_view key, double& out) {
  const J* v = Find(key);
  if (!v) return;
  if (!v->is_number()) return Fail(key, "expected a number, got " + TypeName(*v));
  out = v->get<double>();
}

void Decoder::Get(std::string_view key, Duration& out) {
  const J* v = Find(key);
  if (!v) return;
  auto d = DurationFromJson(*v);
  if (!d) return Fail(key, d.error().Message());
  out = *d;
}

// The list is built aside and assigned only at the end, so one non-string element leaves out
// unchanged.
void Decoder::Get(std::string_view key, std::vector<std::string>& out) {
  const J* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Fail(key, "expected a list of strings, got " + TypeName(*v));
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(key, "expected a list of strings, got an element of type " + TypeName(e));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

// Floats are rejected as values; as with lists, out changes only if every entry is an integer.
void Decoder::Get(std::string_view key, std::map<std::string, std::int64_t>& out) {
  const J* v = Find(key);
  if (!v) return;
  if (!v->is_object()) return Fail(key, "expected an object of integers, got " + TypeName(*v));
  std::map<std::string, std::int64_t> m;
  for (const auto& [k, e] : v->items()) {
    if (!e.is_number_integer()) return Fail(key, "expected an object of integers");
    m[k] = e.get<std::int64_t>();
  }
  out = std::move(m);
}

}  // namespace vyn::config::jsonutil
