// `vyn speedtest` through a running loopback sensor: finds the sensor from
// its access file, starts the sensor's own speed test with the event
// trigger and follows the test's progress and result records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/env.h"
#include "sensor/pkg/base/error.h"

namespace vyn::cmd {

// The access file a loopback sensor writes into its data directory (see
// sensor/app/app.h): {"port": N, "certificate": PEM, "key": PEM}.
inline constexpr std::string_view kSensorAccessFile = "loopback-access.json";

struct SensorAccess {
  std::filesystem::path file;
  int port = 0;
  std::string certificatePEM;
  std::string keyPEM;  // a secret: never printed
};

// The data directory `vyn sensor` would use: DIR of --data-dir when given,
// else the default one for this user and environment.
Result<std::filesystem::path> SensorDataDir(const std::string& dataDirFlag, const Env& env = DefaultEnv());

// The access file in dataDir: nothing when there is none, an error when it
// cannot be read or is malformed.
Result<std::optional<SensorAccess>> ReadSensorAccess(const std::filesystem::path& dataDir);

// Whether anything accepts TCP connections on 127.0.0.1:port (a refused
// connection means the sensor that wrote the access file is gone).
bool PortAnswers(int port, Duration timeout);

// What the follower needs from the sensor's API.
class SensorAPI {
 public:
  virtual ~SensorAPI() = default;
  // The identity check: a request every verified client may make.
  virtual Status Check(const Context& ctx) = 0;
  // POST /api/v1/events/{key}/trigger; the event ID.
  virtual Result<std::string> Trigger(const Context& ctx, const std::string& key) = 0;
  // GET /api/v2/datasets/{dataset}.json?id=client: the records created since
  // this client's last read.
  virtual Result<nlohmann::json> Records(const Context& ctx, const std::string& dataset, const std::string& client) = 0;
};

// The sensor's API over TLS on 127.0.0.1: trusts only the access file's
// certificate and presents it as the client certificate.
Result<std::unique_ptr<SensorAPI>> NewSensorAPI(const SensorAccess& access, Duration requestTimeout);

struct SensorLeg {
  bool ok = false;
  double bps = 0;
  std::int64_t bytes = 0;
};

struct SensorTestResult {
  std::string testUUID;
  std::string serverURL;
  std::optional<int> engine;
  std::string serverPoP;
  std::optional<SensorLeg> down;  // absent: that direction did not run
  std::optional<SensorLeg> up;
};

struct FollowOptions {
  Duration poll = std::chrono::milliseconds(300);
  // The test must start within this time (a running test finishes first).
  Duration startLimit = std::chrono::seconds(90);
  // The whole test, from the trigger to the result.
  Duration overallLimit = std::chrono::minutes(5);
  // A failed direction with no further activity (the sensor may try
  // another server) ends the wait after this long.
  Duration failedGrace = std::chrono::seconds(15);
  // Once both directions ended, how long the result record may take.
  Duration resultGrace = std::chrono::seconds(5);
  // Time and waiting; the system clock and SleepFor when null.
  std::shared_ptr<Clock> clock;
  std::function<bool(const Context&, Duration)> sleep;

  // Called as the test moves on (from the calling thread).
  std::function<void(const std::string& direction)> onStarted;
  std::function<void(const std::string& direction, double bps)> onRate;
  std::function<void(const std::string& direction)> onEnded;
};

// Triggers the content or the peak test and follows it to its result.
// Errors are one-line texts for the user.
Result<SensorTestResult> RunThroughSensor(const Context& ctx, SensorAPI& api, bool content, const FollowOptions& opts);

}  // namespace vyn::cmd
