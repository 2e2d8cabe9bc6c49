// Pieces of the engines that are plain logic over byte counts and times,
// kept apart from the transfers so that tests can drive them directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/pkg/bandwidth/bandwidth.h"
#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/queue.h"

namespace vyn::bandwidth {

// "http client is nil", "error creating %s request: %w", and the status
// and read errors shared by the engines.
inline constexpr std::string_view kErrHTTPClientNil = "http client is nil";

// --- Byte counts ---------------------------------------------------------

// The byte-count queue between transfers and a monitor. Offers never wait;
// counts that find the queue full stay with their ProgressReader and go out
// with its next offer, and a remainder that still finds it full when the
// reader closes is parked in `spill`, which the monitor collects at the end.
// No count is ever lost.
struct ByteCounts {
  explicit ByteCounts(std::size_t capacity) : queue(capacity) {}
  Queue<std::int64_t> queue;
  std::atomic<std::int64_t> spill{0};

  // Throws away what an earlier test left behind.
  void DrainStale();
  // Everything queued plus the spill, taken now.
  std::int64_t TakeAll();
};

// Counts the bytes of one transfer and offers them to the queue, at most
// every minInterval (each read when 0).
class ProgressReader {
 public:
  ProgressReader(ByteCounts* counts, Duration minInterval, std::shared_ptr<Clock> clock)
      : counts_(counts), minInterval_(minInterval), clock_(std::move(clock)) {}
  ~ProgressReader() { Close(); }
  ProgressReader(const ProgressReader&) = delete;
  ProgressReader& operator=(const ProgressReader&) = delete;

  void Add(std::int64_t n);
  // Offers the remainder. Idempotent.
  void Close();

 private:
  void Offer(bool closing);

  ByteCounts* counts_;
  Duration minInterval_;
  std::shared_ptr<Clock> clock_;
  SteadyTime nextReportAt_{};
  std::int64_t accumBytes_ = 0;
  bool closed_ = false;
};

// An upload body: bytes from the shared block, ending after maxBytes (when
// > 0) or once maxDuration (when > 0) has passed since the first read.
class RandomReader {
 public:
  RandomReader(std::int64_t maxBytes, Duration maxDuration, std::shared_ptr<Clock> clock)
      : maxBytes_(maxBytes), maxDuration_(maxDuration), clock_(std::move(clock)) {}
  // Fills up to cap bytes; 0 at the end of the data.
  std::size_t Read(char* buf, std::size_t cap);
  std::int64_t Bytes() const { return bytes_; }

 private:
  std::int64_t maxBytes_;
  Duration maxDuration_;
  std::shared_ptr<Clock> clock_;
  std::optional<SteadyTime> end_;
  std::int64_t bytes_ = 0;
  std::size_t bufferIndex_ = 0;
};

// --- Basic test numbers -------------------------------------------------

// bytes * 8 / seconds; 0 for a zero duration.
double BitsPerSecond(std::int64_t bytes, Duration d);

// Pre-test sizes: 100,000 then 10,000, those <= maxBytes (maxBytes alone
// when none is; both when maxBytes < 1).
std::vector<std::int64_t> PretestCandidates(std::int64_t maxBytes);

struct UploadAttempt {
  bool due = false;
  std::int64_t size = 0;
};
// The main upload attempt after a pre-test of preBytes in preDuration, with
// `elapsed` of maxDuration used. A non-positive maxBytes sets no byte cap.
UploadAttempt SizeUploadAttempt(std::int64_t maxBytes, Duration maxDuration, std::int64_t preBytes,
                                Duration preDuration, Duration elapsed);

// --- Vyn peak test -------------------------------------------------------

// How long a peak step may run: maxDuration for the first step; then, with
// t = size * 8 / maxBandwidth, 1 s when t < 1 s, t rounded up to whole
// seconds (a remainder under 1 ms dropped) when maxDuration is unset or not
// shorter than t, else maxDuration. Without a bandwidth yet: maxDuration
// (the ladder ends instead when that is unset too).
Duration PeakTestDuration(bool first, std::int64_t size, double maxBandwidth, Duration maxDuration);

// One step of the ladder: `connections` parallel transfers of `size` bytes
// for at most `duration` (no limit of its own when not positive). A Result with ErrBandwidthTestTimedOut is a cut
// short step; any other error fails the test.
using DirectionalTest =
    std::function<std::pair<Result, Error>(const Context& ctx, Duration duration, std::int64_t size, int connections)>;

// The size and connection ladder of the peak test. Adds each step's Result
// to summary and hands it to onResult.
Status RunPeakLadder(const Context& ctx, const Config& config, const std::vector<std::int64_t>& sizes,
                     const DirectionalTest& step, const std::function<void(std::int64_t size)>& beforeSize,
                     Summary* summary, const ResultCallback& onResult);

// The monitor's arithmetic: slow start ends at the first count that finds
// more than `threshold` bytes already counted; what came before is ignored
// when enough came after.
class PeakCounter {
 public:
  PeakCounter(std::int64_t threshold, std::int64_t minPostBytes, SteadyTime began)
      : threshold_(threshold), minPostBytes_(minPostBytes), began_(began) {}
  void Add(std::int64_t n, SteadyTime now);
  Result Finish(SteadyTime now) const;
  std::int64_t Total() const { return total_; }

