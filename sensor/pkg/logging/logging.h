// The process's log outputs.
//
// ConfigureLoggers installs a fan-out behind the vyn::log facade with up to
// four outputs, each with its own level:
//   file        the daily rotating file in <config dir>/logs, JSON or text
//   console     standard error, JSON ("json", "native") or text
//   remote      the FlushingLogBuffer shipped to the cloud, JSON in UTC
//   sensor_api  the given writers (the API's RollingBuffer), JSON
// It is called twice: by the application (file and console) and by the
// sensor at start (adding remote and its rolling buffer). The file and
// console outputs are created once per process and reused; remote and
// sensor-API outputs are those of the latest call. A bad configuration is
// returned as an error and leaves the previous outputs in place.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/env.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/logging/flushing_buffer.h"
#include "sensor/pkg/logging/format.h"
#include "sensor/pkg/logging/rolling_buffer.h"
#include "sensor/pkg/logging/rotating_writer.h"
#include "sensor/pkg/logging/writer.h"

namespace vyn::logging {

// One output's settings, as the configuration's logging section holds them.
struct LoggingType {
  bool enabled = false;
  std::string level = "info";
  std::string format = "json";
};

// The configuration's logging section plus the directory the log files go
// under. Defaults are those of the base configuration. The caller fills it
// from config::Logging (fileLogging, consoleLogging, remoteLogging,
// sensorAPI) and config::GetConfigDir(); this package does not depend on the
// configuration.
struct LoggingOptions {
  LoggingType file{false, "info", "json"};
  LoggingType console{false, "info", "text"};
  LoggingType remote{true, "error", "json"};
  LoggingType sensor_api{true, "info", "json"};
  // The configuration directory (its "logs" directory holds the files), or
  // the error met while determining it. Read only when the file is enabled.
  Result<std::filesystem::path> config_dir = Fail(Error::New("configuration directory not set"));
};

inline constexpr std::string_view kLogDirName = "logs";
inline constexpr std::string_view kLogBaseName = "vyn";
inline constexpr int kRollingBufferSize = 50;

// The level of one output: "debug", "info", "warn", "error" (exact case);
// anything else is info. DEBUG=1 in the environment forces debug.
log::Level ParseLevel(std::string_view text, const Env& env);

// The outputs behind the facade: each with its own level and format, every
// record formatted once per format and time zone.
class FanoutSink : public log::Sink {
 public:
  struct Output {
    std::string name;
    log::Level level = log::Level::kInfo;
    Format format = Format::kJSON;
    bool utc = false;
    std::shared_ptr<Writer> writer;
  };
  explicit FanoutSink(std::vector<Output> outputs);
  bool Enabled(log::Level l) const override { return static_cast<int>(l) >= min_level_; }
  void Handle(const log::Record& r) override;
  const std::vector<Output>& Outputs() const { return outputs_; }

 private:
  std::vector<Output> outputs_;
  int min_level_;
};

// Writes each record to a file descriptor with one write(2).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view record) override;

 private:
  std::mutex mu_;
  int fd_;
};

struct LoggersDeps {
  const Env* env = nullptr;      // DefaultEnv() when null
  std::shared_ptr<Clock> clock;  // SystemClock() when null
  int console_fd = 2;
  // Where the file's clean-up reports problems; standard error when null.
  std::function<void(std::string_view)> diagnostics;
};

// The state behind ConfigureLoggers. The process has one (ProcessLoggers);
// tests make their own.
class Loggers {
 public:
  explicit Loggers(LoggersDeps deps = {});
  ~Loggers();

  // Builds the fan-out for this configuration without installing it.
  Result<std::shared_ptr<FanoutSink>> Build(std::shared_ptr<Writer> remote,
                                            const std::vector<std::shared_ptr<Writer>>& writers,
                                            const LoggingOptions& logging);
  // Build, then install as the process sink.
  Status Configure(std::shared_ptr<Writer> remote, const std::vector<std::shared_ptr<Writer>>& writers,
                   const LoggingOptions& logging);
  // Forces the log file to disk (no-op without a file).
  Status FlushFile();
  std::shared_ptr<RotatingWriter> FileWriter() const;

 private:
  LoggersDeps deps_;
  mutable std::mutex mu_;
  std::shared_ptr<RotatingWriter> file_;
  std::shared_ptr<Writer> console_;
  bool ephemeral_logged_ = false;
};

Loggers& ProcessLoggers();

// See the top of this file. remote may be null; writers are the sensor-API
// outputs.
Status ConfigureLoggers(std::shared_ptr<Writer> remote, const std::vector<std::shared_ptr<Writer>>& writers,
                        const LoggingOptions& logging);
// Forces the current log file to disk.
Status FlushFileLogger();

}  // namespace vyn::logging
