/*
 * Stores each dataset's records as JSON lines in fixed-length time windows. Records are appended
 * to a window's pending file, and a finished window is gzip-compressed into an archive file; the
 * catalog tracks archive bytes, window range and the newest record. SaveRecords writes through the
 * key's active Batch under KeyState::mu. Moving to a later window Retires the old batch to a
 * queue, and Run archives it after a random delay. archive_mu_ serializes archive writes, busy_
 * marks windows still open or queued, and generation_ lets Reset void queued batches. Open locks,
 * loads the catalog and reconciles it with disk, and Maintain repeats the reconciliation
 * periodically.
 */
#include "sensor/vynstore/filestore/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sensor/pkg/base/file.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/select.h"
#include "sensor/pkg/base/unix_time.h"
#include "sensor/vynstore/filestore/gzip.h"
#include "sensor/vynstore/filestore/layout.h"

namespace vyn::vynstore {
namespace fs = std::filesystem;
namespace {

// Floors toward negative infinity, so a time just before the epoch gives -1 ms rather than 0.
std::int64_t ToMs(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

Error Errno(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// Reads a whole file; the errno of the failure, or 0.
int ReadWhole(const fs::path& p, std::string* out) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  out->clear();
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

bool Exists(const fs::path& p, std::int64_t* size = nullptr) {
  struct stat st;
  // lstat does not follow links, so a symbolic link reports false. The size is filled in even for
  // non-regular files.
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (size) *size = st.st_size;
  return S_ISREG(st.st_mode);
}

// The content up to and including its last line feed: a write cut short by
// a crash leaves a partial last line, which is not a record.
std::string_view WholeLines(std::string_view content) {
  // "a\nb" gives "a\n", and text with no line feed gives an empty view.
  auto nl = content.rfind('\n');
  return nl == std::string_view::npos ? std::string_view() : content.substr(0, nl + 1);
}

template <typename F>
void ForEachLine(std::string_view content, F&& fn) {
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // A last line without a line feed is still passed to fn. A trailing CR is stripped, and blank
    // lines are skipped.
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    fn(line);
  }
}

simdjson::ondemand::parser& Parser() {
  // One parser per thread, because the saving threads and the worker both parse lines.
  thread_local simdjson::ondemand::parser p;
  return p;
}

std::optional<std::int64_t> LineTimestamp(std::string_view line) {
  // The line is copied because simdjson needs padding after its input.
  simdjson::padded_string ps(line);
  simdjson::ondemand::document doc;
  if (Parser().iterate(ps).get(doc)) return std::nullopt;
  std::int64_t ts = 0;
  // Returns nullopt when "timestamp" is missing or not an int64, as well as for malformed JSON.
  if (doc["timestamp"].get_int64().get(ts)) return std::nullopt;
  return ts;
}

struct LineKind {
  std::string type;
  std::int64_t interval_ms = 0;
};
std::optional<LineKind> LineTypeAndInterval(std::string_view line) {
  simdjson::padded_string ps(line);
  simdjson::ondemand::document doc;
  if (Parser().iterate(ps).get(doc)) return std::nullopt;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;
  LineKind out;
  bool have_type = false;
  // Field order does not matter, unknown keys are ignored, and a repeated key keeps its last
  // value.
  for (auto field : obj) {
    std::string_view k;
    if (field.unescaped_key().get(k)) return std::nullopt;
    if (k == "dataset") {
      std::string_view v;
      if (field.value().get_string().get(v)) return std::nullopt;
      out.type = std::string(v);
      have_type = true;
    } else if (k == "interval_ms") {
      std::int64_t v = 0;
      if (field.value().get_int64().get(v)) return std::nullopt;
      out.interval_ms = v;
    }
  }
  // The type must name a known dataset type; a missing interval_ms stays 0.
  if (!have_type || !datasets::ParseDatasetType(out.type)) return std::nullopt;
  return out;
}

std::int64_t MaxTimestamp(std::string_view content) {
  std::int64_t max_ts = 0;
  ForEachLine(content, [&](std::string_view line) {
    // Over-long lines are skipped here, as in every other reader of stored lines.
    if (line.size() > kMaxLineBytes) return;
    if (auto ts = LineTimestamp(line); ts && *ts > max_ts) max_ts = *ts;
  });
  return max_ts;
}

// Directory entries by name (no "." and ".."); errno on failure.
int ListDir(const fs::path& dir, std::vector<std::pair<std::string, unsigned char>>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno;
  out->clear();
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems report DT_UNKNOWN. lstat then settles it, and anything that is neither a
    // directory nor a regular file stays DT_UNKNOWN, which callers skip.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat((dir / e->d_name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    out->emplace_back(std::string(name), type);
  }
  ::closedir(d);
  return 0;
}

// Matching is by name only; ScanKey deletes what matches in day directories.
bool IsTempName(std::string_view name) {
  // Our atomic writes stage ".<name>.tmp-XXXXXX"; older writers used
  // "<name>.tmp".
  return (name.starts_with('.') && name.find(".tmp-") != std::string_view::npos) || name.ends_with(".tmp");
}

Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The loop continues after partial writes. On failure the amount already written is not
      // returned, so callers cut back to their own recorded size.
      return Fail(Errno("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

// One window's pending file while it is being written or waiting for archival, with an in-memory
// copy of its whole lines for readers.
struct FileStore::Batch {
  std::string key;
  std::int64_t start = 0;
  std::int64_t len = 0;
  std::uint64_t generation = 0;
  int fd = -1;                 // owned by the saver while active, then by the archiver
  std::int64_t size = 0;       // bytes of whole lines in the file
  bool needs_newline = false;  // a failed write could not be cut back
  // Guards only lines, which readers copy through Lines() while the saver appends.
  mutable std::mutex mu;       // lines, for readers
  std::vector<std::string> lines;

  // Returns a copy, so readers iterate without holding mu while saves continue.
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu);
    return lines;
  }
};

// ---------------------------------------------------------------------------
// Open

FileStore::FileStore(fs::path base, Format storage, FileStoreOptions opts)
    : base_(std::move(base)),
      storage_(storage),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : SystemClock()),
      random_(opts_.random ? opts_.random : DefaultRandom()),
      catalog_(std::make_shared<vynstore::Catalog>(clock_)),
      archive_q_(MakeQueue<std::shared_ptr<Batch>>(kArchiveQueueSize)) {
  // Without a converter, output goes through ConvertJSONLines.
  if (!opts_.convert) opts_.convert = ConvertJSONLines;
}

Result<std::unique_ptr<FileStore>> FileStore::Open(const fs::path& base, Format storage, FileStoreOptions opts) {
  // Only gzip-compressed JSON lines storage is supported.
  if (storage.Type != FormatType::kJSONLines || !storage.Compressed) {
    return Failf("unsupported storage format: {}", storage.Extension());
  }
  if (auto st = EnsureDir(base, 0700); !st) return Fail(Error::Wrap("failed to create vynstore directory", st.error()));
  std::unique_ptr<FileStore> s(new FileStore(base, storage, std::move(opts)));
  // The lock is taken before any store file is read or written, so a second process stops here
  // instead of running recovery at the same time.
  auto lock = FileLock::Acquire(base / kLockFileName);
  if (!lock) {
    // ErrLocked is returned unwrapped so callers can match it with Is.
    if (Is(lock.error(), ErrLocked())) return Fail(lock.error());
    return Fail(Error::Wrap("failed to acquire lock", lock.error()));
  }
  s->lock_ = std::move(*lock);
  // The catalog is loaded before Recover because recovery needs the catalog's keys, batch sizes
  // and retention.
  if (auto st = s->LoadCatalog(); !st) return Fail(Error::Wrap("failed to load catalog", st.error()));
  if (auto st = s->Recover(); !st) return Fail(Error::Wrap("failed to archive pending batches", st.error()));
  return s;
}

FileStore::~FileStore() { (void)Stop(); }

Status FileStore::LoadCatalog() {
  const fs::path cat = base_ / kCatalogFileName;
  const fs::path legacy_tmp = base_ / (std::string(kCatalogFileName) + ".tmp");

  std::vector<std::pair<std::string, unsigned char>> entries;
  if (int err = ListDir(base_, &entries); err != 0) return Fail(Errno("failed to read base directory", err));
  for (const auto& [name, type] : entries) {
    // Removes only the catalog's staged ".<name>.tmp-" files in the base directory.
    if (type != DT_REG || !name.starts_with("." + std::string(kCatalogFileName) + ".tmp-")) continue;
    log::Warn("removed leftover temp catalog file (possible crash during previous save)", {{"path", name}});
    if (::unlink((base_ / name).c_str()) != 0 && errno != ENOENT) {
      log::Warn("failed to remove temp catalog file", {{"path", name}, {"error", std::strerror(errno)}});
    }
  }
  // A temporary catalog from a writer that removed the old file before
  // renaming: adopt it when it is the only catalog and it reads back.
  std::string content;
  // The legacy temp file is adopted only when no regular catalog exists and the temp file decodes;
  // in every other case it is deleted.
  if (ReadWhole(legacy_tmp, &content) == 0) {
    if (!Exists(cat) && DecodeCatalog(content)) {
      log::Warn("adopted temp catalog file", {{"path", legacy_tmp.string()}});
      if (::rename(legacy_tmp.c_str(), cat.c_str()) != 0) return Fail(Errno("failed to rename catalog file", errno));
    } else {
      log::Warn("removed leftover temp catalog file (possible crash during previous save)",
                {{"path", legacy_tmp.string()}});
      if (::unlink(legacy_tmp.c_str()) != 0 && errno != ENOENT) {
        log::Warn("failed to remove temp catalog file", {{"error", std::strerror(errno)}});
      }
    }
  }

  // A catalog that does not decode is kept as ".corrupt" and replaced by an empty catalog, which
  // Recover rebuilds from the files on disk.
  bool corrupt = false;
  // ENOENT means a new store, which starts with an empty catalog; any other read error fails the
  // open.
  int err = ReadWhole(cat, &content);
  if (err == ENOENT) {
    catalog_->Replace({});
  } else if (err != 0) {
    return Fail(Errno("failed to open catalog file", err));
  } else {
    std::vector<std::string> dropped;
    auto decoded = DecodeCatalog(content, &dropped);
    if (!decoded) {
      corrupt = true;
      const fs::path backup = base_ / (std::string(kCatalogFileName) + ".corrupt");
      // rename replaces an older backup atomically.
      if (::rename(cat.c_str(), backup.c_str()) != 0) {
        log::Warn("failed to preserve corrupt catalog file", {{"error", std::strerror(errno)}});
      }
      log::Error("catalog file is corrupt, rebuilding from disk",
                 {{"error", decoded.error()}, {"backup", backup.string()}});
      catalog_->Replace({});
    } else {
      for (const auto& k : dropped) log::Warn("ignored catalog entry with an invalid dataset key", {{"dataset", k}});
      log::Debug("loaded filestore catalog from disk", {{"datasets", decoded->datasets.size()}});
      catalog_->Replace(std::move(*decoded));
    }
  }
  // Marking the catalog dirty makes Recover write the rebuilt catalog even if reconciliation
  // changes nothing.
  if (corrupt) MarkDirty();
  return Ok();
}

// Returns the sorted union of catalog names and valid directory names. If the listing fails, *err
// is set and only the catalog names are returned.
std::vector<std::string> FileStore::DiskKeys(Error* err) {
  std::set<std::string> keys;
  for (auto& k : catalog_->DatasetNames()) keys.insert(k);
  std::vector<std::pair<std::string, unsigned char>> entries;
  if (int e = ListDir(base_, &entries); e != 0) {
    *err = Errno("failed to read base directory", e);
  } else {
    for (const auto& [name, type] : entries) {
      if (type == DT_DIR && ValidDatasetKey(name)) keys.insert(name);
    }
  }
  return {keys.begin(), keys.end()};
}

// Maps each window start to whether it has a pending file, an archive, and the archive's size.
FileStore::Inventory FileStore::ScanKey(const std::string& key) {
  Inventory inv;
  const fs::path dir = DatasetDir(base_, key);
  std::vector<std::pair<std::string, unsigned char>> days;
  if (int e = ListDir(dir, &days); e != 0) {
    if (e != ENOENT) log::Warn("failed to read dataset directory", {{"dataset", key}, {"error", std::strerror(e)}});
    return inv;
  }
  std::vector<std::pair<std::string, unsigned char>> files;
  for (const auto& [day, dtype] : days) {
    // Only directories whose names parse as milliseconds are treated as day directories.
    if (dtype != DT_DIR || !ParseMillis(day)) continue;
    const fs::path day_dir = dir / day;
    // ListDir clears files, so the vector is reused for each day.
    if (int e = ListDir(day_dir, &files); e != 0) {
      log::Warn("failed to read day directory", {{"dataset", key}, {"path", day}, {"error", std::strerror(e)}});
      continue;
    }
    for (const auto& [name, ftype] : files) {
      if (ftype != DT_REG) continue;
      if (auto bf = ParseBatchFileName(name)) {
        auto& w = inv[bf->start];
        if (bf->kind == BatchFileKind::kPending) {
          w.pending = true;
        } else {
          w.archive = true;
          // Exists fills in archive_size.
          Exists(day_dir / name, &w.archive_size);
        }
      } else if (IsTempName(name)) {
        // An archive that was being written when the process stopped (all
        // archive writes hold archive_mu_, as the callers of this do); the
        // pending file it came from is still there.
        ::unlink((day_dir / name).c_str());
      }
    }
  }
  return inv;
}

void FileStore::FillTypeFromFiles(const std::string& key, const Inventory& inv) {
  auto entry = catalog_->Dataset(key);
  // Nothing to do when both the type and the batch size are already known.
  if (entry && !entry->DatasetType.empty() && entry->BatchSizeMS > 0) return;
  // Newest window first: it was written by the current version.
  for (auto it = inv.rbegin(); it != inv.rend(); ++it) {
    std::string content;
    std::string partial;
    // Reads the pending file if there is one, otherwise the archive. On a decompression error,
    // partial holds what was decoded before the error.
    auto read = ReadWindowPlain(key, it->first, &partial);
    if (!read) {
      log::Warn("failed to read pending batch while recovering batch size",
                {{"dataset", key}, {"error", read.error()}});
      content = std::move(partial);
    } else {
      content = std::move(*read);
    }
    std::optional<LineKind> kind;
    // The first whole line within the size limit that yields a known type decides the type and
    // interval.
    ForEachLine(WholeLines(content), [&](std::string_view line) {
      if (!kind && line.size() <= kMaxLineBytes) kind = LineTypeAndInterval(line);
    });
    if (!kind) continue;
    // Fills only the fields that are empty or zero, so catalog values win over what the files
    // suggest.
    catalog_->Update(key, [&](CatalogEntry& e) {
      bool changed = false;
      if (e.DatasetType.empty()) {
        e.DatasetType = kind->type;
        changed = true;
      }
      if (e.BatchSizeMS == 0) {
        e.BatchSizeMS = WindowLengthMs(kind->interval_ms);
        changed = true;
      }
      if (changed) e.UpdatedTS = NowMs();
      return changed;
    });
    MarkDirty();
    return;
  }
}

// Walks windows from newest to oldest and stops at the first one with any readable timestamp.
std::int64_t FileStore::NewestTimestamp(const std::string& key, const Inventory& inv) {
  for (auto it = inv.rbegin(); it != inv.rend(); ++it) {
    std::string partial;
    auto read = ReadWindowPlain(key, it->first, &partial);
    // A window that fails to decompress still contributes the timestamps of its partial content.
    std::int64_t ts = MaxTimestamp(read ? *read : partial);
    if (ts > 0) return ts;
  }
  return 0;
}

Status FileStore::Recover() {
  Error err;
  // A failure to list the base directory fails the open.
  auto keys = DiskKeys(&err);
  if (err) return Fail(err);
  {
    std::lock_guard a(archive_mu_);
    for (const auto& key : keys) ReconcileKey(key, /*at_open=*/true);
  }
  if (dirty_.load()) {
    if (auto st = SaveCatalog(); !st) return Fail(Error::Wrap("failed to save recovered catalog", st.error()));
  }
  return Ok();
}

// Brings one dataset's files and catalog entry in line: finishes archive
// steps a crash interrupted, archives pending files of finished windows
// (restoring the current one at open), prunes expired windows and
// recomputes the entry from the files that remain. Needs archive_mu_.
void FileStore::ReconcileKey(const std::string& key, bool at_open) {
  Inventory inv = ScanKey(key);
  // A key with no files and no catalog entry is left alone. An entry with no files still has its
  // byte count reset below.
  if (inv.empty() && !catalog_->Dataset(key)) return;
  FillTypeFromFiles(key, inv);
  auto entry = catalog_->Dataset(key).value_or(CatalogEntry{.Dataset = key});
  // A length of 0 means the batch size is unknown, so no windows are archived or pruned.
  const std::int64_t len = entry.BatchSizeMS;
  const std::int64_t now = NowMs();

  bool has_pending = std::any_of(inv.begin(), inv.end(), [](const auto& w) { return w.second.pending; });
  if (len <= 0) {
    if (has_pending) {
      log::Error("could not determine batch size for rediscovered dataset, will retry on next restart",
                 {{"dataset", key}});
    }
  } else {
    const std::int64_t current = FloorTo(now, len);
    for (const auto& [start, w] : inv) {
      // A busy window is open or queued, and its own path archives it.
      if (!w.pending || IsBusy(key, start)) continue;
      // At open, the current window's pending file becomes the active batch again, so saves keep
      // appending to it. If that window also has an archive, it is archived instead, and later
      // records go through AppendToArchive.
      if (at_open && start == current && !w.archive) {
        auto b = OpenBatch(key, start, len);
        if (!b) {
          log::Warn("failed to restore active batch", {{"dataset", key}, {"error", b.error()}});
          continue;
        }
        auto ks = StateFor(key);
        std::lock_guard l(ks->mu);
        ks->active = *b;
        log::Debug("restored active batch",
                   {{"dataset", key}, {"batch_start", start}, {"records", (*b)->lines.size()}});
        continue;
      }
      if (auto st = ArchivePending(key, start); !st) {
        log::Warn("failed to archive pending batch", {{"dataset", key}, {"batch_start", start}, {"error", st.error()}});
      }
    }
    // Rescans because archiving has changed which files exist.
    inv = ScanKey(key);
    if (entry.RetentionMS > 0) {
      PruneKey(key, inv);
      inv = ScanKey(key);
    }
  }

  // The files are the truth; the entry follows them.
  std::int64_t archived = 0, first = 0, last_archive = 0;
  for (const auto& [start, w] : inv) {
    if (first == 0 || start < first) first = start;
    if (w.archive) {
      archived += w.archive_size;
      last_archive = std::max(last_archive, start);
    }
  }
  // Only at open; Maintain passes false and leaves LastRecordMS as the saves set it.
  std::int64_t newest_ts = at_open ? NewestTimestamp(key, inv) : 0;
  bool changed = catalog_->Update(key, [&](CatalogEntry& e) {
    CatalogEntry before = e;
    e.ArchivedBytes = archived;
    // With no files, BatchStartMS keeps its old value; with no archive, BatchEndMS does too.
    if (!inv.empty()) e.BatchStartMS = first;
    if (last_archive > 0) e.BatchEndMS = last_archive;
    // A save shortly before a crash may not have reached the catalog yet.
    if (newest_ts > e.LastRecordMS) e.LastRecordMS = newest_ts;
    // UpdatedTS changes only when some other field changed.
    if (e == before) return false;
    e.UpdatedTS = now;
    return true;
  });
  if (changed) {
    MarkDirty();
    log::Debug("catalog recovery: updated dataset from disk", {{"dataset", key}, {"end_ms", last_archive}});
  }

  // Remove day directories left empty.
  std::vector<std::pair<std::string, unsigned char>> days;
  if (ListDir(DatasetDir(base_, key), &days) == 0) {
    for (const auto& [day, type] : days) {
      // rmdir removes only empty directories; it fails quietly on the others.
      if (type == DT_DIR && ParseMillis(day)) ::rmdir((DatasetDir(base_, key) / day).c_str());
    }
  }
}

// ---------------------------------------------------------------------------
// Save

std::shared_ptr<FileStore::KeyState> FileStore::StateFor(std::string_view key) {
  // A KeyState is created on first use and kept for the life of the store. Callers hold the
  // shared_ptr after mu_ is released.
  std::lock_guard l(mu_);
  auto it = keys_.find(key);
  if (it != keys_.end()) return it->second;
  auto ks = std::make_shared<KeyState>();
  keys_.emplace(std::string(key), ks);
  return ks;
}

// Returns null for a key that has never been used.
std::shared_ptr<FileStore::Batch> FileStore::ActiveOf(const std::string& key) {
  std::shared_ptr<KeyState> ks;
  {
    std::lock_guard l(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return nullptr;
    ks = it->second;
  }
  std::lock_guard l(ks->mu);
  return ks->active;
}

Result<std::shared_ptr<FileStore::Batch>> FileStore::OpenBatch(const std::string& key, std::int64_t start,
                                                               std::int64_t len) {
  // The window is marked busy first, and every failure path clears it again through fail.
  MarkBusy(key, start);
  auto fail = [&](Error e) {
    ClearBusy(key, start);
    return Fail(std::move(e));
  };
  if (auto st = EnsureDir(DayDir(base_, key, start), 0700); !st) {
    return fail(Error::Wrap("failed to create batch directory", st.error()));
  }
  const fs::path path = PendingPath(base_, key, start);
  // O_APPEND makes each write land at the end of the file, including after an ftruncate.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::Wrap("failed to open batch file", Errno(path.string(), errno)));
  ::fchmod(fd, 0600);
  auto b = std::make_shared<Batch>();
  b->key = key;
  b->start = start;
  b->len = len;
  // If Reset bumps the generation while this batch waits in the queue, ArchiveQueued skips it.
  b->generation = generation_.load();
  b->fd = fd;
  std::string content;
  if (int err = ReadWhole(path, &content); err != 0) {
    ::close(fd);
    return fail(Error::Wrap("failed to load records", Errno(path.string(), err)));
  }
  // A partial last line is cut off. If the cut fails, needs_newline makes the next write start on
  // a new line, so the fragment stays a separate bad line instead of joining a record.
  std::string_view whole = WholeLines(content);
  if (whole.size() != content.size()) {
    log::Warn("cut a partial last line from pending batch",
              {{"dataset", key}, {"batch_start", start}, {"bytes", content.size() - whole.size()}});
    if (::ftruncate(fd, static_cast<off_t>(whole.size())) != 0) b->needs_newline = true;
  }
  // size counts only whole lines; WriteToBatch cuts the file back to this length after a failed
  // write.
  b->size = static_cast<std::int64_t>(whole.size());
  std::int64_t max_ts = 0;
  // An over-long line stays on disk but is not loaded into lines, so readers of the active batch
  // do not see it.
  ForEachLine(whole, [&](std::string_view line) {
    if (line.size() > kMaxLineBytes) {
      log::Warn("skipped over-long line in pending batch", {{"dataset", key}, {"bytes", line.size()}});
      return;
    }
    if (auto ts = LineTimestamp(line); ts && *ts > max_ts) max_ts = *ts;
    b->lines.emplace_back(line);
  });
  if (max_ts > 0) {
    if (catalog_->Update(key, [&](CatalogEntry& e) {
          if (max_ts <= e.LastRecordMS) return false;
          e.LastRecordMS = max_ts;
          return true;
        })) {
      MarkDirty();
    }
  }
  return b;
}

// Fills in only a missing type or batch size, and returns whether anything changed so the caller
// knows to save the catalog.
bool FileStore::EnsureEntry(const std::string& key, std::string_view type, std::int64_t len) {
  return catalog_->Update(key, [&](CatalogEntry& e) {
    bool changed = false;
    if (e.DatasetType.empty() && !type.empty()) {
      e.DatasetType = std::string(type);
      changed = true;
    }
    if (e.BatchSizeMS == 0) {
      e.BatchSizeMS = len;
      changed = true;
    }
    if (changed) e.UpdatedTS = NowMs();
    return changed;
  });
}

Status FileStore::WriteToBatch(Batch& b, std::span<const RecordPtr> recs, std::int64_t* max_ts) {
  std::string buf;
  // The leading line feed closes off a fragment that an earlier failed write could not cut back.
  if (b.needs_newline) buf.push_back('\n');
  // Each pair holds a record's offset and length in buf, not counting its line feed.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // line offsets in buf
  std::int64_t batch_max = 0;
  Error first;
  for (const auto& r : recs) {
    std::size_t at = buf.size();
    r->EncodeTo(buf);
    std::size_t n = buf.size() - at;
    // An over-long record is removed from buf and the others are still written. The first such
    // error is returned after the write.
    if (n > kMaxLineBytes) {
      buf.resize(at);
      log::Warn("record too large to store", {{"dataset", b.key}, {"bytes", n}});
      if (!first) first = Errorf("failed to encode record: {} bytes is over the line limit", n);
      continue;
    }
    buf.push_back('\n');
    spans.emplace_back(at, n);
    batch_max = std::max(batch_max, ToMs(r->Metadata().Timestamp));
  }
  // When no record could be encoded, nothing is written.
  if (spans.empty()) return first ? Fail(first) : Ok();
  if (auto st = WriteAllFd(b.fd, buf); !st) {
    // Cut the file back to its last whole line so later appends stay
    // readable; if even that fails, start the next write on a new line.
    if (::ftruncate(b.fd, static_cast<off_t>(b.size)) != 0) {
      b.needs_newline = true;
    } else {
      b.needs_newline = false;
    }
    return Fail(Error::Wrap("failed to write record to batch", st.error()));
  }
  b.needs_newline = false;
  // Lines enter memory only after the disk write succeeded, so readers of the active batch never
  // see a record that is not in the file.
  b.size += static_cast<std::int64_t>(buf.size());
  {
    std::lock_guard l(b.mu);
    for (auto [at, n] : spans) b.lines.emplace_back(buf.substr(at, n));
  }
  *max_ts = std::max(*max_ts, batch_max);
  // Hook point after the pending write; the crash writer ignores this one.
  Hook("save:written");
  return first ? Fail(first) : Ok();
}

// Adds late records to a window that is already archived. The archive becomes its old bytes
// followed by a new gzip member, written through a staged temp file while archive_mu_ is held.
Status FileStore::AppendToArchive(const std::string& key, std::int64_t start, std::span<const RecordPtr> recs,
                                  std::int64_t* max_ts) {
  std::string lines;
  std::int64_t batch_max = 0;
  for (const auto& r : recs) {
    std::size_t at = lines.size();
    r->EncodeTo(lines);
    // Over-long records are skipped here without an error.
    if (lines.size() - at > kMaxLineBytes) {
      lines.resize(at);
      continue;
    }
    lines.push_back('\n');
    batch_max = std::max(batch_max, ToMs(r->Metadata().Timestamp));
  }
  if (lines.empty()) return Ok();
  auto member = GzipCompress(lines);
  if (!member) return Fail(member.error());
  // Compression happens before archive_mu_ is taken, so the lock is held only for the file work.
  std::lock_guard a(archive_mu_);
  const fs::path path = ArchivePath(base_, key, start);
  std::string old;
  // A missing archive (pruned in the meantime) fails with ENOENT.
  if (int err = ReadWhole(path, &old); err != 0) return Fail(Errno("failed to read archive", err));
  if (auto st = WriteFileAtomic(path, old + *member, 0600); !st) {
    return Fail(Error::Wrap("failed to append to archive", st.error()));
  }
  Hook("archive:appended");
  // Only the byte count grows; the window range already covers this window.
  catalog_->Update(key, [&](CatalogEntry& e) {
    e.ArchivedBytes += static_cast<std::int64_t>(member->size());
    return true;
  });
  MarkDirty();
  *max_ts = std::max(*max_ts, batch_max);
  log::Debug("appended records to archived batch", {{"dataset", key}, {"batch_start", start}});
  return Ok();
}

Status FileStore::SaveRecords(std::string_view key_view, std::span<const RecordPtr> records) {
  if (!ValidDatasetKey(key_view)) return Failf("invalid dataset key {:?}", std::string(key_view));
  if (records.empty()) return Ok();
  const std::string key(key_view);
  // Only the first record is checked here; the others are checked in the grouping loop.
  if (!records.front() || records.front()->Metadata().Timestamp == Time{}) {
    return Failf("{} records missing timestamp", key);
  }
  auto entry = catalog_->Dataset(key);
  const std::int64_t len =
      entry && entry->BatchSizeMS > 0 ? entry->BatchSizeMS : WindowLengthMs(records.front()->Metadata().IntervalMs);
  const std::string type(datasets::ToString(records.front()->Type()));

  // One call may span windows (catch-up, a late batch): each record goes to
  // the window of its own timestamp, windows in time order.
  Error first;
  // An ordered map, so windows are handled in time order.
  std::map<std::int64_t, std::vector<RecordPtr>> groups;
  for (const auto& r : records) {
    if (!r || r->Metadata().Timestamp == Time{}) {
      if (!first) first = Errorf("{} records missing timestamp", key);
      continue;
    }
    groups[FloorTo(ToMs(r->Metadata().Timestamp), len)].push_back(r);
  }

  auto ks = StateFor(key);
  // The per-key mutex serializes the saves of one dataset and guards active; different datasets
  // save in parallel.
  std::lock_guard l(ks->mu);
  // closed_ is checked under ks->mu, and Stop takes each ks->mu to close the active batch, so no
  // save writes after Stop has been through this key.
  if (closed_.load()) return Failf("vynstore is closed");
  std::int64_t max_ts = 0;
  bool entry_changed = false;
  for (auto& [start, recs] : groups) {
    // Records for a window before the active one are dropped with a warning.
    if (ks->active && start < ks->active->start) {
      log::Warn("dropping records for already-archived batch",
                {{"dataset", key}, {"count", recs.size()}, {"batch_start", start}});
      continue;
    }
    if (ks->active && start > ks->active->start) {
      // The old batch stays busy until it is archived, so a later save for its window is refused
      // rather than reopening the file.
      Retire(std::move(ks->active));
      ks->active = nullptr;
    }
    if (!ks->active) {
      if (IsBusy(key, start)) {
        // The window waits for its archive; reopening its file now would
        // write into a file that is about to be removed.
        log::Warn("dropping records for already-archived batch",
                  {{"dataset", key}, {"count", recs.size()}, {"batch_start", start}});
        if (!first) first = Errorf("{} window {} is being archived", key, start);
        continue;
      }
      // A window with an archive takes the records as a new gzip member.
      if (Exists(ArchivePath(base_, key, start))) {
        // Never reopen a finished window: its archive would be replaced.
        if (auto st = AppendToArchive(key, start, recs, &max_ts); !st && !first) first = st.error();
        continue;
      }
      auto b = OpenBatch(key, start, len);
      if (!b) {
        log::Warn("dropping records for already-archived batch",
                  {{"dataset", key}, {"count", recs.size()}, {"batch_start", start}, {"error", b.error()}});
        if (!first) first = b.error();
        continue;
      }
      ks->active = *b;
      // Runs only for a newly opened batch.
      entry_changed |= EnsureEntry(key, type, len);
      log::Debug("created new batch", {{"dataset", key}, {"batch_start", start}});
    }
    if (auto st = WriteToBatch(*ks->active, recs, &max_ts); !st && !first) first = st.error();
  }
  // A changed entry is written at once rather than at the next flush.
  if (entry_changed) {
    if (auto st = SaveCatalog(); !st) {
      log::Warn("failed to save catalog after creating dataset entry", {{"dataset", key}, {"error", st.error()}});
    }
  }
  // LastRecordMS changes only in memory here and is written by the periodic flush. After a crash,
  // the open recomputes it from the newest stored timestamp.
  if (max_ts > 0 && catalog_->Update(key, [&](CatalogEntry& e) {
        if (max_ts <= e.LastRecordMS) return false;
        e.LastRecordMS = max_ts;
        return true;
      })) {
    MarkDirty();
  }
  log::Debug("SaveRecords completed", {{"dataset", key}, {"count", records.size()}});
  return first ? Fail(first) : Ok();
}

void FileStore::Retire(std::shared_ptr<Batch> b) {
  {
    std::lock_guard l(busy_mu_);
    // queued_ is raised before the send, so WaitArchived cannot see zero while a batch is in
    // flight.
    ++queued_;
  }
  // keep holds a reference because b is moved into the queue.
  auto keep = b;
  if (archive_q_->TrySend(std::move(b))) {
    log::Debug("queued batch for archival", {{"dataset", keep->key}, {"batch_start", keep->start}});
    return;
  }
  log::Warn("close queue full", {{"dataset", keep->key}, {"batch_start", keep->start}});
  // With the queue full, the batch is closed and left pending; the next maintenance archives it as
  // a finished window.
  CloseBatch(*keep, /*sync=*/false);
  // Left pending: the hourly maintenance or the next open archives it.
  ClearBusy(keep->key, keep->start);
  std::lock_guard l(busy_mu_);
  --queued_;
  busy_cv_.notify_all();
}

void FileStore::CloseBatch(Batch& b, bool sync) {
  if (b.fd < 0) return;
  if (sync && ::fdatasync(b.fd) != 0) {
    log::Warn("failed to close batch", {{"dataset", b.key}, {"error", Errno("failed to sync batch file", errno)}});
  }
  if (::close(b.fd) != 0) {
    log::Warn("failed to close batch", {{"dataset", b.key}, {"error", Errno("failed to close batch file", errno)}});
  }
  // Setting -1 makes a repeat call do nothing.
  b.fd = -1;
}

void FileStore::MarkBusy(const std::string& key, std::int64_t start) {
  std::lock_guard l(busy_mu_);
  busy_.emplace(key, start);
}

void FileStore::ClearBusy(const std::string& key, std::int64_t start) {
  std::lock_guard l(busy_mu_);
  busy_.erase({key, start});
}

bool FileStore::IsBusy(const std::string& key, std::int64_t start) const {
  std::lock_guard l(busy_mu_);
  return busy_.contains({key, start});
}

// ---------------------------------------------------------------------------
// Archive

void FileStore::ArchiveQueued(const std::shared_ptr<Batch>& b) {
  {
    std::lock_guard a(archive_mu_);
    // No sync here: the archive written from this file is synced before it
    // replaces anything, and the file is removed only after that.
    CloseBatch(*b, /*sync=*/false);
    // After a Reset the batch's files are gone, so archiving is skipped.
    if (b->generation == generation_.load()) {
      if (auto st = ArchivePending(b->key, b->start); !st) {
        log::Error("failed to archive batch", {{"dataset", b->key}, {"batch_start", b->start}, {"error", st.error()}});
      }
    }
  }
  // Busy is cleared only after archive_mu_ is released. Until then, SaveRecords refuses records
  // for this window.
  ClearBusy(b->key, b->start);
  std::lock_guard l(busy_mu_);
  --queued_;
  busy_cv_.notify_all();
}

Status FileStore::ArchivePending(const std::string& key, std::int64_t start) {
  const fs::path pending = PendingPath(base_, key, start);
  const fs::path archive = ArchivePath(base_, key, start);
  std::string content;
  // A missing pending file means the window was already archived or pruned.
  if (int err = ReadWhole(pending, &content); err != 0) {
    if (err == ENOENT) return Ok();  // already archived
    return Fail(Error::Wrap("failed to archive batch", Errno("failed to read pending batch", err)));
  }
  std::string_view lines = WholeLines(content);
  std::int64_t added = 0;
  std::string old;
  if (ReadWhole(archive, &old) == 0) {
    // Both files: either the pending file outlived a finished archive step
    // (its lines end the archive) or it holds records the archive lacks.
    std::string plain;
    // If decompression fails, plain holds what was decoded before the error, and the comparison
    // uses that.
    auto decoded = GzipDecompress(old, &plain);
    if (decoded) plain = std::move(*decoded);
    // The pending lines already end the archive when an earlier run wrote the archive but stopped
    // before deleting the pending file; then only the pending file is removed. An empty pending
    // file also matches.
    if (!std::string_view(plain).ends_with(lines)) {
      auto member = GzipCompress(lines);
      if (!member) return Fail(Error::Wrap("failed to archive batch", member.error()));
      if (auto st = WriteFileAtomic(archive, old + *member, 0600); !st) {
        return Fail(Error::Wrap("failed to archive batch", st.error()));
      }
      added = static_cast<std::int64_t>(member->size());
      Hook("archive:renamed");
    } else {
      log::Warn("removing orphaned pending file", {{"dataset", key}, {"batch_start", start}});
    }
  } else if (!lines.empty()) {
    auto gz = GzipCompress(lines);
    if (!gz) return Fail(Error::Wrap("failed to archive batch", gz.error()));
    Hook("archive:tmp");
    if (auto st = WriteFileAtomic(archive, *gz, 0600); !st) {
      return Fail(Error::Wrap("failed to archive batch", st.error()));
    }
    added = static_cast<std::int64_t>(gz->size());
    Hook("archive:renamed");
  }
  // The pending file is deleted only after the archive is in place. A stop between the two leaves
  // both files, which the ends_with check above resolves.
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) {
    log::Warn("failed to remove source file after archiving",
              {{"path", pending.string()}, {"error", std::strerror(errno)}});
  }
  // The catalog changes only when archive bytes were added.
  if (added > 0) {
    catalog_->Update(key, [&](CatalogEntry& e) {
      e.ArchivedBytes += added;
      if (e.BatchStartMS == 0 || e.BatchStartMS > start) e.BatchStartMS = start;
      if (e.BatchEndMS < start) e.BatchEndMS = start;
      e.UpdatedTS = start;
      return true;
    });
    MarkDirty();
    log::Debug("batch archived", {{"dataset", key}, {"path", archive.string()}, {"format", storage_.Extension()}});
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Prune

void FileStore::PruneKey(const std::string& key, const Inventory& inv) {
  auto entry = catalog_->Dataset(key);
  if (!entry || entry->RetentionMS <= 0 || entry->BatchSizeMS <= 0) return;
  // For example, with now 10,000,000 and retention 3,600,000, the cutoff is 6,400,000. A 300,000
  // ms window at 6,000,000 ends at 6,300,000 and is pruned; one at 6,200,000 ends at 6,500,000 and
  // stops the loop.
  const std::int64_t cutoff = NowMs() - entry->RetentionMS;
  const std::int64_t len = entry->BatchSizeMS;
  // A window goes once its newest possible record is older than the
  // retention, never earlier.
  for (const auto& [start, w] : inv) {
    // inv is ordered by start, so the first window still in retention ends the loop.
    if (start + len > cutoff) break;
    if (IsBusy(key, start)) continue;
    bool ok = true;
    for (const auto& path : {ArchivePath(base_, key, start), PendingPath(base_, key, start)}) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ok = false;
        log::Warn("failed to remove expired batch file",
                  {{"dataset", key}, {"path", path.string()}, {"error", std::strerror(errno)}});
      }
    }
    if (ok) log::Debug("pruned expired batch file", {{"dataset", key}, {"batch_start", start}});
  }
  // Day directories wholly older than the cutoff (with anything a crash
  // left in them), unless a window in them is still in use.
  std::vector<std::pair<std::string, unsigned char>> days;
  if (ListDir(DatasetDir(base_, key), &days) != 0) return;
  for (const auto& [day, type] : days) {
    auto day_start = ParseMillis(day);
    // A day directory is removed only when its whole day ends at or before the cutoff.
    if (type != DT_DIR || !day_start || *day_start + kDayMs > cutoff) continue;
    bool busy = false;
    {
      std::lock_guard l(busy_mu_);
      // A busy window in the day keeps the whole directory.
      for (const auto& [k, s] : busy_) busy |= k == key && FloorTo(s, kDayMs) == *day_start;
    }
    if (busy) continue;
    std::error_code ec;
    fs::remove_all(DatasetDir(base_, key) / day, ec);
    if (ec)
      log::Warn("stale directory cleanup: failed to remove day directory", {{"dataset", key}, {"error", ec.message()}});
  }
}

void FileStore::ArchiveStaleActive() {
  std::vector<std::shared_ptr<KeyState>> states;
  {
    std::lock_guard l(mu_);
    for (auto& [_, ks] : keys_) states.push_back(ks);
  }
  const std::int64_t now = NowMs();
  for (auto& ks : states) {
    // Held throughout, so a late save for the window waits and then finds
    // the archive (and appends to it) instead of a half-archived window.
    std::lock_guard l(ks->mu);
    auto b = ks->active;
    // Only windows whose end plus kStaleActiveGrace has passed are archived.
    if (!b || now < b->start + b->len + kStaleActiveGrace.count()) continue;
    ks->active = nullptr;
    {
      std::lock_guard a(archive_mu_);
      // Synced here, unlike in ArchiveQueued.
      CloseBatch(*b, /*sync=*/true);
      if (auto st = ArchivePending(b->key, b->start); !st) {
        log::Error("failed to archive batch", {{"dataset", b->key}, {"batch_start", b->start}, {"error", st.error()}});
      }
    }
    ClearBusy(b->key, b->start);
  }
}

// Archives active windows that have gone stale, then reconciles every key (archive leftovers,
// prune, recompute the entries), then flushes a dirty catalog.
void FileStore::Maintain() {
  // A window nobody saved into since it ended would otherwise stay pending
  // (and unpruned) until the dataset's next save.
  ArchiveStaleActive();
  Error err;
  auto keys = DiskKeys(&err);
  // On a listing error, the catalog's keys are still reconciled.
  if (err) log::Warn("failed to prune dataset", {{"error", err}});
  {
    std::lock_guard a(archive_mu_);
    for (const auto& key : keys) ReconcileKey(key, /*at_open=*/false);
  }
  if (auto st = FlushCatalog(); !st) log::Warn("failed to flush catalog", {{"error", st.error()}});
}

// ---------------------------------------------------------------------------
// Reads

Result<Time> FileStore::LastRecordTime(std::string_view key) {
  auto e = catalog_->Dataset(key);
  // Returns the zero Time when no record time is known.
  if (!e || e->LastRecordMS == 0) return Time{};
  return WallTimeFromUnixMilli(e->LastRecordMS);
}

Result<std::string> FileStore::ReadWindowPlain(const std::string& key, std::int64_t start, std::string* partial) {
  std::string content;
  int err = ReadWhole(PendingPath(base_, key, start), &content);
  // The pending file is read first, whole lines only; then the archive; with neither file the
  // result is empty.
  if (err == 0) return std::string(WholeLines(content));
  if (err != ENOENT) return Fail(Errno("opening pending batch " + PendingPath(base_, key, start).string(), err));
  err = ReadWhole(ArchivePath(base_, key, start), &content);
  if (err == ENOENT) return std::string();
  if (err != 0) return Fail(Errno("opening archived batch " + ArchivePath(base_, key, start).string(), err));
  // On an error, partial receives what was decompressed before it.
  return GzipDecompress(content, partial);
}

ByteSourcePtr FileStore::OpenWindowPlain(const std::string& key, std::int64_t start,
                                         const std::shared_ptr<Batch>& active) {
  // The window being written is served from a copy of its in-memory lines.
  if (active && active->start == start) {
    std::string lines;
    for (const auto& l : active->Lines()) {
      lines += l;
      lines.push_back('\n');
    }
    return StringSource(std::move(lines));
  }
  // The files are opened only when the source is first read; the lambda captures copies of base,
  // key and start.
  return LazySource([base = base_, key, start]() -> Result<ByteSourcePtr> {
    const fs::path pending = PendingPath(base, key, start);
    int fd = ::open(pending.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      // A window being written is read from memory above; a pending file
      // here is finished, so it can be streamed as it is.
      return FdSource(fd);
    }
    if (errno != ENOENT) return Fail(Errno("opening pending batch " + pending.string(), errno));
    const fs::path archive = ArchivePath(base, key, start);
    fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return GunzipSource(FdSource(fd));
    if (errno != ENOENT) return Fail(Errno("opening archived batch " + archive.string(), errno));
    // Neither file exists any more.
    return StringSource("");  // pruned meanwhile
  });
}

std::vector<std::int64_t> FileStore::ListWindows(const std::string& key, std::int64_t from, std::int64_t to) {
  // Only the windows that have files: a range reaching back to 1970 costs
  // one directory listing, not one open per window.
  std::set<std::int64_t> out;
  const fs::path dir = DatasetDir(base_, key);
  std::vector<std::pair<std::string, unsigned char>> days, files;
  if (ListDir(dir, &days) == 0) {
    for (const auto& [day, type] : days) {
      auto day_start = ParseMillis(day);
      // Skips day directories whose day [day_start, day_start+kDayMs) does not overlap [from, to).
      if (type != DT_DIR || !day_start || *day_start + kDayMs <= from || *day_start >= to) continue;
      if (ListDir(dir / day, &files) != 0) continue;
      for (const auto& [name, ftype] : files) {
        auto bf = ParseBatchFileName(name);
        // A window with both a pending file and an archive is listed once.
        if (ftype == DT_REG && bf && bf->start >= from && bf->start < to) out.insert(bf->start);
      }
    }
  }
  return {out.begin(), out.end()};
}

Result<std::vector<RecordPtr>> FileStore::RecordsSince(std::string_view key_view, Time since) {
  if (!ValidDatasetKey(key_view)) return Failf("invalid dataset key {:?}", std::string(key_view));
  const std::string key(key_view);
  std::vector<RecordPtr> out;
  auto entry = catalog_->Dataset(key);
  // A dataset that is unknown or has no batch size returns an empty list.
  if (!entry || entry->BatchSizeMS <= 0) return out;
  if (entry->DatasetType.empty()) return Failf("dataset type not recorded in catalog for {}", key);
  auto type = datasets::ParseDatasetType(entry->DatasetType);
  if (!type) return Failf("unhandled dataset type: {}", entry->DatasetType);
  const std::int64_t len = entry->BatchSizeMS;
  const std::int64_t since_ms = ToMs(since);
  const Time now = clock_->Now();
  // Windows after the current one are not read.
  const std::int64_t last_window = FloorTo(ToMs(now), len);

  auto active = ActiveOf(key);
  // to is exclusive, so the +1 includes the current window.
  auto windows = ListWindows(key, FloorTo(since_ms, len), last_window + 1);
  // The active window is added if the listing missed it, keeping the list sorted.
  if (active && active->start >= FloorTo(since_ms, len) && active->start <= last_window &&
      !std::binary_search(windows.begin(), windows.end(), active->start)) {
    windows.insert(std::upper_bound(windows.begin(), windows.end(), active->start), active->start);
  }
  const std::string_view interned = datasets::InternDatasetKey(key);
  datasets::RecordDecoder decoder;
  auto take = [&](std::string_view line) {
    if (line.size() > kMaxLineBytes) {
      log::Warn("failed to decode record", {{"dataset", key}, {"error", "line too long"}});
      return;
    }
    auto rec = decoder.Decode(*type, line);
    if (!rec) {
      log::Warn("failed to decode record", {{"dataset", key}, {"error", rec.error()}});
      return;
    }
    auto& md = (*rec)->Metadata();
    // Records before since in the first window are filtered out here.
    if (md.Timestamp < since) return;
    md.CreationTS = now;
    md.DatasetKey = interned;
    out.push_back(std::move(*rec));
  };
  for (std::int64_t start : windows) {
    if (active && active->start == start) {
      // The active window is read from memory rather than from the file being appended to.
      for (const auto& line : active->Lines()) take(line);
      continue;
    }
    std::string partial;
    auto content = ReadWindowPlain(key, start, &partial);
    if (!content) {
      log::Warn("error reading batch", {{"dataset", key}, {"batch_start", start}, {"error", content.error()}});
      // The whole lines decoded before a read error are still returned.
      ForEachLine(WholeLines(partial), take);
      continue;
    }
    ForEachLine(*content, take);
  }
  return out;
}

Result<ByteSourcePtr> FileStore::RecordReader(std::string_view key_view, Time start, Time end, FormatType type,
                                              bool compressed) {
  if (start == Time{}) return Failf("startTime is required");
  if (!ValidDatasetKey(key_view)) return Failf("invalid dataset key {:?}", std::string(key_view));
  const std::string key(key_view);
  const Format target{type, compressed};
  const Format plain{FormatType::kJSONLines, false};
  auto entry = catalog_->Dataset(key);
  // With no data, the converter gets no sources and returns an empty result in the target format.
  if (!entry || entry->BatchSizeMS <= 0) return opts_.convert({}, plain, target);
  const std::int64_t len = entry->BatchSizeMS;
  const std::int64_t start_ms = ToMs(start);
  // A zero end means one window length after start.
  std::int64_t end_ms = end == Time{} ? start_ms + len : ToMs(end);
  // The end is capped one window length past the later of now and the newest record.
  const std::int64_t latest = std::max(NowMs(), entry->LastRecordMS) + len;
  end_ms = std::min(end_ms, latest);

  auto active = ActiveOf(key);
  auto windows = ListWindows(key, FloorTo(start_ms, len), end_ms);
  // The active window [start, start+len) is included when it overlaps [start_ms, end_ms).
  if (active && active->start + len > start_ms && active->start < end_ms &&
      !std::binary_search(windows.begin(), windows.end(), active->start)) {
    windows.insert(std::upper_bound(windows.begin(), windows.end(), active->start), active->start);
  }
  std::vector<ByteSourcePtr> sources;
  sources.reserve(windows.size());
  for (std::int64_t w : windows) sources.push_back(OpenWindowPlain(key, w, active));
  // The sources are passed to the converter in window order.
  return opts_.convert(std::move(sources), plain, target);
}

// ---------------------------------------------------------------------------
// Settings, catalog, lifecycle

Status FileStore::SetRetention(std::string_view key_view, std::chrono::milliseconds retention) {
  if (!ValidDatasetKey(key_view)) return Failf("invalid dataset key {:?}", std::string(key_view));
  const std::int64_t ms = retention.count();
  // Following Update's rules, an unknown key gains an entry only when the retention differs from
  // 0.
  bool changed = catalog_->Update(key_view, [&](CatalogEntry& e) {
    if (e.RetentionMS == ms) return false;
    e.RetentionMS = ms;
    e.UpdatedTS = NowMs();
    return true;
  });
  // A changed retention is written at once.
  if (!changed) return Ok();
  if (auto st = SaveCatalog(); !st)
    return Fail(Error::Wrap("failed to save catalog after retention update", st.error()));
  return Ok();
}

Status FileStore::SaveCatalog() {
  std::lock_guard l(catalog_write_mu_);
  // dirty_ is cleared before writing, so a MarkDirty during the write keeps the next flush due; a
  // failed write sets it again.
  dirty_.store(false);
  if (auto st = WriteFileAtomic(base_ / kCatalogFileName, catalog_->ToJson(), 0600); !st) {
    dirty_.store(true);
    return st;
  }
  Hook("catalog:saved");
  return Ok();
}

Status FileStore::FlushCatalog() {
  bool expected = true;
  // A clean catalog is not written.
  if (!dirty_.compare_exchange_strong(expected, false)) return Ok();
  dirty_.store(true);
  return SaveCatalog();
}

bool FileStore::WaitArchived(std::chrono::milliseconds limit) {
  std::unique_lock l(busy_mu_);
  // Returns false when queued_ is still above zero at the limit.
  return busy_cv_.wait_for(l, limit, [&] { return queued_ == 0; });
}

void FileStore::Start(const Context& ctx) {
  std::lock_guard l(mu_);
  // A second Start, or a Start after Stop, does nothing.
  if (running_ || closed_.load()) return;
  running_ = true;
  auto [child, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  task_ = Go("vynstore-files", [this, child] { Run(child); });
}

void FileStore::Run(Context ctx) {
  LatestSlot<int> wake;
  std::atomic<bool> flush_due{false}, prune_due{false};
  Timer flush_timer, prune_timer;
  // Each timer is re-armed after its tick has been handled.
  auto arm_flush = [&] {
    flush_timer = Timer(clock_, kCatalogFlushEvery, [&] {
      flush_due.store(true);
      wake.Set(1);
    });
  };
  auto arm_prune = [&] {
    prune_timer = Timer(clock_, kPruneEvery, [&] {
      prune_due.store(true);
      wake.Set(1);
    });
  };
  arm_flush();
  arm_prune();
  for (;;) {
    // The index tells which one woke: 0 is the context, 1 the queue, 2 the timers.
    int which = WaitAny({&ctx, archive_q_.get(), &wake});
    if (which == 0 || ctx.Done()) break;
    if (which == 1) {
      auto b = archive_q_->TryRecv();
      if (!b) {
        // A queue that is closed and empty ends the worker.
        if (archive_q_->Drained()) {
          log::Debug("archive worker: close queue was closed");
          break;
        }
        continue;
      }
      // Spread the work of datasets whose windows end together.
      Duration delay = random_->Jitter(kMaxArchiveDelay);
      if (delay > Duration::zero()) {
        LatestSlot<int> done;
        Timer t(clock_, delay, [&done] { done.Set(1); });
        // If cancelled during the delay, the batch is closed and left pending for the next open;
        // Stop clears busy_ afterwards.
        if (WaitAny({&ctx, &done}) == 0) {
          std::lock_guard a(archive_mu_);
          CloseBatch(**b, false);
          std::lock_guard bl(busy_mu_);
          --queued_;
          busy_cv_.notify_all();
          break;
        }
      }
      ArchiveQueued(*b);
      continue;
    }
    (void)wake.TryTake();
    if (flush_due.exchange(false)) {
      if (auto st = FlushCatalog(); !st) log::Warn("failed to flush catalog", {{"error", st.error()}});
      arm_flush();
    }
    if (prune_due.exchange(false)) {
      Maintain();
      arm_prune();
    }
  }
  flush_timer.Stop();
  prune_timer.Stop();
}

Status FileStore::Stop() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard l(mu_);
    // exchange makes a second Stop, such as the one from the destructor, return Ok at once.
    if (closed_.exchange(true)) return Ok();
    running_ = false;
    task = std::move(task_);
  }
  if (task) {
    // The context is cancelled and the queue closed before the join, so the worker wakes whichever
    // it is waiting on.
    cancel_();
    archive_q_->Close();
    task->Join();
  }
  // Closed here too for a store that was never started.
  archive_q_->Close();
  // Batches still queued or active stay pending; the next open archives or
  // restores them.
  while (auto b = archive_q_->TryRecv()) CloseBatch(**b, true);
  std::vector<std::shared_ptr<KeyState>> states;
  {
    std::lock_guard l(mu_);
    for (auto& [_, ks] : keys_) states.push_back(ks);
  }
  for (auto& ks : states) {
    std::lock_guard l(ks->mu);
    // Active files are synced before closing; the next open restores or archives them.
    if (ks->active) CloseBatch(*ks->active, true);
    ks->active = nullptr;
  }
  {
    std::lock_guard l(busy_mu_);
    busy_.clear();
    queued_ = 0;
    busy_cv_.notify_all();
  }
  Status result = Ok();
  if (!lock_) return result;  // never opened: the files are not ours
  if (auto st = FlushCatalog(); !st) {
    log::Warn("failed to flush catalog", {{"error", st.error()}});
    result = st;
  }
  if (lock_) {
    if (auto st = lock_->Release(); !st) {
      log::Warn("failed to release lock", {{"error", st.error()}});
      // A lock release error is reported only when the flush succeeded.
      if (result) result = st;
    }
  }
  return result;
}

