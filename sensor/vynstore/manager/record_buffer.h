// The most recent batches of one dataset, in memory: what the local API
// and the summary read instead of the disk.
//
// A ring of batches (one record from a base dataset, one record per
// dimensions key from an aggregate window). Datasets hand batches in
// directly: an add is one O(1) step under the ring's lock, so a busy reader
// can never make the dataset drop a batch. Readers get copies.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "sensor/pkg/collections/circular_slice.h"
#include "sensor/vynstore/datasets/pipeline.h"

namespace vyn::datasets {

class RecordBuffer : public RecordSink {
 public:
  using Bucket = std::shared_ptr<const RecordBatch>;

  explicit RecordBuffer(std::size_t capacity) : ring_(capacity) {}

  // Adds the batch as the newest bucket (empty batches are ignored).
  bool Offer(const RecordBatch& batch) override;
  // Adds buckets oldest first; only the last Capacity() are kept.
  void AddBuckets(std::span<const RecordBatch> buckets);

  // Every buffered record, oldest bucket first.
  std::vector<RecordPtr> All() const;
  // Records whose timestamp is not before t.
  std::vector<RecordPtr> Since(Time t) const;
  // Records created (published or loaded) after t.
  std::vector<RecordPtr> CreatedAfter(Time t) const;
  // The records of the newest n buckets, oldest first.
  std::vector<RecordPtr> LastBuckets(std::size_t n) const;
  // The newest record, if any.
  RecordPtr Last() const;
  // The buckets themselves, oldest first (a copy of the pointers only).
  std::vector<Bucket> Buckets() const { return ring_.Snapshot(); }

  std::size_t Capacity() const { return ring_.Capacity(); }
  std::size_t Len() const { return ring_.Len(); }

 private:
  collections::CircularSlice<Bucket> ring_;
};

}  // namespace vyn::datasets
