/*
 * Serves measurement transfers. The download handler streams a requested number of bytes from a
 * shared random block, and the upload handler reads and counts a posted body; both take the size
 * from ParseBytesParam. A TransferLimiter caps concurrent large transfers: TryAcquire hands out a
 * Slot whose destructor gives the count back, so the slot is held as long as the handler's local
 * lives. Middlewares hide the endpoints when they are disabled, add CORS headers for https
 * subdomains of one domain, and tag responses with a PoP name.
 */
#include "sensor/pkg/measureserver/measureserver.h"

#include <algorithm>
#include <vector>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/quote.h"
#include "sensor/pkg/base/random.h"
#include "sensor/pkg/httpx/json.h"

namespace vyn::measureserver {

namespace {

constexpr std::size_t kUploadReadSize = 256 * 1024;

bool HostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A slot when the transfer is large enough to count and one is free; an
// answered 503 (and nullopt with *refused set) when none is.
std::optional<TransferLimiter::Slot> TakeSlot(const HandlerOptions& o, std::int64_t bytes, httpx::ResponseWriter& w,
                                              bool* refused) {
  *refused = false;
  // Transfers of kUncountedBytes or less, and every transfer when there is no limiter, run without
  // a slot, so nullopt by itself does not mean refused.
  if (!o.limiter || bytes <= kUncountedBytes) return std::nullopt;
  auto slot = o.limiter->TryAcquire();
  if (!slot) {
    *refused = true;
    log::Debug("measure server - busy, transfer refused", {{"bytes", bytes}});
    w.Header().Set("Retry-After", "1");
    httpx::WritePlainError(w, 503, "measure server busy");
  }
  return slot;
}

}  // namespace

Result<std::int64_t> ParseBytesParam(const httpx::Request& r) {
  std::string text = r.Query().Get("bytes");
  if (text.empty()) return Failf("missing 'bytes' query parameter");
  auto invalid = [&] { return Failf("invalid 'bytes' value: {}", Quote(text)); };
  std::string_view digits = text;
  // One leading '+' is accepted; a '-' or any other non-digit makes the value invalid.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  // Leading zeros do not change the value; only the significant digits
  // can overflow.
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // At most ten significant digits keep n below 10^10, well inside int64, before kMaxBytes is
  // checked. For example, '+007' parses as 7.
  if (digits.size() > 10) return invalid();
  std::int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  if (n > kMaxBytes) return invalid();
  return n;
}

TransferLimiter::Slot::~Slot() {
  if (!limiter_) return;
  std::lock_guard lock(limiter_->mu_);
  // Each Slot that holds a limiter gives back one unit of in_use_ when it is destroyed.
  --limiter_->in_use_;
}

std::optional<TransferLimiter::Slot> TransferLimiter::TryAcquire() {
  std::lock_guard lock(mu_);
  if (in_use_ >= max_) return std::nullopt;
  ++in_use_;
  return Slot(this);
}

int TransferLimiter::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

httpx::Handler MeasureDownloadHandler(HandlerOptions o) {
  if (!o.clock) o.clock = SystemClock();
  return [o](httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      httpx::WritePlainError(w, 405, "method not allowed");
      return;
    }
    auto bytes = ParseBytesParam(r);
    if (!bytes) {
      httpx::WritePlainError(w, 400, bytes.error().Message());
      return;
    }
    bool head = r.method == "HEAD";
    bool refused = false;
    // HEAD sends no body, so it asks for a slot as a zero-byte transfer. The slot must stay in
    // scope until the body is sent, because destroying it frees the count.
    auto slot = TakeSlot(o, head ? 0 : *bytes, w, &refused);
    if (refused) return;
    log::Debug("measure server - received download request", {{"bytes", *bytes}});
    auto& h = w.Header();
    h.Set("Cache-Control", "no-store, no-cache, must-revalidate, proxy-revalidate");
    h.Set("Pragma", "no-cache");
    h.Set("Expires", "0");
    h.Set("Content-Type", "application/octet-stream");
    h.Set("Content-Length", std::to_string(*bytes));
    w.WriteHeader(200);
    if (head || *bytes == 0) return;

    const auto block = SharedRandomBlock();
    const SteadyTime end = o.clock->SteadyNow() + o.time_limit;
    std::int64_t left = *bytes;
    std::size_t pos = 0;
    while (left > 0) {
      // The limit is checked before each write, so a slow client can run past it by at most one
      // write.
      if (o.clock->SteadyNow() >= end || r.ctx.Done()) break;
      // Each write takes what is left of the block from pos and then wraps to the start; for
      // example, a 4-byte block and 10 bytes go out as 4, 4 and 2.
      std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(left), block.size() - pos);
      if (!w.Write(block.substr(pos, take))) break;
      left -= static_cast<std::int64_t>(take);
      pos = (pos + take) % block.size();
    }
    if (left > 0) {
      // Cut short (time limit, client gone): the body must not pass for a
      // complete one, so the exchange is aborted rather than ended.
      w.Abort();
    }
  };
}

