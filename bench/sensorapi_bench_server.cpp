// A sensor API server with a fixed summary, for load figures.
//
//   sensorapi_bench_server --port N --cert F --key F --ca F --summary F
//
// Serves the real route table (TLS, HTTP/1.1 + HTTP/2, client certificates
// verified if given) on 127.0.0.1 with the measure routes on. Prints
// "listening <port>" once ready and runs until SIGINT/SIGTERM.
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sensor/pkg/base/process.h"
#include "sensor/sensorapi/server.h"

namespace {

using vyn::sensorapi::Json;

// Reads the whole file as bytes and reports no error itself; a file that cannot be opened yields
// an empty string, which is left to the callers' parsers to reject.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Answers every backend call with a fixed value. Summary returns the JSON loaded from --summary,
// measure routes are switched on, and OpenRange fails for any dataset, so the load falls on the
// server, TLS and routing rather than on storage.
class StaticBackend : public vyn::sensorapi::Backend {
 public:
  explicit StaticBackend(Json summary) : summary_(std::move(summary)) {}
  vyn::sensorapi::VynInfo GetVynInfo() override { return {}; }
  vyn::Status RefreshVynInfo(const vyn::Context&) override { return vyn::Ok(); }
  void RefreshVynInfoAndOverridesAsync() override {}
  vyn::Result<vyn::sensorapi::DeviceInfo> GetDeviceInfo() override { return vyn::sensorapi::DeviceInfo{}; }
  std::optional<std::int64_t> StartTimeMs() override { return std::nullopt; }
  bool IsEmbedded() override { return false; }
  std::string Version() override { return "bench"; }
  bool HasConfig() override { return true; }
  std::map<std::string, std::vector<std::string>> GetUIValues() override { return {}; }
  vyn::Status UpdateLocalOverrides(std::string_view) override { return vyn::Ok(); }
  bool MeasureServerEnabled() override { return true; }
  std::optional<vyn::sensorapi::DataApiSettings> DataApi() override { return std::nullopt; }
  vyn::Result<Json> Summary() override { return summary_; }
  vyn::Result<Json> Discrete(const std::vector<std::string>&) override { return Json::array(); }
  vyn::Status PostDiscrete(const std::string&, std::string_view) override { return vyn::Ok(); }
  vyn::Result<std::vector<vyn::sensorapi::DatasetRecord>> RecordsCreatedAfter(const std::string&, std::int64_t,
                                                                              bool) override {
    return std::vector<vyn::sensorapi::DatasetRecord>{};
  }
  vyn::Result<std::unique_ptr<vyn::sensorapi::ByteReader>> OpenRange(const std::string& dataset, std::int64_t,
                                                                     std::int64_t, vyn::sensorapi::ExportFormat,
                                                                     bool) override {
    return vyn::Failf("dataset {} not found", dataset);
  }
  vyn::Result<Json> Catalog() override { return Json::object(); }
  vyn::Result<std::string> TriggerEvent(const std::string&, const Json&) override { return std::string("0"); }
  std::vector<std::string> Logs() override { return {}; }

 private:
  Json summary_;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  // Arguments are read as flag/value pairs: a trailing flag without a value is dropped, a repeated
  // flag keeps its last value, and unknown flags are kept without complaint.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  // All five flags are required; the server never runs without client CAs and a certificate.
  for (const char* need : {"--port", "--cert", "--key", "--ca", "--summary"}) {
    if (!args.contains(need)) {
      std::cerr << "usage: " << argv[0] << " --port N --cert F --key F --ca F --summary F\n";
      return 2;
    }
  }
  // Blocked before any thread starts, so that sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  vyn::IgnoreBrokenPipes();
  // With no callback and exceptions off, invalid JSON gives a discarded value instead of throwing,
  // which is checked next.
  auto summary = Json::parse(Slurp(args["--summary"]), nullptr, false);
  if (summary.is_discarded()) {
    std::cerr << "summary is not JSON\n";
    return 2;
  }
  // The CA pool goes into the server options and is used to verify client certificates; the
  // server's own certificate is set after the server is created.
  auto pool = vyn::httpx::CertPool::FromPem(Slurp(args["--ca"]));
  auto cert = vyn::httpx::Certificate::FromPem(Slurp(args["--cert"]), Slurp(args["--key"]));
  if (!pool || !cert) {
    std::cerr << "bad certificate files\n";
    return 2;
  }
  vyn::sensorapi::ServerOptions o;
  o.client_cas = *pool;
  auto server = vyn::sensorapi::Server::New(std::make_shared<StaticBackend>(summary), std::move(o));
  if (!server) {
    std::cerr << server.error().Message() << "\n";
    return 1;
  }
  (*server)->SetTLSCert(*cert);
  // atoi yields 0 for a non-numeric port. The line printed below reads the port back from the
  // listener rather than echoing the argument.
  auto listener = (*server)->ListenH2("127.0.0.1", std::atoi(args["--port"].c_str()), true);
  if (!listener) {
    std::cerr << listener.error().Message() << "\n";
    return 1;
  }
  (*listener)->Start();
  // endl flushes, so a script reading stdout sees the ready line at once.
  std::cout << "listening " << (*listener)->Port() << std::endl;

  int sig = 0;
  // The main thread parks here until SIGINT or SIGTERM, which are blocked above, then closes the
  // listener and exits with 0.
  sigwait(&set, &sig);
  (*listener)->Close();
  return 0;
}
