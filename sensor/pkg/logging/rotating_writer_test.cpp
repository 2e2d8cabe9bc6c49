#include "sensor/pkg/logging/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sensor/pkg/logging/encode.h"
#include "sensor/pkg/logging/test_support.h"

namespace vyn::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;
using testing::Utc;

class RotatingWriterTest : public ::testing::Test {
 protected:
  // 2026-01-01 10:00 local.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Utc(2026, 1, 1, 9));
  TempDir tmp_;
  fs::path dir_ = tmp_.path() / "logs";
  std::vector<std::string> diagnostics_;

  std::shared_ptr<RotatingWriter> Open(std::int64_t max_bytes = 100) {
    RotatingWriterOptions o;
    o.log_dir = dir_;
    o.max_size_bytes = max_bytes;
    o.clock = clock_;
    o.diagnostics = [this](std::string_view line) { diagnostics_.emplace_back(line); };
    auto w = RotatingWriter::Open(std::move(o));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
    return w ? *w : nullptr;
  }

  void Touch(const std::string& name, std::string content, fs::file_time_type mtime) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name) << content;
    fs::last_write_time(dir_ / name, mtime);
  }

  static std::string Rec(char c, size_t len) { return std::string(len - 1, c) + "\n"; }
};

TEST_F(RotatingWriterTest, NamesFilesByLocalDayAndIndex) {
  auto w = Open();
  EXPECT_EQ(w->FileName("2026-01-01", 0), "vyn_2026-01-01.log");
  EXPECT_EQ(w->FileName("2026-01-01", 3), "vyn_2026-01-01-3.log");
  EXPECT_EQ(w->CurrentPath(), dir_ / "vyn_2026-01-01.log");
  // Private: records can hold addresses and network names.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(w->CurrentPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A record that does not fit still lands in the current file; the next one
// opens index 1.
TEST_F(RotatingWriterTest, OneRecordMayOvershootThenTheNextIndexStarts) {
  auto w = Open(100);
  ASSERT_TRUE(w->Write(Rec('a', 60)));
  ASSERT_TRUE(w->Write(Rec('b', 60)));
  EXPECT_EQ(w->CurrentIndex(), 0);
  ASSERT_TRUE(w->Write(Rec('c', 30)));
  EXPECT_EQ(w->CurrentIndex(), 1);
  ASSERT_TRUE(w->Write(Rec('d', 70)));  // 30 + 70 = 100 still fits
  EXPECT_EQ(w->CurrentIndex(), 1);
  EXPECT_EQ(ReadFile(dir_ / "vyn_2026-01-01.log"), Rec('a', 60) + Rec('b', 60));
  EXPECT_EQ(ReadFile(dir_ / "vyn_2026-01-01-1.log"), Rec('c', 30) + Rec('d', 70));
}

TEST_F(RotatingWriterTest, ReopensTheFirstFileOfTheDayBelowTheLimit) {
  Touch("vyn_2026-01-01.log", std::string(100, 'x'), fs::file_time_type::clock::now());
  Touch("vyn_2026-01-01-1.log", "old\n", fs::file_time_type::clock::now());
  auto w = Open(100);
  EXPECT_EQ(w->CurrentIndex(), 1);
  ASSERT_TRUE(w->Write(Rec('n', 10)));
  EXPECT_EQ(ReadFile(dir_ / "vyn_2026-01-01-1.log"), "old\n" + Rec('n', 10));
  // The size of what was there counts toward the limit.
  ASSERT_TRUE(w->Write(Rec('m', 90)));  // 104 bytes: the one overshoot
  EXPECT_EQ(w->CurrentIndex(), 1);
  ASSERT_TRUE(w->Write(Rec('o', 10)));
  EXPECT_EQ(w->CurrentIndex(), 2);
}

TEST_F(RotatingWriterTest, NewLocalDayStartsAtIndexZero) {
  auto w = Open(100);
  ASSERT_TRUE(w->Write(Rec('a', 90)));
  ASSERT_TRUE(w->Write(Rec('b', 90)));
  ASSERT_TRUE(w->Write(Rec('c', 90)));
  ASSERT_EQ(w->CurrentIndex(), 1);
  // One millisecond before local midnight still belongs to the old day.
  clock_->Advance(NextLocalMidnight(clock_->Now()) - clock_->Now() - 1ms);
  ASSERT_TRUE(w->Write(Rec('d', 5)));
  EXPECT_EQ(w->CurrentPath(), dir_ / "vyn_2026-01-01-1.log");
  clock_->Advance(1ms);
  ASSERT_TRUE(w->Write(Rec('e', 5)));
  EXPECT_EQ(w->CurrentPath(), dir_ / "vyn_2026-01-02.log");
  EXPECT_EQ(ReadFile(dir_ / "vyn_2026-01-02.log"), Rec('e', 5));
  // A wall clock stepped back to the previous day goes back to that day's
  // files too (which index depends on what the clean-up left).
  clock_->SetWall(Utc(2026, 1, 1, 12));
  ASSERT_TRUE(w->Write(Rec('f', 5)));
  EXPECT_TRUE(w->CurrentPath().filename().string().starts_with("vyn_2026-01-01")) << w->CurrentPath();
}

TEST_F(RotatingWriterTest, CleanupKeepsTheTwoNewestLogs) {
  const auto now = fs::file_time_type::clock::now();
  for (int i = 1; i <= 5; ++i) Touch("vyn_2025-12-2" + std::to_string(i) + ".log", "x\n", now - i * 24h);
  Touch("other.log", "", now - 100h);
  Touch("vyn_notes.txt", "", now - 100h);
  auto w = Open();
  w->WaitForCleanup();
  // Today's new file and the newest old one remain; foreign names stay.
  EXPECT_EQ(ListDir(dir_),
            (std::vector<std::string>{"other.log", "vyn_2025-12-21.log", "vyn_2026-01-01.log", "vyn_notes.txt"}));
  EXPECT_TRUE(diagnostics_.empty());
}

// The file being written is never deleted, even when newer files (a clock
// step, files copied in) push it out of the newest two.
TEST_F(RotatingWriterTest, CleanupNeverDeletesTheCurrentFile) {
  const auto now = fs::file_time_type::clock::now();
  Touch("vyn_2026-01-01.log", "today\n", now - 72h);
  Touch("vyn_2026-01-05.log", "", now + 1h);
  Touch("vyn_2026-01-06.log", "", now + 2h);
  Touch("vyn_2025-12-30.log", "", now - 96h);
  auto w = Open();
  w->WaitForCleanup();
  EXPECT_EQ(ListDir(dir_),
            (std::vector<std::string>{"vyn_2026-01-01.log", "vyn_2026-01-05.log", "vyn_2026-01-06.log"}));
  ASSERT_TRUE(w->Write("more\n"));
  EXPECT_EQ(ReadFile(dir_ / "vyn_2026-01-01.log"), "today\nmore\n");
}

TEST_F(RotatingWriterTest, OpenErrorsAreReturned) {
  // The log directory can not be made: a file stands in its place.
  std::ofstream(tmp_.path() / "file") << "x";
  RotatingWriterOptions o;
  o.log_dir = tmp_.path() / "file" / "logs";
  o.clock = clock_;
  auto bad_dir = RotatingWriter::Open(o);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_TRUE(bad_dir.error().Message().starts_with("mkdir ")) << bad_dir.error().Message();

  // Today's first file can not be opened for writing.
  fs::create_directories(dir_ / "vyn_2026-01-01.log");
  o.log_dir = dir_;
  o.max_size_bytes = 1 << 20;
  auto bad_file = RotatingWriter::Open(o);
  ASSERT_FALSE(bad_file.has_value());
  EXPECT_TRUE(bad_file.error().Message().starts_with("open ")) << bad_file.error().Message();
}

TEST_F(RotatingWriterTest, FlushAndClose) {
  auto w = Open();
  ASSERT_TRUE(w->Write("a\n"));
  EXPECT_TRUE(w->Flush().has_value());
  w->Close();
  w->Close();
  EXPECT_FALSE(w->Write("b\n").has_value());
  EXPECT_TRUE(w->Flush().has_value());
  EXPECT_EQ(ReadFile(dir_ / "vyn_2026-01-01.log"), "a\n");
}

TEST_F(RotatingWriterTest, ConcurrentWritersNeverSplitRecords) {
  auto w = Open(4096);
  std::vector<std::jthread> threads;
  for (char c : {'a', 'b'}) {
    threads.emplace_back([&w, c] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(w->Write(Rec(c, 50)));
    });
  }
  threads.clear();
  w->Close();
  size_t lines = 0;
  for (const auto& name : ListDir(dir_)) {
    for (const auto& line : testing::Lines(ReadFile(dir_ / name))) {
      ASSERT_TRUE(line == std::string(49, 'a') || line == std::string(49, 'b')) << line;
      ++lines;
    }
  }
  // Clean-up may have removed older files; what is left is whole records.
  EXPECT_GT(lines, 0u);
}

}  // namespace
}  // namespace vyn::logging
