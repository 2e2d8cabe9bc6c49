/*
 * Chooses which pingers to use by probing them in parallel. PingerSelection starts one task per
 * pinger, takes the first success, waits up to a cutoff for more and picks the best of the
 * successes collected in a SelectionCandidates; PrioritizedPingerSelection runs it for primaries
 * and secondaries at once and prefers primaries. PingerPool keeps each URL's pinger with a
 * selection type and skip state, feeds the eligible ones into that selection and sorts the result
 * with CandidateBefore; DefaultCandidates builds an unprobed list from the same state.
 */
#include "sensor/pkg/anyping/pool.h"

#include <algorithm>

#include "sensor/pkg/anyping/pings.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/queue.h"
#include "sensor/pkg/base/task.h"

namespace vyn::anyping {

void SelectionCandidates::Add(const SelectionResult& r) {
  if (!r.Pinger) return;
  std::lock_guard lock(mu_);
  // After Close, results from probes still running are dropped, so the set cannot change once a
  // winner has been picked.
  if (closed_) return;
  results_.push_back(r);
}

void SelectionCandidates::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool SelectionCandidates::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<SelectionResult> SelectionCandidates::Results() const {
  std::lock_guard lock(mu_);
  return results_;
}

void SelectionCandidates::SetResults(std::vector<SelectionResult> results) {
  std::lock_guard lock(mu_);
  results_ = std::move(results);
}

namespace {

struct ProbeOutcome {
  std::optional<SelectionResult> result;
  Error err;
};

}  // namespace

SelectionOutcome PingerSelection(const Context& ctx, Duration cutoff, Duration timeout, int count,
                                 const std::vector<std::shared_ptr<Pinger>>& pingers) {
  if (pingers.empty()) return {};
  // A count of 0 or below still pings once.
  count = std::max(count, 1);
  auto candidates = std::make_shared<SelectionCandidates>();
  // Each task sends exactly one outcome and the queue holds one per pinger, so every outcome fits
  // without a reader, even after this function returns.
  auto outcomes = MakeQueue<ProbeOutcome>(pingers.size());
  for (const auto& pinger : pingers) {
    Go("anyping.select", [pinger, ctx, timeout, count, candidates, outcomes] {
      if (auto st = pinger->ResolveHostname(timeout); !st) {
        log::Debug("pinger selection: resolve failed", {{"address", pinger->Address()}, {"error", st.error()}});
        outcomes->TrySend({std::nullopt, st.error()});
        return;
      }
      Pings pings;
      for (int i = 0; i < count; ++i) {
        auto rtt = pinger->Ping(ctx, timeout);
        if (!rtt) {
          log::Debug("pinger selection: ping failed", {{"address", pinger->Address()}, {"error", rtt.error()}});
          outcomes->TrySend({std::nullopt, rtt.error()});
          return;
        }
        pings.Add(*rtt);
      }
      SelectionResult r{pinger, count, pings.Avg(), pings.Max(), pings.Min()};
      // The result joins the candidates before its outcome is sent, so the first success is
      // already among them when it is read.
      candidates->Add(r);
      outcomes->TrySend({r, Error()});
    });
  }

  // The first success; or every failure.
  std::optional<SelectionResult> first;
  std::vector<Error> errors;
  std::size_t finished = 0;
  const Context forever = Context::Background();
  while (!first && finished < pingers.size()) {
    // This wait has no time limit: it ends only when some outcome arrives, and the loop stops at
    // the first success.
    auto o = outcomes->Recv(forever);
    ++finished;
    if (o->result) {
      first = o->result;
    } else {
      errors.push_back(o->err);
    }
  }
  // With no success, each pinger's failure is joined into one error.
  if (!first) return {std::nullopt, nullptr, Error::Join(std::move(errors))};

  // Give slower pingers up to the cutoff to join the candidates.
  auto [window, stopWindow] = WithTimeout(Context::Background(ctx.GetClock()), cutoff);
  while (finished < pingers.size()) {
    if (WaitAny({outcomes.get(), &window, &ctx}) != 0) break;
    outcomes->TryRecv();
    ++finished;
  }
  stopWindow();
  candidates->Close();

  SelectionResult best = *first;
  for (const auto& c : candidates->Results()) {
    // Zero-average candidates are skipped; otherwise a higher protocol rank wins even when slower,
    // and equal ranks go to the lower average.
    if (c.AvgRTT == Duration::zero()) continue;
    int rc = ProtocolRank(c.Pinger->Protocol());
    int rb = ProtocolRank(best.Pinger->Protocol());
    if (rc > rb || (rc == rb && c.AvgRTT < best.AvgRTT)) best = c;
  }
  return {best, candidates, Error()};
}

SelectionOutcome PrioritizedPingerSelection(const Context& ctx, Duration cutoff, Duration timeout,
                                            const std::vector<std::shared_ptr<Pinger>>& primaries,
                                            const std::vector<std::shared_ptr<Pinger>>& secondaries) {
  auto [secondaryCtx, cancelSecondary] = WithCancel(ctx);
  auto secondaryDone = MakeQueue<SelectionOutcome>(1);
  // Secondaries probe at the same time as primaries, under a child context that is cancelled once
  // the outcome is decided.
  Go("anyping.select2", [secondaryCtx, cutoff, timeout, secondaries, secondaryDone] {
    secondaryDone->TrySend(PingerSelection(secondaryCtx, cutoff, timeout, 1, secondaries));
  });
  SelectionOutcome primary = PingerSelection(ctx, cutoff, timeout, 1, primaries);
  // A primary success is returned at once without waiting for the secondaries.
  if (primary.best && !primary.err) {
    cancelSecondary();
    return primary;
  }
  SelectionOutcome secondary = *secondaryDone->Recv(Context::Background());
  cancelSecondary();
  if (primary.err && secondary.err) {
    return {std::nullopt, nullptr,
            Error::WithCauses(fmt::format("primary: {}\nsecondary: {}", primary.err, secondary.err),
                              {primary.err, secondary.err})};
  }
  // With no secondaries the outcome is empty and the primary's error is returned; when both lists
  // are empty that error is empty too and no best is set.
  if (secondary.best || secondary.err) return secondary;
  return {std::nullopt, nullptr, primary.err};
}

namespace {

// a's average is at least 50 % and more than 20 ms above b's. A zero
// average (nothing measured) is never "much slower", and b's zero average
// is no reason to divide.
bool MuchSlower(const SelectionResult& a, const SelectionResult& b) {
  if (b.AvgRTT <= Duration::zero()) return false;
  auto diff = a.AvgRTT - b.AvgRTT;
  // Example: b at 40 ms and a at 65 ms differ by 25 ms, 62.5 %, so a is much slower; b at 10 ms
  // and a at 25 ms is 150 % but only 15 ms, so it is not.
  double pct = static_cast<double>(diff.count()) / static_cast<double>(b.AvgRTT.count()) * 100;
  return pct >= 50 && diff > std::chrono::milliseconds(20);
}

}  // namespace

bool CandidateBefore(const SelectionResult& a, const SelectionResult& b) {
  if (MuchSlower(a, b)) return false;
  // The other half of the same rule: a much faster result goes first
  // whatever its rank, so a slow one cannot stay ahead of it.
  if (MuchSlower(b, a)) return true;
  int ra = ProtocolRank(a.Pinger ? a.Pinger->Protocol() : "");
  int rb = ProtocolRank(b.Pinger ? b.Pinger->Protocol() : "");
  if (ra != rb) return ra > rb;
  return a.AvgRTT < b.AvgRTT;
}

void SortCandidates(std::vector<SelectionResult>& results) {
  // Insertion sort: x moves only past entries it strictly goes before, so entries where neither
  // goes before the other keep their relative order.
  for (std::size_t i = 1; i < results.size(); ++i) {
    SelectionResult x = results[i];
    std::size_t j = i;
    while (j > 0 && CandidateBefore(x, results[j - 1])) {
      results[j] = results[j - 1];
      --j;
    }
    results[j] = std::move(x);
  }
}

PingerPool::PingerPool(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : SystemClock()) {}

void PingerPool::Put(const std::shared_ptr<Pinger>& p) {
  std::string url = p->URL();
  // Put expects mu_ held. A repeated URL keeps its first position in order_ but replaces the
  // pinger and resets its type and skip state.
  if (!pingers_.contains(url)) order_.push_back(url);
  pingers_[url] = PooledPinger{std::string(kSelectionPrimary), false, WallTime{}, p};
}

Result<std::shared_ptr<PingerPool>> PingerPool::NewPingerPool(const std::vector<std::string>& urls,
                                                              std::vector<Option> options,
                                                              std::shared_ptr<Clock> clock) {
  std::vector<std::shared_ptr<Pinger>> pingers;
  for (const auto& url : urls) {
    auto p = NewPingerFromURL(url, options);
    // The first URL that fails to build fails the whole pool.
    if (!p) return Fail(p.error());
    pingers.push_back(*p);
  }
  return FromPingers(pingers, std::move(clock));
}

std::shared_ptr<PingerPool> PingerPool::FromPingers(const std::vector<std::shared_ptr<Pinger>>& pingers,
                                                    std::shared_ptr<Clock> clock) {
  std::shared_ptr<PingerPool> pool(new PingerPool(std::move(clock)));
  {
    std::lock_guard lock(pool->mu_);
    for (const auto& p : pingers) pool->Put(p);
  }
  // Every pinger is entered as primary first; SetInitialTypes then moves HTTPS ones to secondary
  // and takes mu_ itself, so it runs after the lock above is released.
  pool->SetInitialTypes();
  return pool;
}

void PingerPool::SetInitialTypes() {
  std::lock_guard lock(mu_);
  for (auto& [url, e] : pingers_) {
    e.Type = e.Pinger->Protocol() == kProtocolHTTPS ? kSelectionSecondary : kSelectionPrimary;
  }
}

void PingerPool::SetSelectionType(std::string_view url, std::string_view type) {
  std::lock_guard lock(mu_);
  // Here and in the setters below, unknown URLs are ignored.
  if (auto it = pingers_.find(url); it != pingers_.end()) it->second.Type = std::string(type);
}

void PingerPool::SetSkipUntil(std::string_view url, WallTime t) {
  std::lock_guard lock(mu_);
  if (auto it = pingers_.find(url); it != pingers_.end()) it->second.SkipUntil = t;
}

void PingerPool::SetSkipNext(std::string_view url) {
  std::lock_guard lock(mu_);
  if (auto it = pingers_.find(url); it != pingers_.end()) it->second.SkipNextSelection = true;
}

void PingerPool::ResetSkipNext(std::string_view url) {
  std::lock_guard lock(mu_);
  if (auto it = pingers_.find(url); it != pingers_.end()) it->second.SkipNextSelection = false;
}

void PingerPool::Reset() {
  SetInitialTypes();
  std::lock_guard lock(mu_);
  for (auto& [url, e] : pingers_) {
    e.SkipUntil = WallTime{};
    e.SkipNextSelection = false;
  }
}

std::optional<PooledPinger> PingerPool::Get(std::string_view url) const {
  std::lock_guard lock(mu_);
  auto it = pingers_.find(url);
  if (it == pingers_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> PingerPool::URLs() const {
  std::lock_guard lock(mu_);
  return order_;
}

std::shared_ptr<SelectionCandidates> PingerPool::Candidates(const Context& ctx) {
  log::Debug("getting pinger candidates");
  std::vector<std::shared_ptr<Pinger>> primaries, secondaries;
  Duration cutoff, timeout, retryTimeout;
  {
    std::lock_guard lock(mu_);
    const WallTime now = clock_->Now();
    for (const auto& url : order_) {
      auto& e = pingers_.at(url);
      // SkipNextSelection is one-shot: the pinger sits out this selection and the flag is cleared,
      // so it takes part again next time.
      if (e.SkipNextSelection) {
        e.SkipNextSelection = false;
        continue;
      }
      // A zero SkipUntil means no hold; otherwise the pinger is left out until the clock reaches
      // it.
      if (e.SkipUntil != WallTime{} && now < e.SkipUntil) continue;
      (e.Type == kSelectionSecondary ? secondaries : primaries).push_back(e.Pinger);
    }
    // The selection settings are copied under the lock, so the probing runs without holding mu_.
    cutoff = PingerSelectionCutoff;
    timeout = PingerSelectionTimeout;
    retryTimeout = PingerSelectionRetryTimeout;
  }
  auto out = PrioritizedPingerSelection(ctx, cutoff, timeout, primaries, secondaries);
  // Only a timeout failure, with ctx still live, earns one retry with retryTimeout; any other
  // error ends the selection.
  if (out.err && isTimeoutError(out.err) && !ctx.Done()) {
    log::Warn("pinger selection failed, retrying with longer timeout", {{"error", out.err}, {"timeout", retryTimeout}});
    out = PrioritizedPingerSelection(ctx, cutoff, retryTimeout, primaries, secondaries);
  }
  if (out.err) {
    log::Error("error selecting pinger", {{"error", out.err}});
    return nullptr;
  }
  // An empty pool gives no error and no candidates, and ends here.
  if (!out.candidates) {
    log::Warn("PrioritizedPingerSelection candidates are nil");
    return nullptr;
  }
  auto results = out.candidates->Results();
  // The stored candidates are replaced by their sorted order, best first.
  SortCandidates(results);
  out.candidates->SetResults(std::move(results));
  return out.candidates;
}

std::shared_ptr<SelectionCandidates> PingerPool::DefaultCandidates() const {
  std::vector<SelectionResult> primaries, secondaries;
  {
    std::lock_guard lock(mu_);
    const WallTime now = clock_->Now();
    // A pinger is held while a nonzero SkipUntil lies in the future; SkipNextSelection is neither
    // read nor cleared here.
    auto held = [&](const PooledPinger& e) { return e.SkipUntil != WallTime{} && now < e.SkipUntil; };
    bool anyFree = std::any_of(pingers_.begin(), pingers_.end(), [&](const auto& kv) { return !held(kv.second); });
    for (const auto& url : order_) {
      const auto& e = pingers_.at(url);
      // Held pingers are left out only while some pinger is free; when all are held, every pinger
      // is listed.
      if (anyFree && held(e)) continue;
      (e.Type == kSelectionSecondary ? secondaries : primaries).push_back(SelectionResult{e.Pinger});
    }
  }
  auto byRank = [](const SelectionResult& a, const SelectionResult& b) {
    return ProtocolRank(a.Pinger->Protocol()) > ProtocolRank(b.Pinger->Protocol());
  };
  std::stable_sort(primaries.begin(), primaries.end(), byRank);
  std::stable_sort(secondaries.begin(), secondaries.end(), byRank);
  std::vector<SelectionResult> merged;
  // Each list is sorted by rank, higher first, keeping pool order among equals, then the two are
  // interleaved: primaries P1, P2, P3 and secondary S1 give P1, S1, P2, P3.
  for (std::size_t i = 0; i < std::max(primaries.size(), secondaries.size()); ++i) {
    if (i < primaries.size()) merged.push_back(primaries[i]);
    if (i < secondaries.size()) merged.push_back(secondaries[i]);
  }
  auto out = std::make_shared<SelectionCandidates>();
  // The results carry only pingers; their counts and RTTs stay at their defaults.
  out->SetResults(std::move(merged));
  return out;
}

}  // namespace vyn::anyping
