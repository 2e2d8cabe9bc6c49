/*
 * Implements `vyn speedtest`: it either asks a running loopback sensor to run its own test over
 * the sensor API, or measures download and then upload here, and prints one result as text or
 * JSON. `RunSpeedtestCommand` parses the words and ties Ctrl-C to a cancel context.
 * `RunSpeedtestAuto` then picks the path from the sensor's access file and whether its port
 * answers. The local path builds a `Plan` from the embedded bandwidth recipe and the flags in
 * `MakePlan`, then runs each direction through `RunLeg`. Both paths fill an `Outcome` for
 * `PrintOutcome`, while a `ProgressBar` thread redraws a status line on err.
 */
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
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cmd/vyn/speedtest_sensor.h"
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
    "Usage: vyn speedtest [SERVER] [--content] [--json] [--data-dir DIR] [--standalone]\n"
    "                     [--engine E] [-t DURATION] [-n CONNECTIONS] [--bytes N]\n"
    "                     [--cacert FILE] [-k]\n"
    "\n"
    "Measures download and then upload speed and prints both rates and the\n"
    "server. The current rate is shown while a test runs (on a terminal).\n"
    "\n"
    "Without SERVER, when a loopback sensor runs for this user (`vyn sensor\n"
    "--loopback` with the same data directory), the sensor runs its own test:\n"
    "it is started through the sensor's API and followed until its result is\n"
    "recorded. The sensor's settings decide the test then, so --engine, -t, -n,\n"
    "--bytes, --cacert and -k are refused.\n"
    "\n"
    "Otherwise the test runs here, against SERVER: the server's base URL\n"
    "(https://HOST[:PORT]) for the vyn and wave engines, or HOST[:PORT] for\n"
    "tr471. Without it: with --standalone and a loopback sensor running, that\n"
    "sensor's measure routes (its certificate checked); in loopback mode\n"
    "(VYN_LOOPBACK=1) the sensor's measure routes on 127.0.0.1 (port\n"
    "VYN_SENSOR_API_PORT, default 7443; its certificate is not checked); else\n"
    "the first speed server of the built-in bandwidth recipe.\n"
    "\n"
    "Options:\n"
    "  --content           a content test (one connection, a fixed amount of\n"
    "                      data) instead of the peak test\n"
    "  --json              one JSON object with both results instead of text\n"
    "  --data-dir DIR      look for the sensor started with --data-dir DIR\n"
    "  --standalone        run the test here even when a sensor runs\n"
    "  --engine E          vyn, wave or tr471 (default: the recipe server's engine,\n"
    "                      wave for a URL, tr471 for HOST[:PORT])\n"
    "  -t, --duration D    time per direction, in seconds (10) or with a unit (10s)\n"
    "  -n, --connections N parallel connections of the peak test\n"
    "  --bytes N           bytes per content test\n"
    "  --cacert FILE       trust the CA certificates in FILE as well\n"
    "  -k, --insecure      accept any server certificate\n"
    "  -h, --help          show this help\n";

