/*
 * Exercises FileStore through its public calls and then checks the bytes it left on disk with
 * gzip, zcat and jq run through Sh, and checks locking against a second real process. The fixture
 * gives each test a scratch directory, a fake clock set to T(10, 0) and a fixed random sequence,
 * and wraps saving and reading with responsiveness_1s as the default key. Tests that need
 * archiving call Start and then WaitArchived. Tests that check archiving at open or by the hourly
 * job move the clock and call Reopen or Maintain.
 */
#include "sensor/vynstore/filestore/file_store.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "sensor/pkg/base/file.h"
#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/filestore/gzip.h"
#include "sensor/vynstore/filestore/layout.h"
#include "sensor/vynstore/filestore/store_testing.h"

// posix_spawnp takes the environment to hand to the flock child, so the test passes its own.
extern char** environ;

namespace vyn::vynstore {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kDay;
using testing::Numbered;
using testing::Seqs;
using testing::Sh;
using testing::T;

const fs::path kTestdata = VYN_FILESTORE_TESTDATA;

// A file that cannot be read gives a marker that no expected content equals, so a missing file
// shows up in the failure output.
std::string Slurp(const fs::path& p) { return ReadFile(p).value_or("<missing>"); }

class FileStoreTest : public ::testing::Test {
 protected:
  // The base sits two levels below the scratch directory, so Open has to create the parent
  // directories itself.
  void SetUp() override {
    dir_ = testing::ScratchDir("filestore");
    base_ = dir_ / "vynstore" / "filestore";
    clock_ = std::make_shared<FakeClock>(WallTime(milliseconds(T(10, 0))));
  }
  // The status is ignored because a failed test may already have left the store stopped. The store
  // has to release the lock before the directory is removed.
  void TearDown() override {
    if (store_) (void)store_->Stop();
    store_.reset();
    fs::remove_all(dir_);
  }
  // Open requires gzip-compressed JSON lines. The archive delay is drawn from random, so a fixed
  // sequence keeps it the same on every run.
  Result<std::unique_ptr<FileStore>> TryOpen() {
    return FileStore::Open(
        base_, Format{FormatType::kJSONLines, true},
        FileStoreOptions{.clock = clock_, .random = std::make_shared<FixedRandom>(std::vector{0.0})});
  }
  // Returning a reference needs a store, so a failed open records the reason and then aborts
  // instead of continuing.
  FileStore& Open() {
    auto s = TryOpen();
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      std::abort();
    }
    store_ = std::move(*s);
    return *store_;
  }
  // Stop must come first so the lock and background task are released; a second Open in the same
  // process fails while an instance holds the lock.
  void Reopen() {
    ASSERT_TRUE(store_->Stop());
    store_.reset();
    Open();
  }
  // Sets the fake wall clock to an absolute time, which the store then reads as now when it
  // chooses windows and archiving.
  void At(std::int64_t ms) { clock_->SetWall(WallTime(milliseconds(ms))); }
  Status Save(std::vector<datasets::RecordPtr> recs, std::string_view key = "responsiveness_1s") {
    return store_->SaveRecords(key, recs);
  }
  // Returns the sequence numbers of records since the given time. On error it records a failure
  // and returns an empty list, so the caller's comparison fails too.
  std::vector<std::uint32_t> Stored(std::string_view key = "responsiveness_1s", std::int64_t since = T(0, 0)) {
    auto r = store_->RecordsSince(key, datasets::Time(milliseconds(since)));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? Seqs(*r) : std::vector<std::uint32_t>{};
  }
  fs::path Pending(std::int64_t start, std::string_view key = "responsiveness_1s") {
    return PendingPath(base_, key, start);
  }
  fs::path Archive(std::int64_t start, std::string_view key = "responsiveness_1s") {
    return ArchivePath(base_, key, start);
  }

  fs::path dir_, base_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<FileStore> store_;
};

