// The request multiplexer: "METHOD /path/{wildcard}" patterns.
//
//  - A pattern is an optional method, a blank and a path of segments. A
//    segment "{name}" matches exactly one non-empty segment (not "." or
//    ".."), whose unescaped value the handler reads with PathValue(name).
//  - Paths match exactly: no cleaning, no trailing-slash subtrees, so a
//    path with "..", "//" or a trailing "/" matches only a pattern written
//    that way. A non-clean path can never reach a route by another name.
//  - A GET pattern also answers HEAD. A pattern without a method answers
//    every method.
//  - Several matching patterns: the one whose first differing segment is a
//    literal wins; with equal paths, the one naming the method wins.
//  - No match for the path: 404 "404 page not found". A path that matches
//    with other methods only: 405 "Method Not Allowed" with "Allow".
//
// Middleware is applied per route by the caller (Chain), not by the router,
// so the router's own 404 and 405 answers carry no route's headers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpx/response.h"

namespace vyn::httpx {

class Router {
 public:
  // Registers a handler. Errors: a malformed pattern, or one that matches
  // exactly the same requests as an earlier one.
  [[nodiscard]] Status Handle(std::string_view pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler over a snapshot of the current routes.
  Handler AsHandler() const;

  // The registered patterns, in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;  // "" = any
    std::vector<Segment> segments;
    Handler handler;
  };
  std::vector<std::shared_ptr<const Route>> routes_;
};

}  // namespace vyn::httpx
