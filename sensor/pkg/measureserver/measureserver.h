// The measurement endpoints other sensors test their throughput against:
// GET/HEAD "/__down?bytes=N" sends N bytes of random data, POST
// "/__up?bytes=N" reads and drops a body of at most N bytes.
//
// The handlers are transport-independent (httpx) and are mounted on the
// sensor API behind MeasureGate; the CORS and PoP layers are those of a
// standalone measurement listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpx/request.h"
#include "sensor/pkg/httpx/response.h"

namespace vyn::measureserver {

inline constexpr std::int64_t kMaxBytes = 1'000'000'000;
inline constexpr Duration kTransferTimeLimit = std::chrono::seconds(20);
// Large transfers running at once, across both handlers sharing a limiter.
inline constexpr int kDefaultMaxTransfers = 8;
// Transfers of at most this many bytes are cheap and do not take a slot.
inline constexpr std::int64_t kUncountedBytes = 64 * 1024;

// The "bytes" query parameter: a decimal integer (an optional "+" allowed)
// from 0 to kMaxBytes. Errors: "missing 'bytes' query parameter", "invalid
// 'bytes' value: %q".
Result<std::int64_t> ParseBytesParam(const httpx::Request& r);

// A cap on concurrent measurement transfers, so that measure traffic cannot
// take every worker of the API it shares a listener with. Beyond the cap a
// transfer is refused at once (503) rather than queued.
class TransferLimiter {
 public:
  explicit TransferLimiter(int max_concurrent) : max_(max_concurrent) {}

  class Slot {
   public:
    Slot(Slot&& o) noexcept : limiter_(o.limiter_) { o.limiter_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class TransferLimiter;
    explicit Slot(TransferLimiter* l) : limiter_(l) {}
    TransferLimiter* limiter_;
  };

  // A slot, or none when all are taken. The limiter must outlive its slots.
  std::optional<Slot> TryAcquire();
  int InUse() const;
  int Max() const { return max_; }

 private:
  mutable std::mutex mu_;
  int max_;
  int in_use_ = 0;
};

struct HandlerOptions {
  // Measures the download's time limit. Default: the system clock.
  std::shared_ptr<Clock> clock;
  Duration time_limit = kTransferTimeLimit;
  // Shared by every handler made from copies of these options. Null: no cap.
  std::shared_ptr<TransferLimiter> limiter = std::make_shared<TransferLimiter>(kDefaultMaxTransfers);
};

httpx::Handler MeasureDownloadHandler(HandlerOptions options = {});
httpx::Handler MeasureUploadHandler(HandlerOptions options = {});

// Lets requests through only while enabled() holds, asked on every request;
// otherwise "404 page not found".
httpx::Middleware MeasureGate(std::function<bool()> enabled);

// True for "https://<label>.<...>.<domain>": an https origin whose host is a
// proper subdomain of domain, with no port, path, user info or other part.
// An empty domain allows nothing.
bool IsAllowedOrigin(std::string_view origin, std::string_view domain);

// The CORS layer of a standalone measurement listener: echoes allowed
// origins, always exposes "Content-Length, X-Vyn-Server-PoP", and answers
// OPTIONS on any path with 204 and the preflight headers.
httpx::Middleware CorsLayer(std::string allowed_origin_domain);

// Sets "X-Vyn-Server-PoP" on every response that passes (when pop is
// non-empty).
httpx::Middleware PoPLayer(std::string pop);

}  // namespace vyn::measureserver
