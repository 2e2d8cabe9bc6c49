#include "cmd/vyn/speedtest_command.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sensor/pkg/bandwidth/bandwidth.h"
#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/process.h"
#include "sensor/pkg/httpclient/client.h"
#include "shared/config/constants.h"
#include "shared/config/options.h"
#include "shared/config/recipes.h"

namespace vyn::cmd {

const char* const kSpeedtestUsage =
    "Usage: vyn speedtest [SERVER] [--engine E] [--content] [-t DURATION] [-n CONNECTIONS]\n"
    "                     [--bytes N] [--cacert FILE] [-k] [--json]\n"
    "\n"
    "Measures download and then upload speed against a speed-test server and\n"
    "prints both rates and the server. The current rate is shown while a test\n"
    "runs (on a terminal).\n"
    "\n"
    "SERVER is the server's base URL (https://HOST[:PORT]) for the vyn and wave\n"
    "engines, or HOST[:PORT] for tr471. Without it, the first speed server of\n"
    "the built-in bandwidth recipe is used; in loopback mode (VYN_LOOPBACK=1)\n"
    "the sensor's own measure routes on 127.0.0.1 instead (port\n"
    "VYN_SENSOR_API_PORT, default 7443; its certificate is not checked).\n"
    "\n"
    "Options:\n"
    "  --engine E          vyn, wave or tr471 (default: the recipe server's engine,\n"
    "                      wave for a URL, tr471 for HOST[:PORT])\n"
    "  --content           a content test (one connection, a fixed amount of\n"
    "                      data) instead of the peak test\n"
    "  -t, --duration D    time per direction, in seconds (10) or with a unit (10s)\n"
    "  -n, --connections N parallel connections of the peak test\n"
    "  --bytes N           bytes per content test\n"
    "  --cacert FILE       trust the CA certificates in FILE as well\n"
    "  -k, --insecure      accept any server certificate\n"
    "  --json              one JSON object with both summaries instead of text\n"
    "  -h, --help          show this help\n";

namespace {

using bandwidth::SpeedEngine;

Result<Duration> ParseSpan(const std::string& flag, const std::string& text) {
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  Duration d{};
  if (ec == std::errc() && ptr == text.data() + text.size() && std::isfinite(seconds)) {
    d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  } else {
    auto parsed = ParseDuration(text);
    if (!parsed) return Failf("invalid {} value \"{}\"", flag, text);
    d = *parsed;
  }
  if (d <= Duration::zero() || d > std::chrono::hours(1)) return Failf("invalid {} value \"{}\"", flag, text);
  return d;
}

template <typename T>
Result<T> ParseInt(const std::string& flag, const std::string& text, T min, T max) {
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < min || v > max) {
    return Failf("invalid {} value \"{}\"", flag, text);
  }
  return v;
}

// The server and engine to test, with the recipe's limits for the test type.
struct Plan {
  SpeedEngine engine = SpeedEngine::kWave;
  std::string testType;  // "top" or "content"
  bandwidth::Config down;
  bandwidth::Config up;
};

// Loopback mode (as the sensor reads it) keeps every packet on this
// machine: without a server given, the test goes to the sensor's own measure
// routes, never to the recipe's internet server.
std::optional<config::SpeedServer> LoopbackServer() {
  const char* loopback = std::getenv("VYN_LOOPBACK");
  if (!loopback || std::string_view(loopback) != "1") return std::nullopt;
  int port = config::kDefaultSensorAPIPort;
  if (const char* p = std::getenv("VYN_SENSOR_API_PORT"); p && *p) {
    int v = 0;
    auto [end, ec] = std::from_chars(p, p + std::strlen(p), v);
    if (ec == std::errc() && *end == '\0' && v > 0 && v <= 65535) port = v;
  }
  config::SpeedServer s;
  s.url = fmt::format("https://127.0.0.1:{}", port);
  s.engine = "wave";
  // The loopback sensor's certificate is self-signed, made at its start.
  s.skipVerify = true;
  return s;
}

bool StartsWithScheme(const std::string& s, std::string_view scheme) {
  return s.size() > scheme.size() + 3 && s.compare(0, scheme.size(), scheme) == 0 &&
         s.compare(scheme.size(), 3, "://") == 0;
}

Result<Plan> MakePlan(const SpeedtestArgs& a) {
  config::BandwidthCollectorConfig recipe;
  if (auto recipes = config::GetEmbeddedRecipes(); recipes) {
    if (auto it = recipes->find("bandwidth"); it != recipes->end()) {
      if (auto opts = config::OptionsAs<config::BandwidthCollectorConfig>(it->second.collector.options)) {
        recipe = *opts;
      }
    }
  }
  Plan p;
  p.testType = a.content ? "content" : "top";
  config::SpeedServer server;
  if (!a.server.empty()) {
    server.url = a.server;
    const bool httpURL = StartsWithScheme(a.server, "http") || StartsWithScheme(a.server, "https");
    server.engine = httpURL ? "wave" : "tr471";
  } else if (auto own = LoopbackServer()) {
    server = *own;
  } else if (!recipe.servers.empty()) {
    server = recipe.servers.front();
  } else {
    return Failf("no speed server given and none configured");
  }
  auto engine = bandwidth::ParseSpeedEngine(a.engine.empty() ? server.engine : a.engine);
  if (!engine) return Fail(engine.error());
  p.engine = *engine;

  std::string url = server.url;
  if (p.engine == SpeedEngine::kTR471 || p.engine == SpeedEngine::kIPerf) {
    // These engines take HOST[:PORT]; a scheme naming the engine is dropped.
    for (std::string_view scheme : {"tr471", "udpst", "iperf"}) {
      if (StartsWithScheme(url, scheme)) url = url.substr(scheme.size() + 3);
    }
    if (url.find("://") != std::string::npos || url.empty()) {
      return Failf("the {} engine takes HOST[:PORT], not {:?}", bandwidth::EngineName(p.engine), url);
    }
  } else if (auto v = httpclient::ValidateURL(url); !v) {
    return Fail(v.error());
  }

  std::shared_ptr<const httpclient::CertPool> roots;
  if (!a.caFile.empty()) {
    auto pool = httpclient::CertPool::FromFile(a.caFile);
    if (!pool) return Fail(pool.error());
    roots = *pool;
  }
  auto fill = [&](const config::BandwidthConfig& leg, bandwidth::Config* c) {
    c->ServerURL = url;
    c->TestIterations = std::max(leg.runCount, 1);
    c->Connections = a.connections.value_or(a.content ? 1 : std::max(leg.threadCount, 1));
    c->MaxBytesPerTest = a.bytes.value_or(leg.transferBytes > 0 ? leg.transferBytes : (a.content ? 10'000'000 : 0));
    c->MaxTestDuration = a.duration.value_or(
        leg.maxDuration > Duration::zero() ? leg.maxDuration : Duration(std::chrono::seconds(a.content ? 10 : 15)));
    c->SlowStartPercent = 0.1;
    c->SkipVerification = a.insecure || server.skipVerify;
    c->AdditionalRootCAs = roots;
    c->PrimeCache = server.primeCache;
  };
  fill(a.content ? recipe.fileSpeedDown : recipe.topSpeedDown, &p.down);
  fill(a.content ? recipe.fileSpeedUp : recipe.topSpeedUp, &p.up);
  return p;
}

// The live line on the terminal: direction, elapsed share of the test time
// and the latest rate.
class ProgressBar {
 public:
  ProgressBar(std::FILE* err, bool enabled) : err_(err), enabled_(enabled) {}
  ~ProgressBar() { End(); }

