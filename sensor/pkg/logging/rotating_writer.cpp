/*
 * Appends log records to a per-day file, moves to another file when the local day changes or a
 * record would pass the size limit, and prunes old files on a background thread. Write and
 * rotation run under mu_. Each rotation bumps a request counter under cleanup_mu_, which wakes
 * CleanupLoop to run Cleanup. Open finishes the first rotation before the thread starts, and Close
 * releases mu_ before joining the thread, because Cleanup itself takes mu_.
 */
#include "sensor/pkg/logging/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "sensor/pkg/logging/encode.h"

namespace vyn::logging {
namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Writes all of data, retrying on EINTR and short writes (a regular file
// normally takes it in one call).
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

RotatingWriter::RotatingWriter(RotatingWriterOptions options) : options_(std::move(options)) {}

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Open(RotatingWriterOptions options) {
  if (!options.clock) options.clock = SystemClock();
  // Non-positive limits fall back to 1 MiB and keep_files to at least one, so later code never
  // sees a zero or negative setting.
  if (options.max_size_bytes <= 0) options.max_size_bytes = std::int64_t{1} << 20;
  if (options.keep_files < 1) options.keep_files = 1;
  std::error_code ec;
  const bool created = fs::create_directories(options.log_dir, ec);
  if (ec) return Failf("mkdir {}: {}", options.log_dir.string(), ec.message());
  // Logs can hold network names and addresses: keep a directory we create
  // private even when the parent is looser. One made by someone else is left
  // as it is.
  if (created) ::chmod(options.log_dir.c_str(), 0700);

  std::shared_ptr<RotatingWriter> w(new RotatingWriter(std::move(options)));
  {
    std::lock_guard lock(w->mu_);
    if (auto st = w->RotateLocked(w->options_.clock->Now()); !st) return Fail(st.error());
  }
  // The thread gets a raw pointer; it stays valid because the destructor calls Close, which joins
  // the thread.
  w->cleanup_thread_ = std::jthread([raw = w.get()](std::stop_token stop) { raw->CleanupLoop(stop); });
  return w;
}

RotatingWriter::~RotatingWriter() { Close(); }

std::string RotatingWriter::FileName(std::string_view day, int index) const {
  if (index == 0) return fmt::format("{}_{}.log", options_.base_name, day);
  return fmt::format("{}_{}-{}.log", options_.base_name, day, index);
}

Status RotatingWriter::RotateLocked(WallTime now) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  current_day_ = LocalDate(now);
  day_start_ = LocalDayStart(now);
  next_midnight_ = NextLocalMidnight(now);

  int index = 0;
  fs::path path;
  // Takes the first index whose file is missing or still below the limit. For example, with a
  // 100-byte limit, a 100-byte day file and a 4-byte -1 file, index 1 is reopened. Any stat error
  // other than a missing file fails the rotation.
  for (;; ++index) {
    path = options_.log_dir / FileName(current_day_, index);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return Failf("stat {}: {}", path.string(), ErrnoText(errno));
    }
    if (st.st_size < options_.max_size_bytes) break;
  }
  // O_APPEND puts each write at the end of the file, and 0600 gives a new file to its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", path.string(), ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Failf("stat {}: {}", path.string(), ErrnoText(err));
  }
  fd_ = fd;
  size_ = st.st_size;
  index_ = index;
  current_name_ = path.filename().string();
  RequestCleanup();
  return Ok();
}

Result<std::size_t> RotatingWriter::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  if (closed_) return Failf("log file closed");
  const WallTime now = options_.clock->Now();
  const auto len = static_cast<std::int64_t>(record.size());
  // A clock stepped back before the current day counts as a new day too.
  const bool today = fd_ >= 0 && now >= day_start_ && now < next_midnight_;
  // With a limit of 100 and 60 bytes written, a 60-byte record gives 120 > 100 and rotates. Index
  // 0 is still below the limit, so it is reopened and ends at 120 bytes. The next 30-byte record
  // rotates again and moves to index 1.
  if (!today || size_ + len > options_.max_size_bytes) {
    if (auto st = RotateLocked(now); !st) return Fail(st.error());
  }
  auto st = WriteAll(fd_, record);
  if (!st) return Fail(st.error());
  size_ += len;
  return record.size();
}

Status RotatingWriter::Flush() {
  std::lock_guard lock(mu_);
  // A closed writer, or one whose last rotation failed, has nothing to sync and reports success.
  if (fd_ < 0) return Ok();
  if (::fsync(fd_) != 0) return Failf("fsync {}: {}", current_name_, ErrnoText(errno));
  return Ok();
}

