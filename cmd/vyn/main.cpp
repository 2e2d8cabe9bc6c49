// vyn: the command-line program. `vyn sensor` runs the sensor headless;
// the other commands inspect this machine's set-up or exercise the
// measurement engines directly.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vyn/commands.h"
#include "sensor/pkg/base/process.h"
#include "sensor/pkg/version/version.h"
#ifdef VYN_HAVE_PING
#include "cmd/vyn/ping_command.h"
#endif
#ifdef VYN_HAVE_SPEEDTEST
#include "cmd/vyn/speedtest_command.h"
#endif
#ifdef VYN_HAVE_SENSOR
#include "cmd/vyn/sensor_command.h"
#endif

namespace vyn::cmd {
namespace {

// One dispatch entry: the name typed on the command line, a one-line description for help, and the
// handler called with the remaining arguments.
struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(const Args&);
};

int RunVersion(const Args&) {
  // The version strings are string_views, which need not end in a null character, so each is
  // printed with an explicit length through %.*s.
  std::printf("vyn %.*s (%.*s/%.*s)\n", static_cast<int>(version::Version().size()), version::Version().data(),
              static_cast<int>(version::OS().size()), version::OS().data(), static_cast<int>(version::Arch().size()),
              version::Arch().data());
  return 0;
}

// Declared ahead because kCommands points at it, while its body lists kCommands.
int RunHelp(const Args&);

// The order here is both the order in help and the order of lookup. Commands whose engines are not
// built are left out of both.
const Command kCommands[] = {
#ifdef VYN_HAVE_SENSOR
    {"sensor", "run the sensor in the foreground (--loopback: this machine only)", RunSensorCommand},
    {"summary", "print the Vyn Score of the running sensor", RunSummaryCommand},
#endif
    {"config", "print the effective configuration and where files live", RunConfigCommand},
    {"recipes", "print the measurement recipes", RunRecipesCommand},
#ifdef VYN_HAVE_PING
    {"ping", "measure round trips to a pinger URL (icmp://, https://, dns://)", RunPingCommand},
#endif
#ifdef VYN_HAVE_SPEEDTEST
    {"speedtest", "measure download and upload speed", RunSpeedtestCommand},
#endif
    {"version", "print the program's version", RunVersion},
    {"help", "show this help", RunHelp},
};

int RunHelp(const Args&) {
  std::fputs(
      "Usage: vyn <command> [options]\n"
      "\n"
      "Vyn measures how responsive, reliable and fast this computer's internet\n"
      "connection is, and scores it from 0 to 100.\n"
      "\n"
      "Commands:\n",
      stdout);
  // Each name is left-aligned in a 10-wide column, so the descriptions line up.
  for (const auto& c : kCommands) {
    std::printf("  %-10.*s  %.*s\n", static_cast<int>(c.name.size()), c.name.data(), static_cast<int>(c.summary.size()),
                c.summary.data());
  }
  std::fputs("\n`vyn <command> --help` describes a command's options.\n", stdout);
  return 0;
}

}  // namespace
}  // namespace vyn::cmd

int main(int argc, char** argv) {
  using namespace vyn::cmd;
  vyn::IgnoreBrokenPipes();
  Args args(argv + 1, argv + argc);
  // No arguments, -h or --help show help and exit with 0. --version is also accepted as a flag.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") return RunHelp({});
  if (args[0] == "--version") return RunVersion({});
  for (const auto& c : kCommands) {
    // The first entry whose name matches gets every argument after the command name.
    if (args[0] == c.name) return c.run(Args(args.begin() + 1, args.end()));
  }
  std::fprintf(stderr, "vyn: unknown command \"%s\" (see `vyn help`)\n", args[0].c_str());
  // Exit code 2 marks a command name that is not in the table.
  return 2;
}
