/*
 * Finds a running loopback sensor and drives its own speed test over its HTTPS API. SensorDataDir
 * picks the data directory, ReadSensorAccess reads the port, certificate and key from the access
 * file there, PortAnswers probes that port, and NewSensorAPI builds a client from the same
 * SensorAccess. RunThroughSensor triggers the content or peak test, then polls the progress and
 * result datasets under a per-test client ID until a result record arrives, a grace period after
 * both directions ended runs out, or a limit is hit. Progress goes to the FollowOptions callbacks
 * on the calling thread.
 */
#include "cmd/vyn/speedtest_sensor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "sensor/pkg/base/duration.h"
#include "sensor/pkg/base/file.h"
#include "sensor/pkg/httpclient/client.h"
#include "shared/config/dirs.h"

namespace vyn::cmd {
namespace {

// The process environment with VYN_DATA_DIR replaced, as `vyn sensor
// --data-dir` sets it for itself.
class DataDirEnv : public Env {
 public:
  // Keeps a reference to base, so base must outlive this object; in SensorDataDir it is a
  // temporary that lives through the GetDataDir call.
  DataDirEnv(const Env& base, std::string dir) : base_(base), dir_(std::move(dir)) {}
  std::optional<std::string> Lookup(std::string_view name) const override {
    if (name == "VYN_DATA_DIR") return dir_;
    return base_.Lookup(name);
  }

 private:
  const Env& base_;
  std::string dir_;
};

class HttpSensorAPI final : public SensorAPI {
 public:
  HttpSensorAPI(std::shared_ptr<httpclient::Client> client, int port)
      : client_(std::move(client)), base_(fmt::format("https://127.0.0.1:{}", port)) {}

  // Only the status matters; the device body is not read.
  Status Check(const Context& ctx) override {
    auto r = Do(ctx, "GET", "/api/v1/device");
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<std::string> Trigger(const Context& ctx, const std::string& key) override {
    auto r = Do(ctx, "POST", "/api/v1/events/" + key + "/trigger");
    if (!r) return Fail(r.error());
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and
    // so falls into the error below.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("eventID") || !j["eventID"].is_string() ||
        j["eventID"].get<std::string>().empty()) {
      return Failf("the sensor's answer to the trigger has no event ID");
    }
    return j["eventID"].get<std::string>();
  }

  // A body that is not a JSON array, including unparseable text, is an error.
  Result<nlohmann::json> Records(const Context& ctx, const std::string& dataset, const std::string& client) override {
    auto r = Do(ctx, "GET", "/api/v2/datasets/" + dataset + ".json?id=" + client);
    if (!r) return Fail(r.error());
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_array()) return Failf("the sensor's {} records are not a JSON array", dataset);
    return j;
  }