namespace {

using bandwidth::SpeedEngine;

// A bare number is seconds ("10" gives 10 s, "0.5" gives 500 ms), provided `from_chars` consumes
// the whole text and the value is finite; anything else goes to `ParseDuration`, so "10s" also
// works. Results at or below zero, or above one hour, are rejected with the same message as
// unparsable text.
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

// The whole text must be a number inside [min, max]: "12x" fails because parsing stops short, and
// digits too large for T fail through the error code.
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
  // Replaced by `MakePlan` with the engine named by --engine or implied by the chosen server.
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

// The server is chosen in this order: the given SERVER, a running loopback sensor, loopback mode
// from the environment, then the recipe's first server. A missing or unreadable recipe leaves the
// defaults in place, so that only shows up as the "none configured" error or as fallback limits.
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
    // A guess only: http(s) URLs default to wave and anything else to tr471, and --engine still
    // overrides it below.
    const bool httpURL = StartsWithScheme(a.server, "http") || StartsWithScheme(a.server, "https");
    server.engine = httpURL ? "wave" : "tr471";
  } else if (a.loopbackSensor) {
    // A running loopback sensor's measure routes, on its actual port and
    // checked against its identity.
    server.url = fmt::format("https://127.0.0.1:{}", a.loopbackSensor->port);
    server.engine = "wave";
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

  // --cacert takes precedence; the sensor's own certificate is trusted only when no server was
  // given and a loopback sensor was found, so a --cacert file replaces it rather than adding to
  // it.
  std::shared_ptr<const httpclient::CertPool> roots;
  if (!a.caFile.empty()) {
    auto pool = httpclient::CertPool::FromFile(a.caFile);
    if (!pool) return Fail(pool.error());
    roots = *pool;
  } else if (a.server.empty() && a.loopbackSensor) {
    auto pool = httpclient::CertPool::FromPEM(a.loopbackSensor->certificatePEM);
    if (!pool) return Fail(Error::Wrap("the sensor's access file holds no usable certificate", pool.error()));
    roots = *pool;
  }
  // Flags win over the recipe, and zero recipe values fall back per test type. A peak test uses
  // max(threadCount, 1) connections, no byte cap and 15 s; a content test uses 1 connection,
  // 10,000,000 bytes and 10 s. For example, a recipe with threadCount 0 and no -n gives 1
  // connection. runCount is raised to at least 1.
  auto fill = [&](const config::BandwidthConfig& leg, bandwidth::Config* c) {
    c->ServerURL = url;
    c->TestIterations = std::max(leg.runCount, 1);
    c->Connections = a.connections.value_or(a.content ? 1 : std::max(leg.threadCount, 1));
    c->MaxBytesPerTest = a.bytes.value_or(leg.transferBytes > 0 ? leg.transferBytes : (a.content ? 10'000'000 : 0));
    c->MaxTestDuration = a.duration.value_or(
        leg.maxDuration > Duration::zero() ? leg.maxDuration : Duration(std::chrono::seconds(a.content ? 10 : 15)));
    c->SlowStartPercent = 0.1;
    // Verification is skipped for -k or when the chosen server says so, as the loopback-mode
    // server does.
    c->SkipVerification = a.insecure || server.skipVerify;
    c->AdditionalRootCAs = roots;
    c->PrimeCache = server.primeCache;
  };
  // Content tests use the recipe's file legs, and peak tests use its top-speed legs.
  fill(a.content ? recipe.fileSpeedDown : recipe.topSpeedDown, &p.down);
  fill(a.content ? recipe.fileSpeedUp : recipe.topSpeedUp, &p.up);
  return p;
}

// The live line on the terminal: direction, elapsed share of the test time
// and the latest rate.
class ProgressBar {
 public:
  // When disabled, `Begin` and `Update` do nothing and no thread starts, so `End` and the
  // destructor find nothing to join.
  ProgressBar(std::FILE* err, bool enabled) : err_(err), enabled_(enabled) {}
  // Joins the drawing thread, so it never outlives the members it reads.
  ~ProgressBar() { End(); }

  // Calls `End` first so the previous leg's thread is joined before `thread_` is reassigned;
  // assigning to a joinable `std::thread` terminates the program. The rate is reset to -1 so "..."
  // shows until the first report arrives.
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
    // Redraws every 200 ms, or sooner when notified; the lock is held while drawing and released
    // while waiting.
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (running_) {
        DrawLocked();
        cv_.wait_for(lock, std::chrono::milliseconds(200));
      }
    });
  }

  // Called from the tester's progress callback, so each reported rate is drawn at once under the
  // same mutex as the timer thread.
  void Update(double bps) {
    if (!enabled_) return;
    std::lock_guard lock(mu_);
    rate_ = bps;
    DrawLocked();
  }

  // `running_` is cleared under the lock before notifying, so the thread cannot miss the wake-up.
  // The join comes before the line is erased with "\r\033[K", so no redraw can appear after the
  // erase.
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
  // The caller holds `mu_`. Example: expected 15 s and 6 s elapsed give share 0.4 and 12 '='
  // characters, then '>', padded to 30. Past the expected time, the share clamps to 1 and the bar
  // is all '=' with no '>'.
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
    // A negative rate means nothing was reported yet.
    const std::string rate = rate_ < 0 ? std::string("...") : bandwidth::FormatBandwidth(rate_);
    std::fputs(fmt::format("\r\033[K{:<8} [{}] {:>14}  {:.1f}s", label_, bar, rate,
                           std::chrono::duration<double>(elapsed).count())
                   .c_str(),
               err_);
    std::fflush(err_);
  }

  std::FILE* err_;
  bool enabled_;
  // Guards `running_`, `label_`, `expected_`, `began_` and `rate_`, which are shared by the
  // drawing thread and callers of `Update`.
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool running_ = false;
  std::string label_;
  Duration expected_{};
  std::chrono::steady_clock::time_point began_;
  double rate_ = -1;
};

