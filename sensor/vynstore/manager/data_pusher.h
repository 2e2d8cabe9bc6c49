// What the dataset manager needs of a data pusher (the cloud push, a
// configured endpoint, a temporary push).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/vynstore/datasets/pipeline.h"

namespace vyn::datasets {

class RecordBuffer;

class DataPusher {
 public:
  virtual ~DataPusher() = default;
  // Takes a published batch (the pusher keeps only its datasets). Called
  // from the manager's push worker, in publication order.
  virtual Status Push(const RecordBatch& batch) = 0;
  virtual void Start(const Context& ctx) = 0;
  // Stops after a final flush of what is queued.
  virtual Status Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual bool IsExpired() const = 0;

  // Datasets whose buffered records the pusher sends first when it is
  // added to a running manager (empty: no backfill).
  virtual std::vector<std::string> BackfillDatasets() const { return {}; }
  // Called under the manager's lock before the pusher is stored, so that
  // live batches are held back until the backfill has been queued.
  virtual void BeginBackfill() {}
  // Runs on its own task with the buffers of the backfill datasets found.
  virtual void Backfill(std::vector<std::pair<std::string, std::shared_ptr<RecordBuffer>>> /*buffers*/) {}
};

}  // namespace vyn::datasets