 private:
  // On a non-200 status, the text is the JSON "message" field when there is one, else the raw
  // body. Trailing CR/LF are trimmed and the text is cut to 200 characters plus "...". The path is
  // shown without its query, e.g. "/api/v2/datasets/speed_results.json?id=x" becomes
  // "/api/v2/datasets/speed_results.json".
  Result<httpclient::Response> Do(const Context& ctx, const std::string& method, const std::string& path) {
    httpclient::Request req;
    req.method = method;
    req.url = base_ + path;
    if (method == "POST") req.body = std::string();
    auto r = client_->Do(ctx, req);
    if (!r) return Failf("the sensor on 127.0.0.1 is not answering: {}", r.error().Message());
    if (r->status == 200) return r;
    std::string text = r->body;
    if (auto j = nlohmann::json::parse(text, nullptr, false); j.is_object() && j.contains("message")) {
      text = j["message"].is_string() ? j["message"].get<std::string>() : j["message"].dump();
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    if (r->status == 401) return Failf("the sensor refused this client (401 {})", text);
    return Failf("the sensor refused {} {} ({} {})", method, path.substr(0, path.find('?')), r->status, text);
  }

  std::shared_ptr<httpclient::Client> client_;
  std::string base_;
};

// A missing or non-string field gives "", so callers cannot tell it apart from an empty string.
std::string StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-numeric field gives 0.
double NumberField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

// A relative flag is made absolute first; if that fails, the flag is passed on as given.
Result<std::filesystem::path> SensorDataDir(const std::string& dataDirFlag, const Env& env) {
  if (dataDirFlag.empty()) return config::GetDataDir(env);
  std::error_code ec;
  auto abs = std::filesystem::absolute(dataDirFlag, ec);
  return config::GetDataDir(DataDirEnv(env, ec ? dataDirFlag : abs.string()));
}

// A missing file is no error and gives an empty optional; an error from exists is treated the same
// way. Bad JSON leaves port 0, so it is reported as malformed.
Result<std::optional<SensorAccess>> ReadSensorAccess(const std::filesystem::path& dataDir) {
  const auto path = dataDir / std::string(kSensorAccessFile);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<SensorAccess>();
  auto text = ReadFile(path);
  if (!text) return Failf("cannot read the sensor's access file {}: {}", path.string(), text.error().Message());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  SensorAccess a;
  a.file = path;
  if (j.is_object()) {
    if (auto p = j.find("port"); p != j.end() && p->is_number_integer()) a.port = p->get<int>();
    a.certificatePEM = StringField(j, "certificate");
    a.keyPEM = StringField(j, "key");
  }
  if (a.port <= 0 || a.port > 65535 || a.certificatePEM.empty() || a.keyPEM.empty()) {
    return Failf("the sensor's access file {} is malformed", path.string());
  }
  return std::optional<SensorAccess>(std::move(a));
}

// Uses a non-blocking connect and waits up to timeout for writability, then reads SO_ERROR to
// learn whether the connection succeeded. A poll timeout or error gives false. The timeout is
// truncated to whole milliseconds.
bool PortAnswers(int port, Duration timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    if (::poll(&p, 1, ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The connect timeout is capped at five seconds: a 30 s request timeout gives a 5 s connect
// timeout, and a 2 s one gives 2 s.
Result<std::unique_ptr<SensorAPI>> NewSensorAPI(const SensorAccess& access, Duration requestTimeout) {
  httpclient::Options o = httpclient::Options::API();
  o.http11Only = true;
  o.connectTimeout = std::min<Duration>(requestTimeout, std::chrono::seconds(5));
  o.requestTimeout = requestTimeout;
  o.cookies = false;
  o.maxIdleConns = 1;
  o.pinnedServerCertPEM = access.certificatePEM;
  o.clientCertPEM = access.certificatePEM;
  o.clientKeyPEM = access.keyPEM;
  auto client = httpclient::Client::New(std::move(o));
  if (!client) {
    return Fail(
        Error::Wrap(fmt::format("cannot use the sensor's access file {}", access.file.string()), client.error()));
  }
  return std::unique_ptr<SensorAPI>(std::make_unique<HttpSensorAPI>(std::move(*client), access.port));
}

// Returns as soon as a result record for this test is seen. Otherwise it returns the ended legs
// once grace has passed, or fails on interruption, on three failed progress polls in a row, or on
// the start or overall limit.
Result<SensorTestResult> RunThroughSensor(const Context& ctx, SensorAPI& api, bool content, const FollowOptions& opts) {
  const std::shared_ptr<Clock> clock = opts.clock ? opts.clock : SystemClock();
  auto sleep = opts.sleep ? opts.sleep : [](const Context& c, Duration d) { return SleepFor(c, d); };
  const std::string key = content ? "bandwidth.content.refresh" : "bandwidth.top.refresh";

  auto id = api.Trigger(ctx, key);
  if (!id) return Fail(id.error());
  SensorTestResult out;
  out.testUUID = *id;
  // A read position of our own, so that each poll returns only new records.
  const std::string client = "vyn-speedtest-" + *id;

  const SteadyTime start = clock->SteadyNow();
  SteadyTime lastActivity = start;
  // When both directions had ended (a flag and a time rather than an
  // optional, which GCC 12 at -O2 takes for uninitialised).
  bool haveBothEnded = false;
  SteadyTime bothEnded{};
  bool started = false;
  std::map<std::string, SensorLeg> ended;  // by direction
  int failures = 0;

  // Returns a copy, so out never aliases the map.
  auto legOf = [&](const char* direction) -> std::optional<SensorLeg> {
    auto it = ended.find(direction);
    if (it == ended.end()) return std::nullopt;
    return it->second;
  };
  // Overwrites out.down and out.up, each with nullopt when that direction has not ended.
  auto fromProgress = [&]() {
    out.down = legOf("download");
    out.up = legOf("upload");
    return out;
  };

  for (;;) {
    // Only the wait ends here; the sensor's test goes on.
    if (ctx.Done()) return Failf("the test was interrupted (it goes on in the sensor)");
    auto progress = api.Records(ctx, "speed_progress_results", client);
    if (!progress) {
      // One lost poll is no reason to give up on a test that runs anyway.
      if (++failures >= 3) return Fail(progress.error());
    } else {
      failures = 0;
      for (const auto& r : *progress) {
        // Each record of this test, whatever its phase, refreshes lastActivity and so extends the
        // grace waits below.
        if (!r.is_object() || StringField(r, "test_uuid") != out.testUUID) continue;
        lastActivity = clock->SteadyNow();
        const std::string phase = StringField(r, "test_phase");
        const std::string direction = StringField(r, "direction");
        if (out.serverURL.empty()) out.serverURL = StringField(r, "speed_test_server");
        if (auto e = r.find("speed_test_engine"); e != r.end() && e->is_number_integer()) out.engine = e->get<int>();
        // A new start of a direction, such as a retry on another server, drops its earlier end and
        // restarts the both-ended timer.
        if (phase == "started") {
          started = true;
          ended.erase(direction);
          haveBothEnded = false;
          out.serverURL = StringField(r, "speed_test_server");
          if (opts.onStarted) opts.onStarted(direction);
        } else if (phase == "running") {
          started = true;
          if (opts.onRate) opts.onRate(direction, NumberField(r, "bandwidth"));
        } else if (phase == "complete" || phase == "failed") {
          started = true;
          SensorLeg leg;
          leg.ok = phase == "complete";
          // A failed leg keeps its transferred bytes but reports 0 bps.
          leg.bps = leg.ok ? NumberField(r, "bandwidth") : 0;
          leg.bytes = static_cast<std::int64_t>(NumberField(r, "bytes_transferred"));
          ended[direction] = leg;
          if (opts.onEnded) opts.onEnded(direction);
        }
      }
    }

    // The result record closes the test; it can only come once a direction
    // has ended.
    if (!ended.empty()) {
      // A failed fetch here is ignored and retried on the next round.
      auto results = api.Records(ctx, "speed_results", client);
      if (results) {
        for (const auto& r : *results) {
          if (!r.is_object() || StringField(r, "test_uuid") != out.testUUID) continue;
          fromProgress();
          out.serverPoP = StringField(r, "server_pop");
          if (auto s = StringField(r, "speed_test_server"); !s.empty()) out.serverURL = s;
          if (auto e = r.find("speed_test_engine"); e != r.end() && e->is_number_integer()) out.engine = e->get<int>();
          // Status 0 leaves the leg as progress left it. Status 1 marks it ok, and any other
          // status marks it failed. The rate falls back to kbps times 1000 only when progress gave
          // none, e.g. 25000 kbps becomes 25,000,000 bps.
          auto leg = [&](std::optional<SensorLeg>& l, const char* status, const char* kbps) {
            const int st = static_cast<int>(NumberField(r, status));
            // A direction the record calls failed without any progress of
            // its own never ran (the upload after a failed download).
            if (st == 0 || (st != 1 && !l)) return;
            if (!l) l = SensorLeg{};
            l->ok = st == 1;
            if (l->ok && l->bps <= 0) l->bps = NumberField(r, kbps) * 1000;
          };
          leg(out.down, "download_status", "download_kbps");
          leg(out.up, "upload_status", "upload_kbps");
          return out;
        }
      }
    }

    const SteadyTime now = clock->SteadyNow();
    const auto down = legOf("download");
    const auto up = legOf("upload");
    // Ended means the download ended and either the upload ended too or the download failed, since
    // no upload follows a failed download.
    if (down && (up || !down->ok)) {
      if (!haveBothEnded) {
        haveBothEnded = true;
        bothEnded = now;
      }
      // A failed download may be retried on another server; a finished
      // test has its result record written at once.
      const Duration grace = down->ok && up && up->ok ? opts.resultGrace : opts.failedGrace;
      // Both times must pass grace, so a late record restarts the wait even after the end was
      // first seen.
      if (now - bothEnded >= grace && now - lastActivity >= grace) return fromProgress();
    }
    // The start limit applies only while no record of this test has been seen.
    if (!started && now - start >= opts.startLimit) {
      return Failf("the sensor did not start the test within {} (is another test running?)",
                   FormatDuration(opts.startLimit));
    }
    if (now - start >= opts.overallLimit) {
      return Failf("no result from the sensor within {}", FormatDuration(opts.overallLimit));
    }
    // The sleep returns false when ctx is cancelled during the wait.
    if (!sleep(ctx, opts.poll)) return Failf("the test was interrupted (it goes on in the sensor)");
  }
}

}  // namespace vyn::cmd