// Makes a fresh tester for each direction from that direction's config and forwards each progress
// result's `Bandwidth` to the bar. Content tests use the basic measurements and peak tests the
// peak ones.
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

// What one run measured, by either path.
struct Outcome {
  // Set by the caller that fills the outcome; only "standalone" and "sensor" are assigned here.
  std::string path;  // "standalone" or "sensor"
  std::string serverURL;
  std::string engine;
  std::string testType;
  std::string pop;
  std::string testUUID;  // sensor runs
  std::optional<double> downBps;
  std::optional<double> upBps;
  // Lets the text output tell an upload that failed apart from one that never ran.
  bool upRan = false;
  // Only the standalone path fills the per-direction JSON summaries.
  std::optional<nlohmann::ordered_json> downSummary;
  std::optional<nlohmann::ordered_json> upSummary;
  std::string error;
};

// Truncates to whole kbps: 95,432,100 bps gives 95432. Zero, negative and NaN rates give 0,
// because the negated comparison is also true for NaN. Values at or above the uint32 maximum are
// clamped to it.
std::uint32_t Kbps(double bps) {
  double k = bps / 1000;
  if (!(k > 0)) return 0;
  return k >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(k);
}

// JSON leaves out every field that is empty or unset; text always prints all three lines and sends
// the error to err.
int PrintOutcome(const Outcome& o, bool json, std::FILE* out, std::FILE* err) {
  if (json) {
    nlohmann::ordered_json j;
    j["path"] = o.path;
    j["server_url"] = o.serverURL;
    j["engine"] = o.engine;
    j["test_type"] = o.testType;
    if (!o.testUUID.empty()) j["test_uuid"] = o.testUUID;
    if (!o.pop.empty()) j["server_pop"] = o.pop;
    if (o.downBps) j["download_kbps"] = Kbps(*o.downBps);
    if (o.upBps) j["upload_kbps"] = Kbps(*o.upBps);
    if (o.downSummary) j["download_summary"] = *o.downSummary;
    if (o.upSummary) j["upload_summary"] = *o.upSummary;
    if (!o.error.empty()) j["error"] = o.error;
    std::fprintf(out, "%s\n", j.dump().c_str());
  } else {
    std::string where = fmt::format("{} (engine {}", o.serverURL, o.engine);
    if (!o.pop.empty()) where += ", PoP " + o.pop;
    where += ")";
    std::fprintf(out, "Server:   %s\n", where.c_str());
    std::fprintf(out, "Download: %s\n", o.downBps ? bandwidth::FormatBandwidth(*o.downBps).c_str() : "failed");
    std::fprintf(out, "Upload:   %s\n",
                 o.upBps ? bandwidth::FormatBandwidth(*o.upBps).c_str() : (o.upRan ? "failed" : "not run"));
    if (!o.error.empty()) std::fprintf(err, "vyn speedtest: %s\n", o.error.c_str());
  }
  std::fflush(out);
  // Success means both rates are present and no error was recorded.
  return o.downBps && o.upBps && o.error.empty() ? 0 : 1;
}

// The test time the recipe gives a leg, for the progress bar.
Duration ExpectedLegDuration(bool content) {
  // Reads the same embedded recipe as `MakePlan`, but only the download leg, with the same 10 s or
  // 15 s fallback; on the sensor path both bars use this value.
  config::BandwidthCollectorConfig recipe;
  if (auto recipes = config::GetEmbeddedRecipes(); recipes) {
    if (auto it = recipes->find("bandwidth"); it != recipes->end()) {
      if (auto opts = config::OptionsAs<config::BandwidthCollectorConfig>(it->second.collector.options)) {
        recipe = *opts;
      }
    }
  }
  const auto& leg = content ? recipe.fileSpeedDown : recipe.topSpeedDown;
  if (leg.maxDuration > Duration::zero()) return leg.maxDuration;
  return std::chrono::seconds(content ? 10 : 15);
}

}  // namespace

