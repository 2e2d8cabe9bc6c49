/*
 * Implements the in-memory ring of record batches. Each accepted batch is copied into one shared,
 * immutable bucket. Readers take a snapshot of the bucket pointers and copy records out of those
 * buckets.
 */
#include "sensor/vynstore/manager/record_buffer.h"

namespace vyn::datasets {

bool RecordBuffer::Offer(const RecordBatch& batch) {
  // Always returns true, even for an empty batch, so the sink never reports a refusal.
  if (!batch.empty()) ring_.Add(std::make_shared<const RecordBatch>(batch));
  return true;
}

void RecordBuffer::AddBuckets(std::span<const RecordBatch> buckets) {
  // Trims before wrapping. For example, 500 buckets with capacity 300 gives a subspan from index
  // 200, keeping the newest 300. Empty buckets are then skipped, so fewer than the capacity may be
  // added.
  if (buckets.size() > Capacity()) buckets = buckets.subspan(buckets.size() - Capacity());
  std::vector<Bucket> shared;
  shared.reserve(buckets.size());
  for (const auto& b : buckets) {
    if (!b.empty()) shared.push_back(std::make_shared<const RecordBatch>(b));
  }
  ring_.AddMany(shared);
}

std::vector<RecordPtr> RecordBuffer::All() const {
  std::vector<RecordPtr> out;
  for (const auto& b : ring_.Snapshot()) out.insert(out.end(), b->begin(), b->end());
  return out;
}

std::vector<RecordPtr> RecordBuffer::Since(Time t) const {
  std::vector<RecordPtr> out;
  for (const auto& b : ring_.Snapshot()) {
    for (const auto& r : *b) {
      if (r->Metadata().Timestamp >= t) out.push_back(r);
    }
  }
  return out;
}

std::vector<RecordPtr> RecordBuffer::CreatedAfter(Time t) const {
  std::vector<RecordPtr> out;
  for (const auto& b : ring_.Snapshot()) {
    for (const auto& r : *b) {
      if (r->Metadata().CreationTS > t) out.push_back(r);
    }
  }
  return out;
}

std::vector<RecordPtr> RecordBuffer::LastBuckets(std::size_t n) const {
  auto buckets = ring_.Snapshot();
  // When n is at least the bucket count, from is 0 and every bucket is returned.
  std::size_t from = buckets.size() > n ? buckets.size() - n : 0;
  std::vector<RecordPtr> out;
  for (std::size_t i = from; i < buckets.size(); ++i) out.insert(out.end(), buckets[i]->begin(), buckets[i]->end());
  return out;
}

RecordPtr RecordBuffer::Last() const {
  const std::size_t n = ring_.Len();
  if (n == 0) return nullptr;
  auto b = ring_.Get(n - 1);
  // Returns null when the newest slot is missing or holds an empty batch.
  return b && *b && !(*b)->empty() ? (*b)->back() : nullptr;
}

}  // namespace vyn::datasets
