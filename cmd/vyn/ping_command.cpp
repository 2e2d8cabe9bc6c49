/*
 * Implements `vyn ping`: the command line is parsed into PingArgs, one pinger is built from the
 * URL, and probes are sent on a fixed schedule. Each probe runs on a pool of reusable worker
 * threads, so a slow answer never delays the next send. Each probe's result is printed as text or
 * as a JSON line and added, under one mutex, to a tally from which the closing summary is
 * computed. With --lag a LagMeter replaces the plain Ping call. RunPingCommand routes SIGINT and
 * SIGTERM through a pipe to a watcher thread that cancels the run context, so an interrupted run
 * still prints its summary.
 */
#include "cmd/vyn/ping_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sensor/pkg/anyping/dns.h"
#include "sensor/pkg/anyping/icmp.h"
#include "sensor/pkg/anyping/lag.h"
#include "sensor/pkg/anyping/pinger.h"
#include "sensor/pkg/anyping/round_trip.h"
#include "sensor/pkg/base/duration.h"

namespace vyn::cmd {

const char* const kPingUsage =
    "Usage: vyn ping URL [-c COUNT] [-i INTERVAL] [-W TIMEOUT] [-I INTERFACE] [--cacert FILE] [--lag] [--json]\n"
    "\n"
    "Measures round trips to one endpoint, one probe per interval, and prints a\n"
    "summary at the end (or on Ctrl-C).\n"
    "\n"
    "URL is a pinger URL: icmp://HOST, dns://HOST[:PORT], https://HOST[:PORT]\n"
    "(append #skipverify=1 to accept any certificate).\n"
    "\n"
    "Options:\n"
    "  -c COUNT       stop after COUNT probes (default: until interrupted)\n"
    "  -i INTERVAL    between probes, in seconds (0.2) or with a unit (200ms);\n"
    "                 default 1s, at least 1ms\n"
    "  -W TIMEOUT     how long a probe waits for its answer (default 5s)\n"
    "  -I INTERFACE   send from this interface's address (icmp)\n"
    "  --cacert FILE  trust the CA certificates in FILE as well (https)\n"
    "  --lag          measure lag instead: resend unanswered probes and report\n"
    "                 the time until the first answer, with the resends\n"
    "  --json         one JSON object per line instead of text\n"
    "  -h, --help     show this help\n";

namespace {

using namespace std::chrono_literals;

constexpr Duration kMinInterval = 1ms;

// Example: "0.2" parses whole as a number and becomes 200 ms. "200ms" fails the numeric parse and
// goes to ParseDuration. A numeric value such as "inf" is rejected by the finiteness check.
Result<Duration> ParseSpan(const std::string& flag, const std::string& text) {
  // A plain number is seconds, as ping takes it; anything else is a
  // duration with its unit.
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc() && ptr == text.data() + text.size()) {
    if (!std::isfinite(seconds)) return Failf("invalid {} value \"{}\"", flag, text);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  }
  auto d = ParseDuration(text);
  if (!d) return Failf("invalid {} value \"{}\"", flag, text);
  return *d;
}

// Divides the duration's tick count by 10^6 to give milliseconds.
double Ms(Duration d) { return static_cast<double>(d.count()) / 1e6; }

// The summary figures, as ping computes them.
struct Tally {
  int sent = 0;
  int received = 0;
  int retries = 0;
  std::vector<Duration> values;

  Duration Min() const { return values.empty() ? Duration{} : *std::min_element(values.begin(), values.end()); }
  Duration Max() const { return values.empty() ? Duration{} : *std::max_element(values.begin(), values.end()); }
  double AvgMs() const {
    double s = 0;
    for (auto v : values) s += Ms(v);
    return values.empty() ? 0 : s / static_cast<double>(values.size());
  }
  // Population standard deviation from the sums of values and squares. Example: 1 ms and 3 ms give
  // s=4, s2=10, n=2, var=5−4=1, mdev=1. A negative variance from rounding is clamped to 0.
  double MdevMs() const {
    if (values.empty()) return 0;
    double s = 0, s2 = 0;
    for (auto v : values) {
      s += Ms(v);
      s2 += Ms(v) * Ms(v);
    }
    double n = static_cast<double>(values.size());
    double var = s2 / n - (s / n) * (s / n);
    return var > 0 ? std::sqrt(var) : 0;
  }
};

// Probes run on reusable workers so that a slow answer never holds back
// the next probe. A worker is added only when every existing one is busy,
// so a steady loopback run needs one thread, not one per probe.
class Workers {
 public:
  // A max of 0 is raised to 1, so at least one thread can always be started.
  explicit Workers(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}
  // Threads exit only once the queue is empty, so jobs still queued at destruction run before the
  // join returns.
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      ++pending_;
      // A thread is started only when there are more queued jobs than waiting workers, and the max
      // is not yet reached.
      if (idle_workers_ < queue_.size() && threads_.size() < max_) threads_.emplace_back([this] { Loop(); });
    }
    cv_.notify_one();
  }
  // Waits until every posted job has finished.
  void Drain() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  // A worker counts itself idle while it waits. It leaves only when stop is set and no job
  // remains. Jobs run with the lock released, and the last one to finish wakes Drain.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_workers_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_workers_;
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      if (--pending_ == 0) idle_.notify_all();
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t pending_ = 0;
  std::size_t idle_workers_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Failures while reading the URL or the CA file come back as errors, and RunPing turns them into
