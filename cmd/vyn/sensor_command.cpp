#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/vyn/sensor_command.h"
#include "sensor/app/app.h"
#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/store/summary.h"

namespace vyn::cmd {

namespace {

constexpr const char* kSensorUsage =
    "Usage: vyn sensor [options]\n"
    "\n"
    "Runs the sensor in the foreground until interrupted (Ctrl-C or SIGTERM).\n"
    "\n"
    "Options:\n"
    "  --loopback          measure against this machine only: the sensor's own\n"
    "                      measure server and ICMP to 127.0.0.1; no cloud link,\n"
    "                      discovery, first-hop probe or public-IP lookup\n"
    "  --data-dir DIR      keep configuration and data under DIR\n"
    "  --interface NAME    pin measurements to a network interface\n"
    "  --score-every DUR   print the score line this often (\"5s\"; \"0\" turns it\n"
    "                      off; default 5s in loopback mode, off otherwise)\n"
    "  --quiet             log warnings and errors only\n";

}  // namespace

int RunSensorCommand(const Args& args) {
  app::Options opts;
  opts.ClientType = "cli";
  std::optional<Duration> score_every;
  bool quiet = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "vyn sensor: %s needs a value\n", name);
        return std::nullopt;
      }
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kSensorUsage, stdout);
      return 0;
    } else if (a == "--loopback") {
      opts.Loopback = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--data-dir") {
      auto v = value("--data-dir");
      if (!v) return 2;
      opts.DataDir = *v;
    } else if (a == "--interface") {
      auto v = value("--interface");
      if (!v) return 2;
      opts.PinnedInterface = *v;
    } else if (a == "--score-every") {
      auto v = value("--score-every");
      if (!v) return 2;
      auto d = ParseDuration(*v);
      if (!d) {
        std::fprintf(stderr, "vyn sensor: invalid --score-every: %s\n", d.error().Message().c_str());
        return 2;
      }
      score_every = *d;
    } else {
      std::fprintf(stderr, "vyn sensor: unknown option \"%s\"\n%s", a.c_str(), kSensorUsage);
      return 2;
    }
  }
  if (!score_every) score_every = opts.Loopback ? Duration(std::chrono::seconds(5)) : Duration::zero();
  if (std::getenv("VYN_LOOPBACK") && std::string(std::getenv("VYN_LOOPBACK")) == "1") opts.Loopback = true;

  // The sensor logs to the console unless the environment says otherwise.
  ProcessEnv& env = DefaultEnv();
  if (env.Get("VYN_LOG_CONSOLE_ENABLED").empty()) env.Set("VYN_LOG_CONSOLE_ENABLED", "true");
  if (quiet) env.Set("VYN_LOG_CONSOLE_LEVEL", "warn");

  // The sensor keeps a score of mostly idle threads for years. By default
  // the allocator gives each thread that ever allocates its own arena (up to
  // eight per core), and every arena keeps the memory freed into it; two
  // arenas carry this load without contention worth measuring. Set before
  // any other thread exists; MALLOC_ARENA_MAX in the environment still wins.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);

  // Signals are taken by this thread only: block them before any other
  // thread exists, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto app = app::NewApp(Context::Background(), opts);
  if (!app) {
    std::fprintf(stderr, "vyn sensor: %s\n", app.error().Message().c_str());
    return 1;
  }
  log::Info(
      "sensor running",
      {{"sensor_port", (*app)->SensorPort()}, {"local_api_port", (*app)->LocalAPIPort()}, {"loopback", opts.Loopback}});

  const bool print_scores = *score_every > Duration::zero();
  auto next_score = std::chrono::steady_clock::now() + *score_every;
  int sig = 0;
  while (sig == 0) {
    timespec wait{1, 0};
    if (print_scores) {
      auto left = next_score - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) {
        if (auto s = (*app)->Vyn()->Store()->GetVynSummary()) {
          try {
            std::printf("%s\n", ScoreLine(nlohmann::json::parse(vynstore::ToJson(*s))).c_str());
            std::fflush(stdout);
          } catch (...) {
          }
        }
        next_score += *score_every;
        continue;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      wait.tv_sec = ms / 1000;
      wait.tv_nsec = (ms % 1000) * 1000000;
    }
    const int got = sigtimedwait(&signals, nullptr, &wait);
    if (got > 0) sig = got;
  }
  log::Info("stopping sensor", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  auto st = (*app)->Stop();
  app->reset();
  if (!st) {
    std::fprintf(stderr, "vyn sensor: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vyn::cmd
