/*
 * Tests Debouncer's single run slot and newest-wins pending request, its behaviour under many
 * concurrent push-and-run workers, and DebouncedValue's count and time thresholds driven by a
 * FakeClock.
 */
#include "sensor/pkg/debouncer/debouncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sensor/pkg/base/task.h"

using namespace std::chrono_literals;

namespace vyn::debouncer {
namespace {

TEST(Debouncer, NewestPendingValueWinsAndReplacedOnesAreReported) {
  std::vector<int> debounced;
  auto d = NewDebouncer<int>();
  d->WithOnDebounce([&](const int& v) { debounced.push_back(v); });

  EXPECT_FALSE(d->TryRun());  // idle: nothing to run
  d->Push(1);
  d->Push(2);
  // Push(2) replaced the pending 1, so only 1 is reported.
  EXPECT_EQ(debounced, std::vector<int>{1});

  auto run = d->TryRun();
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, 2);
  // While the slot is held a new request waits, untouched by other workers.
  d->Push(3);
  EXPECT_FALSE(d->TryRun());
  EXPECT_TRUE(d->Pending());
  d->Done();
  EXPECT_EQ(d->TryRun(), 3);
  d->Done();
  EXPECT_FALSE(d->TryRun());
  // 3 was run rather than replaced, so nothing new is reported.
  EXPECT_EQ(debounced, std::vector<int>{1});
}

TEST(Debouncer, SlotIsReleasedWhenTheWorkThrows) {
  Debouncer<> d;
  d.Push({});
  // RunPending's Release guard calls Done while the exception unwinds, so the slot is free again
  // and the next push runs.
  EXPECT_THROW(d.RunPending([](std::monostate&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(d.Running());
  d.Push({});
  int runs = 0;
  d.RunPending([&](std::monostate&) { ++runs; });
  EXPECT_EQ(runs, 1);
}

// The run pattern from many threads at once: one run at a time, and every
// pushed request either runs or is reported as replaced. A request stranded
// in the pending slot after all workers have ended is a lost wake-up.
TEST(Debouncer, EightPushersNeverOverlapRunsOrLoseARequest) {
  auto d = NewDebouncer<int>();
  std::mutex mu;
  std::multiset<int> seen;
  d->WithOnDebounce([&](const int& v) {
    std::lock_guard l(mu);
    seen.insert(v);
  });
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};
  std::atomic<int> runs{0};

  constexpr int kThreads = 8;
  constexpr int kPushes = 300;
  std::vector<std::shared_ptr<Task>> pushers;
  for (int t = 0; t < kThreads; ++t) {
    // Values are t*300+i, so all 2400 requests across the 8 threads are distinct.
    pushers.push_back(Go("pusher", [&, t] {
      std::vector<std::shared_ptr<Task>> workers;
      for (int i = 0; i < kPushes; ++i) {
        d->Push(t * kPushes + i);
        // One worker per push, as in the documented usage; most find the slot busy or nothing
        // pending and return at once.
        workers.push_back(Go("worker", [&] {
          d->RunPending([&](int& v) {
            int now = ++active;
            int prev = max_active.load();
            // compare_exchange_weak reloads prev on failure, so this loop raises max_active to the
            // highest overlap seen.
            while (now > prev && !max_active.compare_exchange_weak(prev, now)) {
            }
            ++runs;
            {
              std::lock_guard l(mu);
              seen.insert(v);
            }
            --active;
          });
        }));
        // Joining the oldest worker keeps at most 16 outstanding per pusher.
        if (workers.size() > 16) {
          workers.front()->Join();
          workers.erase(workers.begin());
        }
      }
      for (auto& w : workers) w->Join();
    }));
  }
  for (auto& p : pushers) p->Join();

  EXPECT_EQ(max_active.load(), 1);
  // With every worker joined, a request left pending here would be one no worker ever saw.
  EXPECT_FALSE(d->Pending());
  EXPECT_FALSE(d->Running());
  // Each value lands in seen either when run or when reported as replaced; 2400 entries with no
  // duplicates means every request is counted exactly once.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPushes));
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), seen.size());  // each exactly once
  EXPECT_GT(runs.load(), 0);
}

struct UpdateStep {
  std::string value;
  Duration after{0};  // fake time that passes before this update
  bool accepted;
};

// count and interval go to WithCount and WithDuration; final_value is the expected Value after all
// steps.
struct DebouncedCase {
  const char* name;
  int count;
  Duration interval;
  std::vector<UpdateStep> steps;
  std::string final_value;
};
// Lets gtest print a failing case by its name.
void PrintTo(const DebouncedCase& c, std::ostream* os) { *os << c.name; }

class DebouncedValueTest : public testing::TestWithParam<DebouncedCase> {};

TEST_P(DebouncedValueTest, AcceptsOnlyRepeatedSightings) {
  const auto& c = GetParam();
  auto clock = std::make_shared<FakeClock>();
  DebouncedValue<std::string> v("init", clock);
  v.WithCount(c.count).WithDuration(c.interval);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    // Time is advanced before each update, so after is the gap since the previous one.
    clock->Advance(c.steps[i].after);
    EXPECT_EQ(v.Update(c.steps[i].value), c.steps[i].accepted) << "step " << i;
  }
  EXPECT_EQ(v.Value(), c.final_value);
}