  void Begin(std::string label, Duration expected) {
    if (!enabled_) return;
    End();
    {
      std::lock_guard lock(mu_);
      label_ = std::move(label);
      expected_ = expected;
      began_ = std::chrono::steady_clock::now();
      rate_ = -1;
      running_ = true;
    }
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (running_) {
        DrawLocked();
        cv_.wait_for(lock, std::chrono::milliseconds(200));
      }
    });
  }

  void Update(double bps) {
    if (!enabled_) return;
    std::lock_guard lock(mu_);
    rate_ = bps;
    DrawLocked();
  }

  void End() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    cv_.notify_all();
    thread_.join();
    std::fputs("\r\033[K", err_);
    std::fflush(err_);
  }

 private:
  void DrawLocked() {
    const auto elapsed = std::chrono::steady_clock::now() - began_;
    double share = expected_ > Duration::zero()
                       ? std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(expected_)
                       : 0;
    share = std::clamp(share, 0.0, 1.0);
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(share * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '=');
    if (filled < kWidth) bar += '>';
    bar.resize(kWidth, ' ');
    const std::string rate = rate_ < 0 ? std::string("...") : bandwidth::FormatBandwidth(rate_);
    std::fputs(fmt::format("\r\033[K{:<8} [{}] {:>14}  {:.1f}s", label_, bar, rate,
                           std::chrono::duration<double>(elapsed).count())
                   .c_str(),
               err_);
    std::fflush(err_);
  }

  std::FILE* err_;
  bool enabled_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool running_ = false;
  std::string label_;
  Duration expected_{};
  std::chrono::steady_clock::time_point began_;
  double rate_ = -1;
};

