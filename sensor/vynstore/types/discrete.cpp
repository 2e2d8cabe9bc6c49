/*
 * Keeps the latest value of each named discrete key, plus a registry that masks values and reports
 * changes. A value goes through DiscreteRegistry::SetDiscrete: the key is looked up, and the value
 * is masked for the current identifiable level. Discrete::Set then drops an unchanged value,
 * checks kind and any allowed list, and stores it. Only a stored change reaches the registry's
 * callback. Each Discrete guards its settings with its own mutex and publishes its latest value as
 * a shared pointer swapped by load and store, so a reader keeps an immutable snapshot.
 */
#include "sensor/vynstore/types/discrete.h"

#include <chrono>

#include "sensor/pkg/base/log.h"

namespace vyn::types {
namespace {

// kAny accepts any Comparable. Every other type needs the matching wrapper kind.
bool KindMatches(DiscreteType t, const Comparable& v) {
  switch (t) {
    case DiscreteType::kAny:
      return true;
    case DiscreteType::kText:
      return v.kind() == Comparable::Kind::kText;
    case DiscreteType::kInteger:
      return v.kind() == Comparable::Kind::kInt;
    case DiscreteType::kDouble:
      return v.kind() == Comparable::Kind::kDouble;
    case DiscreteType::kObject:
      return v.kind() == Comparable::Kind::kMap;
  }
  return false;
}

std::vector<Comparable> Texts(std::initializer_list<std::string_view> texts) {
  std::vector<Comparable> out;
  for (auto t : texts) out.push_back(Comparable::Text(std::string(t)));
  return out;
}

// Builds an anonymizer from field-to-rule pairs. With emplace, a repeated field keeps its first
// rule.
privacy::Anonymizer Rules(std::initializer_list<std::pair<std::string_view, privacy::MaskRule>> rules) {
  std::map<std::string, privacy::MaskRule> m;
  for (const auto& [field, rule] : rules) m.emplace(std::string(field), rule);
  return privacy::Anonymizer(std::move(m));
}

}  // namespace

// A default timestamp is written as null rather than epoch 0; any other is written as ms since
// epoch. A missing value becomes JSON null.
Json DiscreteValue::ToJson() const {
  Json j = Json::object();
  j["key"] = Key;
  if (Timestamp == Time{}) {
    j["timestamp"] = nullptr;
  } else {
    j["timestamp"] = std::chrono::duration_cast<std::chrono::milliseconds>(Timestamp.time_since_epoch()).count();
  }
  j["value"] = Value ? Value->Value() : Json();
  return j;
}

std::string DiscreteValue::MarshalJSON() const { return ToJson().dump(-1, ' ', false, Json::error_handler_t::replace); }

// Both values must be present. Key and value decide, and the timestamp is ignored, so re-reporting
// the same value later is a duplicate.
bool DiscreteValue::IsDuplicate(const DiscreteValue* other) const {
  return other != nullptr && Value && other->Value && Key == other->Key && Value->Equals(*other->Value);
}

Discrete::Discrete(std::string key, std::vector<Comparable> allowed)
    : key_(std::move(key)), allowed_(std::move(allowed)) {}

Discrete& Discrete::WithType(DiscreteType t) {
  std::lock_guard lock(mu_);
  type_ = t;
  return *this;
}

Discrete& Discrete::WithPersist(bool persist) {
  std::lock_guard lock(mu_);
  persist_ = persist;
  return *this;
}

Discrete& Discrete::WithAnonymizer(privacy::Anonymizer a) {
  std::lock_guard lock(mu_);
  anonymizer_ = std::move(a);
  return *this;
}

Discrete& Discrete::WithAllowExternalSource(bool allow) {
  std::lock_guard lock(mu_);
  allow_external_ = allow;
  return *this;
}

bool Discrete::Persist() const {
  std::lock_guard lock(mu_);
  return persist_;
}

bool Discrete::IsAllowExternalSource() const {
  std::lock_guard lock(mu_);
  return allow_external_;
}

// Without an anonymizer the value passes through unchanged.
Comparable Discrete::AnonymizeAsNeeded(std::string_view level, Comparable value) const {
  std::lock_guard lock(mu_);
  if (!anonymizer_) return value;
  return anonymizer_->AnonymizeComparable(level, std::move(value));
}

// A missing value fails as a type mismatch. The duplicate check runs before the kind and allowed
// checks, so repeating the current value returns false at once. True means the value was stored.
Result<bool> Discrete::Set(DiscreteValue v) {
  std::lock_guard lock(mu_);
  if (!v.Value) return Fail(Error::New(std::string(kErrTypeMismatch)));
  auto latest = latest_.load();
  if (latest && latest->IsDuplicate(&v)) return false;
  if (!KindMatches(type_, *v.Value)) return Fail(Error::New(std::string(kErrTypeMismatch)));
  // An empty allowed list accepts any value of the right kind. Otherwise the value must equal one
  // entry, so "laggy" passes for a lag key while "slow" fails.
  if (!allowed_.empty()) {
    bool ok = false;
    for (const auto& a : allowed_) {
      if (a.Equals(*v.Value)) {
        ok = true;
        break;
      }
    }
    if (!ok) return Fail(Error::New(std::string(kErrEnumNotAllowed)));
  }
  // A new immutable value replaces the old one, so a reader still holding the old pointer is
  // unaffected.
  latest_.store(std::make_shared<const DiscreteValue>(std::move(v)));
  return true;
}

// The level starts as an empty text, so IdentifiableLevel always has a string to read.
DiscreteRegistry::DiscreteRegistry(OnChange on_change) : on_change_(std::move(on_change)) {
  level_.store(std::make_shared<const std::string>());
}

// A repeated key is refused, and the first registration stays.
Status DiscreteRegistry::Register(std::shared_ptr<types::Discrete> d) {
  if (!d) return Failf("nil discrete");
  std::unique_lock lock(mu_);
  auto [it, inserted] = discretes_.emplace(d->Key(), d);
  if (!inserted) return Failf("discrete key already registered: {}", d->Key());
  return Ok();
}

// Registers the fixed default keys in order. If any registration fails, as happens when this is
// called twice, it returns a wrapped error and the earlier keys stay registered.
Status DiscreteRegistry::RegisterDefaults() {
  using privacy::MaskRule;
  using privacy::MaskType;
  // Each rule pairs a level name with a mask type and is keyed by the field it masks.
  const MaskRule minimal_string{"minimal", MaskType::kString};
  const MaskRule minimal_ip{"minimal", MaskType::kIP};
  const MaskRule full_string{"full", MaskType::kString};
  const MaskRule full_round{"full", MaskType::kRound};
  // The collectors report an empty lag and loss status while nothing has
  // been judged yet, so the empty text is allowed for those keys.
  const auto lag = Texts({"responsive", "laggy", "unresponsive", ""});
  const auto loss = Texts({"none", "minimal", "high", "measuring", ""});

  // make sets only the type. Persistence, masking and external access are added through the
  // chained With setters.
  auto make = [](std::string key, DiscreteType t, std::vector<Comparable> allowed = {}) {
    auto d = std::make_shared<types::Discrete>(std::move(key), std::move(allowed));
    d->WithType(t);
    return d;
  };
  std::vector<std::shared_ptr<types::Discrete>> all;
  {
    auto d = make("vyn_info", DiscreteType::kObject);
    d->WithPersist(true).WithAnonymizer(Rules({{"vyn_name", minimal_string}}));
    all.push_back(d);
  }
  {
    auto d = make("public_ip", DiscreteType::kText);
    d->WithAnonymizer(Rules({{"public_ip", minimal_ip}}));
    all.push_back(d);
  }
  all.push_back(make("runtime_power_state", DiscreteType::kText, Texts({"sleep", "wake", "unknown"})));
  {
    auto d = make("device_info", DiscreteType::kObject);
    d->WithPersist(true).WithAnonymizer(Rules({{"name", minimal_string}, {"full_name", minimal_string}}));
    all.push_back(d);
  }
  {
    auto d = make("disk_info", DiscreteType::kAny);
    d->WithPersist(true);
    all.push_back(d);
  }
  all.push_back(make("vyncloud_status", DiscreteType::kText, Texts({"online", "offline"})));
  all.push_back(make("internet_connection_status", DiscreteType::kText,
                     Texts({"connected", "unresponsive", "disconnected", ""})));
  all.push_back(make("internet_lag_status", DiscreteType::kText, lag));
  all.push_back(make("internet_loss_status", DiscreteType::kText, loss));
  all.push_back(make("download_bandwidth_kbps_status", DiscreteType::kText, Texts({"completed", "failed"})));
  all.push_back(make("upload_bandwidth_kbps_status", DiscreteType::kText, Texts({"completed", "failed"})));
  {
    auto d = make("wifi_bssid", DiscreteType::kText);
    d->WithAnonymizer(Rules({{"wifi_bssid", full_string}}));
    all.push_back(d);
  }
  all.push_back(make("first_hop_connection_status", DiscreteType::kText,
                     Texts({"connected", "unresponsive", "disconnected", "", "disabled"})));
  all.push_back(make("first_hop_lag_status", DiscreteType::kText, lag));
  all.push_back(make("first_hop_loss_status", DiscreteType::kText, loss));
  {
    auto d = make("network_interface", DiscreteType::kObject);
    d->WithAnonymizer(Rules({{"name", minimal_string}, {"local_ip", minimal_ip}, {"mac_address", full_string}}));
    all.push_back(d);
  }
  {
    auto d = make("geoip", DiscreteType::kObject);
    d->WithAnonymizer(Rules({{"latitude", full_round}, {"longitude", full_round}}));
    all.push_back(d);
  }
  all.push_back(make("internet_pinger", DiscreteType::kAny));
  all.push_back(make("network_utilization_state", DiscreteType::kAny));
  all.push_back(make("bandwidth_config", DiscreteType::kAny));
  // Both endpoint keys are persisted, so ClearDiscrete keeps them.
  for (const char* key : {"measure_endpoint", "measure_endpoint_name"}) {
    auto d = make(key, DiscreteType::kText);
    d->WithPersist(true);
    all.push_back(d);
  }
  all.push_back(make("web_responsiveness_url", DiscreteType::kText));
  {
    auto d = make("config_summary", DiscreteType::kAny);
    d->WithPersist(true);
    all.push_back(d);
  }
  {
    // Among the defaults, only this key accepts SetDiscreteFromExternal.
    auto d = make("supplemental_wifi", DiscreteType::kAny);
    d->WithAllowExternalSource(true);
    all.push_back(d);
  }

  for (auto& d : all) {
    if (auto st = Register(d); !st) return Fail(Error::Wrap("register error", st.error()));
  }
  return Ok();
}

std::shared_ptr<types::Discrete> DiscreteRegistry::Find(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = discretes_.find(key);
  return it == discretes_.end() ? nullptr : it->second;
}

// The level is read once, so a concurrent SetIdentifiableLevel applies to either the whole call or
// none of it. Masking comes before Set, so duplicates are judged on masked values. on_change_
// receives the masked value with no lock held.
Status DiscreteRegistry::SetDiscrete(std::string_view key, Comparable value, Time t) {
  auto d = Find(key);
  if (!d) return Failf("discrete key not found: {}", key);
  auto level = level_.load();
  Comparable masked = d->AnonymizeAsNeeded(*level, std::move(value));
  DiscreteValue dv{std::string(key), t, std::make_shared<const Comparable>(std::move(masked))};
  auto changed = d->Set(dv);
  // A rejected value returns the Discrete's error. An unchanged one returns Ok without calling
  // on_change_.
  if (!changed) return Fail(changed.error());
  if (*changed && on_change_) on_change_(dv);
  return Ok();
}

// Checks key, then permission, then size, all before parsing, so an oversized body is never
// parsed.
Status DiscreteRegistry::SetDiscreteFromExternal(std::string_view key, std::string_view json, Time now) {
  auto d = Find(key);
  if (!d) return Failf("key not found: {}", key);
  if (!d->IsAllowExternalSource()) return Failf("key not allowed: {}", key);
  if (json.size() > kMaxExternalDiscreteBytes) {
    return Failf("invalid JSON: body larger than {} bytes", kMaxExternalDiscreteBytes);
  }
  Json parsed;
  try {
    parsed = Json::parse(json);
  } catch (const Json::exception& e) {
    return Failf("invalid JSON: {}", e.what());
  }
  // Only objects are taken, since they become a map wrapper; an array fails and its type name
  // appears in the message.
  if (!parsed.is_object()) return Failf("invalid JSON: expected an object, got {}", JsonTypeName(parsed));
  if (auto st = SetDiscrete(key, Comparable::Map(std::move(parsed)), now); !st) {
    return Fail(Error::Wrap("failed to set discrete value", st.error()));
  }
  return Ok();
}

// An unknown key fails the whole call. A known key with no value yet is skipped, so the result can
// be shorter than keys.
Result<std::vector<DiscreteValue>> DiscreteRegistry::Discrete(const std::vector<std::string>& keys) const {
  std::vector<DiscreteValue> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    auto d = Find(key);
    if (!d) return Failf("key not found: {}", key);
    if (auto latest = d->Latest()) out.push_back(latest->Clone());
  }
  return out;
}

Result<std::string> DiscreteRegistry::DiscreteAsJSON(const std::vector<std::string>& keys) const {
  auto values = Discrete(keys);
  if (!values) return Fail(values.error());
  Json arr = Json::array();
  for (const auto& v : *values) arr.push_back(v.ToJson());
  return arr.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Clears only non-persisted keys. The registry lock is held exclusively while each Discrete takes
// its own lock, so the lock order is registry, then discrete.
void DiscreteRegistry::ClearDiscrete() {
  std::unique_lock lock(mu_);
  for (auto& [key, d] : discretes_) {
    if (!d->Persist()) d->Clear();
  }
}

std::string DiscreteRegistry::IdentifiableLevel() const { return *level_.load(); }

// The change is logged, then the new level is swapped in as a fresh shared string.
void DiscreteRegistry::SetIdentifiableLevel(std::string level) {
  log::Info("set identifiable level", {{"level", level}});
  level_.store(std::make_shared<const std::string>(std::move(level)));
}

}  // namespace vyn::types
