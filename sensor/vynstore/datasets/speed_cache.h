// The last measured speed per network, so that scores of later seconds can
// include it. Held by the scores and digest datasets.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sensor/pkg/base/clock.h"
#include "sensor/vynstore/datasets/record.h"

namespace vyn::datasets {

class SpeedCache {
 public:
  struct Entry {
    std::optional<std::uint32_t> download_kbps;
    std::optional<std::uint32_t> upload_kbps;
    Time recorded{};
  };
  struct Resolved {
    std::optional<std::uint32_t> download_kbps;
    std::optional<std::uint32_t> upload_kbps;
    std::optional<std::uint64_t> age_ms;  // absent without an entry
  };

  static constexpr std::size_t kMaxNetworks = 5;
  static constexpr std::chrono::hours kMaxAge{24};

  // Takes the present, non-zero rates under the network hash; the other
  // rate of an existing entry is kept. The oldest network is dropped to
  // make room for a sixth.
  void Update(std::optional<std::uint32_t> download_kbps, std::optional<std::uint32_t> upload_kbps,
              std::string_view network_hash, Time at);
  // The entry, unless it is 24 hours old or not newer than the last speed
  // failure.
  std::optional<Entry> Get(Time failure_time, std::string_view network_hash, Time now) const;
  // Rates and age in ms at now; an age below the interval counts as 0.
  Resolved Resolve(Time failure_time, std::string_view network_hash, Duration interval, Time now) const;
  // From stored speed records of content tests: the newest per network.
  void Seed(std::span<const RecordPtr> records);

  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vyn::datasets
