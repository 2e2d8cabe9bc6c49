/*
 * Holds the shared pieces behind requests and responses: a reusable empty body, the body-too-large
 * sentinel with a bounded whole-body reader, listener names, a request's path values, middleware
 * chaining, status texts and the plain-text error answer that NotFound and the router's 404 and
 * 405 go through.
 */
#include "sensor/pkg/httpx/response.h"

#include <algorithm>

namespace vyn::httpx {

namespace {

class EmptyBodyImpl : public Body {
 public:
  Result<std::size_t> Read(std::span<char>) override { return 0; }
};

}  // namespace

std::shared_ptr<Body> EmptyBody() {
  // One instance, created on first use, is handed to every caller; its Read keeps no state and
  // always reports the end, so sharing it changes nothing between readers.
  static const auto body = std::make_shared<EmptyBodyImpl>();
  return body;
}

const Error& ErrBodyTooLarge() {
  static const Error e = Error::Sentinel("http: request body too large");
  return e;
}

Result<std::string> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf);
    // A read error ends the loop, and the bytes gathered so far are dropped.
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // The limit is checked before appending, so a body of exactly limit bytes passes: with limit
    // 10, reads of 8 then 2 succeed, while 8 then 3 gives 11 and fails without keeping the data.
    if (out.size() + *n > limit) return Fail(ErrBodyTooLarge());
    out.append(buf, *n);
  }
}

std::string_view ListenerKindName(ListenerKind k) {
  switch (k) {
    case ListenerKind::kNone:
      return "none";
    case ListenerKind::kTls:
      return "tls";
    case ListenerKind::kQuic:
      return "quic";
    case ListenerKind::kLocalApi:
      return "local-api";
    case ListenerKind::kMeasure:
      return "measure";
    case ListenerKind::kOther:
      return "other";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "other";
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return {};
}

// A name that is already present is overwritten in place, so each name appears once and keeps its
// first position.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values.emplace_back(std::move(name), std::move(value));
}

Handler Chain(Handler h, std::span<const Middleware> middlewares) {
  // Each middleware wraps what the previous one produced, so the last is outermost: with list {a,
  // b, c}, a request runs c, then b, then a, then h.
  for (const auto& m : middlewares) h = m(std::move(h));
  return h;
}

Handler Chain(Handler h, std::initializer_list<Middleware> middlewares) {
  return Chain(std::move(h), std::span<const Middleware>(middlewares.begin(), middlewares.size()));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

bool StatusForbidsBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void WritePlainError(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.Header();
  // A Content-Length the handler set is removed so the writer does not enforce it against this
  // shorter error body.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  w.WriteHeader(status);
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { WritePlainError(w, 404, "404 page not found"); }

Handler NotFoundHandler() { return NotFound; }

}  // namespace vyn::httpx
