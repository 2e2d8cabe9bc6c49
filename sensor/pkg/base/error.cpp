/*
 * Builds immutable error nodes and searches them. Identity is the node pointer, so each New or
 * Sentinel call yields a distinct error that only its own copies match in Is().
 */
#include "sensor/pkg/base/error.h"

namespace vyn {
namespace {
// Returned by reference for an empty Error, which has no node.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) { return Error(std::make_shared<const Node>(Node{std::move(message), {}})); }

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrap(std::string context, const Error& cause) {
  // Wrapping an empty cause gives a plain error with only the context text.
  if (!cause) return New(std::move(context));
  std::string text = std::move(context);
  text += ": ";
  text += cause.Message();
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}}));
}

Error Error::Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return Error();
  // A single remaining error is returned itself, keeping its identity.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  return WithCauses(std::move(text), std::move(errors));
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes)}));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::Unwrap() const { return node_ ? node_->causes : kNoCauses; }

bool Is(const Error& err, const Error& target) {
  // Two empty errors match; an empty and a non-empty one never do.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const auto& cause : err.Unwrap()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace vyn