httpx::Handler MeasureUploadHandler(HandlerOptions o) {
  return [o](httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.method != "POST") {
      httpx::WritePlainError(w, 405, "method not allowed");
      return;
    }
    auto bytes = ParseBytesParam(r);
    if (!bytes) {
      httpx::WritePlainError(w, 400, bytes.error().Message());
      return;
    }
    bool refused = false;
    auto slot = TakeSlot(o, *bytes, w, &refused);
    if (refused) return;
    log::Debug("measure server - received upload request", {{"bytes", *bytes}});

    // The buffer is at most kUploadReadSize and at least one byte, even when bytes is 0.
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(kUploadReadSize, *bytes + 1)));
    std::int64_t received = 0;
    int status = 200;
    bool ended = false;
    while (received < *bytes) {
      auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), *bytes - received));
      auto n = r.body->Read(std::span<char>(buf.data(), want));
      if (!n) {
        status = 400;
        break;
      }
      // A read of zero ends the body early; the answer is still 200, with received below expected.
      if (*n == 0) {
        ended = true;
        break;
      }
      received += static_cast<std::int64_t>(*n);
    }
    if (status == 200 && !ended) {
      // Exactly the limit so far: one more byte means the body is too large.
      char probe;
      auto n = r.body->Read(std::span<char>(&probe, 1));
      if (!n) {
        status = 400;
      } else if (*n > 0) {
        status = 413;
      }
    }
    w.Header().Set("Content-Type", "application/json");
    // On 400 or 413 the body may be left partly unread, so an HTTP/1 connection is closed instead
    // of reused.
    if (status != 200 && r.proto_major == 1) w.Header().Set("Connection", "close");
    nlohmann::ordered_json body = {{"received", received}, {"expected", *bytes}};
    httpx::WriteJson(w, status, body);
  };
}

httpx::Middleware MeasureGate(std::function<bool()> enabled) {
  return [enabled = std::move(enabled)](httpx::Handler next) -> httpx::Handler {
    return [enabled, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
      // An unset or false flag answers as if the route did not exist.
      if (!enabled || !enabled()) {
        httpx::NotFound(w, r);
        return;
      }
      next(w, r);
    };
  };
}

bool IsAllowedOrigin(std::string_view origin, std::string_view domain) {
  static constexpr std::string_view kScheme = "https://";
  if (domain.empty() || origin.size() <= kScheme.size()) return false;
  if (Lower(origin.substr(0, kScheme.size())) != kScheme) return false;
  std::string host = Lower(origin.substr(kScheme.size()));
  std::string dom = Lower(domain);
  if (!std::all_of(host.begin(), host.end(), HostChar) || !std::all_of(dom.begin(), dom.end(), HostChar)) {
    return false;  // a port, path, user info, query or odd byte
  }
  if (dom.front() == '.' || dom.back() == '.' || host.size() <= dom.size() + 1) return false;
  if (host.compare(host.size() - dom.size(), dom.size(), dom) != 0) return false;
  if (host[host.size() - dom.size() - 1] != '.') return false;
  // The '..' search over the whole host rejects an empty label anywhere in it.
  std::string_view sub(host.data(), host.size() - dom.size() - 1);
  // Every label of the subdomain part must be non-empty.
  return !sub.empty() && sub.front() != '.' && host.find("..") == std::string::npos;
}

httpx::Middleware CorsLayer(std::string allowed_origin_domain) {
  return [domain = std::move(allowed_origin_domain)](httpx::Handler next) -> httpx::Handler {
    return [domain, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
      auto& h = w.Header();
      auto origin = r.header.Get("Origin");
      if (IsAllowedOrigin(origin, domain)) {
        // The request's own origin is echoed back, and only when it is allowed; other origins get
        // no allow header, so browsers refuse the cross-origin read.
        h.Set("Access-Control-Allow-Origin", origin);
        h.Set("Timing-Allow-Origin", origin);
      }
      // The answer depends on the Origin header; shared caches must know.
      h.Add("Vary", "Origin");
      h.Set("Access-Control-Expose-Headers", "Content-Length, X-Vyn-Server-PoP");
      // Preflight requests get their answer here and never reach next.
      if (r.method == "OPTIONS") {
        h.Set("Access-Control-Allow-Methods", "GET, POST, HEAD, OPTIONS");
        h.Set("Access-Control-Allow-Headers", "Content-Type");
        h.Set("Access-Control-Max-Age", "600");
        w.WriteHeader(204);
        return;
      }
      next(w, r);
    };
  };
}

httpx::Middleware PoPLayer(std::string pop) {
  return [pop = std::move(pop)](httpx::Handler next) -> httpx::Handler {
    // With no PoP name, next is returned unwrapped and no header is added.
    if (pop.empty()) return next;
    return [pop, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
      w.Header().Set("X-Vyn-Server-PoP", pop);
      next(w, r);
    };
  };
}

}  // namespace vyn::measureserver