// interval_must_pass: sightings at 0, 5, 9 and 10 seconds, and only the last reaches 10s.
// count_and_interval_both_needed: after 20s the count is just 2, so the third sighting is the one
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebouncedValueTest,
    testing::Values(
        DebouncedCase{
            "first_sighting_never_accepted", 0, 0s, {{"a", 0s, false}, {"a", 0s, true}, {"a", 0s, false}}, "a"},
        DebouncedCase{"count_two_needs_two_in_a_row", 2, 0s, {{"a", 0s, false}, {"a", 0s, true}}, "a"},
        DebouncedCase{"changing_candidate_restarts_count",
                      2,
                      0s,
                      {{"a", 0s, false}, {"b", 0s, false}, {"a", 0s, false}, {"b", 0s, false}},
                      "init"},
        DebouncedCase{"stable_value_discards_candidate",
                      2,
                      0s,
                      {{"a", 0s, false}, {"init", 0s, false}, {"a", 0s, false}, {"a", 0s, true}},
                      "a"},
        DebouncedCase{
            "interval_must_pass", 0, 10s, {{"a", 0s, false}, {"a", 5s, false}, {"a", 4s, false}, {"a", 1s, true}}, "a"},
        DebouncedCase{
            "count_and_interval_both_needed", 3, 10s, {{"a", 0s, false}, {"a", 20s, false}, {"a", 0s, true}}, "a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DebouncedValue, ResetMakesTheCandidateStartAgain) {
  auto clock = std::make_shared<FakeClock>();
  DebouncedValue<int> count(0, clock);
  count.WithCount(2);
  EXPECT_FALSE(count.Update(1));
  // Reset zeroes the count, so the next 1 counts as the first sighting and the one after reaches
  // 2.
  count.Reset();
  EXPECT_FALSE(count.Update(1));  // the first sighting since the reset
  EXPECT_TRUE(count.Update(1));

  DebouncedValue<int> timed(0, clock);
  timed.WithDuration(10s);
  EXPECT_FALSE(timed.Update(1));
  clock->Advance(20s);
  // The 20s before Reset do not count; the time is re-stamped at the next sighting, so 9s later is
  // short and 10s is enough.
  timed.Reset();
  EXPECT_FALSE(timed.Update(1));  // its time starts again here...
  clock->Advance(9s);
  EXPECT_FALSE(timed.Update(1));
  clock->Advance(1s);
  EXPECT_TRUE(timed.Update(1));  // ...and it is still accepted in the end
  EXPECT_EQ(timed.Value(), 1);
}

}  // namespace
}  // namespace vyn::debouncer
