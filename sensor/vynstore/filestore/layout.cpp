/*
 * Turns keys, times and file names into the store's path scheme, base/key/day/start plus
 * extension. Keys are checked against a fixed alphabet and length, and file names parse back only
 * in the exact form the writers produce. Windows are sized from a record interval and aligned with
 * a floor that also holds for negative times.
 */
#include "sensor/vynstore/filestore/layout.h"

#include <charconv>

namespace vyn::vynstore {

bool ValidDatasetKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    // Bytes are compared one by one, so any non-ASCII byte falls outside the ranges and is
    // rejected.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Thresholds are inclusive upper bounds: 1000 gives 5 minutes, 1001 gives 30 minutes, and 0 or
// negative gives a day.
std::int64_t WindowLengthMs(std::int64_t interval_ms) {
  constexpr std::int64_t kMinute = 60 * 1000;
  if (interval_ms <= 0) return kDayMs;
  if (interval_ms <= 1000) return 5 * kMinute;
  if (interval_ms <= 5000) return 30 * kMinute;
  if (interval_ms <= kMinute) return 6 * 60 * kMinute;
  return kDayMs;
}

// Integer division truncates toward zero, so a negative t with a remainder steps q down one.
// FloorTo(-1, 300000) gives q 0, then -1, so the result is -300000. A len of 0 or less returns t
// unchanged.
std::int64_t FloorTo(std::int64_t t, std::int64_t len) {
  if (len <= 0) return t;
  std::int64_t q = t / len;
  if (t % len != 0 && t < 0) --q;
  return q * len;
}

std::optional<std::int64_t> ParseMillis(std::string_view text) {
  // Twenty characters is the length of the most negative 64-bit value with its sign; from_chars
  // rejects anything out of range.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  // One spelling per number, so a name maps back to exactly one window.
  if (text != std::to_string(v)) return std::nullopt;
  return v;
}

std::optional<BatchFileName> ParseBatchFileName(std::string_view name) {
  BatchFileName out;
  std::string_view stem;
  if (name.ends_with(kArchiveExt)) {
    stem = name.substr(0, name.size() - kArchiveExt.size());
    out.kind = BatchFileKind::kArchive;
  } else if (name.ends_with(kPendingExt)) {
    stem = name.substr(0, name.size() - kPendingExt.size());
    out.kind = BatchFileKind::kPending;
  } else {
    return std::nullopt;
  }
  // The stem must be the number alone, so "1.jsonl.gz.tmp" matches neither suffix and ".jsonl"
  // leaves an empty stem.
  auto start = ParseMillis(stem);
  if (!start) return std::nullopt;
  out.start = *start;
  return out;
}

// The key is joined as given, so callers must validate it first.
std::filesystem::path DatasetDir(const std::filesystem::path& base, std::string_view key) {
  return base / std::string(key);
}

std::filesystem::path DayDir(const std::filesystem::path& base, std::string_view key, std::int64_t window_start) {
  // The day directory is the window start floored to a day; for example, a start of 90000000 lies
  // in day directory 86400000.
  return DatasetDir(base, key) / std::to_string(FloorTo(window_start, kDayMs));
}

std::filesystem::path PendingPath(const std::filesystem::path& base, std::string_view key, std::int64_t window_start) {
  return DayDir(base, key, window_start) / (std::to_string(window_start) + std::string(kPendingExt));
}

std::filesystem::path ArchivePath(const std::filesystem::path& base, std::string_view key, std::int64_t window_start) {
  return DayDir(base, key, window_start) / (std::to_string(window_start) + std::string(kArchiveExt));
}

}  // namespace vyn::vynstore
