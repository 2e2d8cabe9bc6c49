// Instants as files and peers write them: integers of Unix milliseconds.
#pragma once

#include <cstdint>

#include "sensor/pkg/base/clock.h"

namespace vyn {

// The wall-clock instant ms milliseconds after the Unix epoch. A stamp beyond
// the clock's range (about 292 years either side of the epoch) is clamped to
// it instead of overflowing: stamps come from outside.
WallTime WallTimeFromUnixMilli(std::int64_t ms);

}  // namespace vyn