std::uint32_t Kbps(const bandwidth::Summary& s) {
  double k = s.ReportedBandwidth / 1000;
  if (!(k > 0)) return 0;
  return k >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(k);
}

vyn::Result<bandwidth::Summary> RunLeg(const Plan& p, bool download, const Context& ctx, ProgressBar& bar) {
  const bandwidth::Config& cfg = download ? p.down : p.up;
  auto tester = bandwidth::NewBandwidthTester(p.engine, cfg);
  if (!tester) return Fail(tester.error());
  (*tester)->WithTCPSlowStartThreshold(0.1).WithProgressCallback(
      [&bar](const bandwidth::Result& r) { bar.Update(r.Bandwidth); });
  bar.Begin(download ? "download" : "upload", cfg.MaxTestDuration);
  vyn::Result<bandwidth::Summary> s;
  if (p.testType == "content") {
    s = download ? (*tester)->MeasureBasicDownload(ctx) : (*tester)->MeasureBasicUpload(ctx);
  } else {
    s = download ? (*tester)->MeasurePeakDownload(ctx) : (*tester)->MeasurePeakUpload(ctx);
  }
  bar.End();
  // A test that moved nothing measured nothing.
  if (s && s->TotalBytes == 0) return Failf("no bytes transferred");
  return s;
}

}  // namespace

Result<SpeedtestArgs> ParseSpeedtestArgs(const std::vector<std::string>& args) {
  SpeedtestArgs a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string word = args[i];
    std::string value;
    bool inlineValue = false;
    if (word.starts_with("--") && word.find('=') != std::string::npos) {
      value = word.substr(word.find('=') + 1);
      word = word.substr(0, word.find('='));
      inlineValue = true;
    }
    auto next = [&]() -> Result<std::string> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return Failf("missing value for {}", word);
      return args[++i];
    };
    auto flagWithValue = [&](auto parse) -> Status {
      auto v = next();
      if (!v) return Fail(v.error());
      return parse(*v);
    };
    Status st = Ok();
    if (word == "-h" || word == "--help") {
      a.help = true;
    } else if (word == "--json") {
      a.json = true;
    } else if (word == "--content") {
      a.content = true;
    } else if (word == "-k" || word == "--insecure") {
      a.insecure = true;
    } else if (word == "--engine") {
      st = flagWithValue([&](const std::string& v) -> Status {
        auto e = bandwidth::ParseSpeedEngine(v);
        if (!e) return Fail(e.error());
        a.engine = v;
        return Ok();
      });
    } else if (word == "-t" || word == "--duration") {
      st = flagWithValue([&](const std::string& v) -> Status {
        auto d = ParseSpan(word, v);
        if (!d) return Fail(d.error());
        a.duration = *d;
        return Ok();
      });
    } else if (word == "-n" || word == "--connections") {
      st = flagWithValue([&](const std::string& v) -> Status {
        auto n = ParseInt<int>(word, v, 1, 64);
        if (!n) return Fail(n.error());
        a.connections = *n;
        return Ok();
      });
    } else if (word == "--bytes") {
      st = flagWithValue([&](const std::string& v) -> Status {
        auto n = ParseInt<std::int64_t>(word, v, 1, 1'000'000'000);
        if (!n) return Fail(n.error());
        a.bytes = *n;
        return Ok();
      });
    } else if (word == "--cacert") {
      st = flagWithValue([&](const std::string& v) -> Status {
        a.caFile = v;
        return Ok();
      });
    } else if (word.starts_with("-") && word.size() > 1) {
      return Failf("unknown option \"{}\"", word);
    } else if (a.server.empty()) {
      a.server = word;
    } else {
      return Failf("more than one server given (\"{}\" and \"{}\")", a.server, word);
    }
    if (!st) return Fail(st.error());
  }
  return a;
}

