/*
 * Defines the pinger's sentinel errors and the predicates that sort failures into timeouts, lost
 * measurements and permission problems. Each sentinel is created once and returned by reference,
 * so Is() always compares against the same object. Each OS error number gets one sentinel, built
 * the first time it is asked for, under a mutex.
 */
#include "sensor/pkg/anyping/errors.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace vyn::anyping {

const Error& ErrPingerTimeout() {
  // A function-local static is initialized once, even under concurrent first calls.
  static const Error e = Error::Sentinel("pinger timeout");
  return e;
}

const Error& ErrNotPermitted() {
  static const Error e = Error::Sentinel("socket operation not permitted");
  return e;
}

const Error& ErrInconclusive() {
  static const Error e = Error::Sentinel("measurement could not be completed results inconclusive");
  return e;
}

const Error& ErrnoError(int errnum) {
  static std::mutex mu;
  // The map lives on the heap and is never deleted, so the references it hands out stay valid even
  // while statics are destroyed at exit.
  static std::map<int, Error>* sentinels = new std::map<int, Error>();  // never freed: handed out by reference
  std::lock_guard lock(mu);
  auto it = sentinels->find(errnum);
  if (it != sentinels->end()) return it->second;
  char buf[128];
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // The first letter of the OS text is lowercased, so ECONNREFUSED reads "connection refused" and
  // SysError("read", ECONNREFUSED) reads "read: connection refused".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return sentinels->emplace(errnum, Error::Sentinel(std::move(text))).first->second;
}

Error SysError(std::string_view op, int errnum) { return Error::Wrap(std::string(op), ErrnoError(errnum)); }

bool isPingerError(const Context& ctx, const Error& err) {
  if (!err) return false;
  if (Is(err, ErrPingerTimeout())) return true;
  // A deadline error counts only when this context ended because of the pinger timeout; a deadline
  // that came from elsewhere does not.
  return Is(err, ErrDeadlineExceeded()) && ctx.Done() && Is(ctx.Cause(), ErrPingerTimeout());
}

bool isMeasurementLoss(const Context& ctx, const Error& err) {
  if (!err) return false;
  if (isPingerError(ctx, err)) return true;
  // Errors outside this list, ECONNREFUSED among them, fall through and are reported as failures
  // instead of being counted as lost.
  for (int e : {ENETDOWN, EHOSTDOWN, ENETUNREACH, EHOSTUNREACH}) {
    if (Is(err, ErrnoError(e))) return true;
  }
  return false;
}

bool isTimeoutError(const Error& err) {
  if (!err) return false;
  return Is(err, ErrPingerTimeout()) || Is(err, ErrDeadlineExceeded()) || Is(err, ErrnoError(ETIMEDOUT));
}

bool isPermissionError(const Error& err) {
  if (!err) return false;
  if (Is(err, ErrnoError(EPERM)) || Is(err, ErrnoError(EACCES))) return true;
  // The text check catches permission failures that do not wrap the EPERM or EACCES sentinels.
  std::string lower = err.Message();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("operation not permitted") != std::string::npos ||
         lower.find("permission denied") != std::string::npos;
}

Error wrapNotPermitted(const Error& err) { return Error::Join({ErrNotPermitted(), err}); }

}  // namespace vyn::anyping
