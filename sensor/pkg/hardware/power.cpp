#include "sensor/pkg/hardware/power.h"

#include <chrono>
#include <thread>
#include <utility>

namespace vyn::hardware {

struct PowerHandover::Shared {
  mutable std::mutex mu;
  // Lives as long as the device: a state reported between listening periods
  // waits here for the next one.
  LatestSlot<PowerStateType> incoming;
  PowerStates out;  // present only while listening
  PowerStateType state = PowerStateType::kUnknown;
  // What the receiver has seen: the last value it took, inferred from the
  // outgoing slot being empty again after we put last_set into it.
  std::optional<PowerStateType> last_set;
  std::optional<PowerStateType> handed;
  CancelFunc cancel;
  std::shared_ptr<Task> task;

  void Run(const Context& ctx, const PowerStates& mine, const SleepTakenFn& on_sleep_taken);
};

PowerHandover::PowerHandover() : shared_(std::make_shared<Shared>()) {}

PowerHandover::~PowerHandover() { Stop(); }

Result<PowerStates> PowerHandover::Listen(const Context& ctx, SleepTakenFn on_sleep_taken) {
  std::lock_guard lock(shared_->mu);
  if (shared_->out) return Failf("already listening for sleep state changes");
  auto out = std::make_shared<LatestSlot<PowerStateType>>();
  auto [task_ctx, cancel] = WithCancel(ctx);
  shared_->out = out;
  shared_->last_set.reset();
  shared_->handed.reset();
  shared_->cancel = cancel;
  shared_->task = Go("power-handover",
                     [sh = shared_, task_ctx, out, fn = std::move(on_sleep_taken)] { sh->Run(task_ctx, out, fn); });
  return out;
}

void PowerHandover::Shared::Run(const Context& ctx, const PowerStates& mine, const SleepTakenFn& on_sleep_taken) {
  for (;;) {
    std::optional<PowerStateType> v = incoming.Take(ctx);
    if (!v) {
      // The listening context ended: close the slot if it is still ours.
      std::lock_guard lock(mu);
      if (out == mine) {
        out->Close();
        out.reset();
      }
      return;
    }
    bool delivered = false;
    {
      std::lock_guard lock(mu);
      if (out != mine) return;
      if (*v == state) continue;
      state = *v;
      if (mine->TryTake()) {
        // Taken back before the receiver saw it; what it saw is unchanged.
      } else if (last_set) {
        handed = last_set;
      }
      if (handed == *v) {
        // The receiver already acts on this state; nothing to hand over.
        last_set.reset();
      } else {
        mine->Set(*v);
        last_set = *v;
        delivered = true;
      }
    }
    if (*v != PowerStateType::kSleep || !on_sleep_taken) continue;
    if (delivered) {
      // Hold the sleep back until the receiver took it (and so starts
      // pausing), a newer state arrived, or the bound passed.
      const auto until = std::chrono::steady_clock::now() + kSleepTakeBound;
      while (mine->Ready() && !ctx.Done() && !incoming.Ready() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A newer state (a wake) is already waiting: the delay now guards the
      // next sleep, so keep it.
      if (incoming.Ready() && !ctx.Done()) continue;
    }
    on_sleep_taken();
  }
}

void PowerHandover::Stop() {
  std::shared_ptr<Task> task;
  CancelFunc cancel;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->out) {
      shared_->out->Close();
      shared_->out.reset();
    }
    cancel = std::exchange(shared_->cancel, CancelFunc());
    task = std::move(shared_->task);
  }
  cancel();
  if (task) task->Join(std::chrono::seconds(10));
}

void PowerHandover::Notify(PowerStateType s) { shared_->incoming.Set(s); }

PowerStateType PowerHandover::State() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state;
}

bool PowerHandover::Listening() const {
  std::lock_guard lock(shared_->mu);
  return shared_->out != nullptr;
}

}  // namespace vyn::hardware
