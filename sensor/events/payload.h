// Payload: the "any value" an event carries as data or metadata.
//
// A Payload shares one immutable value of any type: copying it copies a
// pointer, never the value, so an event fans out to many subscribers
// cheaply. The value keeps its C++ type for typed access (get<T>() is a
// checked lookup, null for any other type) and carries the JSON conversion
// chosen when it was built, so logging or serving an event works whatever it
// holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <nlohmann/json.hpp>

namespace vyn::events {

namespace payload_detail {
// What a Payload stores for a value of type T: C strings become std::string.
template <typename T>
using Stored = std::conditional_t<std::is_pointer_v<std::decay_t<T>> && std::is_convertible_v<T, std::string_view>,
                                  std::string, std::remove_cvref_t<T>>;
}  // namespace payload_detail

class Payload {
 public:
  using JsonFunc = nlohmann::ordered_json (*)(const void*);

  Payload() = default;
  Payload(std::nullptr_t) {}  // NOLINT: "no value" reads naturally as nullptr

  // Wraps any value. String literals are stored as std::string.
  template <typename T, typename D = payload_detail::Stored<T>>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Payload> && !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>)
      Payload(T&& v)  // NOLINT: implicit, so `Event(key, result)` reads naturally
      : value_(std::make_shared<const Model<D>>(D(std::forward<T>(v)), &DefaultJson<D>)) {}

  // Wraps a value whose JSON form is given by to_json instead of its own
  // conversion.
  template <typename T>
  static Payload WithJson(T v, nlohmann::ordered_json (*to_json)(const T&)) {
    Payload p;
    p.value_ = std::make_shared<const CustomModel<T>>(std::move(v), to_json);
    return p;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  // The value when it is exactly a T, else null.
  template <typename T>
  const T* get() const {
    if (!value_ || value_->Type() != typeid(T)) return nullptr;
    return static_cast<const T*>(value_->Get());
  }
  template <typename T>
  bool holds() const {
    return get<T>() != nullptr;
  }

  // The stored type (typeid(void) when empty).
  const std::type_info& type() const { return value_ ? value_->Type() : typeid(void); }

  // The JSON form; null when empty or when the type has no conversion.
  nlohmann::ordered_json ToJson() const { return value_ ? value_->ToJson() : nlohmann::ordered_json(); }

  // True when both share the same stored value (or both are empty).
  bool SameValue(const Payload& o) const { return value_ == o.value_; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual const std::type_info& Type() const = 0;
    virtual const void* Get() const = 0;
    virtual nlohmann::ordered_json ToJson() const = 0;
  };
  template <typename T>
  struct Model final : Concept {
    Model(T v, JsonFunc f) : value(std::move(v)), to_json(f) {}
    const std::type_info& Type() const override { return typeid(T); }
    const void* Get() const override { return &value; }
    nlohmann::ordered_json ToJson() const override { return to_json(&value); }
    T value;
    JsonFunc to_json;
  };
  template <typename T>
  struct CustomModel final : Concept {
    CustomModel(T v, nlohmann::ordered_json (*f)(const T&)) : value(std::move(v)), to_json(f) {}
    const std::type_info& Type() const override { return typeid(T); }
    const void* Get() const override { return &value; }
    nlohmann::ordered_json ToJson() const override { return to_json ? to_json(value) : nlohmann::ordered_json(); }
    T value;
    nlohmann::ordered_json (*to_json)(const T&);
  };

  template <typename T>
  static nlohmann::ordered_json JsonOf(const T& v) {
    if constexpr (requires { nlohmann::ordered_json(v); }) {
      return nlohmann::ordered_json(v);
    } else if constexpr (requires { nlohmann::json(v); }) {
      return nlohmann::ordered_json(nlohmann::json(v));
    } else if constexpr (requires { v.ToJson(); }) {
      return nlohmann::ordered_json(v.ToJson());
    } else if constexpr (requires {
                           *v;
                           v == nullptr;
                         }) {
      // Shared or unique pointers (the typed collector options travel as
      // shared pointers to const): the pointee's form, null when empty.
      if (v == nullptr) return nullptr;
      return JsonOf(*v);
    } else {
      return nullptr;
    }
  }
  template <typename T>
  static nlohmann::ordered_json DefaultJson(const void* p) {
    return JsonOf(*static_cast<const T*>(p));
  }

  std::shared_ptr<const Concept> value_;
};

}  // namespace vyn::events
