#include "sensor/pkg/anyping/ticker.h"

namespace vyn::anyping {

Ticker::Ticker(std::shared_ptr<Clock> clock, Duration period)
    : clock_(std::move(clock)), state_(std::make_shared<State>()), ticks_(MakeQueue<SteadyTime>(1)) {
  if (period <= Duration::zero()) period = std::chrono::milliseconds(1);  // callers refuse <= 0 earlier
  std::lock_guard lock(state_->mu);
  state_->next = clock_->SteadyNow() + period;
  Arm(clock_, period, state_, ticks_);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Arm(const std::shared_ptr<Clock>& clock, Duration period, const std::shared_ptr<State>& st,
                 const std::shared_ptr<Queue<SteadyTime>>& ticks) {
  // Called with st->mu held. The callback keeps only weak links so a
  // pending timer never keeps a stopped ticker alive.
  std::weak_ptr<State> weak_state = st;
  std::weak_ptr<Queue<SteadyTime>> weak_ticks = ticks;
  std::weak_ptr<Clock> weak_clock = clock;
  st->timer = clock->AfterFunc(st->next - clock->SteadyNow(), [weak_state, weak_ticks, weak_clock, period] {
    auto s = weak_state.lock();
    auto q = weak_ticks.lock();
    auto c = weak_clock.lock();
    if (!s || !q || !c) return;
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
    q->TrySend(s->next);
    auto now = c->SteadyNow();
    s->next += period;
    if (s->next <= now) s->next = now + period;  // fell behind: skip missed ticks
    Arm(c, period, s, q);
  });
}

void Ticker::Stop() {
  TimerId id;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    id = state_->timer;
  }
  clock_->CancelTimer(id);
}

}  // namespace vyn::anyping
