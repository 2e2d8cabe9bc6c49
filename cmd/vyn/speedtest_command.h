// `vyn speedtest`: measures download and upload speed against a speed-test
// server with the bandwidth testers, showing the current rate while it runs,
// then prints both rates and the server.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vyn/speedtest_sensor.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::cmd {

struct SpeedtestArgs {
  std::string server;    // "" = the built-in recipe's first server
  std::string engine;    // "" = the server's engine
  bool content = false;  // a basic (one connection, fixed size) test instead of the peak test
  std::optional<Duration> duration;
  std::optional<int> connections;
  std::optional<std::int64_t> bytes;
  std::string caFile;
  bool insecure = false;
  bool json = false;
  bool help = false;
  // Run the testers here even when a sensor runs.
  bool standalone = false;
  // Where to look for a running sensor ("" = the default data directory).
  std::string dataDir;
  // Set by RunSpeedtestAuto for --standalone while a loopback sensor runs:
  // its measure routes are the default server.
  std::optional<SensorAccess> loopbackSensor;
};

// Parses the words after "speedtest". Errors are usage errors.
Result<SpeedtestArgs> ParseSpeedtestArgs(const std::vector<std::string>& args);

// Runs the download and then (when it succeeded) the upload test, writing
// results to out and progress and diagnostics to err (a live bar when
// progressBar is set). Exit status: 0 when both directions were measured,
// 1 when a test failed, 2 when the server or settings are unusable.
int RunSpeedtest(const SpeedtestArgs& args, const Context& ctx, std::FILE* out, std::FILE* err, bool progressBar);

// Without a server and without --standalone: when a sensor runs (its access
// file is in the data directory and its port answers), starts the sensor's
// own test through its API and follows it; otherwise as RunSpeedtest.
// Same output and exit status either way; "path" in the JSON says which ran.
int RunSpeedtestAuto(const SpeedtestArgs& args, const Context& ctx, std::FILE* out, std::FILE* err, bool progressBar);

// The sensor path of RunSpeedtestAuto against a given API (progress
// callbacks of fo are set here).
int RunSpeedtestThroughSensor(const SpeedtestArgs& args, SensorAPI& api, const Context& ctx, std::FILE* out,
                              std::FILE* err, bool progressBar, FollowOptions fo);

// The command: arguments are the words after "speedtest". Ctrl-C ends the
// test.
int RunSpeedtestCommand(const std::vector<std::string>& args);

extern const char* const kSpeedtestUsage;

}  // namespace vyn::cmd