void RotatingWriter::Close() {
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    closed_ = true;
  }
  // The join happens only after mu_ is released, because Cleanup takes mu_. A second Close finds
  // the thread no longer joinable.
  if (cleanup_thread_.joinable()) {
    cleanup_thread_.request_stop();
    cleanup_thread_.join();
  }
}

fs::path RotatingWriter::CurrentPath() const {
  std::lock_guard lock(mu_);
  return options_.log_dir / current_name_;
}

int RotatingWriter::CurrentIndex() const {
  std::lock_guard lock(mu_);
  return index_;
}

void RotatingWriter::RequestCleanup() {
  std::lock_guard lock(cleanup_mu_);
  ++cleanup_requested_;
  cleanup_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [&] { return cleanup_done_ >= cleanup_requested_ || cleanup_stopped_; });
}

void RotatingWriter::CleanupLoop(std::stop_token stop) {
  std::unique_lock lock(cleanup_mu_);
  while (true) {
    // The stop token also wakes the wait, and a stop ends the loop even when requests are still
    // pending.
    cleanup_cv_.wait(lock, stop, [&] { return cleanup_done_ < cleanup_requested_; });
    if (stop.stop_requested()) break;
    // Several rotations requested meanwhile need one pass.
    const std::uint64_t target = cleanup_requested_;
    // cleanup_mu_ is dropped while cleaning, because RotateLocked takes cleanup_mu_ while holding
    // mu_ and Cleanup takes mu_. Requests made during the pass stay above target and cause another
    // pass.
    lock.unlock();
    Cleanup();
    lock.lock();
    cleanup_done_ = target;
    cleanup_cv_.notify_all();
  }
  cleanup_stopped_ = true;
  cleanup_cv_.notify_all();
}

void RotatingWriter::Cleanup() {
  struct LogFile {
    std::string name;
    fs::file_time_type mod_time;
  };
  std::vector<LogFile> files;
  const std::string prefix = options_.base_name + "_";
  std::error_code ec;
  fs::directory_iterator it(options_.log_dir, ec);
  if (ec) {
    Diagnose(fmt::format("Log cleanup failed: {}", ec.message()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      Diagnose(fmt::format("Log cleanup failed: {}", ec.message()));
      return;
    }
    const std::string name = it->path().filename().string();
    // Only regular files named <base>_*.log are considered; any other name in the directory is
    // left alone.
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec)) continue;
    const auto mtime = it->last_write_time(stat_ec);
    if (stat_ec) continue;  // removed meanwhile
    files.push_back({name, mtime});
  }
  if (files.size() <= static_cast<size_t>(options_.keep_files)) return;
  // Newest first; equal times (coarse file systems) fall back to the day and
  // index in the name, so "-1" counts as newer than the day's first file.
  auto order = [&](const std::string& name) {
    // For example, 'vyn_2026-01-05-2.log' leaves rest '2026-01-05-2', which gives day '2026-01-05'
    // and index 2; a name with no '-' after the day gets index 0.
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    rest.remove_suffix(4);
    const std::string_view day = rest.substr(0, std::min<size_t>(10, rest.size()));
    long index = 0;
    if (rest.size() > 11 && rest[10] == '-') index = std::strtol(std::string(rest.substr(11)).c_str(), nullptr, 10);
    return std::pair{day, index};
  };
  std::sort(files.begin(), files.end(), [&](const LogFile& a, const LogFile& b) {
    if (a.mod_time != b.mod_time) return a.mod_time > b.mod_time;
    return order(a.name) > order(b.name);
  });
  // Deciding and deleting under the writer's lock keeps a rotation from
  // opening a file between the check and the unlink.
  std::lock_guard lock(mu_);
  // Files from position keep_files on are removed; skipping the current file can leave one file
  // more than keep_files.
  for (size_t i = static_cast<size_t>(options_.keep_files); i < files.size(); ++i) {
    if (files[i].name == current_name_) continue;  // never the file being written
    std::error_code rm_ec;
    fs::remove(options_.log_dir / files[i].name, rm_ec);
    if (rm_ec && rm_ec != std::errc::no_such_file_or_directory) {
      Diagnose(fmt::format("Failed to delete log: {}", rm_ec.message()));
    }
  }
}

// Clean-up problems go to the diagnostics callback when one is set, otherwise to standard error,
// where the write result is ignored.
void RotatingWriter::Diagnose(std::string_view line) const {
  if (options_.diagnostics) {
    options_.diagnostics(line);
    return;
  }
  // The plain standard-error form, dated, so it reads like every other line
  // written before the loggers exist.
  std::string out = FormatRFC3339Millis(SystemClock()->Now(), false);
  out += ' ';
  out += line;
  out += '\n';
  [[maybe_unused]] auto ignored = ::write(2, out.data(), out.size());
}

}  // namespace vyn::logging
