#include "sensor/pkg/async/async.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sensor/pkg/base/log.h"

namespace vyn::async {

void DefaultErrorHandler(const Error& err) { LogTaskError(err); }

// --- Errors -----------------------------------------------------------------

void Errors::Add(int index, const Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  errs_[index] = err;
}

bool Errors::Any() const {
  std::lock_guard lock(mu_);
  return !errs_.empty();
}

std::size_t Errors::Len() const {
  std::lock_guard lock(mu_);
  return errs_.size();
}

Error Errors::ErrorAt(int index) const {
  std::lock_guard lock(mu_);
  auto it = errs_.find(index);
  return it == errs_.end() ? Error() : it->second;
}

std::vector<Error> Errors::Unwrap() const {
  std::lock_guard lock(mu_);
  std::vector<Error> out;
  out.reserve(errs_.size());
  for (const auto& [i, e] : errs_) out.push_back(e);
  return out;
}

namespace {
std::string ErrorsText(const std::map<int, Error>& errs) {
  std::string out = fmt::format("{} error(s) occurred:\n", errs.size());
  for (const auto& [i, e] : errs) out += fmt::format("error[{}]:\n{}\n", i + 1, e);
  return out;
}
}  // namespace

std::string Errors::Text() const {
  std::lock_guard lock(mu_);
  return ErrorsText(errs_);
}

Error Errors::AsError() const {
  // One snapshot, so the text and the causes agree under concurrent Add.
  std::lock_guard lock(mu_);
  if (errs_.empty()) return Error();
  std::vector<Error> causes;
  causes.reserve(errs_.size());
  for (const auto& [i, e] : errs_) causes.push_back(e);
  return Error::WithCauses(ErrorsText(errs_), std::move(causes));
}

// --- fan-out ----------------------------------------------------------------

namespace detail {
Error FirstPanic(std::exception_ptr ex) { return PanicError("async.First", std::move(ex)); }
}  // namespace detail

namespace {

// Runs one fan-out task, turning an escaped exception into an error.
Error RunCaught(const TaskFunc& task, std::string_view where) {
  try {
    Status s = task ? task() : Status(Ok());
    return s ? Error() : s.error();
  } catch (...) {
    return PanicError(where, std::current_exception());
  }
}

// A counting gate: Acquire waits for a free slot.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

Status FanOut(std::vector<TaskFunc> tasks, int limit, std::string_view where) {
  auto errs = std::make_shared<Errors>();
  auto slots = std::make_shared<Slots>(limit);
  std::vector<std::shared_ptr<vyn::Task>> running;
  running.reserve(tasks.size());
  const std::string name(where);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    slots->Acquire();
    running.push_back(Go(name, [errs, slots, i, where, task = std::move(tasks[i])]() mutable {
      errs->Add(static_cast<int>(i), RunCaught(task, where));
      task = nullptr;
      slots->Release();
    }));
  }
  for (auto& t : running) t->Join();
  if (errs->Any()) return Fail(errs->AsError());
  return Ok();
}

}  // namespace

Status Parallel(std::vector<TaskFunc> tasks) {
  const int n = static_cast<int>(std::min<std::size_t>(tasks.size(), std::numeric_limits<int>::max()));
  return FanOut(std::move(tasks), std::max(n, 1), "async.Parallel");
}

Status WithConcurrency(int limit, std::vector<TaskFunc> tasks) {
  if (limit < 1) return Failf("concurrency limit must be at least 1");
  return FanOut(std::move(tasks), limit, "async.WithConcurrency");
}

bool IsErrorInSlice(const Error& err, const std::vector<Error>& list) {
  if (!err) return false;
  return std::any_of(list.begin(), list.end(), [&](const Error& e) { return e && Is(err, e); });
}

// --- back-off ---------------------------------------------------------------

Duration BackoffOptions::NextDelay() {
  // Kept below the int64 nanosecond range so the final conversion is exact.
  constexpr double kCeiling = 9.0e18;
  constexpr double kFloor = 1e6;  // 1 ms
  const double cap = MaxDelay > Duration::zero() ? std::min(static_cast<double>(MaxDelay.count()), kCeiling) : kCeiling;
  const double factor = std::isfinite(Factor) && Factor > 0 ? Factor : 1.0;
  double d = std::min(std::max(static_cast<double>(InitialDelay.count()), kFloor), cap);
  for (std::uint64_t i = 0; i < attempt; ++i) {
    const double next = std::min(cap, std::trunc(d * factor));
    if (next == d) break;  // reached the cap or a fixed point; later steps change nothing
    d = next;
  }
  ++attempt;
  return Duration(static_cast<std::int64_t>(std::max(d, kFloor)));
}

struct Backoff::State : std::enable_shared_from_this<Backoff::State> {
  State(Context c, TaskFunc t, ErrorHandler cb, int r, BackoffOptions o)
      : ctx(std::move(c)), task(std::move(t)), callback(std::move(cb)), retries(r), options(std::move(o)) {
    auto [dctx, dcancel] = WithCancel(Context::Background(ctx.GetClock()));
    done_ctx = std::move(dctx);
    done_cancel = std::move(dcancel);
  }

  Context ctx;
  TaskFunc task;
  ErrorHandler callback;
  int retries;
  BackoffOptions options;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Outcome outcome = Outcome::kRunning;
  std::uint64_t runs = 0;
  bool waiting = false;
  std::uint64_t gen = 0;
  TimerId timer = 0;
  CancelRegistration on_ctx_done;
  Context done_ctx;
  CancelFunc done_cancel;

