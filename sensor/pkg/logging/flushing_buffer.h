// The buffer behind remote logging: records collect here and are handed to
// the upload function every 60 s, or at once when more than 5 MB are
// pending.
//
// Writing never blocks on the upload. At most one upload runs at a time;
// meanwhile, and while paused (no network), records keep collecting under
// the same cap and the oldest whole records are dropped first, so the
// pending text always starts at a record boundary.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/logging/writer.h"

namespace vyn::logging {

inline constexpr std::size_t kMaxPendingLogBytes = 5 * 1024 * 1024;
inline constexpr Duration kLogFlushInterval = std::chrono::seconds(60);

struct FlushingLogBufferOptions {
  std::shared_ptr<Clock> clock;  // SystemClock() when null
  Duration interval = kLogFlushInterval;
  std::size_t max_pending_bytes = kMaxPendingLogBytes;
};

class FlushingLogBuffer : public Writer, public std::enable_shared_from_this<FlushingLogBuffer> {
 public:
  using FlushFunc = std::function<void(std::string text)>;

  // Creates the buffer and starts its periodic flush. on_flush runs on the
  // buffer's own upload thread, never under its lock.
  static std::shared_ptr<FlushingLogBuffer> New(FlushFunc on_flush, FlushingLogBufferOptions options = {});
  ~FlushingLogBuffer() override;
  FlushingLogBuffer(const FlushingLogBuffer&) = delete;
  FlushingLogBuffer& operator=(const FlushingLogBuffer&) = delete;

  // Appends one record. Records written after Close are dropped.
  Result<std::size_t> Write(std::string_view record) override;
  // The pending text.
  std::string String() const;
  // Hands the pending text to the upload unless paused; when an upload is
  // still running, the text goes as soon as it ends.
  void Flush();
  void PauseFlush();
  void ResumeFlush();
  bool IsPaused() const;
  // Stops the periodic flush, flushes, and waits for the uploads to end.
  // Idempotent. on_flush may call it, but must not drop the last reference
  // to the buffer.
  void Close();

  std::size_t PendingBytes() const;

 private:
  FlushingLogBuffer(FlushFunc on_flush, FlushingLogBufferOptions options);
  void Start();
  void ArmTicker();
  // Under mu_: moves the pending records into the upload slot if it is free,
  // or marks them to go after the running upload.
  void FlushLocked();
  void TrimLocked();
  void UploadLoop(std::stop_token stop);

  const FlushFunc on_flush_;
  const FlushingLogBufferOptions options_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> pending_;
  std::size_t pending_bytes_ = 0;
  bool paused_ = false;
  bool closed_ = false;
  // The batch waiting for the upload thread, and whether an upload runs.
  std::string batch_;
  bool batch_ready_ = false;
  bool uploading_ = false;
  // Pending text to send as soon as the running upload ends.
  bool flush_again_ = false;
  TimerId ticker_ = 0;

  std::jthread upload_thread_;  // last: joined before the rest goes
};

std::shared_ptr<FlushingLogBuffer> NewFlushingLogBuffer(FlushingLogBuffer::FlushFunc on_flush,
                                                        FlushingLogBufferOptions options = {});

}  // namespace vyn::logging
