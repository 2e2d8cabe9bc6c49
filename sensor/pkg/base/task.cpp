/*
 * Runs background jobs on threads and counts them in g_live. StartTask gives each job its own
 * thread and a State shared with the handle; the thread marks it done under its mutex, Join waits
 * for that, and the destructor uses it to choose between join and detach. GoPooled hands jobs to a
 * never-destroyed WorkerPool, which reuses an idle worker or starts a detached thread. Both paths
 * catch every exception, turn it into an Error through PanicError, release the job's captures, and
 * only then decrement g_live.
 */
#include "sensor/pkg/base/task.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sensor/pkg/base/log.h"

namespace vyn {
namespace {
// Raised before a job starts and lowered after its captures are released; LiveTasks reads it.
std::atomic<std::size_t> g_live{0};
}  // namespace

// Owned jointly by the Task handle and the running thread, so either may be gone first.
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
    // A null ex leaves what as "unknown exception"; a thrown non-std value, such as an int, lands
    // in catch (...) with the same text.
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
    // Joins only a finished thread, and never from that thread itself, since the last handle may
    // be dropped inside the task. Otherwise it detaches, so destruction never blocks.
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
  // A thread cannot join itself, so this returns false at once.
  if (state_->thread.get_id() == std::this_thread::get_id()) return false;
  bool done;
  // max() is taken as no limit and waited for without a deadline, instead of computing a deadline
  // from it.
  if (limit == std::chrono::milliseconds::max()) {
    state_->cv.wait(lock, [&] { return state_->done; });
    done = true;
  } else {
    done = state_->cv.wait_for(lock, limit, [&] { return state_->done; });
  }
  // done was seen under the lock, so this join waits only for the thread's final steps after it
  // set done.
  if (done && state_->thread.joinable()) state_->thread.join();
  return done;
}

std::shared_ptr<Task> StartTask(std::string name, std::function<Status()> fn, ErrorHandler on_error) {
  auto state = std::make_shared<Task::State>();
  state->name = std::move(name);
  std::shared_ptr<Task> task(new Task());
  task->state_ = state;
  ++g_live;
  // Held until StartTask returns, so the new thread cannot mark done, and nothing can read
  // state->thread, before the std::thread is stored there.
  std::lock_guard lock(state->mu);
  state->thread = std::thread([state, fn = std::move(fn), on_error = std::move(on_error)]() mutable {
    NameThisThread(state->name);
    Error err;
    try {
      auto status = fn();
      if (!status) err = status.error();
    } catch (...) {
      err = PanicError("async.Run", std::current_exception());
    }
    // Captures are dropped before done is set, so whatever they own is released by the time Join
    // returns.
    fn = nullptr;
    if (err) {
      try {
        if (on_error) {
          on_error(err);
        } else {
          LogTaskError(err);
        }
      } catch (...) {
        // A handler that throws is logged here instead of letting the exception escape the thread.
        LogTaskError(PanicError("async.Run", std::current_exception()));
      }
    }
    on_error = nullptr;
    {
      std::lock_guard l(state->mu);
      state->done = true;
    }
    // Join also joins the thread, so once Join returns this decrement has happened; the baseline
    // checks in the tests depend on that.
    --g_live;
    state->cv.notify_all();
  });
  return task;
}

namespace {

// Idle workers wait here for the next job. Never destroyed: workers may
// still be waiting while the process exits.
class WorkerPool {
 public:
  static WorkerPool& Get() {
    static auto* pool = new WorkerPool();
    return *pool;
  }

  void Submit(std::string name, std::function<void()> fn) {
    Job job{std::move(name), std::move(fn)};
    std::unique_lock lock(mu_);
    // A job goes to a worker only when one is idle and not yet claimed by
    // an earlier job: a job never queues behind one that blocks.
    if (idle_ > pending_.size()) {
      pending_.push_back(std::move(job));
      lock.unlock();
      cv_.notify_one();
      return;
    }
    lock.unlock();
    // The detached thread captures this, which stays valid because the pool is never destroyed.
    std::thread([this, job = std::move(job)]() mutable { Work(std::move(job)); }).detach();
  }

 private:
  struct Job {
    std::string name;
    std::function<void()> fn;
  };
  static constexpr auto kIdleLimit = std::chrono::seconds(30);

  void Work(Job job) {
    for (;;) {
      NameThisThread(job.name);
      Run(job);
      std::unique_lock lock(mu_);
      ++idle_;
      // A worker with no job for 30 s exits. It takes back the idle_ count it added first, so
      // Submit never counts a worker that is leaving.
      const bool got = cv_.wait_for(lock, kIdleLimit, [&] { return !pending_.empty(); });
      --idle_;
      if (!got) return;
      job = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  static void Run(Job& job) {
    try {
      job.fn();
    } catch (...) {
      try {
        LogTaskError(PanicError("async.Run", std::current_exception()));
      } catch (...) {
      }
    }
    job.fn = nullptr;  // captures go before the job counts as ended
    // Matches the increment in GoPooled for the job just run, after its captures are gone.
    --g_live;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> pending_;
  std::size_t idle_ = 0;
};

}  // namespace

// Counted before submission, so LiveTasks includes a job that has not started yet.
void GoPooled(std::string name, std::function<void()> fn) {
  ++g_live;
  WorkerPool::Get().Submit(std::move(name), std::move(fn));
}

void NameThisThread(std::string_view name) {
  // Cut to 15 bytes, because pthread_setname_np on Linux rejects a name longer than 15 bytes plus
  // the terminator.
  pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
}

std::size_t LiveTasks() { return g_live.load(); }

}  // namespace vyn
