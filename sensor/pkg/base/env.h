// The environment as a dependency.
//
// Configuration reads VYN_ variables through an Env so tests can hand in a
// map instead of touching the process environment. The process Env never
// calls setenv: values set at run time live in an in-process overlay, which
// is safe with other threads reading.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vyn {

class Env {
 public:
  virtual ~Env() = default;
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  // The value, or "" when unset.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(""); }
};

// The process environment plus an overlay.
class ProcessEnv : public Env {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override;
  // Sets a value for this process's readers (children are not affected).
  void Set(std::string name, std::string value);
  void Unset(const std::string& name);

 private:
  mutable std::mutex mu_;
  // nullopt marks a name unset in the overlay.
  std::map<std::string, std::optional<std::string>, std::less<>> overlay_;
};

// A fixed map, for tests.
class MapEnv : public Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  std::optional<std::string> Lookup(std::string_view name) const override;
  void Set(std::string name, std::string value);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The process Env shared by the program.
ProcessEnv& DefaultEnv();

}  // namespace vyn
