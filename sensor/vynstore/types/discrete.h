// Discrete values: the sensor's current facts that are not time series
// (connection and lag statuses, the interface in use, device information,
// the GeoIP result, ...). Each key is registered once with its constraints;
// DiscreteRegistry holds the keys and implements the store's discrete
// operations.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/error.h"
#include "sensor/vynstore/privacy/privacy.h"
#include "sensor/vynstore/types/comparable.h"
#include "sensor/vynstore/types/measures.h"

namespace vyn::types {

enum class DiscreteType { kAny = 0, kText = 1, kInteger = 2, kDouble = 3, kObject = 4 };

struct DiscreteValue {
  std::string Key;
  Time Timestamp{};  // zero: unknown (JSON null)
  std::shared_ptr<const Comparable> Value;

  // {"key","timestamp","value"}; "timestamp" is Unix milliseconds or null.
  Json ToJson() const;
  std::string MarshalJSON() const;
  // Both present with the same key and equal values.
  bool IsDuplicate(const DiscreteValue* other) const;
  // A copy sharing the value.
  DiscreteValue Clone() const { return *this; }
};

using DiscreteValuePtr = std::shared_ptr<const DiscreteValue>;

// Error texts callers match on.
inline constexpr std::string_view kErrTypeMismatch = "discrete value type mismatch";
inline constexpr std::string_view kErrEnumNotAllowed = "enum value not allowed";

// One registered key.
class Discrete {
 public:
  explicit Discrete(std::string key, std::vector<Comparable> allowed = {});

  Discrete& WithType(DiscreteType t);
  Discrete& WithPersist(bool persist);
  Discrete& WithAnonymizer(privacy::Anonymizer a);
  Discrete& WithAllowExternalSource(bool allow);

  const std::string& Key() const { return key_; }
  // (changed, error): an equal value is not a change and keeps the stored
  // timestamp; a value of the wrong kind or outside the allowed list fails.
  Result<bool> Set(DiscreteValue v);
  DiscreteValuePtr Latest() const { return latest_.load(); }
  void Clear() { latest_.store(nullptr); }
  bool Persist() const;
  bool IsAllowExternalSource() const;
  // The value masked for the level with this key's anonymizer (if any).
  Comparable AnonymizeAsNeeded(std::string_view level, Comparable value) const;

 private:
  mutable std::mutex mu_;
  const std::string key_;
  std::vector<Comparable> allowed_;
  DiscreteType type_ = DiscreteType::kAny;
  bool persist_ = false;
  bool allow_external_ = false;
  std::atomic<DiscreteValuePtr> latest_;
  std::optional<privacy::Anonymizer> anonymizer_;
};

// The registered keys and the store-level discrete operations. The
// on-change callback (the dimension builder's Update) runs after a value
// really changed, outside every lock of the registry.
class DiscreteRegistry {
 public:
  using OnChange = std::function<void(const DiscreteValue&)>;
  explicit DiscreteRegistry(OnChange on_change = nullptr);

  // Registers a key; fails for a key registered twice.
  Status Register(std::shared_ptr<Discrete> d);
  // Registers every key the sensor uses; failures are "register error: ...".
  Status RegisterDefaults();

  Status SetDiscrete(std::string_view key, Comparable value, Time t);
  Status SetDiscreteString(std::string_view key, std::string v, Time t) {
    return SetDiscrete(key, Comparable::Text(std::move(v)), t);
  }
  Status SetDiscreteInt(std::string_view key, std::int64_t v, Time t) {
    return SetDiscrete(key, Comparable::Int(v), t);
  }
  Status SetDiscreteFloat(std::string_view key, double v, Time t) { return SetDiscrete(key, Comparable::Double(v), t); }
  Status SetDiscreteMap(std::string_view key, Json v, Time t) {
    return SetDiscrete(key, Comparable::Map(std::move(v)), t);
  }
  // A JSON object from an outside client (the local API) for a key that
  // allows it; stamped with now.
  Status SetDiscreteFromExternal(std::string_view key, std::string_view json, Time now);

  // The latest values of the keys that have one, in key order; an
  // unregistered key fails the whole call.
  Result<std::vector<DiscreteValue>> Discrete(const std::vector<std::string>& keys) const;
  Result<std::string> DiscreteAsJSON(const std::vector<std::string>& keys) const;
  // Forgets the values of every key without the persist flag.
  void ClearDiscrete();

  std::string IdentifiableLevel() const;
  void SetIdentifiableLevel(std::string level);

 private:
  std::shared_ptr<types::Discrete> Find(std::string_view key) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<types::Discrete>, std::less<>> discretes_;
  OnChange on_change_;
  std::atomic<std::shared_ptr<const std::string>> level_;
};

// Largest JSON body SetDiscreteFromExternal accepts.
inline constexpr std::size_t kMaxExternalDiscreteBytes = 64 * 1024;

}  // namespace vyn::types
