// Process set-up for the programs: broken pipes become errors instead of
// killing the process, and SIGINT/SIGTERM turn into an orderly shutdown.
#pragma once

#include <functional>
#include <memory>

namespace vyn {

// Ignores SIGPIPE for the whole process (writes to a closed socket then fail
// with EPIPE).
void IgnoreBrokenPipes();

// Blocks SIGINT and SIGTERM in the calling thread (call it before starting
// other threads, which inherit the mask) and reads them on a thread of its
// own through a signalfd; on_signal runs there once per signal with the
// signal number. Destroying the returned handle stops that thread.
class ShutdownSignals {
 public:
  static std::unique_ptr<ShutdownSignals> Install(std::function<void(int)> on_signal);
  virtual ~ShutdownSignals() = default;
};

}  // namespace vyn
