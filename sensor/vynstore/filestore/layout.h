// Names and arithmetic of the store's directory tree.
//
// Everything that turns outside text (dataset keys, directory and file
// names read back from disk) into a path goes through here, so the checks
// live in one place. Times are Unix milliseconds; windows are aligned to
// UTC multiples of their length with floor division.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::vynstore {

inline constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
inline constexpr std::string_view kLockFileName = "filestore.lock";
inline constexpr std::string_view kCatalogFileName = "catalog.json";
inline constexpr std::string_view kPendingExt = ".jsonl";
inline constexpr std::string_view kArchiveExt = ".jsonl.gz";
// Lines longer than this are not read back (and not written).
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Dataset keys become directory names: only [a-z0-9_], 1 to 128 bytes.
bool ValidDatasetKey(std::string_view key);

// The window length for a record interval: 0 (per-measurement) 24 h,
// <= 1 s 5 min, <= 5 s 30 min, <= 1 min 6 h, longer 24 h.
std::int64_t WindowLengthMs(std::int64_t interval_ms);
// Floor of t to a multiple of len (also for instants before 1970).
std::int64_t FloorTo(std::int64_t t, std::int64_t len);

// A decimal, optionally negative, 64-bit number and nothing else.
std::optional<std::int64_t> ParseMillis(std::string_view text);

enum class BatchFileKind { kPending, kArchive };
struct BatchFileName {
  std::int64_t start = 0;
  BatchFileKind kind = BatchFileKind::kPending;
};
// "<start>.jsonl" or "<start>.jsonl.gz"; anything else is not a batch file.
std::optional<BatchFileName> ParseBatchFileName(std::string_view name);

// Paths below a store base directory. The key must have passed
// ValidDatasetKey.
std::filesystem::path DatasetDir(const std::filesystem::path& base, std::string_view key);
std::filesystem::path DayDir(const std::filesystem::path& base, std::string_view key, std::int64_t window_start);
std::filesystem::path PendingPath(const std::filesystem::path& base, std::string_view key, std::int64_t window_start);
std::filesystem::path ArchivePath(const std::filesystem::path& base, std::string_view key, std::int64_t window_start);

}  // namespace vyn::vynstore
