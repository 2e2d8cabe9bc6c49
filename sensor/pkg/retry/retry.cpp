/*
 * Builds the error Retry returns for fewer than one attempt.
 */
#include "sensor/pkg/retry/retry.h"

namespace vyn::retry::detail {

Error AttemptsMustBePositive() { return Error::New("attempts must be positive"); }

}  // namespace vyn::retry::detail
