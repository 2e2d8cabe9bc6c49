/*
 * Runs one capacity test from start to finish. It resolves the server and fills a TestShared
 * record that every connection task reads: the aggregator, the shared random source, and for
 * upstream a send loop. It starts one task per connection under a context that the first failing
 * connection cancels, and joins them all. It then returns, in order of precedence, the outer
 * context's error, the connection errors, or the aggregated result.
 */
#include "sensor/pkg/udpst/udpst.h"

#include <algorithm>
#include <mutex>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"
#include "sensor/pkg/udpst/aggregator.h"
#include "sensor/pkg/udpst/conn.h"
#include "sensor/pkg/udpst/sender.h"

namespace vyn::udpst {

const Error& ErrNoTrafficReceived() {
  // A function-local static, so every call returns the same Error object.
  static const Error e = Error::Sentinel("no traffic received from server");
  return e;
}

int TestSeconds(Duration d) {
  // Zero or negative means the 10 s default. Otherwise the value is truncated, then clamped: 2.7 s
  // becomes 2, then 5.
  if (d <= Duration::zero()) return 10;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(s, 5, 3600));
}

int ClampConnections(int n) { return std::clamp(n, 1, 24); }

vyn::Result<Result> Run(const Context& ctx, const Config& config, SubIntervalFunc onSubInterval,
                        const Options& options) {
  auto server = Resolve(config.Server);
  if (!server) return Fail(server.error());

  TestShared sh;
  sh.server = *server;
  sh.direction = config.Direction;
  sh.test_seconds = TestSeconds(config.TestDuration);
  sh.connections = ClampConnections(config.Connections);
  sh.options = options;
  sh.rnd = options.Rand ? options.Rand : std::make_shared<SeededRandom>();

  // The aggregator lives on this stack; the pointer stored in sh stays valid because every task is
  // joined before Run returns.
  Aggregator aggregator(sh.connections, std::move(onSubInterval));
  sh.aggregator = &aggregator;
  std::unique_ptr<SendLoop> send_loop;
  if (sh.direction == udpst::Direction::kUpstream) {
    send_loop = std::make_unique<SendLoop>(ctx.GetClock());
    sh.send_loop = send_loop.get();
  }
  // A draw in 0..65534 plus 1 lands in 1..65535, so the ident fits in 16 bits and is never 0.
  sh.mc_ident = static_cast<std::uint16_t>(1 + sh.rnd->Int63n(65535));

  log::Debug("udpst test starting", {{"server", sh.server.String()},
                                     {"direction", sh.direction == udpst::Direction::kUpstream ? "up" : "down"},
                                     {"connections", sh.connections},
                                     {"seconds", sh.test_seconds}});

  // The derived context lets one failing connection end all the others without cancelling the
  // caller's ctx.
  auto [run_ctx, cancel] = WithCancel(ctx);
  std::mutex mu;
  std::vector<Error> errors(static_cast<std::size_t>(sh.connections));
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < sh.connections; ++i) {
    // The lambda captures sh, mu and errors by reference; they outlive the tasks because all tasks
    // are joined below.
    tasks.push_back(Go("udpst-conn-" + std::to_string(i), [&, i, run_ctx = run_ctx, cancel = cancel] {
      Status st = RunConnection(run_ctx, i, sh);
      if (st) return;
      {
        std::lock_guard lock(mu);
        // Each task writes only its own slot, so the errors stay in connection order for the join
        // below.
        errors[static_cast<std::size_t>(i)] =
            Error::Wrap(fmt::format("connection {} to {}", i, sh.server.String()), st.error());
      }
      cancel(st.error());
    }));
  }
  for (auto& t : tasks) t->Join();
  if (send_loop) send_loop->Stop();
  // Releases the derived context even when every connection succeeded.
  cancel();

  // Checked first, so an outer cancellation reports ctx's error rather than the connection errors
  // it caused.
  if (ctx.Done()) {
    aggregator.Stop();
    return Fail(ctx.Err());
  }
  std::vector<Error> failed;
  for (auto& e : errors) {
    if (e) failed.push_back(e);
  }
  if (!failed.empty()) {
    aggregator.Stop();
    return Fail(failed.size() == 1 ? failed.front() : Error::Join(std::move(failed)));
  }
  Result result = aggregator.Finish();
  // A test in which no sub-interval completed counts as a failure, not as an empty result.
  if (result.SubIntervals.empty()) return Fail(ErrNoTrafficReceived());
  return result;
}

}  // namespace vyn::udpst
