// Error values of the pingers and the classifiers every caller branches on.
//
// A ping that got no answer is ErrPingerTimeout; missing socket privileges
// are ErrNotPermitted joined with the OS error. isMeasurementLoss decides
// whether a failure is a lost ping (counted) or a failure of the pinger
// (reported); the lag meter, the selection and the collectors rely on it.
#pragma once

#include <string_view>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::anyping {

// "pinger timeout"
const Error& ErrPingerTimeout();
// "socket operation not permitted"
const Error& ErrNotPermitted();
// "measurement could not be completed results inconclusive"
const Error& ErrInconclusive();

// The sentinel of one OS error number, e.g. "network is unreachable".
// The same number always gives the same sentinel, so Is() works on it.
const Error& ErrnoError(int errnum);
// "<op>: <errno text>", wrapping ErrnoError(errnum).
Error SysError(std::string_view op, int errnum);

// ErrPingerTimeout itself, or "context deadline exceeded" from a context
// whose cause is ErrPingerTimeout.
bool isPingerError(const Context& ctx, const Error& err);
// A pinger error, or network down, host down, network unreachable or host
// unreachable from the OS.
bool isMeasurementLoss(const Context& ctx, const Error& err);
// ErrPingerTimeout, "context deadline exceeded", or an I/O time-out.
bool isTimeoutError(const Error& err);
// EPERM/EACCES, or a text saying "operation not permitted" or "permission
// denied".
bool isPermissionError(const Error& err);
// The joined error (ErrNotPermitted, err).
Error wrapNotPermitted(const Error& err);

}  // namespace vyn::anyping
