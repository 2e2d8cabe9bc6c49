// Wall-clock tickers: deliver interval boundaries (whole seconds, minutes,
// half-hours of UTC) as they pass.
//
// A boundary is delivered only while it is fresh (no more than one
// interval late); after a sleep across several boundaries the ticker
// resumes at the next boundary after waking and never delivers the missed
// ones. Boundaries are computed on the wall clock and re-checked on every
// wake, so clock steps and suspend are covered.
#pragma once

#include <functional>
#include <memory>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/queue.h"
#include "sensor/vynstore/types/measures.h"

namespace vyn::datasets {

using Time = types::Time;

// t truncated to a whole multiple of d counted from the Unix epoch.
Time TruncateTime(Time t, Duration d);

// Calls on_tick(boundary) from the clock's timer thread for every fresh
// boundary until ctx ends; then calls on_stop (if given) once. The interval
// must be positive (otherwise on_stop is called at once and nothing ticks).
void StartWallClockTicker(const Context& ctx, std::shared_ptr<Clock> clock, Duration interval,
                          std::function<void(Time)> on_tick, std::function<void()> on_stop = nullptr);

// The queue form: a queue of capacity 1 receiving the boundaries (a full
// queue skips the tick); closed when ctx ends.
std::shared_ptr<Queue<Time>> WallClockTicker(const Context& ctx, Duration interval,
                                             std::shared_ptr<Clock> clock = SystemClock());

}  // namespace vyn::datasets
