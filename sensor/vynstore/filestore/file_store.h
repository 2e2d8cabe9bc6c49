// Records on disk: one JSON-lines batch file per dataset and time window,
// gzip archives for finished windows, a catalog, retention pruning and
// recovery after a crash. docs/storage-format.md describes the files.
//
// Crash safety rests on three rules: a save appends whole lines with one
// write and cuts a failed write back to the last whole line; every file
// that replaces another (catalog, archive) is written beside it, synced and
// renamed over it; and at open the directory tree, not the catalog, is the
// truth: the catalog is recomputed from the files found, pending files are
// restored or archived, and half-finished archive steps are completed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/queue.h"
#include "sensor/pkg/base/random.h"
#include "sensor/pkg/base/task.h"
#include "sensor/vynstore/filestore/data_store.h"
#include "sensor/vynstore/filestore/file_lock.h"

namespace vyn::vynstore {

struct FileStoreOptions {
  std::shared_ptr<Clock> clock;    // the system clock when null
  std::shared_ptr<Random> random;  // archive delay; the default source when null
  // Format conversions for RecordReader; JSON lines only when null.
  ConvertManyFunc convert;
  // Called at named steps ("save:written", "archive:tmp", "archive:renamed",
  // "archive:appended", "catalog:saved"); crash tests stop the process there.
  std::function<void(std::string_view point)> hook;
};

class FileStore : public DataStore {
 public:
  static constexpr std::size_t kArchiveQueueSize = 32;
  static constexpr Duration kCatalogFlushEvery = std::chrono::seconds(5);
  static constexpr Duration kPruneEvery = std::chrono::hours(1);
  static constexpr Duration kMaxArchiveDelay = std::chrono::milliseconds(500);
  // How long after its end an idle window is archived by the hourly job.
  static constexpr std::chrono::milliseconds kStaleActiveGrace = std::chrono::minutes(5);

  // Opens (creating) the store at base: takes the lock, loads and repairs
  // the catalog, recovers pending batches and prunes. The storage format
  // must be gzip-compressed JSON lines.
  static Result<std::unique_ptr<FileStore>> Open(const std::filesystem::path& base, Format storage,
                                                 FileStoreOptions opts = {});
  ~FileStore() override;

  std::shared_ptr<vynstore::Catalog> Catalog() override { return catalog_; }
  Result<Time> LastRecordTime(std::string_view key) override;
  Result<std::vector<RecordPtr>> RecordsSince(std::string_view key, Time since) override;
  Status SaveRecords(std::string_view key, std::span<const RecordPtr> records) override;
  Result<ByteSourcePtr> RecordReader(std::string_view key, Time start, Time end, FormatType type,
                                     bool compressed) override;
  void Reset() override;
  Status SetRetention(std::string_view key, std::chrono::milliseconds retention) override;
  void Start(const Context& ctx) override;
  Status Stop() override;

  const std::filesystem::path& Base() const { return base_; }
  // Writes the catalog now if it has unsaved changes.
  Status FlushCatalog();
  // Archives leftover pending files and prunes expired windows now (the
  // hourly job).
  void Maintain();
  // Blocks (in real time, up to limit) until no batch waits for archiving.
  bool WaitArchived(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Batch;
  struct KeyState {
    std::mutex mu;  // serializes saves of one dataset
    std::shared_ptr<Batch> active;
  };
  struct WindowFiles {
    bool pending = false;
    bool archive = false;
    std::int64_t archive_size = 0;
  };
  using Inventory = std::map<std::int64_t, WindowFiles>;

  FileStore(std::filesystem::path base, Format storage, FileStoreOptions opts);

  Status LoadCatalog();
  Status Recover();
  void ReconcileKey(const std::string& key, bool at_open);
  Inventory ScanKey(const std::string& key);
  std::vector<std::string> DiskKeys(Error* err);
  void FillTypeFromFiles(const std::string& key, const Inventory& inv);
  std::int64_t NewestTimestamp(const std::string& key, const Inventory& inv);

  std::shared_ptr<KeyState> StateFor(std::string_view key);
  Result<std::shared_ptr<Batch>> OpenBatch(const std::string& key, std::int64_t start, std::int64_t len);
  Status WriteToBatch(Batch& b, std::span<const RecordPtr> recs, std::int64_t* max_ts);
  Status AppendToArchive(const std::string& key, std::int64_t start, std::span<const RecordPtr> recs,
                         std::int64_t* max_ts);
  void Retire(std::shared_ptr<Batch> b);
  void ArchiveStaleActive();
  void CloseBatch(Batch& b, bool sync);
  bool EnsureEntry(const std::string& key, std::string_view type, std::int64_t len);

  void ArchiveQueued(const std::shared_ptr<Batch>& b);
  // Turns the pending file of a window into (or onto) its archive. Needs
  // archive_mu_.
  Status ArchivePending(const std::string& key, std::int64_t start);
  void PruneKey(const std::string& key, const Inventory& inv);

  Result<std::string> ReadWindowPlain(const std::string& key, std::int64_t start, std::string* partial);
  ByteSourcePtr OpenWindowPlain(const std::string& key, std::int64_t start, const std::shared_ptr<Batch>& active);
  std::vector<std::int64_t> ListWindows(const std::string& key, std::int64_t from, std::int64_t to);
  std::shared_ptr<Batch> ActiveOf(const std::string& key);

  void MarkBusy(const std::string& key, std::int64_t start);
  void ClearBusy(const std::string& key, std::int64_t start);
  bool IsBusy(const std::string& key, std::int64_t start) const;

  Status SaveCatalog();
  void MarkDirty() { dirty_.store(true); }
  void Hook(std::string_view point) const {
    if (opts_.hook) opts_.hook(point);
  }
  void Run(Context ctx);
  std::int64_t NowMs() const { return clock_->NowUnixMilli(); }

  const std::filesystem::path base_;
  const Format storage_;
  FileStoreOptions opts_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Random> random_;
  std::unique_ptr<FileLock> lock_;
  std::shared_ptr<vynstore::Catalog> catalog_;

  std::mutex mu_;  // key states, running state
  std::map<std::string, std::shared_ptr<KeyState>, std::less<>> keys_;
  std::mutex archive_mu_;  // archive files: archiving, appends, pruning, reset
  std::mutex catalog_write_mu_;
  std::atomic<bool> dirty_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> generation_{0};

  mutable std::mutex busy_mu_;  // leaf lock
  std::condition_variable busy_cv_;
  std::set<std::pair<std::string, std::int64_t>> busy_;  // active or queued windows
  std::size_t queued_ = 0;

  std::shared_ptr<Queue<std::shared_ptr<Batch>>> archive_q_;
  std::shared_ptr<Task> task_;
  CancelFunc cancel_;
  bool running_ = false;
};

}  // namespace vyn::vynstore
