/*
 * Keeps the latest non-zero download and upload rates per network hash, with the time they were
 * recorded, for at most kMaxNetworks networks. Update and Seed write entries under the mutex. Get
 * copies an entry under the lock, then checks its age and the last speed failure outside it.
 * Resolve builds on Get and reports the rates with an age. Seed rebuilds entries from stored
 * records, using only the newest content-test speed record per network.
 */
#include "sensor/vynstore/datasets/speed_cache.h"

#include <algorithm>

#include "sensor/pkg/base/log.h"
#include "sensor/vynstore/datasets/records.h"

namespace vyn::datasets {
namespace {

std::int64_t Ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
std::int64_t UnixMs(Time t) { return Ms(t.time_since_epoch()); }

// A zero rate becomes absent, so it never overwrites a stored rate and never counts as a
// measurement.
std::optional<std::uint32_t> NonZero(std::optional<std::uint32_t> v) { return v && *v != 0 ? v : std::nullopt; }

}  // namespace

void SpeedCache::Update(std::optional<std::uint32_t> download_kbps, std::optional<std::uint32_t> upload_kbps,
                        std::string_view network_hash, Time at) {
  // Rates without a network hash are not cached.
  if (network_hash.empty()) return;
  download_kbps = NonZero(download_kbps);
  upload_kbps = NonZero(upload_kbps);
  if (!download_kbps && !upload_kbps) return;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(network_hash);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxNetworks) {
        // This is a linear scan for the smallest recorded time, so the network measured longest
        // ago is dropped, not the one inserted first.
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          return a.second.recorded < b.second.recorded;
        });
        entries_.erase(oldest);
      }
      it = entries_.emplace(std::string(network_hash), Entry{}).first;
    }
    // An absent rate keeps the entry's earlier value, yet recorded still moves to the new time.
    // For example, after an upload-only update, the old download rate carries the new time.
    if (download_kbps) it->second.download_kbps = download_kbps;
    if (upload_kbps) it->second.upload_kbps = upload_kbps;
    it->second.recorded = at;
  }
  log::Debug("speed cache updated", {{"download_kbps", static_cast<std::int64_t>(download_kbps.value_or(0))},
                                     {"upload_kbps", static_cast<std::int64_t>(upload_kbps.value_or(0))},
                                     {"dim_hash", network_hash}});
}

std::optional<SpeedCache::Entry> SpeedCache::Get(Time failure_time, std::string_view network_hash, Time now) const {
  Entry e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(network_hash);
    if (it == entries_.end()) return std::nullopt;
    e = it->second;
  }
  // An entry exactly kMaxAge old already counts as too old.
  if (now - e.recorded >= kMaxAge) {
    log::Debug("speed cache miss: measurement too old", {{"age", now - e.recorded}});
    return std::nullopt;
  }
  // A measurement at the same instant as the failure counts as superseded.
  if (e.recorded <= failure_time) {
    log::Debug("speed cache miss: superseded by failure",
               {{"recorded_at", UnixMs(e.recorded)}, {"failure_time", UnixMs(failure_time)}});
    return std::nullopt;
  }
  return e;
}

SpeedCache::Resolved SpeedCache::Resolve(Time failure_time, std::string_view network_hash, Duration interval,
                                         Time now) const {
  Resolved out;
  auto e = Get(failure_time, network_hash, now);
  if (!e) return out;
  out.download_kbps = e->download_kbps;
  out.upload_kbps = e->upload_kbps;
  Duration age = now - e->recorded;
  // With a 1 s interval, an age of 400 ms is reported as 0 and an age of 1500 ms as 1500.
  if (age < interval) age = Duration::zero();
  // An entry recorded after now gives a negative age, which is clamped to 0.
  out.age_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(Ms(age), 0));
  return out;
}

void SpeedCache::Seed(std::span<const RecordPtr> records) {
  std::map<std::string, Entry, std::less<>> newest;
  for (const auto& r : records) {
    const auto* s = r ? As<SpeedRecord>(*r) : nullptr;
    if (s == nullptr || !s->Dims() || s->Dims()->Utilization.NetworkState != NetworkState::kContent) continue;
    auto dl = NonZero(s->DownloadKbps);
    auto ul = NonZero(s->UploadKbps);
    if (!dl && !ul) continue;
    std::string hash(s->Dims()->NetworkHash());
    auto it = newest.find(hash);
    const Time at = s->Metadata().Timestamp;
    // Keeps the newest record per hash; of two records with equal timestamps, the first one seen
    // stays.
    if (it == newest.end() || it->second.recorded < at) newest[hash] = Entry{dl, ul, at};
  }
  std::size_t networks = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& [hash, e] : newest) {
      auto existing = entries_.find(hash);
      // A new network enters a full cache only if it is newer than the oldest entry. A hash that
      // is already cached is overwritten whole, including both rates, whichever entry is newer.
      if (existing == entries_.end() && entries_.size() >= kMaxNetworks) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          return a.second.recorded < b.second.recorded;
        });
        if (oldest->second.recorded >= e.recorded) continue;
        entries_.erase(oldest);
      }
      entries_[hash] = e;
      // Counts entries written, not records read.
      ++networks;
    }
  }
  log::Debug("speed cache seeded", {{"networks", static_cast<std::int64_t>(networks)}});
}

std::size_t SpeedCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vyn::datasets
