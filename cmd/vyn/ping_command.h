// `vyn ping`: probes one pinger URL the way `ping` does, one line per probe
// and a closing summary.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"

namespace vyn::cmd {

struct PingArgs {
  std::string url;
  int count = -1;  // -1: until interrupted
  Duration interval = std::chrono::seconds(1);
  Duration timeout = std::chrono::seconds(5);
  bool lag = false;
  bool json = false;
  std::string interfaceName;
  std::string caFile;  // additional root CAs (PEM) for https
  bool help = false;
};

// Parses the words after "ping". Errors are usage errors.
Result<PingArgs> ParsePingArgs(const std::vector<std::string>& args);

// Runs the probes, writing to out (results) and err (diagnostics), until
// the count is reached or ctx ends. Exit status: 0 when at least one probe
// was answered, 1 when none was, 2 when the URL or settings are unusable.
int RunPing(const PingArgs& args, const Context& ctx, std::FILE* out, std::FILE* err);

// The command: arguments are the words after "ping". Ctrl-C ends it with
// the summary.
int RunPingCommand(const std::vector<std::string>& args);

extern const char* const kPingUsage;

}  // namespace vyn::cmd