// Long options may be written "--flag=value", split at the first '='; short options take the next
// word. The first word that is not an option becomes the server, and a second one is an error. A
// lone "-" counts as a server, not an option.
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
    // An inline value is used as is; otherwise the following word is consumed and `i` moves past
    // it.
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
    } else if (word == "--standalone") {
      a.standalone = true;
    } else if (word == "--data-dir") {
      st = flagWithValue([&](const std::string& v) -> Status {
        if (v.empty()) return Failf("invalid --data-dir value \"\"");
        a.dataDir = v;
        return Ok();
      });
    } else if (word == "-k" || word == "--insecure") {
      a.insecure = true;
    } else if (word == "--engine") {
      // The engine name is only checked here and stored as text; `MakePlan` parses it again.
      st = flagWithValue([&](const std::string& v) -> Status {
        auto e = bandwidth::ParseSpeedEngine(v);
        if (!e) return Fail(e.error());
        a.engine = v;
        return Ok();
      });
    } else if (word == "-t" || word == "--duration") {
      // The flag is passed as typed, so errors name "-t" or "--duration" accordingly.
      st = flagWithValue([&](const std::string& v) -> Status {
        auto d = ParseSpan(word, v);
        if (!d) return Fail(d.error());
        a.duration = *d;
        return Ok();
      });
    } else if (word == "-n" || word == "--connections") {
      st = flagWithValue([&](const std::string& v) -> Status {
        // Connections must be 1 to 64; --bytes below must be 1 to 1,000,000,000.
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
      // Checked after every known flag, so any other word starting with '-' and longer than one
      // character is refused.
      return Failf("unknown option \"{}\"", word);
    } else if (a.server.empty()) {
      a.server = word;
    } else {
      return Failf("more than one server given (\"{}\" and \"{}\")", a.server, word);
    }
    // A failed value ends parsing at once with that flag's error.
    if (!st) return Fail(st.error());
  }
  return a;
}

// The sensor API is checked before anything is drawn. The sensor's per-direction start, rate and
// end events drive the bar, and the extra `End` after the run also clears the bar if the run stops
// partway.
int RunSpeedtestThroughSensor(const SpeedtestArgs& args, SensorAPI& api, const Context& ctx, std::FILE* out,
                              std::FILE* err, bool progressBar, FollowOptions fo) {
  if (auto st = api.Check(ctx); !st) {
    std::fprintf(err, "vyn speedtest: %s\n", st.error().Message().c_str());
    return 1;
  }
  ProgressBar bar(err, progressBar && !args.json);
  const Duration expected = ExpectedLegDuration(args.content);
  fo.onStarted = [&](const std::string& direction) { bar.Begin(direction, expected); };
  fo.onRate = [&](const std::string&, double bps) { bar.Update(bps); };
  fo.onEnded = [&](const std::string&) { bar.End(); };
  auto r = RunThroughSensor(ctx, api, args.content, fo);
  bar.End();
  if (!r) {
    std::fprintf(err, "vyn speedtest: %s\n", r.error().Message().c_str());
    return 1;
  }
  Outcome o;
  o.path = "sensor";
  o.serverURL = log::RedactURL(r->serverURL);
  // The sensor reports its engine as a number, which is cast to the engine enum for its name.
  o.engine =
      r->engine ? bandwidth::EngineName(static_cast<bandwidth::SpeedEngine>(*r->engine)) : std::string("unknown");
  o.testType = args.content ? "content" : "top";
  o.testUUID = r->testUUID;
  o.pop = r->serverPoP;
  if (r->down && r->down->ok) o.downBps = r->down->bps;
  o.upRan = r->up.has_value();
  if (r->up && r->up->ok) o.upBps = r->up->bps;
  // Only the first problem is reported, in this order: no download, failed download, no upload,
  // failed upload.
  if (!r->down) {
    o.error = "the sensor ran no download test (is bandwidth measurement disabled or the network down?)";
  } else if (!r->down->ok) {
    o.error = "download failed: the sensor reported the test as failed (its log says why)";
  } else if (!r->up) {
    o.error = "the sensor ran no upload test";
  } else if (!r->up->ok) {
    o.error = "upload failed: the sensor reported the test as failed (its log says why)";
  }
  return PrintOutcome(o, args.json, out, err);
}

