/*
 * ProcessEnv consults its mutex-guarded overlay before the real environment, which it only reads;
 * MapEnv reads only its own map.
 */
#include "sensor/pkg/base/env.h"

#include <cstdlib>

namespace vyn {

std::optional<std::string> ProcessEnv::Lookup(std::string_view name) const {
  {
    std::lock_guard lock(mu_);
    // An overlay entry wins even when it holds nullopt, which is how Unset hides a process
    // variable.
    if (auto it = overlay_.find(name); it != overlay_.end()) return it->second;
  }
  std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

void ProcessEnv::Set(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  overlay_[std::move(name)] = std::move(value);
}

void ProcessEnv::Unset(const std::string& name) {
  std::lock_guard lock(mu_);
  overlay_[name] = std::nullopt;
}

std::optional<std::string> MapEnv::Lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  return std::nullopt;
}

void MapEnv::Set(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  values_[std::move(name)] = std::move(value);
}

ProcessEnv& DefaultEnv() {
  // Never deleted, so the reference stays usable through process exit.
  static auto* env = new ProcessEnv();
  return *env;
}

}  // namespace vyn