TEST_F(FileStoreTest, LockIsExclusiveWithinAndAcrossProcesses) {
  Open();
  // A second instance in the same process is refused with the same message as a foreign process.
  auto second = TryOpen();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "vynstore is locked by another process");
  ASSERT_TRUE(store_->Stop());
  store_.reset();

  // A real second process holding the lock.
  const std::string lock = (base_ / "filestore.lock").string();
  // flock -n takes the lock without waiting and keeps it while sleep runs.
  const char* argv[] = {"flock", "-n", lock.c_str(), "sleep", "30", nullptr};
  // Its own process group: the lock is inherited by the command it runs.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The new group id equals the child's pid, so kill(-pid) below reaches both flock and the sleep
  // that inherited the locked descriptor.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawnp(&pid, "flock", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  bool held = false;
  // Polls for up to 500 tries of 10 ms until a probe cannot lock the file, which shows the child
  // now holds it.
  for (int i = 0; i < 500 && !held; ++i) {
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    if (!held) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(held);
  auto blocked = TryOpen();
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "vynstore is locked by another process");
  // Free again once that process group is gone (its last member may take a
  // moment to exit after the kill).
  Result<std::unique_ptr<FileStore>> again = Fail(Error::New("not tried"));
  // The same 500×10 ms polling waits for the killed group to release the lock.
  for (int i = 0; i < 500 && !again; ++i) {
    again = TryOpen();
    if (!again) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(again);
  store_ = std::move(*again);
}

TEST_F(FileStoreTest, FinishedWindowIsArchivedByteForByte) {
  Open();
  store_->Start(Context::Background(clock_));
  // 10:04:59 falls in the 10:00 window, which is a five-minute window because the batch size is
  // 300000 ms.
  At(T(10, 4, 59));
  ASSERT_TRUE(Save({Numbered(T(10, 4, 59), 1)}));
  // Captured before archiving so the archive's decompressed bytes can be compared with the pending
  // file exactly.
  const std::string first_window = Slurp(Pending(T(10, 0)));
  At(T(10, 5));
  // A save in the next window retires the 10:00 batch to the archive queue.
  ASSERT_TRUE(Save({Numbered(T(10, 5), 2)}));
  ASSERT_TRUE(store_->WaitArchived());

  EXPECT_FALSE(fs::exists(Pending(T(10, 0))));
  EXPECT_TRUE(fs::exists(Pending(T(10, 5))));
  ASSERT_TRUE(fs::exists(Archive(T(10, 0))));
  EXPECT_EQ(Sh("gzip -t " + Archive(T(10, 0)).string() + " 2>&1 && echo ok"), "ok\n");
  EXPECT_EQ(Sh("zcat " + Archive(T(10, 0)).string()), first_window);
  EXPECT_EQ(Sh("jq -c .lag_avg_us " + Pending(T(10, 5)).string()), "2\n");

  auto e = store_->Catalog()->Dataset("responsiveness_1s");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->DatasetType, "responsiveness");
  EXPECT_EQ(e->BatchSizeMS, 300000);
  EXPECT_EQ(e->ArchivedBytes, static_cast<std::int64_t>(fs::file_size(Archive(T(10, 0)))));
  // BatchStartMS and BatchEndMS span only archived windows, so the pending 10:05 window is not
  // counted.
  EXPECT_EQ(e->BatchStartMS, T(10, 0));
  EXPECT_EQ(e->BatchEndMS, T(10, 0));
  EXPECT_EQ(e->LastRecordMS, T(10, 5));

  ASSERT_TRUE(store_->FlushCatalog());
  EXPECT_EQ(Sh("jq -r '.datasets.responsiveness_1s.BatchEndMS' " + (base_ / "catalog.json").string()),
            std::to_string(T(10, 0)) + "\n");
  // Directories are created with mode 0700 and files with mode 0600.
  for (const auto& dir : {base_, base_ / "responsiveness_1s", Archive(T(10, 0)).parent_path()}) {
    EXPECT_EQ(testing::ModeOf(dir), 0700) << dir;
  }
  for (const auto& f : {base_ / "catalog.json", base_ / "filestore.lock", Archive(T(10, 0)), Pending(T(10, 5))}) {
    EXPECT_EQ(testing::ModeOf(f), 0600) << f;
  }
}

