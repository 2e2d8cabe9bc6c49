// Test support: a scripted round tripper whose pings take their time on
// the context's clock, so FakeClock drives them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sensor/pkg/anyping/pinger.h"
#include "sensor/pkg/base/clock.h"

namespace vyn::anyping::testutil {

struct Step {
  Duration delay{};  // how long the ping takes
  Result<Duration> result = Duration{};
};

class FakeRoundTripper : public RoundTripper {
 public:
  FakeRoundTripper(std::string protocol, std::string address, std::function<Step(int call)> script)
      : protocol_(std::move(protocol)), address_(std::move(address)), script_(std::move(script)) {}

  std::string Address() const override { return address_; }
  int IPVersion() const override { return ipVersion(address_); }
  PingProtocol Protocol() const override { return protocol_; }
  Status ResolveHostname(Duration) override {
    std::lock_guard lock(mu_);
    return resolveError_ ? Fail(resolveError_) : Ok();
  }

  Result<Duration> Ping(const Context& ctx, Duration timeout) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      starts_.push_back(ctx.GetClock()->SteadyNow());
      step = script_(calls_++);
    }
    Duration wait = std::min(step.delay, timeout);
    if (ctx.Done()) return Fail(ctx.Err());
    if (wait > Duration::zero()) {
      auto [timer, cancel] = WithTimeout(ctx, wait);
      ++armed_;  // the timer exists now: tests may advance the clock
      timer.Wait();
      cancel();
      if (ctx.Done()) return Fail(ctx.Err());
    }
    if (step.delay > timeout) return Fail(ErrPingerTimeout());
    return step.result;
  }

  // Pings that armed their timer.
  int armed() const { return armed_; }

  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<SteadyTime> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  void SetResolveError(Error e) {
    std::lock_guard lock(mu_);
    resolveError_ = std::move(e);
  }

 private:
  std::string protocol_;
  std::string address_;
  std::function<Step(int)> script_;
  mutable std::mutex mu_;
  int calls_ = 0;
  std::atomic<int> armed_{0};
  std::vector<SteadyTime> starts_;
  Error resolveError_;
};

// Waits in real time (up to 10 s) until pred holds; for handing over
// between the test thread and the threads it drives with a FakeClock.
template <typename Pred>
bool WaitUntil(Pred pred) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace vyn::anyping::testutil