// exit code 2.
Result<std::shared_ptr<anyping::Pinger>> MakePinger(const PingArgs& a) {
  auto parsed = anyping::ParseURL(a.url);
  if (!parsed) return Fail(parsed.error());
  std::vector<anyping::Option> opts = {anyping::WithMaxTimeout(a.timeout), anyping::WithPingInterval(a.interval)};
  if (parsed->skipVerify) opts.push_back(anyping::WithSkipTLSVerification());
  if (!a.interfaceName.empty()) opts.push_back(anyping::WithInterfaceName(a.interfaceName));
  if (!a.caFile.empty()) {
    std::ifstream in(a.caFile);
    if (!in) return Failf("cannot read {}", a.caFile);
    std::stringstream pem;
    pem << in.rdbuf();
    opts.push_back(anyping::WithAdditionalRootCAs(std::make_shared<anyping::CertPool>(anyping::CertPool{pem.str()})));
  }
  if (parsed->protocol == anyping::kProtocolDNS) {
    // A diagnostic tool may ask any DNS server port; the sensor's own
    // pingers keep to port 53.
    std::string address = parsed->address;
    // A DNS address given without a port gets port 53, joined after any brackets are stripped from
    // the host.
    if (!anyping::SplitHostPort(address)) address = anyping::JoinHostPort(anyping::StripBrackets(address), "53");
    auto options = anyping::ParseOptions(opts);
    return std::make_shared<anyping::RoundTripPinger>(std::make_shared<anyping::DNSRoundTripper>(address), options);
  }
  return anyping::NewPinger(parsed->protocol, parsed->address, opts);
}

// Only an ICMP round-tripper that has resolved its address adds " (address)" to the header line.
// Any other pinger adds nothing.
std::string TargetText(const std::shared_ptr<anyping::Pinger>& p) {
  if (auto* rtp = dynamic_cast<anyping::RoundTripPinger*>(p.get())) {
    if (auto* icmp = dynamic_cast<anyping::ICMPRoundTripper*>(rtp->RoundTripperOf().get())) {
      auto ip = icmp->ResolvedAddress();
      if (!ip.empty()) return fmt::format(" ({})", ip);
    }
  }
  return "";
}

}  // namespace

Result<PingArgs> ParsePingArgs(const std::vector<std::string>& args) {
  PingArgs a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Takes the next word as this option's value and advances i past it. It fails when the option
    // is the last word.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Failf("option {} needs a value", w);
      return args[++i];
    };
    if (w == "-h" || w == "--help") {
      a.help = true;
    } else if (w == "--lag") {
      a.lag = true;
    } else if (w == "--json") {
      a.json = true;
    } else if (w == "-c") {
      auto v = value();
      if (!v) return Fail(v.error());
      int n = 0;
      auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // The whole word must be an integer of at least 1. Trailing text such as "5x" is rejected.
      if (ec != std::errc() || ptr != v->data() + v->size() || n < 1) return Failf("invalid -c value \"{}\"", *v);
      a.count = n;
    } else if (w == "-i" || w == "-W") {
      auto v = value();
      if (!v) return Fail(v.error());
      auto d = ParseSpan(w, *v);
      if (!d) return Fail(d.error());
      if (w == "-i") {
        if (*d < kMinInterval) return Failf("-i must be at least {}", FormatDuration(kMinInterval));
        a.interval = *d;
      } else {
        if (*d <= Duration::zero()) return Failf("-W must be positive");
        a.timeout = *d;
      }
    } else if (w == "-I" || w == "--cacert") {
      auto v = value();
      if (!v) return Fail(v.error());
      (w == "-I" ? a.interfaceName : a.caFile) = *v;
    } else if (!w.empty() && w[0] == '-') {
      return Failf("unknown option {}", w);
    } else if (a.url.empty()) {
      // The first plain word is the URL, and any further plain word is an error.
      a.url = w;
    } else {
      return Failf("unexpected argument \"{}\"", w);
    }
  }
  // A URL is required unless help was asked for.
  if (a.url.empty() && !a.help) return Failf("missing URL");
  return a;
}