TEST_F(FileStoreTest, SavesAreSplitPerWindowAndEarlierWindowsDropped) {
  Open();
  log::Capture logs;
  // Unordered, over a window boundary, in one call.
  ASSERT_TRUE(Save({Numbered(T(10, 4, 58), 1), Numbered(T(10, 5, 1), 3), Numbered(T(10, 4, 59), 2)}));
  EXPECT_EQ(store_->Catalog()->Dataset("responsiveness_1s")->LastRecordMS, T(10, 5, 1));
  EXPECT_FALSE(logs.Has("dropping records for already-archived batch"));

  // Once the 10:05 window is active, a record for the earlier 10:00 window is dropped with a log
  // line, and the save still succeeds.
  ASSERT_TRUE(Save({Numbered(T(10, 3), 9)}));
  EXPECT_TRUE(logs.Has("dropping records for already-archived batch"));

  At(T(10, 6));
  EXPECT_THAT(Stored(), ElementsAre(1, 2, 3));
  // RecordsSince filters by record timestamp, so record 1 at 10:04:58 is left out even though its
  // window is read.
  EXPECT_THAT(Stored("responsiveness_1s", T(10, 4, 59)), ElementsAre(2, 3));
  auto recs = store_->RecordsSince("responsiveness_1s", datasets::Time(milliseconds(T(10, 0))));
  ASSERT_TRUE(recs);
  for (const auto& r : *recs) {
    EXPECT_EQ(r->DatasetKey(), "responsiveness_1s");
    // CreationTS is the clock's time when the records are read, here 10:06, not the time they were
    // saved.
    EXPECT_EQ(r->Metadata().CreationTS, clock_->Now());
  }

  // A zero timestamp counts as missing, and the whole call fails with a message that names the
  // key.
  auto missing = store_->SaveRecords("responsiveness_1s", std::vector{Numbered(0, 1)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "responsiveness_1s records missing timestamp");
}

// A restart between windows must not reopen (and later overwrite) an archive.
TEST_F(FileStoreTest, RestartNeverReopensAnArchivedWindow) {
  const std::string key = "responsiveness_1m";  // 6-hour windows
  Open();
  // 11:58 lies in the 06:00 window, which ends at 12:00.
  At(T(11, 58));
  ASSERT_TRUE(Save({Numbered(T(11, 58), 1, 60000, key)}, key));
  At(T(12, 3));
  Reopen();  // the 06:00 window is over: archived at open
  ASSERT_TRUE(fs::exists(Archive(T(6, 0), key)));
  EXPECT_EQ(store_->Catalog()->Dataset(key)->LastRecordMS, T(11, 58));

  // Catch-up records for the missed minutes, unordered, in one call.
  ASSERT_TRUE(Save({Numbered(T(12, 1), 4, 60000, key), Numbered(T(11, 59), 2, 60000, key),
                    Numbered(T(12, 2), 5, 60000, key), Numbered(T(12, 0), 3, 60000, key)},
                   key));
  // The 11:59 record goes into the existing archive, not into a recreated pending file, and the
  // 12:xx records start the 12:00 window.
  EXPECT_FALSE(fs::exists(Pending(T(6, 0), key)));
  EXPECT_EQ(Sh("zcat " + Archive(T(6, 0), key).string() + " | jq -c .lag_avg_us | tr '\\n' ' '"), "1 2 ");
  // The archive is still valid gzip after records are added to it.
  EXPECT_EQ(Sh("gzip -t " + Archive(T(6, 0), key).string() + " 2>&1 && echo ok"), "ok\n");
  EXPECT_EQ(store_->Catalog()->Dataset(key)->ArchivedBytes,
            static_cast<std::int64_t>(fs::file_size(Archive(T(6, 0), key))));
  EXPECT_EQ(store_->Catalog()->Dataset(key)->LastRecordMS, T(12, 2));
  // Window order, then the order saved within a window.
  EXPECT_THAT(Stored(key), ElementsAre(1, 2, 4, 5, 3));

  // At 18:01 the 12:00 window has ended, so it is archived at open, and the read order does not
  // change.
  At(T(18, 1));
  Reopen();
  EXPECT_THAT(Stored(key), ElementsAre(1, 2, 4, 5, 3));
}

TEST_F(FileStoreTest, OpenRepairsWhatACrashLeft) {
  fs::create_directories(base_.parent_path());
  // A prepared tree shows a crash: a torn catalog, a leftover temporary catalog and archive, and
  // pending files at several stages.
  fs::copy(kTestdata / "crashed", base_, fs::copy_options::recursive);
  const std::string torn_catalog = Slurp(base_ / "catalog.json");
  const auto a0940 = Archive(1718703600000), a0945 = Archive(1718703900000);
  const std::string archive0940 = Slurp(a0940);
  At(T(10, 2));
  log::Capture logs;
  Open();

  // The damaged catalog is kept beside the rebuilt one as catalog.json.corrupt, and the entries
  // are recomputed from the files found.
  EXPECT_TRUE(logs.Has("catalog file is corrupt, rebuilding from disk"));
  EXPECT_EQ(Slurp(base_ / "catalog.json.corrupt"), torn_catalog);
  EXPECT_FALSE(fs::exists(base_ / "catalog.json.tmp"));
  EXPECT_FALSE(fs::exists(Pending(1718703600000)));  // orphan of a finished archive step
  EXPECT_EQ(Slurp(a0940), archive0940);              // left as it was
  EXPECT_FALSE(fs::exists(Pending(1718703900000)));  // finished window: archived
  EXPECT_EQ(Sh("zcat " + a0945.string() + " | jq -c .lag_avg_us | tr '\\n' ' '"), "3 4 ");
  EXPECT_FALSE(fs::exists(Archive(1718704200000).string() + ".tmp"));
  // A directory whose name is not a valid key is left on disk but never catalogued.
  EXPECT_TRUE(fs::exists(base_ / "Bad-Key"));

  auto e = store_->Catalog()->Dataset("responsiveness_1s");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->DatasetType, "responsiveness");
  EXPECT_EQ(e->BatchSizeMS, 300000);
  EXPECT_EQ(e->BatchStartMS, 1718703600000);
  EXPECT_EQ(e->BatchEndMS, 1718703900000);
  EXPECT_EQ(e->LastRecordMS, T(10, 1, 30));
  // ArchivedBytes is recomputed as the sum of the sizes of the archive files found.
  EXPECT_EQ(e->ArchivedBytes, static_cast<std::int64_t>(fs::file_size(a0940) + fs::file_size(a0945)));
  auto rel = store_->Catalog()->Dataset("reliability_1s");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->DatasetType, "reliability");
  EXPECT_EQ(rel->ArchivedBytes, static_cast<std::int64_t>(fs::file_size(Archive(1718703600000, "reliability_1s"))));
  EXPECT_FALSE(store_->Catalog()->Dataset("Bad-Key"));
  // The rebuilt catalog is already written at open and matches the in-memory entry.
  auto recovered = DecodeCatalog(Slurp(base_ / "catalog.json"));
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->datasets.at("responsiveness_1s"), *e);

  // The current window was restored without its torn tail: a new save
  // appends cleanly and every line reads.
  EXPECT_THAT(Stored(), ElementsAre(1, 2, 3, 4, 5, 6));
  ASSERT_TRUE(Save({Numbered(T(10, 2), 7)}));
  EXPECT_EQ(Sh("jq -c .lag_avg_us " + Pending(T(10, 0)).string() + " | tr '\\n' ' '"), "5 6 7 ");
  auto since = store_->RecordsSince("reliability_1s", datasets::Time(milliseconds(T(9, 0))));
  ASSERT_TRUE(since);
  EXPECT_EQ(since->size(), 1u);
}

