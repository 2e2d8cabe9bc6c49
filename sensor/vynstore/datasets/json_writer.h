// An ordered JSON writer for records and other hot-path output.
//
// Keys come out in the order they are written. Texts are escaped HTML-safe
// (<, >, & and U+2028/U+2029 as \u escapes) and every invalid UTF-8 byte
// becomes U+FFFD, so writing never fails and never throws: masks that cut
// a multi-byte character cannot make a record unencodable. Doubles use the
// shortest form that reads back exactly, with exponent form only below 1e-6
// or from 1e21 up; non-finite values are written as 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyn::datasets {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // Object key; must be plain ASCII without characters that need escaping
  // (all record keys are).
  void Key(std::string_view key);
  // Object key that may need escaping (map keys from outside).
  void EscapedKey(std::string_view key);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A complete JSON value written as it is.
  void Raw(std::string_view json);

 private:
  void Open(char c);
  void Close(char c);
  void BeforeValue();

  std::string& out_;
  // One bit per nesting level: set once the level has a member, so the next
  // one needs a comma. Records nest at most a few levels.
  std::uint64_t has_member_ = 0;
  int depth_ = 0;
  bool after_key_ = false;
};

// Appends s as a quoted JSON string (same escaping as JsonWriter::String).
void AppendJsonString(std::string& out, std::string_view s);
// Appends the number form described above.
void AppendJsonDouble(std::string& out, double v);

}  // namespace vyn::datasets