  void StartAttempt();
  void OnSuccess();
  void OnFailure(const Error& err);
  void OnTimer(std::uint64_t armed_gen);
  void OnContextDone();
  void Cancel();
  void Kick();
  // Ends the chain; call with mu held, then Finished() after releasing it.
  struct Leftovers {
    TimerId timer = 0;
    CancelRegistration reg;
    bool ended = false;
  };
  Leftovers EndLocked(Outcome o);
  void Finished(Leftovers l);
};

void Backoff::State::StartAttempt() {
  {
    std::lock_guard lock(mu);
    if (outcome != Outcome::kRunning) return;
    ++runs;
    waiting = false;
  }
  auto self = shared_from_this();
  // The task goes through Run so that a throw turns into the usual
  // "async.Run panic recovered" error, which then counts as a failure.
  Run(
      [self]() -> Status {
        Status s = self->task();
        if (s) self->OnSuccess();
        return s;
      },
      [self](const Error& err) { self->OnFailure(err); }, "async.backoff");
}

void Backoff::State::OnSuccess() {
  Leftovers l;
  {
    std::lock_guard lock(mu);
    if (outcome != Outcome::kRunning) return;
    l = EndLocked(Outcome::kSucceeded);
  }
  Finished(std::move(l));
}

void Backoff::State::OnFailure(const Error& err) {
  {
    std::lock_guard lock(mu);
    if (outcome != Outcome::kRunning) return;  // cancelled while the attempt ran
  }
  if (callback) {
    try {
      callback(err);
    } catch (...) {
      // A throwing callback must not end the chain.
      LogTaskError(PanicError("async.RunWithBackoff", std::current_exception()));
    }
  }
  Leftovers l;
  {
    std::lock_guard lock(mu);
    if (outcome != Outcome::kRunning) return;
    if (retries == 0) {
      l = EndLocked(Outcome::kExhausted);
    } else if (IsErrorInSlice(err, options.StopOnErrors)) {
      log::Debug("Stopping retries due to matching stop error", {{"error", err}});
      l = EndLocked(Outcome::kStopError);
    } else if (ctx.Done()) {
      log::Debug("Stopping retries: context done", {{"error", ctx.Err()}});
      l = EndLocked(Outcome::kContextDone);
    } else {
      if (retries > 0) --retries;
      waiting = true;
      const std::uint64_t armed = ++gen;
      // The timer entry owns the chain while it waits.
      timer =
          ctx.GetClock()->AfterFunc(options.NextDelay(), [self = shared_from_this(), armed] { self->OnTimer(armed); });
    }
  }
  Finished(std::move(l));
}

void Backoff::State::OnTimer(std::uint64_t armed_gen) {
  Leftovers l;
  {
    std::lock_guard lock(mu);
    if (outcome != Outcome::kRunning || !waiting || armed_gen != gen) return;
    waiting = false;
    timer = 0;
    if (ctx.Done()) {
      log::Debug("Stopping retries: context done", {{"error", ctx.Err()}});
      l = EndLocked(Outcome::kContextDone);
    }
  }
  if (l.ended) {
    Finished(std::move(l));
    return;
  }
  StartAttempt();
}

void Backoff::State::OnContextDone() {
  Leftovers l;
  {
    std::lock_guard lock(mu);
    // A running attempt finds the context ended when it fails.
    if (outcome != Outcome::kRunning || !waiting) return;
    log::Debug("Stopping retries: context done", {{"error", ctx.Err()}});
    l = EndLocked(Outcome::kContextDone);
  }
  Finished(std::move(l));
}

void Backoff::State::Cancel() {
  Leftovers l;
  {
    std::lock_guard lock(mu);
    if (outcome != Outcome::kRunning) return;
    l = EndLocked(Outcome::kCanceled);
  }
  Finished(std::move(l));
}

void Backoff::State::Kick() {
  TimerId id = 0;
  {
    std::lock_guard lock(mu);
    if (outcome != Outcome::kRunning || !waiting) return;
    waiting = false;
    ++gen;
    id = timer;
    timer = 0;
  }
  ctx.GetClock()->CancelTimer(id);
  StartAttempt();
}

Backoff::State::Leftovers Backoff::State::EndLocked(Outcome o) {
  Leftovers l;
  outcome = o;
  waiting = false;
  ++gen;
  l.timer = timer;
  timer = 0;
  l.reg = std::move(on_ctx_done);
  l.ended = true;
  return l;
}

void Backoff::State::Finished(Leftovers l) {
  if (!l.ended) return;
  // Outside the mutex: both may wait for a callback that takes it.
  if (l.timer) ctx.GetClock()->CancelTimer(l.timer);
  l.reg.Release();
  done_cancel();
  cv.notify_all();
}

bool Backoff::Done() const { return GetOutcome() != Outcome::kRunning; }

Backoff::Outcome Backoff::GetOutcome() const {
  std::lock_guard lock(state_->mu);
  return state_->outcome;
}

const Context& Backoff::DoneSignal() const { return state_->done_ctx; }

bool Backoff::Wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->outcome != Outcome::kRunning; });
}

std::uint64_t Backoff::Runs() const {
  std::lock_guard lock(state_->mu);
  return state_->runs;
}

bool Backoff::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

void Backoff::Cancel() { state_->Cancel(); }
void Backoff::Kick() { state_->Kick(); }

std::shared_ptr<Backoff> RunWithBackoff(const Context& ctx, TaskFunc task, ErrorHandler callback, int retries,
                                        BackoffOptions options) {
  auto state = std::make_shared<Backoff::State>(ctx, std::move(task), std::move(callback), retries, std::move(options));
  std::weak_ptr<Backoff::State> weak = state;
  auto reg = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) s->OnContextDone();
  });
  {
    std::lock_guard lock(state->mu);
    state->on_ctx_done = std::move(reg);
  }
  state->StartAttempt();
  return std::make_shared<Backoff>(state);
}

}  // namespace vyn::async
