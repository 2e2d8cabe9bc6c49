// Calling handlers without a network: the path the HTTP bridge, teleport
// and unit tests use. The recorder keeps the writer's rules (declared
// lengths, HEAD, bodiless statuses), so a handler behaves the same here as
// on a listener.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpx/request.h"
#include "sensor/pkg/httpx/response.h"

namespace vyn::httpx {

// A body served from memory, optionally in pieces of at most chunk bytes
// (to exercise readers that must loop).
class StringBody : public Body {
 public:
  explicit StringBody(std::string data, std::size_t chunk = 0) : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A request as an in-process entry point builds it: origin as given, no
// connection, a body from memory (Content-Length set). The target is a path
// with an optional query; an unparsable one is an error.
Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body = {},
                           RequestOrigin origin = RequestOrigin::kInProcessLocal);

struct RecordedResponse {
  int status = 0;
  Headers header;
  std::string body;
  // The exchange was aborted (explicitly, or by finishing short of the
  // declared length): a client would have seen a broken response.
  bool aborted = false;
};

class ResponseRecorder : public ResponseWriter {
 public:
  explicit ResponseRecorder(bool head = false) : head_(head) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  void Abort() override { aborted_ = true; }
  int StatusCode() const override { return status_; }
  bool HeaderWritten() const override { return status_ != 0; }

  // Completes the exchange as a listener would when the handler returns.
  RecordedResponse Finish();

 private:
  bool head_;
  Headers header_;
  Headers sent_header_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string body_;
  bool aborted_ = false;
};

// Runs the handler on this thread through the same guard the listeners use
// and returns what it answered.
RecordedResponse Serve(const Handler& handler, Request& request);

// Calls the handler; an exception that escapes it becomes a 500 (or an
// abort when the header already went out) and a log line. Listeners and
// in-process entry points call handlers only through this.
void InvokeHandler(const Handler& handler, ResponseWriter& w, Request& r);

}  // namespace vyn::httpx