TEST_F(FileStoreTest, RecordsSinceContract) {
  Open();
  // A key that was never saved gives an empty success, not an error.
  auto none = store_->RecordsSince("never_saved", datasets::Time(milliseconds(T(0, 0))));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // An entry with no dataset type cannot be read back, so RecordsSince refuses it.
  store_->Catalog()->Add(CatalogEntry{.Dataset = "untyped_1s", .BatchSizeMS = 300000});
  auto untyped = store_->RecordsSince("untyped_1s", datasets::Time(milliseconds(T(0, 0))));
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().Message(), "dataset type not recorded in catalog for untyped_1s");

  // A damaged line in a finished window is skipped, the rest is read.
  ASSERT_TRUE(Save({Numbered(T(10, 0, 1), 1), Numbered(T(10, 0, 2), 2)}));
  // This save opens the 10:05 window and leaves the 10:00 pending file finished but unarchived,
  // because Start was never called.
  ASSERT_TRUE(Save({Numbered(T(10, 5), 3)}));
  {
    std::ofstream f(Pending(T(10, 0)), std::ios::app);
    // A line that is not valid JSON and a line longer than kMaxLineBytes are each skipped and
    // logged once, hence the count of 2.
    f << "{\"timestamp\": oops}\n" << std::string(kMaxLineBytes + 10, 'x') << "\n";
  }
  At(T(10, 6));
  log::Capture logs;
  EXPECT_THAT(Stored(), ElementsAre(1, 2, 3));
  EXPECT_EQ(logs.Count("failed to decode record"), 2u);
}

