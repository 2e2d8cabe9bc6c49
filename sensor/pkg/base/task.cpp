#include "sensor/pkg/base/task.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sensor/pkg/base/log.h"

namespace vyn {
namespace {
std::atomic<std::size_t> g_live{0};
}  // namespace

struct Task::State {
  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

void LogTaskError(const Error& err) { log::Error("error in async run/retry", {{"error", err}}); }

Error PanicError(std::string_view where, std::exception_ptr ex) {
  std::string what = "unknown exception";
  try {
    if (ex) std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // Stack traces are not collected; the text keeps its shape for readers.
  return Errorf("{} panic recovered: {} stack: ", where, what);
}

Task::~Task() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->thread.joinable()) {
    if (state_->done && state_->thread.get_id() != std::this_thread::get_id()) {
      state_->thread.join();
    } else {
      state_->thread.detach();
    }
  }
}

const std::string& Task::Name() const { return state_->name; }

bool Task::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

bool Task::Join(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  if (state_->thread.get_id() == std::this_thread::get_id()) return false;
  bool done;
  if (limit == std::chrono::milliseconds::max()) {
    state_->cv.wait(lock, [&] { return state_->done; });
    done = true;
  } else {
    done = state_->cv.wait_for(lock, limit, [&] { return state_->done; });
  }
  if (done && state_->thread.joinable()) state_->thread.join();
  return done;
}

std::shared_ptr<Task> StartTask(std::string name, std::function<Status()> fn, ErrorHandler on_error) {
  auto state = std::make_shared<Task::State>();
  state->name = std::move(name);
  std::shared_ptr<Task> task(new Task());
  task->state_ = state;
  ++g_live;
  std::lock_guard lock(state->mu);
  state->thread = std::thread([state, fn = std::move(fn), on_error = std::move(on_error)]() mutable {
    pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    Error err;
    try {
      auto status = fn();
      if (!status) err = status.error();
    } catch (...) {
      err = PanicError("async.Run", std::current_exception());
    }
    fn = nullptr;
    if (err) {
      try {
        if (on_error) {
          on_error(err);
        } else {
          LogTaskError(err);
        }
      } catch (...) {
        LogTaskError(PanicError("async.Run", std::current_exception()));
      }
    }
    on_error = nullptr;
    {
      std::lock_guard l(state->mu);
      state->done = true;
    }
    --g_live;
    state->cv.notify_all();
  });
  return task;
}

std::size_t LiveTasks() { return g_live.load(); }

}  // namespace vyn
