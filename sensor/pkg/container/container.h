// A registry of named factories (the collector registry uses it).
//
// Every Get builds a fresh instance. Instances travel untyped (std::any);
// GetTyped<I> returns the instance as std::shared_ptr<I> when the factory
// produced exactly that, and null otherwise, so a wrong name or type is a
// null check and never an unchecked cast. Register<I> and Override<I> wrap a
// factory returning any pointer convertible to std::shared_ptr<I> so that
// GetTyped<I> finds it. Factories run without the registry's lock held and
// may Get other entries.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "sensor/pkg/base/error.h"

namespace vyn::container {

class Container;
using Factory = std::function<std::any(Container&)>;

class Container {
 public:
  Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // "factory already registered for <name>" when the name is taken; the
  // registry is then unchanged.
  Status Register(const std::string& name, Factory factory);
  // Adds or replaces.
  void Override(const std::string& name, Factory factory);

  template <typename I, typename F>
  Status Register(const std::string& name, F factory) {
    return Register(name, Wrap<I>(std::move(factory)));
  }
  template <typename I, typename F>
  void Override(const std::string& name, F factory) {
    Override(name, Wrap<I>(std::move(factory)));
  }

  // A new instance, or an empty std::any for an unknown name.
  std::any Get(const std::string& name);
  bool IsAvailable(const std::string& name) const;
  // Registered names, sorted.
  std::vector<std::string> Names() const;

  // The instance as std::shared_ptr<I>; null for an unknown name or when the
  // factory produced something else.
  template <typename I>
  std::shared_ptr<I> GetTyped(const std::string& name) {
    std::any v = Get(name);
    if (auto* p = std::any_cast<std::shared_ptr<I>>(&v)) return std::move(*p);
    return nullptr;
  }

 private:
  template <typename I, typename F>
  static Factory Wrap(F factory) {
    return [factory = std::move(factory)](Container& c) -> std::any {
      std::shared_ptr<I> p = factory(c);
      return p;
    };
  }

  mutable std::shared_mutex mu_;
  std::map<std::string, Factory> registry_;
};

std::shared_ptr<Container> New();

}  // namespace vyn::container
