// The process-wide logging facade.
//
// Every package logs through these functions: a fixed message, a level and
// key/value attributes. Where the records go (console, daily file, in-memory
// buffers) is decided by the sink installed at start-up; until then records
// go to standard error as text. Check Enabled() before building costly
// attributes on hot paths. Secrets are wrapped in Redacted so that no output
// can print them.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/error.h"

namespace vyn::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l);
// Accepts the names above in any letter case; false for anything else.
bool ParseLevel(std::string_view text, Level* out);

// A secret (token, key, password). Outputs print kRedactedText instead.
struct Redacted {
  std::string secret;
};
inline constexpr std::string_view kRedactedText = "[REDACTED]";

// A URL whose user-info and query values are masked before any output
// sees it; the original never reaches a record.
std::string RedactURL(std::string_view url);

using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                           std::chrono::nanoseconds, vyn::Error, nlohmann::ordered_json, Redacted>;

struct Attr {
  template <typename T>
  Attr(std::string_view k, T&& v) : key(k), value(MakeValue(std::forward<T>(v))) {}
  std::string key;
  Value value;

 private:
  template <typename T>
  static Value MakeValue(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return Value(std::in_place_type<bool>, v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return Value(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
      return Value(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
      return Value(std::in_place_type<double>, static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
      return Value(std::in_place_type<std::string>, std::string(std::string_view(v)));
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
      return Value(std::in_place_type<std::chrono::nanoseconds>,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
      return Value(nullptr);
    } else {
      return Value(std::in_place_type<D>, std::forward<T>(v));
    }
  }
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

// Text of a value as outputs print it (durations in the unit-suffixed
// form, Redacted as kRedactedText, errors as their message).
std::string ValueText(const Value& v);
// JSON of a value (same rules; numbers stay numbers).
nlohmann::ordered_json ValueJson(const Value& v);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual void Handle(const Record& r) = 0;
};

// Installs the process sink; returns the previous one. A null sink restores
// the standard-error default.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> CurrentSink();

bool Enabled(Level l);
void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }
// For callers that build attributes dynamically.
void LogRecord(Level l, std::string_view msg, std::vector<Attr> attrs);

// Captures records for tests while it lives (all levels), then restores the
// previous sink:  vyn::log::Capture logs; ...; EXPECT_TRUE(logs.Has("msg"));
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> Records() const;
  std::size_t Count(std::string_view message) const;
  bool Has(std::string_view message) const { return Count(message) > 0; }
  // The attribute's text in the first record with this message ("" if none).
  std::string AttrOf(std::string_view message, std::string_view key) const;

  class Store;

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace vyn::log
