// Errors as values.
//
// An Error is a shared, immutable node: a message, the causes it wraps and,
// for sentinels, an identity. Wrapping adds context the way the rest of the
// system reports failures: "failed to sync overrides: <cause>". Sentinels are
// declared once and compared by identity with Is(), which walks the whole
// chain, including the members of joined (multi) errors.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vyn {

class Error {
 public:
  // An empty Error means "no error"; the Result types never hold one.
  Error() = default;

  // A plain error with a message.
  static Error New(std::string message);
  // A sentinel: an error whose identity matters. Declare sentinels as
  // function-local or namespace-scope constants and compare them with Is().
  static Error Sentinel(std::string message);
  // "<context>: <cause>"; the cause stays reachable through Is() and Unwrap().
  static Error Wrap(std::string context, const Error& cause);
  // Several errors as one; the text is the members' texts joined by "\n".
  static Error Join(std::vector<Error> errors);
  // An error with a custom text that still wraps causes (multi-error types
  // such as the fan-out helpers' collection format their own text).
  static Error WithCauses(std::string message, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  // The full text, causes included.
  const std::string& Message() const;
  // The errors this one wraps (empty for a leaf).
  const std::vector<Error>& Unwrap() const;
  // True when this node (not its chain) is the given sentinel.
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Walks err's chain (depth first through wrapped and joined causes) looking
// for target by identity.
bool Is(const Error& err, const Error& target);

// The formatting counterpart of Error::New: Errorf("bad port %d", p).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Errorf(f, std::forward<Args>(args)...));
}

// The error of a Status/Result, or the empty Error when it succeeded.
template <typename T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}

}  // namespace vyn

template <>
struct fmt::formatter<vyn::Error> : fmt::formatter<std::string_view> {
  auto format(const vyn::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>", ctx);
  }
};