TEST_F(FileStoreTest, RecordReaderServesWholeStoredWindowsLazily) {
  Open();
  store_->Start(Context::Background(clock_));
  // Forty five-minute windows, from 10:00 to 13:15. Each save moves the clock into a new window,
  // and WaitArchived lets the window before it finish archiving.
  for (int i = 0; i < 40; ++i) {
    At(T(10, 0) + i * 300000LL);
    ASSERT_TRUE(Save({Numbered(T(10, 0) + i * 300000LL + 1000, static_cast<std::uint32_t>(i))}));
    ASSERT_TRUE(store_->WaitArchived());
  }
  At(T(13, 20));

  // A zero start time is rejected; an end time is optional.
  auto zero =
      store_->RecordReader("responsiveness_1s", datasets::Time{}, datasets::Time{}, FormatType::kJSONLines, false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "startTime is required");

  // A start at the dawn of time walks the stored files, not every window
  // since 1970, and opens them one at a time.
  auto count_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}); };
  const auto fds_before = count_fds();
  auto all = store_->RecordReader("responsiveness_1s", datasets::Time(milliseconds(1)),
                                  datasets::Time(milliseconds(T(23, 0))), FormatType::kJSONLines, true);
  ASSERT_TRUE(all) << all.error().Message();
  // At most one extra descriptor is open, so the windows are opened one at a time while the reader
  // runs.
  EXPECT_LE(count_fds() - fds_before, 1);
  auto gz = ReadAll(**all);
  ASSERT_TRUE(gz);
  auto plain = GzipDecompress(*gz);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::count(plain->begin(), plain->end(), '\n'), 40);

  // Whole windows: a start inside a window returns all of it; no end means
  // one window.
  auto one = store_->RecordReader("responsiveness_1s", datasets::Time(milliseconds(T(10, 7))), datasets::Time{},
                                  FormatType::kJSONLines, false);
  ASSERT_TRUE(one);
  EXPECT_EQ(Sh("echo '" + ReadAll(**one).value_or("") + "' | jq -c .lag_avg_us | tr '\\n' ' '"), "1 2 ");

  // An unknown key gives a gzip stream that decompresses to nothing, not an error.
  auto unknown = store_->RecordReader("nothing_here", datasets::Time(milliseconds(1)), datasets::Time{},
                                      FormatType::kJSONLines, true);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(GzipDecompress(ReadAll(**unknown).value_or("x")).value_or("x"), "");
  // Without a convert function in the options, only JSON lines can be served.
  auto array = store_->RecordReader("responsiveness_1s", datasets::Time(milliseconds(1)), datasets::Time{},
                                    FormatType::kJSONArray, false);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().Message(), "unsupported format conversion: JSONLines -> JSONArray");
}