int RunSpeedtest(const SpeedtestArgs& args, const Context& ctx, std::FILE* out, std::FILE* err, bool progressBar) {
  auto plan = MakePlan(args);
  if (!plan) {
    std::fprintf(err, "vyn speedtest: %s\n", plan.error().Message().c_str());
    return 2;
  }
  const std::string shownURL = log::RedactURL(plan->down.ServerURL);
  ProgressBar bar(err, progressBar && !args.json);
  auto down = RunLeg(*plan, true, ctx, bar);
  std::optional<vyn::Result<bandwidth::Summary>> up;
  if (down) up = RunLeg(*plan, false, ctx, bar);
  const bool ok = down && up && *up;

  std::string pop;
  if (down && !down->ServerPoP.empty()) pop = down->ServerPoP;
  if (pop.empty() && up && *up && !(*up)->ServerPoP.empty()) pop = (*up)->ServerPoP;
  std::string errorText;
  if (!down) {
    errorText = "download failed: " + down.error().Message();
  } else if (up && !*up) {
    errorText = "upload failed: " + up->error().Message();
  }

  if (args.json) {
    nlohmann::ordered_json j;
    j["server_url"] = shownURL;
    j["engine"] = bandwidth::EngineName(plan->engine);
    j["test_type"] = plan->testType;
    if (!pop.empty()) j["server_pop"] = pop;
    if (down) j["download_kbps"] = Kbps(*down);
    if (up && *up) j["upload_kbps"] = Kbps(**up);
    if (down) j["download_summary"] = bandwidth::ToJson(*down);
    if (up && *up) j["upload_summary"] = bandwidth::ToJson(**up);
    if (!errorText.empty()) j["error"] = errorText;
    std::fprintf(out, "%s\n", j.dump().c_str());
  } else {
    std::string where = fmt::format("{} (engine {}", shownURL, bandwidth::EngineName(plan->engine));
    if (!pop.empty()) where += ", PoP " + pop;
    where += ")";
    std::fprintf(out, "Server:   %s\n", where.c_str());
    std::fprintf(out, "Download: %s\n", down ? bandwidth::FormatBandwidth(down->ReportedBandwidth).c_str() : "failed");
    std::fprintf(
        out, "Upload:   %s\n",
        up && *up ? bandwidth::FormatBandwidth((*up)->ReportedBandwidth).c_str() : (up ? "failed" : "not run"));
    if (!errorText.empty()) std::fprintf(err, "vyn speedtest: %s\n", errorText.c_str());
  }
  std::fflush(out);
  return ok ? 0 : 1;
}

int RunSpeedtestCommand(const std::vector<std::string>& args) {
  auto parsed = ParseSpeedtestArgs(args);
  if (!parsed) {
    std::fprintf(stderr, "vyn speedtest: %s\n\n%s", parsed.error().Message().c_str(), kSpeedtestUsage);
    return 2;
  }
  if (parsed->help) {
    std::fputs(kSpeedtestUsage, stdout);
    return 0;
  }
  // Ctrl-C cancels the run context, which ends the running test at once.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto signals = ShutdownSignals::Install([cancel = cancel](int) { cancel(); });
  return RunSpeedtest(*parsed, ctx, stdout, stderr, ::isatty(STDERR_FILENO) == 1);
}

}  // namespace vyn::cmd
