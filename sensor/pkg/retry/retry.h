// A blocking retry loop with a fixed delay plus random jitter.
//
// The task runs up to `attempts` times and the first success is returned.
// After every failure, the last one included, the error goes to the handler
// (the async default handler, which logs, when none is given) and the caller
// waits delay plus a uniform random part of [0, jitter). After the last
// failure its error is returned.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "sensor/pkg/async/async.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/random.h"

namespace vyn::retry {

namespace detail {
Error AttemptsMustBePositive();
template <typename R>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, Error>> : std::true_type {};
}  // namespace detail

// The waits use ctx's clock and end early when ctx ends; the loop then stops
// and returns the last failure. A jitter <= 0 adds nothing. Fewer than one
// attempt gives "attempts must be positive" without running the task. The
// task returns Result<T> or Status; Retry returns the same type.
template <typename F>
std::invoke_result_t<F&> Retry(const Context& ctx, int attempts, Duration delay, Duration jitter, F task,
                               async::ErrorHandler handler = nullptr, std::shared_ptr<Random> random = nullptr) {
  using R = std::invoke_result_t<F&>;
  static_assert(detail::IsResult<R>::value, "the task must return Result<T> or Status");
  if (attempts < 1) return Fail(detail::AttemptsMustBePositive());
  if (!handler) handler = async::DefaultErrorHandler;
  if (!random) random = DefaultRandom();
  Error last;
  for (int i = 0; i < attempts; ++i) {
    R r = task();
    if (r) return r;
    last = r.error();
    handler(last);
    const Duration wait = delay + (jitter > Duration::zero() ? random->Jitter(jitter) : Duration::zero());
    if (!SleepFor(ctx, wait)) break;
  }
  return Fail(last);
}

// The same on the system clock, with no way to end the waits early.
template <typename F>
std::invoke_result_t<F&> Retry(int attempts, Duration delay, Duration jitter, F task,
                               async::ErrorHandler handler = nullptr) {
  return Retry(Context::Background(), attempts, delay, jitter, std::move(task), std::move(handler));
}

}  // namespace vyn::retry
