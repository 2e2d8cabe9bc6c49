// A store on a tiny file system that runs full: saves fail and say so,
// nothing already stored is damaged, and once space is back the store
// catches up (leftover windows archived) without losing a stored record.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "sensor/pkg/base/file.h"
#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/filestore/file_store.h"
#include "sensor/vynstore/filestore/gzip.h"
#include "sensor/vynstore/filestore/layout.h"
#include "sensor/vynstore/filestore/store_testing.h"

namespace vyn::vynstore {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::int64_t kStart = 1718704800000;  // 2024-06-18T10:00:00Z

class TinyDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::ScratchDir("diskfull");
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    }
    mounted_ = true;
  }
  void TearDown() override {
    store_.reset();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }
  // Writes until the file system refuses.
  void Fill() {
    int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

  fs::path dir_;
  bool mounted_ = false;
  std::unique_ptr<FileStore> store_;
};

TEST_F(TinyDisk, FullDiskLosesNothingStoredAndRecovers) {
  const fs::path base = dir_ / "vynstore" / "filestore";
  auto clock = std::make_shared<FakeClock>(WallTime(milliseconds(kStart)));
  auto opened =
      FileStore::Open(base, Format{FormatType::kJSONLines, true},
                      FileStoreOptions{.clock = clock, .random = std::make_shared<FixedRandom>(std::vector{0.0})});
  ASSERT_TRUE(opened) << opened.error().Message();
  store_ = std::move(*opened);
  store_->Start(Context::Background(clock));

  std::map<std::uint32_t, int> acked;
  std::uint32_t seq = 1;
  int failures = 0;
  std::int64_t now = kStart;
  auto tick = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::vector<datasets::RecordPtr> recs{testing::Numbered(now, seq), testing::Numbered(now + 1, seq + 1)};
      if (store_->SaveRecords("responsiveness_1s", recs)) {
        acked[seq] = acked[seq + 1] = 1;
      } else {
        ++failures;
      }
      seq += 2;
      now += 1000;
      clock->SetWall(WallTime(milliseconds(now)));
    }
  };

  tick(200);
  ASSERT_EQ(failures, 0);
  log::Capture logs;
  Fill();
  // Measuring goes on over a full disk and a window boundary.
  tick(400);
  ASSERT_TRUE(store_->WaitArchived());
  EXPECT_GT(failures, 0);
  EXPECT_TRUE(logs.Has("failed to archive batch"));

  // Nothing on disk is torn: every pending line and every archive reads.
  for (const auto& f : fs::recursive_directory_iterator(base / "responsiveness_1s")) {
    if (!f.is_regular_file()) continue;
    auto name = ParseBatchFileName(f.path().filename().string());
    ASSERT_TRUE(name) << f.path();
    std::string content = ReadFile(f.path()).value_or("");
    if (name->kind == BatchFileKind::kArchive) {
      auto plain = GzipDecompress(content);
      ASSERT_TRUE(plain) << f.path();
      content = *plain;
    }
    ASSERT_TRUE(content.empty() || content.back() == '\n') << f.path();
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(datasets::DecodeRecord(datasets::DatasetType::kResponsiveness, line)) << line;
    }
  }

  // Space comes back: saves succeed again and the hourly job archives what
  // the full disk left pending.
  fs::remove(dir_ / "filler");
  const int failed_before = failures;
  tick(50);
  EXPECT_EQ(failures, failed_before);
  store_->Maintain();
  ASSERT_TRUE(store_->FlushCatalog());
  auto check = [&](FileStore& s) {
    auto recs = s.RecordsSince("responsiveness_1s", datasets::Time(milliseconds(1)));
    ASSERT_TRUE(recs);
    std::map<std::uint32_t, int> seen;
    for (auto v : testing::Seqs(*recs)) ++seen[v];
    for (const auto& [v, n] : seen) EXPECT_EQ(n, 1) << v;
    for (const auto& [v, _] : acked) EXPECT_TRUE(seen.contains(v)) << "stored record " << v << " lost";
  };
  check(*store_);
  std::size_t pendings = 0;
  for (const auto& f : fs::recursive_directory_iterator(base / "responsiveness_1s")) {
    if (f.path().extension() == ".jsonl") ++pendings;
  }
  EXPECT_EQ(pendings, 1u);  // only the window being written

  ASSERT_TRUE(store_->Stop());
  store_.reset();
  auto again = FileStore::Open(base, Format{FormatType::kJSONLines, true}, FileStoreOptions{.clock = clock});
  ASSERT_TRUE(again) << again.error().Message();
  check(**again);
  auto e = (*again)->Catalog()->Dataset("responsiveness_1s");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->LastRecordMS, now - 1000 + 1);
}

}  // namespace
}  // namespace vyn::vynstore
