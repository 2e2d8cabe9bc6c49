// vyn: the command-line program. `vyn sensor` runs the sensor headless;
// the other commands talk to a running sensor.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/version/version.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: vyn <command> [options]\n"
    "\n"
    "Vyn measures how responsive, reliable and fast this computer's internet\n"
    "connection is, and scores it from 0 to 100.\n"
    "\n"
    "Commands:\n"
    "  help        show this help\n"
    "  version     print the program's version\n"
    "\n"
    "Options:\n"
    "  --version   print the program's version\n"
    "  -h, --help  show this help\n";

int Version() {
  std::printf("vyn %.*s (%.*s/%.*s)\n", static_cast<int>(vyn::version::Version().size()),
              vyn::version::Version().data(), static_cast<int>(vyn::version::OS().size()), vyn::version::OS().data(),
              static_cast<int>(vyn::version::Arch().size()), vyn::version::Arch().data());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (args[0] == "version" || args[0] == "--version") return Version();
  std::fprintf(stderr, "vyn: unknown command \"%.*s\"\n\n%s", static_cast<int>(args[0].size()), args[0].data(),
               kUsage.data());
  return 2;
}