int RunPing(const PingArgs& a, const Context& ctx, std::FILE* out, std::FILE* err) {
  auto made = MakePinger(a);
  if (!made) {
    std::fprintf(err, "vyn ping: %s\n", made.error().Message().c_str());
    return 2;
  }
  auto pinger = *made;
  const std::string url = pinger->URL();
  std::shared_ptr<anyping::LagMeter> meter;
  if (a.lag) {
    // In lag mode every probe goes through the meter, which uses the same pinger.
    meter = anyping::LagMeter::NewLagMeter(a.timeout, 1.5, 10);
    meter->SetPinger(pinger);
  }

  std::mutex mu;  // output and tally
  Tally tally;
  // Callers hold mu while emitting, so lines from concurrent probes never interleave.
  auto emit = [&](const nlohmann::ordered_json& j, const std::string& text) {
    if (a.json) {
      std::fprintf(out, "%s\n", j.dump().c_str());
    } else {
      std::fprintf(out, "%s\n", text.c_str());
    }
    std::fflush(out);
  };
  if (!a.json) {
    emit({}, fmt::format("PING {}{}{}", url, TargetText(pinger), a.lag ? " (lag)" : ""));
  }

  auto probe = [&](int seq) {
    if (meter) {
      auto r = meter->MeasureLag(ctx);
      // A failure caused by cancellation is neither printed nor tallied. The probe was already
      // counted as sent.
      if (!r && ctx.Done()) return;  // interrupted: not a result
      std::lock_guard lock(mu);
      nlohmann::ordered_json j{{"type", "lag"}, {"url", url}, {"seq", seq}};
      if (!r) {
        j["error"] = r.error().Message();
        emit(j, fmt::format("seq={} error: {}", seq, r.error().Message()));
        return;
      }
      tally.retries += r->RetryCount;
      j["lag_ms"] = Ms(r->Lag);
      j["retries"] = r->RetryCount;
      j["timed_out"] = r->TimedOut();
      // A timed-out lag measurement counts as lost, but its retries still go into the total.
      if (!r->TimedOut()) {
        ++tally.received;
        tally.values.push_back(r->Lag);
      }
      emit(j, fmt::format("seq={} lag={:.3f} ms retries={}{}", seq, Ms(r->Lag), r->RetryCount,
                          r->TimedOut() ? " timeout" : ""));
      return;
    }
    auto r = pinger->Ping(ctx, a.timeout);
    if (!r && ctx.Done()) return;
    std::lock_guard lock(mu);
    nlohmann::ordered_json j{{"type", "probe"}, {"url", url}, {"seq", seq}};
    if (r) {
      ++tally.received;
      tally.values.push_back(*r);
      j["rtt_ms"] = Ms(*r);
      emit(j, fmt::format("seq={} time={:.3f} ms", seq, Ms(*r)));
    } else if (Is(r.error(), anyping::ErrPingerTimeout())) {
      j["lost"] = true;
      emit(j, fmt::format("seq={} timeout", seq));
    } else {
      j["error"] = r.error().Message();
      emit(j, fmt::format("seq={} error: {}", seq, r.error().Message()));
    }
  };

  const auto started = std::chrono::steady_clock::now();
  {
    // Enough workers for every probe that can be outstanding at once.
    std::size_t outstanding = static_cast<std::size_t>(a.timeout / a.interval) + 1;
    // Example: -W 5s and -i 1s give 6 workers, and -c 3 lowers that to 3. -i 1ms with -W 5s gives
    // 5001, which the clamp limits to 64.
    if (a.count > 0) outstanding = std::min<std::size_t>(outstanding, static_cast<std::size_t>(a.count));
    Workers workers(std::clamp<std::size_t>(outstanding, 1, 64));
    const int ctx_fd = ctx.Fd();
    // A negative count runs until the context is cancelled.
    for (int seq = 1; a.count < 0 || seq <= a.count; ++seq) {
      if (seq > 1) {
        // Sends keep to the schedule whatever the answers do.
        auto due = started + a.interval * (seq - 1);
        bool interrupted = false;
        for (;;) {
          auto left = due - std::chrono::steady_clock::now();
          if (left <= Duration::zero()) break;
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
          timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
          pollfd p{ctx_fd, POLLIN, 0};
          // The context's descriptor becoming readable ends the wait at once on cancellation. An
          // early return for any other reason re-checks the remaining time.
          if (::ppoll(&p, 1, &ts, nullptr) > 0 || ctx.Done()) {
            interrupted = true;
            break;
          }
        }
        if (interrupted) break;
      }
      if (ctx.Done()) break;
      {
        std::lock_guard lock(mu);
        ++tally.sent;
      }
      // seq is copied into the job. The other captures are references, which stay valid because
      // Drain and the Workers destructor both finish before this scope ends.
      workers.Post([&, seq] { probe(seq); });
    }
    workers.Drain();
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  std::lock_guard lock(mu);
  // Example: 10 sent and 7 received give 30. Probes lost to an interrupted run count as lost.
  double loss = tally.sent == 0 ? 0 : 100.0 * (tally.sent - tally.received) / tally.sent;
  const char* what = a.lag ? "lag" : "rtt";
  if (a.json) {
    nlohmann::ordered_json j{{"type", "summary"},          {"url", url},       {"sent", tally.sent},
                             {"received", tally.received}, {"loss_pct", loss}, {"time_ms", elapsed.count()}};
    if (!tally.values.empty()) {
      j["min_ms"] = Ms(tally.Min());
      j["avg_ms"] = tally.AvgMs();
      j["max_ms"] = Ms(tally.Max());
      j["mdev_ms"] = tally.MdevMs();
    }
    if (a.lag) j["retries"] = tally.retries;
    std::fprintf(out, "%s\n", j.dump().c_str());
  } else {
    std::fprintf(out, "\n--- %s ping statistics ---\n", url.c_str());
    std::fprintf(out, "%d probes sent, %d received, %s%% loss, time %lldms\n", tally.sent, tally.received,
                 fmt::format("{:g}", std::round(loss * 100) / 100).c_str(), static_cast<long long>(elapsed.count()));
    if (!tally.values.empty()) {
      std::fprintf(out, "%s min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n", what, Ms(tally.Min()), tally.AvgMs(),
                   Ms(tally.Max()), tally.MdevMs());
    }
    if (a.lag) std::fprintf(out, "%d retries\n", tally.retries);
  }
  std::fflush(out);
  // Exit code 1 means no answer was received at all.
  return tally.received > 0 ? 0 : 1;
}

namespace {
// A global, because a signal handler cannot capture state. The handler only writes one byte to the
// pipe.
int g_interrupt_pipe[2] = {-1, -1};
void OnInterrupt(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(g_interrupt_pipe[1], &c, 1);
}
}  // namespace

int RunPingCommand(const std::vector<std::string>& args) {
  auto parsed = ParsePingArgs(args);
  if (!parsed) {
    std::fprintf(stderr, "vyn ping: %s\n\n%s", parsed.error().Message().c_str(), kPingUsage);
    return 2;
  }
  if (parsed->help) {
    std::fputs(kPingUsage, stdout);
    return 0;
  }
  // Ctrl-C cancels the run context; the probes stop and the summary
  // follows, as with ping.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // O_CLOEXEC keeps the pipe from leaking into any program started from this process.
  if (::pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "vyn ping: %s\n", std::strerror(errno));
    return 2;
  }
  struct sigaction sa {
  }, oldInt{}, oldTerm{};
  sa.sa_handler = &OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  std::atomic<bool> done{false};
  // Waits for a byte on the pipe, retrying poll when a signal interrupts it, and cancels the run
  // only if RunPing has not finished yet.
  std::thread watcher([&, cancel = cancel] {
    pollfd p{g_interrupt_pipe[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    if (!done.load()) cancel();
  });
  int rc = RunPing(*parsed, ctx, stdout, stderr);
  // done is set before the wake-up byte, so the final wake does not cancel a run that has already
  // ended.
  done = true;
  OnInterrupt(0);  // wakes the watcher
  // The previous handlers are restored and the pipe closed only after the watcher has stopped
  // using them.
  watcher.join();
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::close(g_interrupt_pipe[0]);
  ::close(g_interrupt_pipe[1]);
  return rc;
}

}  // namespace vyn::cmd
