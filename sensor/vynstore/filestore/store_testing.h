// Helpers for the store tests: a test day, numbered records, a scratch
// directory and shell output.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sensor/vynstore/datasets/records.h"

namespace vyn::vynstore::testing {

// Stamps on one test day, in Unix milliseconds.
inline constexpr std::int64_t kDay = 1718668800000;  // 2024-06-18T00:00:00Z
// An offset into the test day; T(1, 30) is kDay plus 5400000. The 60LL keeps the arithmetic in 64
// bits.
inline constexpr std::int64_t T(int h, int m, int s = 0) { return kDay + ((h * 60LL + m) * 60 + s) * 1000; }
inline datasets::Time At(std::int64_t ms) { return datasets::Time(std::chrono::milliseconds(ms)); }

// What a shell command prints on standard output.
inline std::string Sh(const std::string& cmd) {
  std::string out;
  // Gives an empty string if popen fails. Standard error is not captured unless the command
  // redirects it, and the exit status is discarded.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A responsiveness record carrying its number in LagAvgUs.
inline datasets::RecordPtr Numbered(std::int64_t ts_ms, std::uint32_t seq, std::int64_t interval_ms = 1000,
                                    std::string_view key = "responsiveness_1s") {
  // Built once and shared by every record this helper makes.
  static const datasets::DimensionsPtr dims = [] {
    auto d = std::make_shared<datasets::Dimensions>();
    d->Network.NetworkName = "HomeNet";
    return datasets::DimensionsPtr(d);
  }();
  auto r = std::make_shared<datasets::ResponsivenessRecord>();
  // The sequence number rides in LagAvgUs so that Seqs can read the order back.
  r->LagAvgUs = seq;
  r->LagCount = 1;
  datasets::RecordMetadata md;
  md.Timestamp = datasets::Time(std::chrono::milliseconds(ts_ms));
  md.IntervalMs = interval_ms;
  md.Dataset = datasets::DatasetType::kResponsiveness;
  md.DatasetKey = datasets::InternDatasetKey(key);
  r->Finalize(&md);
  r->SetDims(dims);
  return r;
}

inline std::vector<std::uint32_t> Seqs(const std::vector<datasets::RecordPtr>& recs) {
  std::vector<std::uint32_t> out;
  for (const auto& r : recs) {
    // Records of any other type are skipped, so the result can be shorter than recs.
    if (auto* rr = datasets::As<datasets::ResponsivenessRecord>(*r)) out.push_back(rr->LagAvgUs);
  }
  return out;
}

inline std::filesystem::path ScratchDir(std::string_view name) {
  // The process id plus a per-process counter gives every call a fresh directory; anything left at
  // that path is removed first.
  static std::atomic<int> n{0};
  auto p = std::filesystem::temp_directory_path() /
           ("vyn_" + std::string(name) + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

inline int ModeOf(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  // Permission bits only, or -1 when stat fails.
  return st.st_mode & 0777;
}

}  // namespace vyn::vynstore::testing