// A plan that cannot be made is a usage-level failure, status 2. Upload runs only after a
// successful download, and a download error is reported ahead of any upload error.
int RunSpeedtest(const SpeedtestArgs& args, const Context& ctx, std::FILE* out, std::FILE* err, bool progressBar) {
  auto plan = MakePlan(args);
  if (!plan) {
    std::fprintf(err, "vyn speedtest: %s\n", plan.error().Message().c_str());
    return 2;
  }
  // The URL is redacted before it is shown or written to JSON.
  const std::string shownURL = log::RedactURL(plan->down.ServerURL);
  ProgressBar bar(err, progressBar && !args.json);
  auto down = RunLeg(*plan, true, ctx, bar);
  std::optional<vyn::Result<bandwidth::Summary>> up;
  if (down) up = RunLeg(*plan, false, ctx, bar);

  Outcome o;
  o.path = "standalone";
  o.serverURL = shownURL;
  o.engine = bandwidth::EngineName(plan->engine);
  o.testType = plan->testType;
  // The PoP comes from the download, or from the upload if the download did not name one.
  if (down && !down->ServerPoP.empty()) o.pop = down->ServerPoP;
  if (o.pop.empty() && up && *up && !(*up)->ServerPoP.empty()) o.pop = (*up)->ServerPoP;
  if (down) {
    o.downBps = down->ReportedBandwidth;
    o.downSummary = bandwidth::ToJson(*down);
  }
  o.upRan = up.has_value();
  if (up && *up) {
    o.upBps = (*up)->ReportedBandwidth;
    o.upSummary = bandwidth::ToJson(**up);
  }
  if (!down) {
    o.error = "download failed: " + down.error().Message();
  } else if (up && !*up) {
    o.error = "upload failed: " + up->error().Message();
  }
  return PrintOutcome(o, args.json, out, err);
}

// An explicit server always means a local test. Otherwise the sensor's access file decides, and
// only a port that answers within 2 s counts as a running sensor. An unreadable access file is an
// error, status 2, rather than a fallback.
int RunSpeedtestAuto(const SpeedtestArgs& args, const Context& ctx, std::FILE* out, std::FILE* err, bool progressBar) {
  if (!args.server.empty()) return RunSpeedtest(args, ctx, out, err, progressBar);
  auto dir = SensorDataDir(args.dataDir);
  if (!dir) {
    // No data directory: no sensor can run from it either.
    return RunSpeedtest(args, ctx, out, err, progressBar);
  }
  auto access = ReadSensorAccess(*dir);
  if (!access) {
    std::fprintf(err, "vyn speedtest: %s\n", access.error().Message().c_str());
    return 2;
  }
  // No access file, or a sensor that does not answer, falls back to a local test with the usual
  // server choice.
  if (!*access || !PortAnswers((*access)->port, std::chrono::seconds(2))) {
    return RunSpeedtest(args, ctx, out, err, progressBar);
  }
  // The copy carries the sensor's port and certificate, which `MakePlan` uses for the server URL
  // and trusted roots.
  if (args.standalone) {
    // Run here, against the running sensor's measure routes.
    SpeedtestArgs here = args;
    here.loopbackSensor = **access;
    return RunSpeedtest(here, ctx, out, err, progressBar);
  }
  // The sensor runs the test with its own settings: the trigger takes none.
  std::vector<std::string> refused;
  if (!args.engine.empty()) refused.push_back("--engine");
  if (args.duration) refused.push_back("-t");
  if (args.connections) refused.push_back("-n");
  if (args.bytes) refused.push_back("--bytes");
  if (args.insecure) refused.push_back("-k");
  if (!args.caFile.empty()) refused.push_back("--cacert");
  if (!refused.empty()) {
    std::fprintf(err,
                 "vyn speedtest: %s only apply to tests run here, and a sensor runs on port %d; add --standalone "
                 "to run the test here\n",
                 fmt::format("{}", fmt::join(refused, ", ")).c_str(), (*access)->port);
    return 2;
  }
  // Failure to build the API client is also status 2.
  auto api = NewSensorAPI(**access, std::chrono::seconds(15));
  if (!api) {
    std::fprintf(err, "vyn speedtest: %s\n", api.error().Message().c_str());
    return 2;
  }
  FollowOptions fo;
  return RunSpeedtestThroughSensor(args, **api, ctx, out, err, progressBar, fo);
}

// Parse errors print the message followed by the full usage, with status 2.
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
  // `signals` stays alive for the whole run so Ctrl-C keeps cancelling it. The live bar is drawn
  // only when stderr is a terminal.
  auto signals = ShutdownSignals::Install([cancel = cancel](int) { cancel(); });
  return RunSpeedtestAuto(*parsed, ctx, stdout, stderr, ::isatty(STDERR_FILENO) == 1);
}

}  // namespace vyn::cmd