void FileStore::Reset() {
  std::unique_lock l(mu_);
  // Holding mu_ keeps new keys out, and holding every key mutex blocks all saves for the whole
  // reset.
  std::vector<std::unique_lock<std::mutex>> key_locks;
  for (auto& [_, ks] : keys_) key_locks.emplace_back(ks->mu);
  // The background worker touches archive files only under this lock, so
  // nothing is written into the tree while it is removed.
  std::lock_guard a(archive_mu_);
  // Batches still in the queue see the new generation and skip archiving.
  generation_.fetch_add(1);
  for (auto& [_, ks] : keys_) {
    if (ks->active) CloseBatch(*ks->active, false);
    ks->active = nullptr;
  }
  {
    std::lock_guard bl(busy_mu_);
    busy_.clear();
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  if (int err = ListDir(base_, &entries); err != 0) {
    log::Warn("failed to read base directory during reset", {{"error", std::strerror(err)}});
  } else {
    for (const auto& [name, _] : entries) {
      // The lock file stays, since the lock is held through it.
      if (name == kLockFileName) continue;
      std::error_code ec;
      fs::remove_all(base_ / name, ec);
      if (ec) log::Warn("failed to remove file during reset", {{"path", name}, {"error", ec.message()}});
    }
  }
  catalog_->Replace({});
  // The empty catalog is not written; the old catalog file was removed with everything else.
  dirty_.store(false);
}

// ---------------------------------------------------------------------------
// Ephemeral store and engine choice

EphemeralStore::EphemeralStore(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()), catalog_(std::make_shared<vynstore::Catalog>(clock_)) {}

Status EphemeralStore::SaveRecords(std::string_view key, std::span<const RecordPtr> records) {
  // Records are not kept; only the catalog entry is updated. An empty call, or a null first
  // record, changes nothing.
  if (records.empty() || !records.front()) return Ok();
  std::int64_t max_ts = 0;
  for (const auto& r : records) {
    if (r) max_ts = std::max(max_ts, ToMs(r->Metadata().Timestamp));
  }
  const std::string type(datasets::ToString(records.front()->Type()));
  // Returns true every time, so each call creates or touches the entry and stamps UpdatedTS.
  catalog_->Update(key, [&](CatalogEntry& e) {
    if (e.DatasetType.empty()) e.DatasetType = type;
    e.LastRecordMS = std::max(e.LastRecordMS, max_ts);
    e.UpdatedTS = clock_->NowUnixMilli();
    return true;
  });
  return Ok();
}

Result<ByteSourcePtr> EphemeralStore::RecordReader(std::string_view, Time, Time, FormatType type, bool compressed) {
  // Always an empty result in the requested format.
  return ConvertJSONLines({}, Format{FormatType::kJSONLines, false}, Format{type, compressed});
}

Result<std::unique_ptr<DataStore>> NewDataStore(std::string_view engine, const fs::path& path,
                                                std::shared_ptr<Clock> clock, std::shared_ptr<Random> random) {
  // Any engine name other than "ephemeral" opens a FileStore at path.
  if (engine == "ephemeral") return std::unique_ptr<DataStore>(std::make_unique<EphemeralStore>(std::move(clock)));
  auto fs = FileStore::Open(path, Format{FormatType::kJSONLines, true},
                            FileStoreOptions{.clock = std::move(clock), .random = std::move(random)});
  if (!fs) return Fail(fs.error());
  return std::unique_ptr<DataStore>(std::move(*fs));
}

}  // namespace vyn::vynstore
