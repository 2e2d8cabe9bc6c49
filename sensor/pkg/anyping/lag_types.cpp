/*
 * Turns lag-measurement events into queued work: each On* method checks whether its std::function
 * is set and, if so, posts a lambda holding copies of the function and its arguments to the chosen
 * executor. The With* modifiers build new values, so a LagCallbacks can be shared and extended
 * without touching the original.
 */
#include "sensor/pkg/anyping/lag_types.h"

namespace vyn::anyping {

// Each generated modifier copies *this and replaces one field, so the object it is called on never
// changes.
#define VYN_WITH(Name, field, Type)               \
  LagCallbacks LagCallbacks::Name(Type f) const { \
    LagCallbacks c = *this;                       \
    c.field = std::move(f);                       \
    return c;                                     \
  }
VYN_WITH(WithLagStart, onLagStart, OnLagStartType)
VYN_WITH(WithLagEnd, onLagEnd, OnLagEndType)
VYN_WITH(WithLagError, onLagError, OnLagEndType)
VYN_WITH(WithPingLost, onPingLost, OnPingLostType)
VYN_WITH(WithPingRecv, onPingRecv, OnPingRecvType)
VYN_WITH(WithActionPingStart, onActionPingStart, OnActionPingStartType)
VYN_WITH(WithActionPingEnd, onActionPingEnd, OnActionPingEndType)
VYN_WITH(WithExecutor, executor, std::shared_ptr<CallbackExecutor>)
#undef VYN_WITH

void LagCallbacks::Post(std::function<void()> fn) const {
  // When no executor was set, the process-wide one is fetched again on each post.
  auto e = executor ? executor : DefaultCallbackExecutor();
  e->Submit(std::move(fn));
}

void LagCallbacks::OnLagStart(std::uint32_t lagID) const {
  // The lambda captures the callback and the ID by value, so it stays valid after this
  // LagCallbacks goes away.
  if (onLagStart) Post([f = onLagStart, lagID] { f(lagID); });
}

void LagCallbacks::OnLagEnd(const LagResult& r) const {
  // Only OnLagEnd drops inconclusive results; OnLagError posts whatever it is given.
  if (!onLagEnd || Is(r.Err, ErrInconclusive())) return;
  Post([f = onLagEnd, r] { f(r); });
}

void LagCallbacks::OnLagError(const LagResult& r) const {
  if (onLagError) Post([f = onLagError, r] { f(r); });
}

void LagCallbacks::OnPingLost(Duration timeout) const {
  if (onPingLost) Post([f = onPingLost, timeout] { f(timeout); });
}

void LagCallbacks::OnPingRecv(Duration rtt) const {
  if (onPingRecv) Post([f = onPingRecv, rtt] { f(rtt); });
}

void LagCallbacks::OnActionPingStart(std::uint32_t pingID, std::uint32_t lagID) const {
  if (onActionPingStart) Post([f = onActionPingStart, pingID, lagID] { f(pingID, lagID); });
}

void LagCallbacks::OnActionPingEnd(const ActionPingResult& r) const {
  if (onActionPingEnd) Post([f = onActionPingEnd, r] { f(r); });
}

}  // namespace vyn::anyping
