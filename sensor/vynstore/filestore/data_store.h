// The data store behind the sensor store: records on disk (FileStore) or a
// catalog only (EphemeralStore).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/base/random.h"
#include "sensor/vynstore/filestore/byte_source.h"
#include "sensor/vynstore/filestore/catalog.h"
#include "sensor/vynstore/manager/record_saver.h"

namespace vyn::vynstore {

using datasets::RecordPtr;
using datasets::Time;

class DataStore : public datasets::RecordSaver {
 public:
  virtual std::shared_ptr<vynstore::Catalog> Catalog() = 0;
  // Whole stored windows overlapping [start, end) (end zero: one window
  // after start) in the requested format. A zero start fails with
  // "startTime is required".
  virtual Result<ByteSourcePtr> RecordReader(std::string_view key, Time start, Time end, FormatType type,
                                             bool compressed) = 0;
  // Removes everything stored and starts an empty catalog.
  virtual void Reset() = 0;
  virtual Status SetRetention(std::string_view key, std::chrono::milliseconds retention) = 0;
  virtual void Start(const Context& ctx) = 0;
  virtual Status Stop() = 0;
};

// The catalog-only store of ephemeral mode.
class EphemeralStore : public DataStore {
 public:
  explicit EphemeralStore(std::shared_ptr<Clock> clock = nullptr);
  std::shared_ptr<vynstore::Catalog> Catalog() override { return catalog_; }
  Result<Time> LastRecordTime(std::string_view) override { return Time{}; }
  Result<std::vector<RecordPtr>> RecordsSince(std::string_view, Time) override { return std::vector<RecordPtr>{}; }
  Status SaveRecords(std::string_view key, std::span<const RecordPtr> records) override;
  Result<ByteSourcePtr> RecordReader(std::string_view key, Time start, Time end, FormatType type,
                                     bool compressed) override;
  void Reset() override {}
  Status SetRetention(std::string_view, std::chrono::milliseconds) override { return Ok(); }
  void Start(const Context&) override {}
  Status Stop() override { return Ok(); }

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<vynstore::Catalog> catalog_;
};

// "ephemeral" gives an EphemeralStore; any other engine a FileStore at path
// with gzip-compressed JSON lines archives. The random source spreads the
// archive work (the default source when null).
Result<std::unique_ptr<DataStore>> NewDataStore(std::string_view engine, const std::filesystem::path& path,
                                                std::shared_ptr<Clock> clock = nullptr,
                                                std::shared_ptr<Random> random = nullptr);

}  // namespace vyn::vynstore
