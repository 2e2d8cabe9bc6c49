// Kills a writer process at random moments, many times, and checks after
// each restart that every file reads, the catalog matches the files, and no
// acknowledged record is lost or stored twice.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "sensor/pkg/base/file.h"
#include "sensor/vynstore/filestore/file_store.h"
#include "sensor/vynstore/filestore/gzip.h"
#include "sensor/vynstore/filestore/layout.h"
#include "sensor/vynstore/filestore/store_testing.h"

// Passed to posix_spawn so the writer inherits this process's environment.
extern char** environ;

namespace vyn::vynstore {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::int64_t kStart = 1718704800000;  // 2024-06-18T10:00:00Z
const std::string kKey = "responsiveness_1s";

// Acknowledged records read back from the ack file: the timestamp of each sequence number, plus
// the newest timestamp.
struct Acks {
  std::map<std::uint32_t, std::int64_t> ts_by_seq;
  std::int64_t last_ts = 0;
};

Acks ReadAcks(const fs::path& p) {
  Acks a;
  std::string content = ReadFile(p).value_or("");
  // Only complete lines count; anything after the last line feed is ignored.
  std::size_t end = content.rfind('\n');
  if (end == std::string::npos) return a;
  std::istringstream in(content.substr(0, end + 1));
  std::uint32_t seq;
  std::int64_t ts;
  // Parsing stops at the first token that does not read as a number.
  while (in >> seq >> ts) {
    a.ts_by_seq[seq] = ts;
    a.last_ts = std::max(a.last_ts, ts);
  }
  return a;
}

// Every batch file reads in full and every line is a record; returns the
// archive sizes by window.
std::map<std::int64_t, std::int64_t> CheckFiles(const fs::path& base) {
  // Maps each archive's window start to its compressed size on disk, so the catalog's
  // ArchivedBytes and BatchEndMS can be checked against it.
  std::map<std::int64_t, std::int64_t> archives;
  if (!fs::exists(base / kKey)) return archives;
  for (const auto& f : fs::recursive_directory_iterator(base / kKey)) {
    if (!f.is_regular_file()) continue;
    // This runs after Open, whose recovery removes staged temp files, so any name that is not a
    // batch file name counts as a failure.
    auto name = ParseBatchFileName(f.path().filename().string());
    EXPECT_TRUE(name) << "unexpected file " << f.path();
    if (!name) continue;
    std::string content = ReadFile(f.path()).value_or("");
    if (name->kind == BatchFileKind::kArchive) {
      auto plain = GzipDecompress(content);
      EXPECT_TRUE(plain) << f.path() << ": " << (plain ? "" : plain.error().Message());
      content = plain.value_or("");
      archives[name->start] = static_cast<std::int64_t>(fs::file_size(f.path()));
    }
    // A file that does not end in a line feed would hold a torn record.
    EXPECT_TRUE(content.empty() || content.back() == '\n') << f.path();
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(datasets::DecodeRecord(datasets::DatasetType::kResponsiveness, line)) << f.path() << ": " << line;
    }
  }
  return archives;
}

TEST(FileStoreCrash, KilledWritersLoseAndDuplicateNothingStored) {
  const fs::path dir = testing::ScratchDir("crash");
  const fs::path base = dir / "vynstore" / "filestore";
  const fs::path ack_file = dir / "acks";
  // A fixed seed makes the delays and the writer seeds repeat from run to run.
  std::mt19937 rng(20240618);
  std::int64_t start = kStart;
  int self_kills = 0;
  constexpr int kRuns = 40;

  for (int run = 0; run < kRuns; ++run) {
    // Each run numbers its records from run*100000+1 (run 3 starts at 300001), so sequence numbers
    // from different runs differ unless a run stores 100000 or more records.
    const std::string start_arg = std::to_string(start), seq_arg = std::to_string(run * 100000 + 1),
                      seed_arg = std::to_string(rng());
    const char* argv[] = {VYN_CRASH_WRITER, base.c_str(), start_arg.c_str(), seq_arg.c_str(), ack_file.c_str(),
                          seed_arg.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, VYN_CRASH_WRITER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Waits 100 to 499 ms before killing the writer.
    std::this_thread::sleep_for(milliseconds(100 + rng() % 400));
    int status = 0;
    // If the writer has already exited, it raised SIGKILL at one of its own hook points.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ++self_kills;  // died at one of its own crash points
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    // Both paths must end in a signal; an exit code means the writer stopped on its own, such as 3
    // when open fails.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status) << " in run " << run;
    Acks acks = ReadAcks(ack_file);

    // Every other restart is checked here; the others are recovered by the
    // next writer itself.
    if (run % 2 == 1 || run == kRuns - 1) {
      // The store's clock starts after every acknowledged record and after the run's start.
      auto clock = std::make_shared<FakeClock>(WallTime(milliseconds(std::max(acks.last_ts, start) + 1)));
      auto opened = FileStore::Open(base, Format{FormatType::kJSONLines, true}, FileStoreOptions{.clock = clock});
      ASSERT_TRUE(opened) << opened.error().Message();
      auto& store = **opened;

      // A since time of 1 ms reads every stored window.
      auto recs = store.RecordsSince(kKey, datasets::Time(milliseconds(1)));
      ASSERT_TRUE(recs);
      std::map<std::uint32_t, int> seen;
      for (auto s : testing::Seqs(*recs)) ++seen[s];
      // No record may be stored twice, for example once from a pending file and again from its
      // archive.
      for (const auto& [seq, n] : seen) EXPECT_EQ(n, 1) << "record " << seq << " stored " << n << " times";
      for (const auto& [seq, ts] : acks.ts_by_seq) {
        // Every sequence number in the ack file must have been stored.
        EXPECT_TRUE(seen.contains(seq)) << "acknowledged record " << seq << " (" << ts << ") lost in run " << run;
      }

      auto archives = CheckFiles(base);
      auto e = store.Catalog()->Dataset(kKey);
      // Having no catalog entry is acceptable only when nothing was acknowledged.
      if (!e) {
        EXPECT_TRUE(acks.ts_by_seq.empty());
        ASSERT_TRUE(store.Stop());
        continue;
      }
      std::int64_t total = 0;
      for (const auto& [_, size] : archives) total += size;
      // The catalog's byte count must equal the sum of the archive sizes on disk.
      EXPECT_EQ(e->ArchivedBytes, total);
      if (!archives.empty()) {
        EXPECT_EQ(e->BatchEndMS, archives.rbegin()->first);
      }
      // LastRecordMS may be ahead of the acknowledgements, because records can be stored before
      // their ack line is written.
      EXPECT_EQ(e->LastRecordMS >= acks.last_ts, true);
      // The catalog file on disk must match the in-memory entry after the open.
      auto on_disk = DecodeCatalog(ReadFile(base / "catalog.json").value_or(""));
      ASSERT_TRUE(on_disk);
      EXPECT_EQ(on_disk->datasets.at(kKey), *e);
      ASSERT_TRUE(store.Stop());
      // Stops at the first failing run, so the later runs do not pile on follow-up errors.
      if (::testing::Test::HasFailure()) break;
    }
    // Restart sometimes within the same window, sometimes windows later.
    start = std::max(acks.last_ts, start) + static_cast<std::int64_t>(rng() % 600000);
  }
  const auto total = ReadAcks(ack_file).ts_by_seq.size();
  RecordProperty("acknowledged_records", static_cast<int>(total));
  RecordProperty("kills_at_crash_points", self_kills);
  // A low count would mean the kills landed before the writer had done any real work.
  EXPECT_GT(total, 300u);  // the kills must land amid real work
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vyn::vynstore
