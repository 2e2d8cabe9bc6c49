// `vyn speedtest`: measures download and upload speed against a speed-test
// server with the bandwidth testers, showing the current rate while it runs,
// then prints both rates and the server.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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
};

// Parses the words after "speedtest". Errors are usage errors.
Result<SpeedtestArgs> ParseSpeedtestArgs(const std::vector<std::string>& args);

// Runs the download and then (when it succeeded) the upload test, writing
// results to out and progress and diagnostics to err (a live bar when
// progressBar is set). Exit status: 0 when both directions were measured,
// 1 when a test failed, 2 when the server or settings are unusable.
int RunSpeedtest(const SpeedtestArgs& args, const Context& ctx, std::FILE* out, std::FILE* err, bool progressBar);

// The command: arguments are the words after "speedtest". Ctrl-C ends the
// test.
int RunSpeedtestCommand(const std::vector<std::string>& args);

extern const char* const kSpeedtestUsage;

}  // namespace vyn::cmd
