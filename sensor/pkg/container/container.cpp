/*
 * Implements Container's registry: Register and Override take the shared_mutex exclusively, and
 * lookups take it shared.
 */
#include "sensor/pkg/container/container.h"

#include <mutex>

namespace vyn::container {

Status Container::Register(const std::string& name, Factory factory) {
  std::unique_lock lock(mu_);
  if (registry_.contains(name)) return Failf("factory already registered for {}", name);
  registry_.emplace(name, std::move(factory));
  return Ok();
}

void Container::Override(const std::string& name, Factory factory) {
  std::unique_lock lock(mu_);
  registry_[name] = std::move(factory);
}

std::any Container::Get(const std::string& name) {
  Factory f;
  {
    std::shared_lock lock(mu_);
    auto it = registry_.find(name);
    if (it == registry_.end()) return {};
    // The factory is copied out and called after the lock is released, so a factory can Get other
    // names without deadlock, and a concurrent Override does not replace a call already under way.
    f = it->second;
  }
  // A name registered with an empty factory gives an empty std::any, like an unknown name.
  return f ? f(*this) : std::any();
}

bool Container::IsAvailable(const std::string& name) const {
  std::shared_lock lock(mu_);
  return registry_.contains(name);
}

std::vector<std::string> Container::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(registry_.size());
  for (const auto& [name, f] : registry_) out.push_back(name);
  return out;
}

std::shared_ptr<Container> New() { return std::make_shared<Container>(); }

}  // namespace vyn::container
