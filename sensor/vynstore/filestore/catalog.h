// The catalog: what each dataset has on disk.
//
// Kept in memory under a read-write lock and written to "catalog.json" as
//   {"datasets":{<key>:<entry>,...},"updated_ts":<ms>}\n
// with the entry keys in a fixed order, each omitted when zero or empty,
// and the datasets sorted by key, so the file is deterministic.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/error.h"

namespace vyn::vynstore {

struct CatalogEntry {
  std::string Dataset;             // "Dataset"
  std::string DatasetType;         // "DatasetType"
  std::int64_t ArchivedBytes = 0;  // "ArchivedBytes": total size of the archives
  std::int64_t BatchStartMS = 0;   // "BatchStartMS": oldest stored window
  std::int64_t BatchEndMS = 0;     // "BatchEndMS": newest archived window
  std::int64_t LastRecordMS = 0;   // "LastRecordMS": newest saved record
  std::int64_t BatchSizeMS = 0;    // "BatchSizeMS": window length
  std::int64_t RetentionMS = 0;    // "RetentionMS": 0 keeps forever
  std::int64_t UpdatedTS = 0;      // "UpdatedTS"
  bool operator==(const CatalogEntry&) const = default;
};

struct CatalogData {
  std::map<std::string, CatalogEntry, std::less<>> datasets;
  std::int64_t updated_ts = 0;
  bool operator==(const CatalogData&) const = default;
};

// The file form, trailing line feed included.
std::string EncodeCatalog(const CatalogData& c);
// Accepts any key order, ignores unknown keys and takes null as absent.
// Entries under keys that are not valid dataset keys are dropped (they
// would become paths); their keys are listed in *dropped when given.
Result<CatalogData> DecodeCatalog(std::string_view json, std::vector<std::string>* dropped = nullptr);
// One entry as JSON (no line feed).
std::string EncodeCatalogEntry(const CatalogEntry& e);

class Catalog {
 public:
  explicit Catalog(std::shared_ptr<Clock> clock, CatalogData data = {});

  // Stores the entry under its dataset key and sets the update time to now.
  void Add(const CatalogEntry& e);
  std::optional<CatalogEntry> Dataset(std::string_view key) const;
  std::vector<std::string> DatasetNames() const;
  // Sum of the archived bytes.
  std::int64_t TotalSize() const;
  CatalogData Snapshot() const;
  std::string ToJson() const { return EncodeCatalog(Snapshot()); }

  // Replaces everything (store reset).
  void Replace(CatalogData data);
  // Edits one entry in place under the write lock; fn returns whether it
  // changed anything, in which case the update time becomes now. A missing
  // entry starts as {Dataset: key}; it is kept only when fn changed it.
  template <typename F>
  bool Update(std::string_view key, F&& fn) {
    std::unique_lock lock(mu_);
    auto it = data_.datasets.find(key);
    CatalogEntry e = it != data_.datasets.end() ? it->second : CatalogEntry{.Dataset = std::string(key)};
    if (!fn(e)) return false;
    data_.datasets.insert_or_assign(std::string(key), std::move(e));
    data_.updated_ts = clock_->NowUnixMilli();
    return true;
  }

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  CatalogData data_;
};

}  // namespace vyn::vynstore
