/*
 * Converts catalog data to and from its JSON file form and keeps the live catalog in memory behind
 * a shared mutex. Encoding uses JsonWriter with entry fields in a fixed order and leaves out zero
 * numbers and empty strings. Decoding reads with nlohmann ordered_json without exceptions, treats
 * a missing or null key as its default, and drops entries whose keys fail ValidDatasetKey, so
 * encode then decode gives equal data. Catalog readers take the shared lock and writers the unique
 * lock; Add and the header's Update stamp updated_ts from the clock, while Replace takes the given
 * value as it is.
 */
#include "sensor/vynstore/filestore/catalog.h"

#include <nlohmann/json.hpp>

#include "sensor/vynstore/datasets/json_writer.h"
#include "sensor/vynstore/filestore/layout.h"

namespace vyn::vynstore {
namespace {

void WriteEntry(datasets::JsonWriter& w, const CatalogEntry& e) {
  w.BeginObject();
  // Empty strings and zero numbers are skipped, and the decoder leaves an absent field at its
  // default. For example, {Dataset "k", BatchSizeMS 300000} encodes as
  // {"Dataset":"k","BatchSizeMS":300000}.
  auto str = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    w.Key(k);
    w.String(v);
  };
  auto num = [&](std::string_view k, std::int64_t v) {
    if (v == 0) return;
    w.Key(k);
    w.Int(v);
  };
  str("Dataset", e.Dataset);
  str("DatasetType", e.DatasetType);
  num("ArchivedBytes", e.ArchivedBytes);
  num("BatchStartMS", e.BatchStartMS);
  num("BatchEndMS", e.BatchEndMS);
  num("LastRecordMS", e.LastRecordMS);
  num("BatchSizeMS", e.BatchSizeMS);
  num("RetentionMS", e.RetentionMS);
  num("UpdatedTS", e.UpdatedTS);
  w.EndObject();
}

Status ReadInt(const nlohmann::ordered_json& obj, const char* key, std::int64_t* out) {
  auto it = obj.find(key);
  // A missing or null key leaves *out untouched, so the caller's default (zero) stands.
  if (it == obj.end() || it->is_null()) return Ok();
  // Only integers pass: 1.5 and the string "300000" both fail with the error below.
  if (it->is_number_integer()) {
    *out = it->get<std::int64_t>();
    return Ok();
  }
  return Failf("catalog: {} is not an integer", key);
}

Status ReadString(const nlohmann::ordered_json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_string()) {
    *out = it->get<std::string>();
    return Ok();
  }
  return Failf("catalog: {} is not a string", key);
}

}  // namespace

std::string EncodeCatalogEntry(const CatalogEntry& e) {
  std::string out;
  {
    datasets::JsonWriter w(out);
    WriteEntry(w, e);
  }
  return out;
}

std::string EncodeCatalog(const CatalogData& c) {
  std::string out;
  {
    // The writer owns the string until it goes out of scope.
    datasets::JsonWriter w(out);
    w.BeginObject();
    w.Key("datasets");
    w.BeginObject();
    // std::map yields keys in sorted order, so the file is deterministic. The keys come from the
    // data, which is why they go through EscapedKey.
    for (const auto& [key, entry] : c.datasets) {
      w.EscapedKey(key);
      WriteEntry(w, entry);
    }
    w.EndObject();
    w.Key("updated_ts");
    w.Int(c.updated_ts);
    w.EndObject();
  }
  // The line feed is added after the writer's scope has closed.
  out.push_back('\n');
  return out;
}

Result<CatalogData> DecodeCatalog(std::string_view json, std::vector<std::string>* dropped) {
  // With exceptions off, bad input (including an empty string) gives a discarded value rather than
  // a throw.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Failf("catalog: invalid JSON");
  if (!doc.is_object()) return Failf("catalog: not an object");
  CatalogData out;
  // A non-integer updated_ts fails the whole decode.
  if (auto st = ReadInt(doc, "updated_ts", &out.updated_ts); !st) return Fail(st.error());
  auto ds = doc.find("datasets");
  if (ds == doc.end() || ds->is_null()) return out;
  if (!ds->is_object()) return Failf("catalog: datasets is not an object");
  for (const auto& [key, val] : ds->items()) {
    // A null entry is skipped and is not reported in *dropped.
    if (val.is_null()) continue;
    if (!val.is_object()) return Failf("catalog: entry {} is not an object", key);
    CatalogEntry e;
    // All nine reads run when the list is built, before any status is checked; the first failure
    // in field order is returned.
    for (auto st : {ReadString(val, "Dataset", &e.Dataset), ReadString(val, "DatasetType", &e.DatasetType),
                    ReadInt(val, "ArchivedBytes", &e.ArchivedBytes), ReadInt(val, "BatchStartMS", &e.BatchStartMS),
                    ReadInt(val, "BatchEndMS", &e.BatchEndMS), ReadInt(val, "LastRecordMS", &e.LastRecordMS),
                    ReadInt(val, "BatchSizeMS", &e.BatchSizeMS), ReadInt(val, "RetentionMS", &e.RetentionMS),
                    ReadInt(val, "UpdatedTS", &e.UpdatedTS)}) {
      if (!st) return Fail(st.error());
    }
    // The key is checked only after the fields, so an entry with a bad field under an invalid key
    // still fails the decode instead of being dropped.
    if (!ValidDatasetKey(key)) {
      if (dropped) dropped->push_back(key);
      continue;
    }
    // The map key overrides any "Dataset" value stored in the entry.
    e.Dataset = key;
    out.datasets.insert_or_assign(key, std::move(e));
  }
  return out;
}

Catalog::Catalog(std::shared_ptr<Clock> clock, CatalogData data) : clock_(std::move(clock)), data_(std::move(data)) {}

void Catalog::Add(const CatalogEntry& e) {
  std::unique_lock lock(mu_);
  // The entry is stored under e.Dataset as it is; an empty Dataset becomes the empty key.
  data_.datasets.insert_or_assign(e.Dataset, e);
  data_.updated_ts = clock_->NowUnixMilli();
}

std::optional<CatalogEntry> Catalog::Dataset(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = data_.datasets.find(key);
  if (it == data_.datasets.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Catalog::DatasetNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(data_.datasets.size());
  for (const auto& [k, _] : data_.datasets) out.push_back(k);
  return out;
}

std::int64_t Catalog::TotalSize() const {
  std::shared_lock lock(mu_);
  std::int64_t total = 0;
  // The sum covers every entry; an empty catalog gives 0.
  for (const auto& [_, e] : data_.datasets) total += e.ArchivedBytes;
  return total;
}

CatalogData Catalog::Snapshot() const {
  std::shared_lock lock(mu_);
  return data_;
}

void Catalog::Replace(CatalogData data) {
  std::unique_lock lock(mu_);
  // updated_ts is taken from data and is not stamped with the clock.
  data_ = std::move(data);
}

}  // namespace vyn::vynstore