 private:
  std::int64_t threshold_;
  std::int64_t minPostBytes_;
  SteadyTime began_;
  bool inSlowStart_ = true;
  SteadyTime slowStartEnded_{};
  std::int64_t ignored_ = 0;
  std::int64_t total_ = 0;
  std::int64_t post_ = 0;
};

// --- Wave test -------------------------------------------------------------

// Time buckets of the wave monitor. Downloads open the first bucket with the
// first count, uploads with the monitor. A bucket closes at the first count
// that arrives when it is at least `length` old.
class WaveBuckets {
 public:
  WaveBuckets(std::string_view direction, Duration length, SteadyTime monitorStart);
  // The closed bucket's Result (its `Connections` left 0), if this count
  // closed one.
  std::optional<Result> Add(std::int64_t n, SteadyTime now);
  // The open bucket at the end of the test; none when it holds no bytes.
  std::optional<Result> Finish(SteadyTime now);
  std::int64_t TotalBytes() const { return total_; }

 private:
  std::string direction_;
  Duration length_;
  SteadyTime monitorStart_;
  std::optional<SteadyTime> bucketStart_;
  bool first_ = true;
  std::int64_t bytes_ = 0;
  std::int64_t total_ = 0;
};

// The next upload request size for a measured rate (bytes per second), or
// none when it is not more than 1,000,000 above the current size.
std::optional<std::int64_t> AdjustedUploadSize(double bytesPerSecond, std::int64_t current, std::int64_t maxSize);

// What the stage controller needs of the connection manager.
class WaveConnections {
 public:
  virtual ~WaveConnections() = default;
  virtual std::vector<int> Start(int n) = 0;
  virtual void Cancel(const std::vector<int>& ids) = 0;
  virtual int Active() const = 0;
};

// Steps from 2 to 4 to maybe 6 connections, comparing the median bucket
// bandwidth of each stage with the one before.
class WaveStageController {
 public:
  WaveStageController(WaveConnections* conns, Duration minAge, SteadyTime start)
      : conns_(conns), minAge_(minAge), stageStart_(start) {}
  // `partial` is the monitor's partial summary; the controller swaps in a
  // fresh one when a stage begins or the stages finish.
  void Tick(SteadyTime now, bool testEnded, Summary* partial);
  bool Finished() const { return finished_; }
  int Stage() const { return stage_; }

 private:
  void Finish(Summary* partial);

  WaveConnections* conns_;
  Duration minAge_;
  SteadyTime stageStart_;
  int stage_ = 0;
  bool finished_ = false;
  Summary baseline_;
  Summary four_;
  std::vector<int> addedFour_;
  std::vector<int> addedSix_;
};

}  // namespace vyn::bandwidth
