// The record contract every dataset uses.
//
// A record is created empty, filled by its dataset, finalized once with its
// metadata when published, and shared read-only from then on
// (RecordPtr). In JSON the dimension fields come first (device, network,
// location, utilization, extra), then the metadata, then the record's own
// fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/error.h"
#include "sensor/vynstore/datasets/dimensions.h"
#include "sensor/vynstore/types/measures.h"

namespace vyn::datasets {

using Time = types::Time;

enum class DatasetType : std::uint8_t {
  kResponsiveness,
  kReliability,
  kScores,
  kDigest,
  kSpeed,
  kSpeedProgress,
  kWebResponsiveness,
  kWiFiLink,
  kSystemTelemetry,
  kNearbyAP,
  kVynit,
};
inline constexpr DatasetType kAllDatasetTypes[] = {
    DatasetType::kResponsiveness,
    DatasetType::kReliability,
    DatasetType::kScores,
    DatasetType::kDigest,
    DatasetType::kSpeed,
    DatasetType::kSpeedProgress,
    DatasetType::kWebResponsiveness,
    DatasetType::kWiFiLink,
    DatasetType::kSystemTelemetry,
    DatasetType::kNearbyAP,
    DatasetType::kVynit,
};

// "responsiveness", "speed_progress", ...
std::string_view ToString(DatasetType t);
std::optional<DatasetType> ParseDatasetType(std::string_view name);

// Interval text: "500ms", "1s", "30m", "2h" (rounded to the nearest unit,
// halves up).
std::string fmtInterval(std::chrono::nanoseconds interval);
// "<type>_<interval>" or, for an interval of zero, "<type>_results".
std::string DatasetKeyFor(DatasetType t, std::chrono::nanoseconds interval);
// A stable view of a dataset key; records refer to their dataset's key
// through it instead of each holding a copy.
std::string_view InternDatasetKey(std::string_view key);

// An immutable text shared between records: texts such as the pinger list
// repeat second after second, so consecutive records hold one copy. Empty
// texts hold no storage.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view s) : p_(s.empty() ? nullptr : std::make_shared<const std::string>(s)) {}
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}
  SharedText(const char* s) : SharedText(std::string_view(s)) {}

  std::string_view view() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  bool empty() const { return !p_; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  std::shared_ptr<const std::string> p_;
};

struct RecordMetadata {
  Time Timestamp{};                                    // "timestamp", Unix ms
  std::int64_t IntervalMs = 0;                         // "interval_ms", omitted when 0
  DatasetType Dataset = DatasetType::kResponsiveness;  // "dataset"
  Time CreationTS{};                                   // not serialized
  std::string_view DatasetKey;                         // not serialized; interned
};

class JsonWriter;
class Record;
using RecordPtr = std::shared_ptr<const Record>;
using MutableRecordPtr = std::shared_ptr<Record>;

class Record {
 public:
  virtual ~Record() = default;

  // A masked copy: dimensions replaced by their masked copy plus the
  // type's own personal fields masked. The receiver is unchanged.
  virtual MutableRecordPtr Anonymize() const = 0;
  // A deep copy with its own copy of the dimensions.
  virtual MutableRecordPtr Clone() const = 0;
  std::string_view DatasetKey() const { return meta_.DatasetKey; }
  // The aggregation grouping key: the dimension hash, combined with the
  // server and engine for speed records and the URL for web records.
  virtual std::string DimensionsKey() const;
  // The record's JSON. Never fails: the writer replaces what it cannot
  // encode; the result type is kept for callers that treat it generally.
  Result<std::string> Encode() const;
  // Appends the record's JSON to out.
  void EncodeTo(std::string& out) const;
  // Copies the metadata into the record; null leaves it unchanged.
  void Finalize(const RecordMetadata* md) {
    if (md) meta_ = *md;
  }
  RecordMetadata& Metadata() { return meta_; }
  const RecordMetadata& Metadata() const { return meta_; }
  DatasetType Type() const { return meta_.Dataset; }
  // Whether the record holds any measurement (the publish condition).
  virtual bool IsComplete() const { return true; }

  const DimensionsPtr& Dims() const { return dims_; }
  void SetDims(DimensionsPtr d) { dims_ = std::move(d); }
  std::string_view Hash() const { return (dims_ ? dims_ : Dimensions::Empty())->Hash(); }
  bool Equal(const Record& o) const;
  void CopyInto(Dimensions& dst) const {
    if (dims_) dims_->CopyInto(dst);
  }

  // Used by the codecs.
  virtual void EncodeFields(JsonWriter& w) const = 0;

 protected:
  Record() = default;
  Record(const Record&) = default;
  Record& operator=(const Record&) = default;

  DimensionsPtr dims_;
  RecordMetadata meta_;
};

// Typed access to a record's concrete class; null when the type differs.
template <class T>
const T* As(const Record& r) {
  return dynamic_cast<const T*>(&r);
}

// A new, empty record of the type with fresh empty dimensions.
MutableRecordPtr NewRecord(DatasetType t);
Result<MutableRecordPtr> NewRecordForDataset(std::string_view type);

// Fills a record of the given type from JSON; "failed to unmarshal record:
// ..." on malformed input. CreationTS and DatasetKey are not restored.
Result<MutableRecordPtr> DecodeRecord(DatasetType t, std::string_view json);
Result<MutableRecordPtr> DecodeRecord(std::string_view type, std::string_view json);

// Decodes many records at once (buffer refill, catch-up): records with equal
// dimensions share one Dimensions value. One decoder per bulk load; not
// safe for concurrent use.
class RecordDecoder {
 public:
  RecordDecoder();
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  Result<MutableRecordPtr> Decode(DatasetType t, std::string_view json);
  // Number of distinct dimensions seen so far.
  std::size_t DistinctDimensions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::datasets
