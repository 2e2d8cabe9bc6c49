// Choosing among the configured pingers.
//
// The pool holds every configured pinger as primary or secondary (https is
// secondary), with skip marks. Selection probes every eligible pinger at
// once and ranks the answers: protocol rank first, then speed; primaries
// are preferred over secondaries.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/anyping/pinger.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"

namespace vyn::anyping {

using SelectionType = std::string;
inline constexpr std::string_view kSelectionPrimary = "primary";
inline constexpr std::string_view kSelectionSecondary = "secondary";

struct PooledPinger {
  SelectionType Type;
  bool SkipNextSelection = false;  // one-shot exclusion
  WallTime SkipUntil{};            // excluded while now is before it; zero: not excluded
  std::shared_ptr<anyping::Pinger> Pinger;
};

struct SelectionResult {
  std::shared_ptr<anyping::Pinger> Pinger;
  int PingCount = 0;
  Duration AvgRTT{};
  Duration MaxRTT{};
  Duration MinRtt{};

  std::string URL() const { return Pinger ? Pinger->URL() : std::string(); }
};

// Collects results from selection tasks; once closed, late tasks can no
// longer add.
class SelectionCandidates {
 public:
  // Ignored once closed, or without a pinger.
  void Add(const SelectionResult& r);
  void Close();
  bool Closed() const;
  std::vector<SelectionResult> Results() const;
  void SetResults(std::vector<SelectionResult> results);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<SelectionResult> results_;
};

struct SelectionOutcome {
  std::optional<SelectionResult> best;
  std::shared_ptr<SelectionCandidates> candidates;
  Error err;
};

// Probes every pinger in parallel (count pings each, one after another);
// waits for the first success, then for the rest up to cutoff. All failing
// gives their errors joined.
SelectionOutcome PingerSelection(const Context& ctx, Duration cutoff, Duration timeout, int count,
                                 const std::vector<std::shared_ptr<Pinger>>& pingers);
// Primaries first; the secondaries (probed meanwhile) only when no primary
// answered. Both failing: "primary: <err>\nsecondary: <err>".
SelectionOutcome PrioritizedPingerSelection(const Context& ctx, Duration cutoff, Duration timeout,
                                            const std::vector<std::shared_ptr<Pinger>>& primaries,
                                            const std::vector<std::shared_ptr<Pinger>>& secondaries);

// The ordering of candidates: a result at least 50 % and more than 20 ms
// slower than another never comes before it (the faster one goes first);
// otherwise the higher protocol rank, then the smaller average, comes
// first. The test is not transitive, so results are placed by a stable
// insertion sort that only applies it pairwise.
bool CandidateBefore(const SelectionResult& a, const SelectionResult& b);
void SortCandidates(std::vector<SelectionResult>& results);

class PingerPool {
 public:
  static constexpr Duration kSelectionCutoff = std::chrono::milliseconds(400);
  static constexpr Duration kSelectionTimeout = std::chrono::seconds(2);
  static constexpr Duration kSelectionRetryTimeout = std::chrono::seconds(10);

  // Builds a pinger per URL (the first failure is returned); entries are
  // keyed by "proto://address", so duplicates collapse (the later wins).
  static Result<std::shared_ptr<PingerPool>> NewPingerPool(const std::vector<std::string>& urls,
                                                           std::vector<Option> options = {},
                                                           std::shared_ptr<Clock> clock = nullptr);
  // A pool of ready pingers (tests, callers that build their own).
  static std::shared_ptr<PingerPool> FromPingers(const std::vector<std::shared_ptr<Pinger>>& pingers,
                                                 std::shared_ptr<Clock> clock = nullptr);

  // https secondary, everything else primary.
  void SetInitialTypes();
  // Unknown URLs are ignored by these.
  void SetSelectionType(std::string_view url, std::string_view type);
  void SetSkipUntil(std::string_view url, WallTime t);
  void SetSkipNext(std::string_view url);
  void ResetSkipNext(std::string_view url);
  // Initial types, and every skip mark cleared.
  void Reset();

  std::optional<PooledPinger> Get(std::string_view url) const;
  std::vector<std::string> URLs() const;

  // Selection over the eligible entries, retried once with the longer
  // timeout after a time-out; the ranked candidates, or null on failure
  // (logged). Consumes SkipNextSelection marks.
  std::shared_ptr<SelectionCandidates> Candidates(const Context& ctx);
  // Every entry not held back by SkipUntil (all of them when every entry
  // is), primaries and secondaries interleaved, each by protocol rank.
  std::shared_ptr<SelectionCandidates> DefaultCandidates() const;

  Duration PingerSelectionCutoff = kSelectionCutoff;
  Duration PingerSelectionTimeout = kSelectionTimeout;
  Duration PingerSelectionRetryTimeout = kSelectionRetryTimeout;

 private:
  explicit PingerPool(std::shared_ptr<Clock> clock);
  void Put(const std::shared_ptr<Pinger>& p);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::vector<std::string> order_;  // first-seen order, for stable listings
  std::map<std::string, PooledPinger, std::less<>> pingers_;
};

}  // namespace vyn::anyping
