// What the dataset manager needs of a record store.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/error.h"
#include "sensor/vynstore/datasets/record.h"

namespace vyn::datasets {

class RecordSaver {
 public:
  virtual ~RecordSaver() = default;
  // Time of the newest stored record of the dataset; the zero time when
  // there is none.
  virtual Result<Time> LastRecordTime(std::string_view key) = 0;
  // Stored records with timestamps at or after since, oldest window first,
  // stamped with the dataset key and the time of the call as creation time.
  virtual Result<std::vector<RecordPtr>> RecordsSince(std::string_view key, Time since) = 0;
  virtual Status SaveRecords(std::string_view key, std::span<const RecordPtr> records) = 0;
};

}  // namespace vyn::datasets
