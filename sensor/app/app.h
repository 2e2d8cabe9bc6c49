// The application assembly: configuration, loggers, the cloud client, the
// sensor, and the sensor API with its listeners, started and stopped in
// order.
//
// Loopback mode keeps every packet on this machine: the measure endpoint is
// the sensor's own API port on 127.0.0.1, responsiveness pings 127.0.0.1
// over ICMP, and the cloud link, service discovery, the first-hop probe and
// public-IP lookups are off. The plain-HTTP local API listens on 127.0.0.1
// so that the summary can be read.
//
// The sensor port of loopback mode has a throw-away identity made at start:
// its server certificate is also the one client certificate it trusts. The
// identity and the port are handed to command-line clients of the same user
// through the access file in the data directory (0600, removed at stop):
// whoever can read it can already read the sensor's data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/env.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/hardware/hardware.h"
#include "sensor/sensorapi/server.h"
#include "sensor/vyn.h"
#include "shared/config/config.h"

namespace vyn::app {

// The local API port of loopback mode when the configuration sets none.
inline constexpr int kLoopbackLocalAPIPort = 7080;

struct Options {
  std::string ClientType = "cli";
  bool EnableSensor = true;
  // The cloud client is not part of this build: the no-op client is used
  // either way.
  bool EnableVynCloud = false;
  bool Loopback = false;
  std::string PinnedInterface;
  // Sets VYN_DATA_DIR for this process when not empty.
  std::filesystem::path DataDir;
  // The process environment when null (ProcessEnv, so DataDir can be set).
  ProcessEnv* Env = nullptr;
  // Installs the loggers (console and file) from the configuration; tests
  // turn it off to keep their capture.
  bool ConfigureLoggers = true;
  // The platform layer; the Linux one when null.
  std::shared_ptr<hardware::Hardware> Hardware;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops the API listeners, then the sensor. Idempotent.
  Status Stop();

  const std::shared_ptr<sensor::Vyn>& Vyn() const { return vyn_; }
  const std::shared_ptr<config::Config>& Config() const { return config_; }
  int SensorPort() const { return sensor_port_; }
  // 0 when the local API is off.
  int LocalAPIPort() const;
  // The loopback access file while it exists ("" otherwise).
  const std::filesystem::path& LoopbackAccessPath() const { return access_path_; }

 private:
  friend Result<std::unique_ptr<App>> NewApp(const Context& ctx, Options options);
  App() = default;

  Options opts_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<vyncloud::Client> cloud_;
  std::shared_ptr<sensor::Vyn> vyn_;
  std::shared_ptr<sensorapi::Server> server_;
  std::unique_ptr<httpx::Server> sensor_listener_;
  int sensor_port_ = 0;
  std::filesystem::path access_path_;
  std::string access_text_;
  bool stopped_ = false;
};

Result<std::unique_ptr<App>> NewApp(const Context& ctx, Options options);

// A self-signed certificate for 127.0.0.1 and localhost (loopback mode has
// no certificate manager), as PEM texts.
struct LoopbackIdentity {
  std::string certificate_pem;
  std::string key_pem;  // a secret: never logged
};
Result<LoopbackIdentity> MakeLoopbackIdentity();
Result<std::shared_ptr<const httpx::Certificate>> LoopbackCertificate();

// The access file in the data directory, a JSON object:
//   {"port": <sensor port>, "certificate": <PEM>, "key": <PEM>}
// Clients trust only that certificate on 127.0.0.1:<port> and present it as
// their client certificate.
inline constexpr std::string_view kLoopbackAccessFile = "loopback-access.json";

}  // namespace vyn::app