// Windows go once their newest possible record is older than the retention.
TEST_F(FileStoreTest, PruneRemovesWindowsWhoseEndIsPastTheRetention) {
  const std::string key = "responsiveness_1m";  // 6-hour windows
  Open();
  store_->Start(Context::Background(clock_));
  // Retention is set before any save, so every window of this key is measured against 24 hours.
  ASSERT_TRUE(store_->SetRetention(key, std::chrono::hours(24)));
  // Windows starting 00:00, 06:00, 12:00, 18:00 on day one.
  for (int h : {0, 6, 12, 18}) {
    // Each save at h:30 lands in its own window and retires the one before it.
    At(T(h, 30));
    ASSERT_TRUE(Save({Numbered(T(h, 30), static_cast<std::uint32_t>(h), 60000, key)}, key));
  }
  // 07:00 next day: the 06:00 window started 25 h ago but holds records
  // from 19 h ago, so it stays; the 00:00 window ended 25 h ago.
  At(T(24 + 7, 0));
  // The archive queue is drained first, so Maintain acts on a known set of files.
  ASSERT_TRUE(store_->WaitArchived());
  store_->Maintain();
  EXPECT_FALSE(fs::exists(Archive(T(0, 0), key)));
  EXPECT_TRUE(fs::exists(Archive(T(6, 0), key)));
  EXPECT_THAT(Stored(key), ElementsAre(6, 12, 18));
  auto e = store_->Catalog()->Dataset(key);
  // After pruning, BatchStartMS moves forward to the oldest archive that is left.
  EXPECT_EQ(e->BatchStartMS, T(6, 0));
  // The idle 18:00 window was archived by the same hourly job.
  EXPECT_FALSE(fs::exists(Pending(T(18, 0), key)));
  // Maintain archived the 18:00 window because it ended at midnight, more than kStaleActiveGrace
  // ago.
  EXPECT_EQ(e->ArchivedBytes,
            static_cast<std::int64_t>(fs::file_size(Archive(T(6, 0), key)) + fs::file_size(Archive(T(12, 0), key)) +
                                      fs::file_size(Archive(T(18, 0), key))));
  // Past its end plus the retention, the whole day goes.
  At(T(48 + 1, 0));
  store_->Maintain();
  EXPECT_THAT(Stored(key), ElementsAre());
  // The day's directory, named by kDay, is removed once its last window is pruned.
  EXPECT_FALSE(fs::exists(DatasetDir(base_, key) / std::to_string(kDay)));
}

