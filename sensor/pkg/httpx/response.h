// The response side of a handler, and the handler and middleware types.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpx/headers.h"
#include "sensor/pkg/httpx/request.h"

namespace vyn::httpx {

// Writes one response. Used by one thread at a time (the handler's).
//
// Framing is the writer's business: a Content-Length set by the handler is
// announced and enforced (writing more fails; finishing with fewer bytes
// aborts the exchange so the client never takes a short body for a whole
// one). Without one, a response that is still fully buffered when the
// handler returns gets an exact Content-Length; a longer one is streamed
// (chunked on HTTP/1.1, DATA frames on HTTP/2). HEAD answers carry the
// headers the GET would have, and no body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Response headers; changes after the header was sent have no effect.
  virtual Headers& Header() = 0;
  // Sends the status (once; later calls are ignored). Invalid codes
  // become 500.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes, sending WriteHeader(200) first if needed. Blocks
  // while the peer is slow to read (back-pressure). Fails when the client
  // is gone, the write deadline passed, the status or method allows no
  // body, or the declared length would be exceeded.
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered now (the header too).
  virtual Status Flush() = 0;
  // Ends the exchange abnormally: on HTTP/1 the connection is closed without
  // the rest of the body, on HTTP/2 the stream is reset.
  virtual void Abort() = 0;
  // The status sent or about to be sent; 0 before WriteHeader/Write.
  virtual int StatusCode() const = 0;
  virtual bool HeaderWritten() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Wraps h with each middleware in list order, each wrapping the result of
// the previous one: at request time the last element runs first.
Handler Chain(Handler h, std::span<const Middleware> middlewares);
Handler Chain(Handler h, std::initializer_list<Middleware> middlewares);

// "OK", "Not Found", ...; "" for codes without a standard text.
std::string_view StatusText(int status);
// True when a response with this status carries no body (1xx, 204, 304).
bool StatusForbidsBody(int status);

// A plain-text error: the message and a newline, "text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff".
void WritePlainError(ResponseWriter& w, int status, std::string_view message);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
Handler NotFoundHandler();

}  // namespace vyn::httpx
