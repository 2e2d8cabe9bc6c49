/*
 * Runs handlers in process. NewRequest builds a Request whose body is a StringBody, and Serve
 * passes it with a ResponseRecorder to InvokeHandler, then collects the result with Finish. The
 * recorder fixes the status and a snapshot of the headers at the first WriteHeader. If the handler
 * never calls it, Write, Flush or Finish call it with 200. A Content-Length in that snapshot caps
 * how many bytes Write accepts, and a shorter body is reported as aborted.
 */
#include "sensor/pkg/httpx/inprocess.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"

namespace vyn::httpx {

Result<std::size_t> StringBody::Read(std::span<char> buf) {
  // With data "hello" and chunk_ 2, reads yield 2, 2, 1, then 0 at the end.
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (chunk_ > 0) n = std::min(n, chunk_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body, RequestOrigin origin) {
  auto t = ParseTarget(target, method);
  if (!t) return Fail(t.error());
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  r.raw_path = std::move(t->raw_path);
  r.path = std::move(t->path);
  r.raw_query = std::move(t->raw_query);
  r.origin = origin;
  r.content_length = static_cast<std::int64_t>(body.size());
  // An empty body leaves r.body unset, while content_length is still 0.
  if (!body.empty()) r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

void ResponseRecorder::WriteHeader(int status) {
  // Only the first call counts; later calls change nothing.
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  // Header changes made after this point never reach the recorded response.
  sent_header_ = header_;
  auto cl = sent_header_.Get("Content-Length");
  if (!cl.empty()) {
    std::int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // Only a whole non-negative decimal counts. "12abc" or "-1" leave declared_ as it was.
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) declared_ = v;
  }
}

Status ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (aborted_) return Failf("http: exchange aborted");
  if (data.empty()) return Ok();
  if (StatusForbidsBody(status_)) return Failf("http: request method or response status code does not allow body");
  // With declared 5 and written 3, a 3-byte write gives 6 > 5, so it is rejected and nothing is
  // counted.
  if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) {
    return Failf("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<std::int64_t>(data.size());
  // For HEAD the bytes count against Content-Length but are not stored.
  if (!head_) body_.append(data);
  return Ok();
}

Status ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  return aborted_ ? Failf("http: exchange aborted") : Ok();
}

RecordedResponse ResponseRecorder::Finish() {
  if (status_ == 0) WriteHeader(200);
  RecordedResponse out;
  out.status = status_;
  out.header = sent_header_;
  out.body = std::move(body_);
  // A body shorter than declared counts as aborted, except for HEAD.
  out.aborted = aborted_ || (declared_ >= 0 && written_ < declared_ && !head_);
  return out;
}

RecordedResponse Serve(const Handler& handler, Request& request) {
  ResponseRecorder rec(request.method == "HEAD");
  InvokeHandler(handler, rec, request);
  return rec.Finish();
}

void InvokeHandler(const Handler& handler, ResponseWriter& w, Request& r) {
  try {
    handler(w, r);
    return;
  } catch (...) {
    auto err = PanicError("http handler", std::current_exception());
    log::Error("http: panic serving", {{"path", r.path}, {"method", r.method}, {"error", err}});
  }
  // Once the header is out the status cannot change, so the exchange is aborted. Otherwise the
  // handler's headers are dropped and a plain 500 is sent.
  if (w.HeaderWritten()) {
    w.Abort();
  } else {
    w.Header().Clear();
    WritePlainError(w, 500, "internal server error");
  }
}

}  // namespace vyn::httpx
