/*
 * Plain arithmetic and state behind the bandwidth engines, kept free of network transfers.
 * ProgressReader batches byte counts into the ByteCounts queue that a monitor drains, and
 * RandomReader produces upload bodies from the shared random block. SizeUploadAttempt sizes a
 * basic upload from a pre-test. RunPeakLadder and PeakTestDuration step through sizes and
 * connection counts, while PeakCounter turns the counts into a rate that leaves out slow start.
 * WaveBuckets splits the counts into time buckets, and WaveStageController uses bucket medians to
 * add or cancel connections.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sensor/pkg/bandwidth/internal.h"
#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/random.h"

namespace vyn::bandwidth {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// --- Byte counts ---------------------------------------------------------

void ByteCounts::DrainStale() {
  // Discards every queued count; the spill is cleared afterwards, so nothing from an earlier test
  // reaches the next monitor.
  while (queue.TryRecv()) {
  }
  spill.store(0);
}

std::int64_t ByteCounts::TakeAll() {
  std::int64_t n = 0;
  while (auto v = queue.TryRecv()) n += *v;
  // `exchange` reads and clears the spill in one step, so a concurrent `fetch_add` lands either in
  // this total or in the next one.
  return n + spill.exchange(0);
}

void ProgressReader::Add(std::int64_t n) {
  // Non-positive counts are ignored, and counts that arrive after Close are dropped.
  if (n <= 0 || closed_) return;
  accumBytes_ += n;
  // With no interval every Add offers. Otherwise Add offers only once `nextReportAt_` is reached,
  // and its default value lets the first count go out at once.
  if (minInterval_ <= Duration::zero() || clock_->SteadyNow() >= nextReportAt_) Offer(false);
}

void ProgressReader::Close() {
  if (closed_) return;
  Offer(true);
  closed_ = true;
}

void ProgressReader::Offer(bool closing) {
  if (accumBytes_ <= 0) return;
  if (counts_->queue.TrySend(accumBytes_)) {
    accumBytes_ = 0;
    // The next report time moves only after a successful send. A failed send leaves it unchanged,
    // so the next Add retries at once.
    if (minInterval_ > Duration::zero()) nextReportAt_ = clock_->SteadyNow() + minInterval_;
    return;
  }
  // A full queue keeps the count here for the next offer; at the end it is
  // parked where the monitor collects it.
  if (closing) {
    // Only the closing offer spills; earlier failed offers keep their bytes in `accumBytes_`.
    counts_->spill.fetch_add(accumBytes_);
    accumBytes_ = 0;
  }
}

std::size_t RandomReader::Read(char* buf, std::size_t cap) {
  if (maxDuration_ > Duration::zero()) {
    const SteadyTime now = clock_->SteadyNow();
    // The time limit starts at the first read, not at construction, so the first read always
    // returns data. A read at exactly `end_` returns 0.
    if (!end_) {
      end_ = now + maxDuration_;
    } else if (now >= *end_) {
      return 0;
    }
  }
  std::size_t n = cap;
  if (maxBytes_ > 0) {
    if (bytes_ >= maxBytes_) return 0;
    // Limits the read to the bytes still allowed: with a 2,500,000-byte limit and a cap of
    // 1,000,003, the reads are 1,000,003, then 1,000,003, then 499,994.
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), maxBytes_ - bytes_));
  }
  const std::string_view block = SharedRandomBlock();
  std::size_t done = 0;
  while (done < n) {
    std::size_t k = std::min(n - done, block.size() - bufferIndex_);
    std::memcpy(buf + done, block.data() + bufferIndex_, k);
    done += k;
    // `bufferIndex_` wraps around the block and persists between reads, so each read continues the
    // cyclic stream where the last one stopped.
    bufferIndex_ = (bufferIndex_ + k) % block.size();
  }
  bytes_ += static_cast<std::int64_t>(n);
  return n;
}

// --- Basic test numbers -------------------------------------------------

double BitsPerSecond(std::int64_t bytes, Duration d) {
  // Returns 0 for a zero or negative duration instead of dividing by it.
  if (d <= Duration::zero()) return 0;
  return static_cast<double>(bytes) * 8.0 / std::chrono::duration<double>(d).count();
}

std::vector<std::int64_t> PretestCandidates(std::int64_t maxBytes) {
  const std::vector<std::int64_t> all = {100'000, 10'000};
  if (maxBytes < 1) return all;
  std::vector<std::int64_t> out;
  for (auto c : all) {
    if (c <= maxBytes) out.push_back(c);
  }
  // When both sizes exceed the byte cap, the pre-test uses the cap itself, for example 5,000.
  if (out.empty()) out.push_back(maxBytes);
  return out;
}

UploadAttempt SizeUploadAttempt(std::int64_t maxBytes, Duration maxDuration, std::int64_t preBytes,
                                Duration preDuration, Duration elapsed) {
  // Exact integer arithmetic in nanoseconds: the rounding to multiples of
  // 100,000 must not be pushed up a step by a floating-point remainder.
  using i128 = __int128;
  // Without a usable pre-test rate the result is not due, with size 0.
  if (preDuration <= Duration::zero() || preBytes <= 0) return {};
  // Can be negative once `elapsed` exceeds `maxDuration`; the clamps below turn that into a target
  // of 0.
  const i128 rem = static_cast<i128>((maxDuration - elapsed).count());
  const i128 pre = preBytes;
  const i128 preNs = preDuration.count();
  const i128 sec = 1'000'000'000;
  // target = max(remaining - 1 s, 0) * rate, as the fraction num / preNs.
  const i128 num = std::max<i128>(rem - sec, 0) * pre;
  // No main attempt when the pre-test already covers the target. For example, 100,000 bytes in 5 s
  // with 5 s left gives 4 s at 20,000 B/s, which is 80,000, not above 100,000.
  if (pre * preNs >= num) return {};
  const i128 step = 100'000;
  // Rounds the target up to a multiple of 100,000. For example, 100,000 bytes in 0.1 s with 9.9 s
  // left gives 8.9 s at 1,000,000 B/s, which is already exactly 8,900,000.
  const i128 roundedTarget = (num + preNs * step - 1) / (preNs * step) * step;
  i128 size = std::max<i128>(rem, 0) * pre / preNs;
  // The full remaining time at the pre-test rate (9,900,000 in that example) bounds the rounded
  // target, so the result is 8,900,000.
  size = std::min(size, roundedTarget);
  // The byte cap counts the pre-test too, so only `maxBytes - preBytes` may be sent: a 5,000,000
  // cap leaves 4,900,000.
  if (maxBytes > 0) size = std::min<i128>(size, std::max<i128>(maxBytes - preBytes, 0));
  UploadAttempt a;
  a.size = static_cast<std::int64_t>(size);
  // Due only when the attempt is larger than the pre-test: a 150,000 cap leaves 50,000, which is
  // not due.
  a.due = a.size > preBytes;
  return a;
}

// --- Vyn peak test -------------------------------------------------------

Duration PeakTestDuration(bool first, std::int64_t size, double maxBandwidth, Duration maxDuration) {
  // The first step, or a step with no rate yet, runs for the configured limit, which may be zero.
  if (first || maxBandwidth <= 0) return maxDuration;
  const double tNs = static_cast<double>(size) * 8.0 / maxBandwidth * 1e9;
  // Short steps get a floor of 1 s: 100,000 bytes at 8 Mbit/s is 0.1 s, so the step runs 1 s.
  if (tNs < 1e9) return seconds(1);
  // The nanosecond count is clamped to 9e18 so the conversion stays inside a 64-bit duration.
  const Duration t(static_cast<Duration::rep>(std::min(tNs, 9e18)));
  if (maxDuration > Duration::zero() && maxDuration < t) return maxDuration;
  auto whole = duration_cast<seconds>(t);
  // Rounds up to whole seconds: 25,000,000 bytes at 80 Mbit/s is 2.5 s, giving 3 s, while 10.0005
  // s stays 10 s.
  if (t - whole >= milliseconds(1)) whole += seconds(1);
  return whole;
}

Status RunPeakLadder(const Context& ctx, const Config& config, const std::vector<std::int64_t>& sizes,
                     const DirectionalTest& step, const std::function<void(std::int64_t size)>& beforeSize,
                     Summary* summary, const ResultCallback& onResult) {
  // Never below 2 connections. The ceiling only drops, and a drop carries over to every later
  // size.
  int ceiling = std::max(config.Connections, 2);
  bool first = true;
  for (std::int64_t size : sizes) {
    // Cancellation is checked only between sizes; a step that has started runs to its own end.
    if (ctx.Done()) break;
    if (beforeSize) beforeSize(size);
    bool anyAbove = false;
    double previous = 0;
    for (int conns = 2; conns <= ceiling; ++conns) {
      // Nothing measured so far and no time limit: no basis for a duration.
      if (!first && summary->MaxBandwidth <= 0 && config.MaxTestDuration <= Duration::zero()) return Ok();
      const Duration d = PeakTestDuration(first, size, summary->MaxBandwidth, config.MaxTestDuration);
      // `first` covers only the very first step of the whole ladder, not the first step of each
      // size.
      first = false;
      auto [r, err] = step(ctx, d, size, conns);
      // A timed-out step is still recorded and reported, but it ends its size at the `break`
      // below.
      if (err && !Is(err, ErrBandwidthTestTimedOut())) return Fail(err);
      r.Connections = conns;
      // Overrides whatever the step reported with the bytes requested over all connections.
      r.BytesAttempted = size * conns;
      summary->Add(r);
      if (onResult) onResult(r);
      if (err) break;
      // Compared after `Add`, so a new best always counts. For example, after 100e6, a result of
      // 90e6 is not above 95e6.
      if (r.Bandwidth > 0.95 * summary->MaxBandwidth) anyAbove = true;
      if (conns >= 3 && r.Bandwidth <= 0.95 * previous) {
        // From 3 connections on, a result at or below 95 % of the previous one lowers the ceiling:
        // 100e6 then 95e6 at 3 connections caps every later size at 2.
        ceiling = std::max(conns - 1, 2);
        break;
      }
      previous = r.Bandwidth;
    }
    // A size with no result above 95 % of the best ends the ladder, including a size cut short by
    // a timeout before any such result.
    if (!anyAbove) break;
  }
  return Ok();
}

void PeakCounter::Add(std::int64_t n, SteadyTime now) {
  // The threshold is checked before `n` is added, so the count that crosses it still belongs to
  // slow start. With a threshold of 1000 and counts of 600, 600, 600, slow start ends at the third
  // count with 1200 ignored.
  if (inSlowStart_ && total_ > threshold_) {
    inSlowStart_ = false;
    slowStartEnded_ = now;
    ignored_ = total_;
  }
  total_ += n;
  if (!inSlowStart_) post_ += n;
}

Result PeakCounter::Finish(SteadyTime now) const {
  Result r;
  r.BytesTransferred = total_;
  // If fewer than max(threshold, minPostBytes) bytes follow slow start, the whole transfer since
  // `began_` is used and no bytes are reported as ignored.
  if (post_ < std::max(threshold_, minPostBytes_)) {
    r.TestDuration = now - began_;
    r.Bandwidth = BitsPerSecond(total_, r.TestDuration);
  } else {
    r.BytesIgnoredInSlowStart = ignored_;
    r.TestDuration = now - slowStartEnded_;
    r.Bandwidth = BitsPerSecond(post_, r.TestDuration);
  }
  return r;
}

// --- Wave test -------------------------------------------------------------

WaveBuckets::WaveBuckets(std::string_view direction, Duration length, SteadyTime monitorStart)
    : direction_(direction), length_(length), monitorStart_(monitorStart) {
  // Download buckets instead open at their first count, in Add.
  if (direction_ == kUpload) bucketStart_ = monitorStart;
}

std::optional<Result> WaveBuckets::Add(std::int64_t n, SteadyTime now) {
  if (!bucketStart_) bucketStart_ = now;
  bytes_ += n;
  total_ += n;
  const Duration age = now - *bucketStart_;
  // A bucket closes only when a count arrives, so its duration is its real age. With a 500 ms
  // length opened at 200 ms, a count at 700 ms closes it with a duration of 500 ms.
  if (age < length_) return std::nullopt;
  Result r;
  r.Direction = direction_;
  r.BytesTransferred = bytes_;
  r.TestDuration = age;
  r.Bandwidth = BitsPerSecond(bytes_, age);
  // The next bucket starts at the closing count's time, and that count's bytes stay in the bucket
  // just closed.
  bucketStart_ = now;
  bytes_ = 0;
  first_ = false;
  return r;
}

std::optional<Result> WaveBuckets::Finish(SteadyTime now) {
  if (bytes_ <= 0) return std::nullopt;
  // If no bucket has closed yet, the age runs from the monitor's start: one count at 200 ms and a
  // finish at 300 ms give 300 ms.
  const SteadyTime start = first_ || !bucketStart_ ? monitorStart_ : *bucketStart_;
  Result r;
  r.Direction = direction_;
  r.BytesTransferred = bytes_;
  r.TestDuration = now - start;
  r.Bandwidth = BitsPerSecond(bytes_, r.TestDuration);
  // Clearing the bytes makes a second Finish return nothing.
  bytes_ = 0;
  return r;
}

std::optional<std::int64_t> AdjustedUploadSize(double bytesPerSecond, std::int64_t current, std::int64_t maxSize) {
  // The negated comparison also rejects NaN.
  if (!(bytesPerSecond > 0)) return std::nullopt;
  const double wanted = std::min(bytesPerSecond * 0.25, static_cast<double>(maxSize));
  // A quarter of a second's bytes, capped at `maxSize`, rounded down to whole millions: 20e6 gives
  // 5,000,000, and 13.9e6 gives 3,475,000, which becomes 3,000,000.
  const auto next = static_cast<std::int64_t>(wanted / 1e6) * 1'000'000;
  // The size only grows, and only by strictly more than 1,000,000: from 2,000,000, 3,000,000 is
  // refused.
  if (next - current > 1'000'000) return next;
  return std::nullopt;
}

void WaveStageController::Finish(Summary* partial) {
  finished_ = true;
  *partial = Summary{};
}

void WaveStageController::Tick(SteadyTime now, bool testEnded, Summary* partial) {
  if (finished_) return;
  if (testEnded) {
    // The end of the test finishes the stages without starting or cancelling any connections.
    Finish(partial);
    return;
  }
  // The stage must be at least `minAge_` old and the partial summary must hold strictly more than
  // `minAge_`: six 0.5 s buckets, 3 s against 3 s, are not enough.
  if (now - stageStart_ < minAge_ || partial->TotalTime <= minAge_) return;
  switch (stage_) {
    case 0:
      addedFour_ = conns_->Start(2);
      // The two-connection summary is kept as the baseline before a fresh summary starts for stage
      // 1.
      baseline_ = *partial;
      *partial = Summary{};
      stage_ = 1;
      stageStart_ = now;
      log::Info("Wave tester added connections", {{"stage", "four"}, {"activeConnections", conns_->Active()}});
      return;
    case 1:
      four_ = *partial;
      // A tie keeps the four connections.
      if (four_.Median() >= baseline_.Median()) {
        log::Info(
            "Four connections outperformed the baseline; keeping them",
            {{"baselineMbps", FormatBandwidth(baseline_.Median())}, {"fourMbps", FormatBandwidth(four_.Median())}});
        addedSix_ = conns_->Start(2);
        *partial = Summary{};
        stage_ = 2;
        stageStart_ = now;
        log::Info("Wave tester added connections", {{"stage", "six"}, {"activeConnections", conns_->Active()}});
        return;
      }
      // Cancels only the two connections that stage 1 added.
      conns_->Cancel(addedFour_);
      log::Info("Four connections underperformed the baseline; reverting",
                {{"baselineMbps", FormatBandwidth(baseline_.Median())}, {"fourMbps", FormatBandwidth(four_.Median())}});
      Finish(partial);
      return;
    default: {
      const Summary& six = *partial;
      // Six connections are kept on a tie with four; the stages end either way.
      if (six.Median() < four_.Median()) {
        conns_->Cancel(addedSix_);
        log::Info("Six connections underperformed four; reducing load",
                  {{"sixMbps", FormatBandwidth(six.Median())}, {"fourMbps", FormatBandwidth(four_.Median())}});
      } else {
        log::Info("Six connections outperformed four; keeping them",
                  {{"sixMbps", FormatBandwidth(six.Median())}, {"fourMbps", FormatBandwidth(four_.Median())}});
      }
      Finish(partial);
      return;
    }
  }
}

}  // namespace vyn::bandwidth
