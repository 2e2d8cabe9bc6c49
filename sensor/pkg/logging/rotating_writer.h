// The daily rotating log file.
//
// Files are named <base>_YYYY-MM-DD.log for the first file of a local day and
// <base>_YYYY-MM-DD-<i>.log for the following ones. A record that does not
// fit into the current file's size limit makes the writer reopen the first
// file of the day still below the limit, so a file can overshoot by one
// record and the next record starts the following index. After every
// rotation a background clean-up keeps the newest files (by modification
// time) and never deletes the file being written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/logging/writer.h"

namespace vyn::logging {

struct RotatingWriterOptions {
  std::filesystem::path log_dir;
  std::string base_name = "vyn";
  // Size limit of one file in bytes (the process uses 1 MB).
  std::int64_t max_size_bytes = std::int64_t{1} << 20;
  // How many of the newest files the clean-up keeps.
  int keep_files = 2;
  std::shared_ptr<Clock> clock;  // SystemClock() when null
  // Where clean-up problems are reported; standard error when null.
  std::function<void(std::string_view)> diagnostics;
};

class RotatingWriter : public Writer {
 public:
  // Creates the log directory (0700) and opens the current file.
  static Result<std::shared_ptr<RotatingWriter>> Open(RotatingWriterOptions options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends one record with a single write(2), rotating first when the day
  // changed or the record does not fit.
  Result<std::size_t> Write(std::string_view record) override;
  // Forces the current file to disk.
  Status Flush();
  // Closes the file and stops the clean-up; later writes fail.
  void Close();

  // The file name for a day and index ("vyn_2026-01-01.log", "vyn_2026-01-01-2.log").
  std::string FileName(std::string_view day, int index) const;
  std::filesystem::path CurrentPath() const;
  int CurrentIndex() const;
  // Blocks until every requested clean-up has run. For tests and shutdown.
  void WaitForCleanup();

 private:
  explicit RotatingWriter(RotatingWriterOptions options);
  Status RotateLocked(WallTime now);
  void RequestCleanup();
  void CleanupLoop(std::stop_token stop);
  void Cleanup();
  void Diagnose(std::string_view line) const;

  const RotatingWriterOptions options_;

  mutable std::mutex mu_;
  std::string current_day_;
  WallTime day_start_{};
  WallTime next_midnight_{};
  int fd_ = -1;
  std::int64_t size_ = 0;
  int index_ = 0;
  std::string current_name_;
  bool closed_ = false;

  std::mutex cleanup_mu_;
  std::condition_variable_any cleanup_cv_;
  std::uint64_t cleanup_requested_ = 0;
  std::uint64_t cleanup_done_ = 0;
  bool cleanup_stopped_ = false;
  std::jthread cleanup_thread_;  // last: stopped and joined before the rest goes
};

}  // namespace vyn::logging
