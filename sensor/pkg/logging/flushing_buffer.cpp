#include "sensor/pkg/logging/flushing_buffer.h"

#include <exception>

namespace vyn::logging {

FlushingLogBuffer::FlushingLogBuffer(FlushFunc on_flush, FlushingLogBufferOptions options)
    : on_flush_(std::move(on_flush)), options_(std::move(options)) {}

std::shared_ptr<FlushingLogBuffer> FlushingLogBuffer::New(FlushFunc on_flush, FlushingLogBufferOptions options) {
  if (!options.clock) options.clock = SystemClock();
  if (options.interval <= Duration::zero()) options.interval = kLogFlushInterval;
  std::shared_ptr<FlushingLogBuffer> b(new FlushingLogBuffer(std::move(on_flush), std::move(options)));
  b->Start();
  return b;
}

std::shared_ptr<FlushingLogBuffer> NewFlushingLogBuffer(FlushingLogBuffer::FlushFunc on_flush,
                                                        FlushingLogBufferOptions options) {
  return FlushingLogBuffer::New(std::move(on_flush), std::move(options));
}

void FlushingLogBuffer::Start() {
  upload_thread_ = std::jthread([this](std::stop_token stop) { UploadLoop(stop); });
  std::lock_guard lock(mu_);
  ArmTicker();
}

FlushingLogBuffer::~FlushingLogBuffer() { Close(); }

// Under mu_. The timer holds only a weak reference, so a forgotten buffer is
// still destroyed (and its destructor cancels the timer).
void FlushingLogBuffer::ArmTicker() {
  std::weak_ptr<FlushingLogBuffer> weak = weak_from_this();
  ticker_ = options_.clock->AfterFunc(options_.interval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    if (self->closed_) return;
    self->FlushLocked();
    self->ArmTicker();
  });
}

Result<std::size_t> FlushingLogBuffer::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  if (closed_) return record.size();
  pending_.emplace_back(record);
  pending_bytes_ += record.size();
  if (pending_bytes_ > options_.max_pending_bytes) {
    if (!paused_ && !batch_ready_ && !uploading_) {
      FlushLocked();
    } else {
      TrimLocked();
    }
  }
  return record.size();
}

void FlushingLogBuffer::TrimLocked() {
  while (pending_bytes_ > options_.max_pending_bytes && !pending_.empty()) {
    pending_bytes_ -= pending_.front().size();
    pending_.pop_front();
  }
}

void FlushingLogBuffer::FlushLocked() {
  if (paused_ || pending_.empty()) return;
  if (batch_ready_ || uploading_) {
    flush_again_ = true;
    return;
  }
  batch_.clear();
  batch_.reserve(pending_bytes_);
  for (const auto& r : pending_) batch_ += r;
  pending_.clear();
  pending_bytes_ = 0;
  batch_ready_ = true;
  flush_again_ = false;
  cv_.notify_all();
}

void FlushingLogBuffer::UploadLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, stop, [&] { return batch_ready_; });
    if (!batch_ready_) break;  // stop requested with nothing left to send
    std::string text = std::move(batch_);
    batch_.clear();
    batch_ready_ = false;
    uploading_ = true;
    lock.unlock();
    try {
      if (on_flush_) on_flush_(std::move(text));
    } catch (const std::exception&) {
      // A failed upload loses that batch; logging goes on.
    }
    lock.lock();
    uploading_ = false;
    if (flush_again_) {
      flush_again_ = false;
      FlushLocked();
    }
    cv_.notify_all();
  }
}

std::string FlushingLogBuffer::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(pending_bytes_);
  for (const auto& r : pending_) out += r;
  return out;
}

std::size_t FlushingLogBuffer::PendingBytes() const {
  std::lock_guard lock(mu_);
  return pending_bytes_;
}

void FlushingLogBuffer::Flush() {
  std::lock_guard lock(mu_);
  FlushLocked();
}

void FlushingLogBuffer::PauseFlush() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void FlushingLogBuffer::ResumeFlush() {
  std::lock_guard lock(mu_);
  paused_ = false;
}

bool FlushingLogBuffer::IsPaused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

void FlushingLogBuffer::Close() {
  TimerId ticker;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ticker = ticker_;
    ticker_ = 0;
  }
  // Outside the lock: cancelling waits for a running tick, which takes mu_.
  if (ticker) options_.clock->CancelTimer(ticker);
  const bool on_upload_thread = upload_thread_.get_id() == std::this_thread::get_id();
  {
    std::unique_lock lock(mu_);
    FlushLocked();
    // Wait for the last batch (and one queued behind a running upload);
    // from inside on_flush that wait could never end.
    if (!on_upload_thread) cv_.wait(lock, [&] { return !batch_ready_ && !uploading_ && !flush_again_; });
  }
  if (upload_thread_.joinable()) {
    upload_thread_.request_stop();
    if (on_upload_thread) {
      upload_thread_.detach();
    } else {
      upload_thread_.join();
    }
  }
}

}  // namespace vyn::logging