TEST_F(FileStoreTest, BackgroundTaskFlushesTheCatalogAndPrunesOnItsTimers) {
  Open();
  store_->Start(Context::Background(clock_));
  // Waits until the background task has armed two timers, so that Advance below can fire the
  // catalog flush.
  ASSERT_TRUE(clock_->AwaitTimers(2));
  ASSERT_TRUE(Save({Numbered(T(10, 0, 1), 1)}));
  ASSERT_TRUE(Save({Numbered(T(10, 0, 2), 2)}));  // LastRecordMS only marks the catalog dirty
  // Before the flush, the catalog on disk does not yet hold the newest LastRecordMS.
  EXPECT_NE(DecodeCatalog(Slurp(base_ / "catalog.json"))->datasets.at("responsiveness_1s").LastRecordMS, T(10, 0, 2));
  // Five seconds is kCatalogFlushEvery.
  clock_->Advance(std::chrono::seconds(5));
  bool flushed = false;
  // The flush runs on the task's thread, so the file is polled for up to 500 tries of 10 ms.
  for (int i = 0; i < 500 && !flushed; ++i) {
    auto c = DecodeCatalog(Slurp(base_ / "catalog.json"));
    flushed = c && c->datasets.at("responsiveness_1s").LastRecordMS == T(10, 0, 2);
    if (!flushed) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(flushed);
}

TEST_F(FileStoreTest, RetentionPersistsAndResetEmptiesTheStore) {
  Open();
  ASSERT_TRUE(Save({Numbered(T(10, 0, 1), 1)}));
  // SetRetention writes the catalog at once instead of only marking it dirty.
  ASSERT_TRUE(store_->SetRetention("responsiveness_1s", std::chrono::hours(24)));
  EXPECT_EQ(DecodeCatalog(Slurp(base_ / "catalog.json"))->datasets.at("responsiveness_1s").RetentionMS, 86400000);

  // Reset removes every file and directory under the base except the lock, and clears the catalog.
  store_->Reset();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(base_)) left.push_back(e.path().filename());
  EXPECT_THAT(left, ElementsAre("filestore.lock"));
  EXPECT_TRUE(store_->Catalog()->DatasetNames().empty());
  // The store still accepts saves after Reset.
  ASSERT_TRUE(Save({Numbered(T(10, 0, 2), 2)}));
  EXPECT_THAT(Stored(), ElementsAre(2));
}

TEST_F(FileStoreTest, KeysFromOutsideNeverBecomePaths) {
  Open();
  const auto rec = std::vector{Numbered(T(10, 0, 1), 1)};
  // Keys with path separators, parent references, an empty name or upper-case letters are refused
  // by all four entry points.
  for (std::string_view key : {"../escape", "a/b", "", "..", "UPPER"}) {
    EXPECT_FALSE(store_->SaveRecords(key, rec)) << key;
    EXPECT_FALSE(store_->RecordsSince(key, datasets::Time(milliseconds(1)))) << key;
    EXPECT_FALSE(store_->RecordReader(key, datasets::Time(milliseconds(1)), {}, FormatType::kJSONLines, false)) << key;
    EXPECT_FALSE(store_->SetRetention(key, std::chrono::hours(1))) << key;
  }
  // Nothing was created outside the base or below it for a refused key.
  EXPECT_FALSE(fs::exists(base_.parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(base_ / "a"));
}

TEST(DataStoreEngines, EphemeralKeepsOnlyTheCatalog) {
  auto clock = std::make_shared<FakeClock>(WallTime(milliseconds(T(10, 0))));
  // The ephemeral engine updates the catalog but keeps no records and never creates its directory.
  auto s = NewDataStore("ephemeral", "/nonexistent/never/created", clock);
  ASSERT_TRUE(s);
  auto& store = **s;
  ASSERT_TRUE(store.SaveRecords("responsiveness_1s", std::vector{Numbered(T(9, 0), 1), Numbered(T(9, 1), 2)}));
  auto e = store.Catalog()->Dataset("responsiveness_1s");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->DatasetType, "responsiveness");
  EXPECT_EQ(e->LastRecordMS, T(9, 1));
  EXPECT_TRUE(store.RecordsSince("responsiveness_1s", {})->empty());
  EXPECT_EQ(store.LastRecordTime("responsiveness_1s").value(), datasets::Time{});
  EXPECT_EQ(ReadAll(**store.RecordReader("responsiveness_1s", datasets::Time(milliseconds(1)), {},
                                         FormatType::kJSONLines, false))
                .value_or("x"),
            "");
  EXPECT_FALSE(fs::exists("/nonexistent/never/created"));
}

}  // namespace
}  // namespace vyn::vynstore
