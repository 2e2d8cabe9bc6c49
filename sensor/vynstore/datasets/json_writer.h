// An ordered JSON writer for records and other hot-path output.
//
// Keys come out in the order they are written. Texts are escaped HTML-safe
// (<, >, & and U+2028/U+2029 as \u escapes) and every invalid UTF-8 byte
// becomes U+FFFD, so writing never fails and never throws: masks that cut
// a multi-byte character cannot make a record unencodable. Doubles use the
// shortest form that reads back exactly, with exponent form only below 1e-6
// or from 1e21 up; non-finite values are written as 0.
//
// The writer appends to a string through a raw cursor (the string is grown
// ahead and trimmed by Finish or the destructor), so small pieces cost a
// copy, not a call into the string.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vyn::datasets {

// A key prepared for writing: the quoted key and the colon, padded to a
// fixed size so it is copied without a length-dependent call.
struct JsonKey {
  static constexpr std::size_t kMax = 32;
  char bytes[kMax] = {};
  std::uint8_t len = 0;

  // key must be plain ASCII of at most kMax - 3 bytes (checked at compile
  // time for constant keys).
  constexpr explicit JsonKey(std::string_view key) {
    if (key.size() + 3 > kMax) throw "JSON key too long";
    bytes[0] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) bytes[i + 1] = key[i];
    bytes[key.size() + 1] = '"';
    bytes[key.size() + 2] = ':';
    len = static_cast<std::uint8_t>(key.size() + 3);
  }
};

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out);
  ~JsonWriter() { Finish(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Trims the string to what was written. Writing may continue afterwards.
  void Finish();

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // Object key; must be plain ASCII without characters that need escaping
  // (all record keys are).
  void Key(std::string_view key) {
    char* p = Room(key.size() + 4);
    if (NeedComma()) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    p_ = p;
    after_key_ = true;
  }
  // A prepared key.
  void Key(const JsonKey& key) {
    char* p = Room(JsonKey::kMax + 1);
    if (NeedComma()) *p++ = ',';
    std::memcpy(p, key.bytes, JsonKey::kMax);
    p_ = p + key.len;
    after_key_ = true;
  }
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
  // Ensures n writable bytes at the cursor; returns the cursor.
  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) Grow(n);
    return p_;
  }
  void Grow(std::size_t n);
  // Comma bookkeeping for the value about to be written.
  bool NeedComma() {
    if (after_key_) {
      after_key_ = false;
      return false;
    }
    if (depth_ == 0) return false;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ < 64 ? depth_ : 63);
    const bool need = (has_member_ & bit) != 0;
    has_member_ |= bit;
    return need;
  }
  void Open(char c);
  void Close(char c);
  void WriteString(std::string_view s);

  std::string& out_;
  char* p_ = nullptr;
  char* end_ = nullptr;
  bool finished_ = true;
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
