#include "sensor/pkg/logging/flushing_buffer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace vyn::logging {
namespace {

using namespace std::chrono_literals;

// Records what the buffer uploads; can hold an upload open to play a slow
// uplink.
class Uploads {
 public:
  FlushingLogBuffer::FlushFunc Func() {
    return [this](std::string text) {
      std::unique_lock lock(mu_);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      texts_.push_back(std::move(text));
      --running_;
      cv_.notify_all();
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits (bounded, in real time) for an upload thread, not for a timer.
  bool WaitDone(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return texts_.size() >= n; });
  }
  bool WaitRunning() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ > 0; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  bool held_ = false;
  int running_ = 0;
  int max_running_ = 0;
};

// Numbered records of 1000 bytes.
std::string Record(int i) { return fmt::format("{:06d}{}\n", i, std::string(993, 'x')); }

class FlushingLogBufferTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Uploads uploads_;
  std::shared_ptr<FlushingLogBuffer> buffer_ = NewFlushingLogBuffer(uploads_.Func(), {.clock = clock_});

  void TearDown() override {
    uploads_.Release();
    buffer_->Close();
  }
};

TEST_F(FlushingLogBufferTest, FlushesEverySixtySeconds) {
  buffer_->Write("a\n");
  buffer_->Write("b\n");
  clock_->Advance(59s);
  EXPECT_EQ(buffer_->String(), "a\nb\n");
  clock_->Advance(1s);
  ASSERT_TRUE(uploads_.WaitDone(1));
  EXPECT_EQ(uploads_.Texts(), std::vector<std::string>{"a\nb\n"});
  EXPECT_EQ(buffer_->PendingBytes(), 0u);
  // Nothing pending: the next tick sends nothing; the one after sends the
  // new record.
  clock_->Advance(60s);
  buffer_->Write("c\n");
  clock_->Advance(60s);
  ASSERT_TRUE(uploads_.WaitDone(2));
  EXPECT_EQ(uploads_.Texts(), (std::vector<std::string>{"a\nb\n", "c\n"}));
}

TEST_F(FlushingLogBufferTest, PausedBufferKeepsAtMostFiveMBFromARecordBoundary) {
  buffer_->PauseFlush();
  EXPECT_TRUE(buffer_->IsPaused());
  const int n = 6 * 1024 * 1024 / 1000;  // a little over 6 MB
  for (int i = 0; i < n; ++i) buffer_->Write(Record(i));
  clock_->Advance(180s);
  buffer_->Flush();
  const std::string pending = buffer_->String();
  EXPECT_LE(pending.size(), kMaxPendingLogBytes);
  EXPECT_GT(pending.size(), kMaxPendingLogBytes - 1000);
  ASSERT_EQ(pending.size() % 1000, 0u);
  EXPECT_EQ(pending.substr(0, 1000), Record(n - static_cast<int>(pending.size() / 1000)));
  EXPECT_EQ(pending.substr(pending.size() - 1000), Record(n - 1));
  EXPECT_TRUE(uploads_.Texts().empty());

  buffer_->ResumeFlush();
  clock_->Advance(60s);
  ASSERT_TRUE(uploads_.WaitDone(1));
  EXPECT_EQ(uploads_.Texts()[0], pending);
}

TEST_F(FlushingLogBufferTest, OverFiveMBFlushesAtOnce) {
  int i = 0;
  while (buffer_->PendingBytes() + 1000 <= kMaxPendingLogBytes) buffer_->Write(Record(i++));
  EXPECT_TRUE(uploads_.Texts().empty());
  buffer_->Write(Record(i++));
  ASSERT_TRUE(uploads_.WaitDone(1));
  EXPECT_EQ(uploads_.Texts()[0].size(), static_cast<size_t>(i) * 1000);
  EXPECT_EQ(buffer_->PendingBytes(), 0u);
}

// A slow uplink must not pile up uploads each holding 5 MB: one runs, the
// rest waits under the same cap and goes when it ends.
TEST_F(FlushingLogBufferTest, OneUploadAtATimeAndMemoryStaysBounded) {
  uploads_.Hold();
  buffer_->Write("first\n");
  buffer_->Flush();
  ASSERT_TRUE(uploads_.WaitRunning());
  for (int i = 0; i < 12'000; ++i) {  // 12 MB while the upload hangs
    buffer_->Write(Record(i));
    ASSERT_LE(buffer_->PendingBytes(), kMaxPendingLogBytes);
  }
  buffer_->Flush();
  clock_->Advance(60s);
  uploads_.Release();
  ASSERT_TRUE(uploads_.WaitDone(2));
  const auto texts = uploads_.Texts();
  EXPECT_EQ(texts[0], "first\n");
  EXPECT_LE(texts[1].size(), kMaxPendingLogBytes);
  EXPECT_EQ(texts[1].substr(texts[1].size() - 1000), Record(11'999));
  EXPECT_EQ(uploads_.MaxRunning(), 1);
}

TEST_F(FlushingLogBufferTest, CloseStopsTheTickerThenFlushes) {
  buffer_->Write("last\n");
  buffer_->Close();
  // Close waited for the upload.
  EXPECT_EQ(uploads_.Texts(), std::vector<std::string>{"last\n"});
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  buffer_->Write("late\n");
  EXPECT_EQ(buffer_->String(), "");
  buffer_->Close();
  EXPECT_EQ(uploads_.Texts().size(), 1u);
}

TEST_F(FlushingLogBufferTest, ClosingWhilePausedSendsNothing) {
  buffer_->PauseFlush();
  buffer_->Write("kept back\n");
  buffer_->Close();
  EXPECT_TRUE(uploads_.Texts().empty());
}

// The upload runs outside the buffer's lock: it may log (write) and read
// the buffer without deadlocking.
TEST(FlushingLogBufferStandaloneTest, UploadMayUseTheBuffer) {
  auto clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::weak_ptr<FlushingLogBuffer> weak;
  auto buffer = NewFlushingLogBuffer(
      [&](std::string text) {
        auto b = weak.lock();
        if (b) b->Write("upload done\n");
        std::lock_guard lock(mu);
        seen.push_back(text + "|" + (b ? b->String() : ""));
        cv.notify_all();
      },
      {.clock = clock});
  weak = buffer;
  buffer->Write("x\n");
  buffer->Flush();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !seen.empty(); }));
  }
  EXPECT_EQ(seen[0], "x\n|upload done\n");
  buffer->Close();
}

}  // namespace
}  // namespace vyn::logging
