#include "sensor/pkg/logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace vyn::logging {

log::Level ParseLevel(std::string_view text, const Env& env) {
  if (env.Get("DEBUG") == "1") return log::Level::kDebug;
  if (text == "debug") return log::Level::kDebug;
  if (text == "info") return log::Level::kInfo;
  if (text == "warn") return log::Level::kWarn;
  if (text == "error") return log::Level::kError;
  return log::Level::kInfo;
}

FanoutSink::FanoutSink(std::vector<Output> outputs) : outputs_(std::move(outputs)), min_level_(INT_MAX) {
  for (const auto& o : outputs_) min_level_ = std::min(min_level_, static_cast<int>(o.level));
}

void FanoutSink::Handle(const log::Record& r) {
  FormattedRecord formatted(r);
  for (const auto& o : outputs_) {
    if (static_cast<int>(r.level) < static_cast<int>(o.level)) continue;
    // A failed write (disk full, closed descriptor) must not stop the other
    // outputs or the caller.
    (void)o.writer->Write(formatted.Line(o.format, o.utc));
  }
}

Result<std::size_t> FdWriter::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  std::string_view rest = record;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", std::system_category().message(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return record.size();
}

Loggers::Loggers(LoggersDeps deps) : deps_(std::move(deps)) {
  if (!deps_.env) deps_.env = &DefaultEnv();
  if (!deps_.clock) deps_.clock = SystemClock();
}

Loggers::~Loggers() = default;

Result<std::shared_ptr<FanoutSink>> Loggers::Build(std::shared_ptr<Writer> remote,
                                                   const std::vector<std::shared_ptr<Writer>>& writers,
                                                   const LoggingOptions& logging) {
  const Env& env = *deps_.env;
  const bool want_file = logging.file.enabled && env.Get("VYN_EPHEMERAL_MODE") != "1";
  // Both formats are checked before anything is created, so a typo leaves
  // no file or directory behind and the previous outputs stay in force.
  Format file_format = Format::kJSON;
  if (want_file) {
    if (logging.file.format == "json") {
      file_format = Format::kJSON;
    } else if (logging.file.format == "text") {
      file_format = Format::kText;
    } else {
      return Failf("Unknown log file format: {}", logging.file.format);
    }
  }
  Format console_format = Format::kText;
  if (logging.console.enabled) {
    if (logging.console.format == "json" || logging.console.format == "native") {
      console_format = Format::kJSON;
    } else if (logging.console.format == "text") {
      console_format = Format::kText;
    } else if (logging.console.format == "syslog") {
      return Failf("failed to init syslog handler: {}", "syslog logging is not supported on this platform");
    } else {
      return Failf("Unknown log console format: {}", logging.console.format);
    }
  }

  std::lock_guard lock(mu_);
  std::vector<FanoutSink::Output> outputs;
  if (want_file) {
    if (!file_) {
      if (!logging.config_dir) return Failf("Error getting file directory: {}", logging.config_dir.error());
      RotatingWriterOptions opts;
      opts.log_dir = *logging.config_dir / kLogDirName;
      opts.base_name = kLogBaseName;
      opts.clock = deps_.clock;
      opts.diagnostics = deps_.diagnostics;
      auto w = RotatingWriter::Open(std::move(opts));
      if (!w) return Failf("Error opening log file: {}", w.error());
      file_ = *w;
    }
    outputs.push_back({"file", ParseLevel(logging.file.level, env), file_format, false, file_});
  }
  if (logging.console.enabled) {
    if (!console_) console_ = std::make_shared<FdWriter>(deps_.console_fd);
    outputs.push_back({"console", ParseLevel(logging.console.level, env), console_format, false, console_});
  }

  if (logging.remote.enabled && remote) {
    outputs.push_back({"remote", ParseLevel(logging.remote.level, env), Format::kJSON, true, std::move(remote)});
  }

  if (logging.sensor_api.enabled) {
    const log::Level level = ParseLevel(logging.sensor_api.level, env);
    for (const auto& w : writers) {
      if (w) outputs.push_back({"sensor_api", level, Format::kJSON, false, w});
    }
  }
  return std::make_shared<FanoutSink>(std::move(outputs));
}

Status Loggers::Configure(std::shared_ptr<Writer> remote, const std::vector<std::shared_ptr<Writer>>& writers,
                          const LoggingOptions& logging) {
  auto sink = Build(std::move(remote), writers, logging);
  if (!sink) return Fail(sink.error());
  log::SetSink(*sink);
  bool announce = false;
  if (logging.file.enabled && deps_.env->Get("VYN_EPHEMERAL_MODE") == "1") {
    std::lock_guard lock(mu_);
    announce = !ephemeral_logged_;
    ephemeral_logged_ = true;
  }
  if (announce) log::Info("VYN_EPHEMERAL_MODE - skipping logging to disk");
  return Ok();
}

Status Loggers::FlushFile() {
  std::shared_ptr<RotatingWriter> file;
  {
    std::lock_guard lock(mu_);
    file = file_;
  }
  if (!file) return Ok();
  return file->Flush();
}

std::shared_ptr<RotatingWriter> Loggers::FileWriter() const {
  std::lock_guard lock(mu_);
  return file_;
}

Loggers& ProcessLoggers() {
  // Never destroyed: records may still be logged while statics go away.
  static auto* loggers = new Loggers();
  return *loggers;
}

Status ConfigureLoggers(std::shared_ptr<Writer> remote, const std::vector<std::shared_ptr<Writer>>& writers,
                        const LoggingOptions& logging) {
  return ProcessLoggers().Configure(std::move(remote), writers, logging);
}

Status FlushFileLogger() { return ProcessLoggers().FlushFile(); }

}  // namespace vyn::logging
