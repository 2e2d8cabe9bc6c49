/*
 * Implements cancellable contexts over one shared State per context. A CancelFunc, the parent link
 * or a deadline timer calls State::Cancel, which records the error and cause once, signals the
 * optional eventfd and wakers, then runs the registered callbacks outside the lock. A child links
 * to its parent by registering a callback on it that holds only weak pointers, and keeps that
 * registration so it is unregistered when the child ends or its State is destroyed.
 */
#include "sensor/pkg/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vyn {

// Each Sentinel call makes a new identity, so the static keeps one instance for Is() to match.
const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  explicit State(std::shared_ptr<Clock> c) : clock(std::move(c)) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  void Cancel(const Error& err, const Error& cause);
  std::uint64_t Register(std::function<void()> fn);  // 0 when already done
  bool Unregister(std::uint64_t id);

  const std::shared_ptr<Clock> clock;
  std::optional<SteadyTime> deadline;
  std::atomic<bool> done{false};

  std::mutex mu;
  std::condition_variable cb_done;
  Error err;
  Error cause;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running = 0;
  std::thread::id runner;
  int fd = -1;
  WakerList wakers;

  // Links to the parent and the deadline timer, released when this ends.
  CancelRegistration parent_link;
  TimerId deadline_timer = 0;
};

// Only the first call records anything: later calls see done and return, so err and cause never
// change once set.
void Context::State::Cancel(const Error& e, const Error& c) {
  {
    std::lock_guard lock(mu);
    if (done.load()) return;
    err = e;
    // An empty cause falls back to the error itself, so Cause() equals Err() for plain cancels and
    // deadlines.
    cause = c ? c : e;
    done.store(true);
    if (fd >= 0) {
      std::uint64_t one = 1;
      // The eventfd exists only if Fd() was called; a count of 1 makes it readable for poll loops.
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  }
  wakers.NotifyAll();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      // Register refuses entries once done is set, so this drains a fixed set; begin() takes the
      // lowest id, so callbacks run in registration order, each with the lock released.
      if (callbacks.empty()) {
        running = 0;
        break;
      }
      auto it = callbacks.begin();
      running = it->first;
      runner = std::this_thread::get_id();
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    fn();
    {
      std::lock_guard lock(mu);
      running = 0;
    }
    cb_done.notify_all();
  }
  // Stops the deadline timer and unregisters from the parent, so neither keeps a reference to an
  // ended context.
  if (deadline_timer != 0) clock->CancelTimer(deadline_timer);
  parent_link.Release();
}

std::uint64_t Context::State::Register(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (done.load()) return 0;
  auto id = next_id++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

bool Context::State::Unregister(std::uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return true;
  // A callback removed above never runs. If it is running on another thread, this waits for it to
  // finish; on the running thread itself the wait could never end, so it returns false at once.
  if (running == id && runner != std::this_thread::get_id()) {
    cb_done.wait(lock, [&] { return running != id; });
  }
  return false;
}

Context Context::Background(std::shared_ptr<Clock> clock) {
  return Context(std::make_shared<State>(clock ? std::move(clock) : SystemClock()));
}

Context::Context() : Context(Background()) {}

bool Context::Done() const { return state_->done.load(); }

Error Context::Err() const {
  if (!Done()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  if (!Done()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

const std::shared_ptr<Clock>& Context::GetClock() const { return state_->clock; }

void Context::Wait() const {
  if (Done()) return;
  const Selectable* self = this;
  WaitAny(std::span<const Selectable* const>(&self, 1));
}

int Context::Fd() const {
  std::lock_guard lock(state_->mu);
  if (state_->fd < 0) {
    // Created lazily; if the context already ended, Cancel's write happened before the fd existed,
    // so it is written here to make the fd readable at once.
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->fd >= 0 && state_->done.load()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(state_->fd, &one, sizeof one);
    }
  }
  return state_->fd;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  auto id = state_->Register(fn);
  // Id 0 means the context has ended, so fn runs here and the registration is empty.
  if (id == 0) {
    fn();
    return CancelRegistration();
  }
  return CancelRegistration(state_, id);
}

void Context::AddWaker(const std::shared_ptr<Waker>& w) const {
  state_->wakers.Add(w);
  // Checking after Add covers a cancel whose NotifyAll ran before this waker was added.
  if (Done()) w->Notify();
}

void Context::RemoveWaker(const std::shared_ptr<Waker>& w) const { state_->wakers.Remove(w); }

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool CancelRegistration::Release() {
  if (!state_ || id_ == 0) return false;
  bool pending = state_->Unregister(id_);
  id_ = 0;
  state_.reset();
  return pending;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled(), Error());
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->Cancel(ErrCanceled(), cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>(parent.state_->clock);
  child->deadline = parent.state_->deadline;
  std::weak_ptr<Context::State> weak = child;
  // Registering on an ended parent runs the callback at once, which ends the
  // child before anyone sees it.
  auto link = parent.OnCancel([weak, parent_state = std::weak_ptr<Context::State>(parent.state_)] {
    auto c = weak.lock();
    auto p = parent_state.lock();
    if (!c || !p) return;
    Error err, cause;
    {
      std::lock_guard lock(p->mu);
      err = p->err;
      cause = p->cause;
    }
    c->Cancel(err, cause);
  });
  {
    std::lock_guard lock(child->mu);
    // If the child already ended (parent done, or a concurrent cancel), the link is not stored and
    // is dropped here, and its destructor unregisters it from the parent.
    if (!child->done.load()) child->parent_link = std::move(link);
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // The child already copied the parent's deadline and ends with the parent, so no timer is
  // needed; a 1h timeout under a 5s parent keeps the 5s deadline.
  if (parent.state_->deadline && *parent.state_->deadline <= deadline) return {ctx, cancel};
  auto& state = ctx.state_;
  state->deadline = deadline;
  std::weak_ptr<Context::State> weak = state;
  auto timer = state->clock->AfterFunc(deadline - state->clock->SteadyNow(), [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded(), Error());
  });
  bool cancelled_meanwhile;
  {
    std::lock_guard lock(state->mu);
    cancelled_meanwhile = state->done.load();
    if (!cancelled_meanwhile) state->deadline_timer = timer;
  }
  // The context can end between AfterFunc and the lock; Cancel then saw no timer, so it is
  // cancelled here.
  if (cancelled_meanwhile) state->clock->CancelTimer(timer);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.GetClock()->SteadyNow() + timeout);
}

bool SleepFor(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  if (d <= Duration::zero()) return true;
  auto [timed, cancel] = WithTimeout(ctx, d);
  timed.Wait();
  // True only when the timeout child ended by its own deadline with ctx still running; an earlier
  // deadline inherited from ctx ends ctx too and gives false.
  return !ctx.Done() && Is(timed.Err(), ErrDeadlineExceeded());
}

}  // namespace vyn
