/*
 * Registers method-and-path patterns as parsed routes and dispatches each request to the most
 * specific matching one. Handle splits a pattern into an optional method and unescaped segments,
 * rejecting malformed patterns and exact duplicates of earlier routes; ServeHTTP splits the
 * request's raw path, unescapes each segment, compares it with every route in turn and answers 404
 * or 405 itself when none fits. AsHandler freezes a copy of the route list, so later registrations
 * do not reach a handler already built.
 */
#include "sensor/pkg/httpx/router.h"

#include <algorithm>
#include <set>

#include "sensor/pkg/httpx/url.h"

namespace vyn::httpx {

namespace {

bool ValidWildcardName(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    // A name starts with a letter or underscore and may contain digits after that, so "x1" passes
    // and "1x" fails.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// "/a/b" -> {"a","b"}; "/" -> {}; "/a/" -> {"a",""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // Any input of length 0 or 1 gives no segments; both callers first check that the path begins
  // with '/'.
  if (path.size() <= 1) return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

Status Router::Handle(std::string_view pattern, Handler handler) {
  if (!handler) return Failf("pattern {:?}: nil handler", std::string(pattern));
  auto route = std::make_shared<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  std::string_view path = pattern;
  // Only the first blank splits: "GET /a" is method "GET" and path "/a"; with no blank the whole
  // text is the path and the route answers any method.
  auto blank = pattern.find(' ');
  if (blank != std::string_view::npos) {
    route->method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
    if (!ValidHeaderName(route->method)) return Failf("pattern {:?}: bad method", std::string(pattern));
  }
  if (path.empty() || path.front() != '/') return Failf("pattern {:?}: path must begin with /", std::string(pattern));
  std::set<std::string_view> names;
  for (auto seg : SplitPath(path)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      auto name = seg.substr(1, seg.size() - 2);
      if (!ValidWildcardName(name)) return Failf("pattern {:?}: bad wildcard name", std::string(pattern));
      if (!names.insert(name).second) return Failf("pattern {:?}: duplicate wildcard name", std::string(pattern));
      route->segments.push_back({std::string(name), true});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return Failf("pattern {:?}: bad wildcard segment", std::string(pattern));
      }
      // Literals are unescaped once here, so they compare directly with request segments unescaped
      // the same way in ServeHTTP.
      auto lit = PathUnescape(seg);
      if (!lit) return Failf("pattern {:?}: {}", std::string(pattern), lit.error());
      route->segments.push_back({std::move(*lit), false});
    }
  }
  // Two routes conflict when method and segment count agree and, position by position, both are
  // wildcards or equal literals; wildcard names do not count, so "GET /a/{y}" clashes with "GET
  // /a/{x}" but "GET /a/b" does not.
  for (const auto& other : routes_) {
    if (other->method != route->method || other->segments.size() != route->segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < route->segments.size() && same; ++i) {
      const auto& a = route->segments[i];
      const auto& b = other->segments[i];
      same = a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
    }
    if (same) return Failf("pattern {:?} conflicts with {:?}", std::string(pattern), other->pattern);
  }
  routes_.push_back(std::move(route));
  return Ok();
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // The raw path is split before unescaping so an escaped slash stays inside its segment: "a%2Fb"
  // becomes the single segment "a/b".
  std::string_view raw_path = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
  if (raw_path.empty() || raw_path.front() != '/') {
    NotFound(w, r);
    return;
  }
  auto raw_segments = SplitPath(raw_path);
  std::vector<std::string> segments;
  segments.reserve(raw_segments.size());
  for (auto s : raw_segments) {
    auto d = PathUnescape(s);
    if (!d) {
      NotFound(w, r);
      return;
    }
    segments.push_back(std::move(*d));
  }

  auto path_matches = [&](const Route& route) {
    if (route.segments.size() != segments.size()) return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& seg = route.segments[i];
      if (seg.wildcard) {
        // Wildcards refuse empty, "." and ".." values, so a pattern "/d/{x}" does not match
        // "/d/..".
        if (segments[i].empty() || segments[i] == "." || segments[i] == "..") return false;
      } else if (seg.text != segments[i]) {
        return false;
      }
    }
    return true;
  };
  auto method_matches = [&](const Route& route) {
    return route.method.empty() || route.method == r.method || (r.method == "HEAD" && route.method == "GET");
  };
  // True when a is more specific than b (both match the same path).
  auto more_specific = [&](const Route& a, const Route& b) {
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
      // The first position where one route has a literal and the other a wildcard decides: for
      // "/a/b", "GET /a/b" beats "GET /a/{x}".
      if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
    }
    // Equal shapes fall back to the method: an exact match ranks 2, a GET route serving a HEAD
    // request ranks 1, a method-less route 0.
    auto rank = [&](const Route& x) { return x.method == r.method ? 2 : (x.method.empty() ? 0 : 1); };
    return rank(a) > rank(b);
  };

  const Route* best = nullptr;
  std::set<std::string> allowed;
  bool path_known = false;
  for (const auto& route : routes_) {
    if (!path_matches(*route)) continue;
    path_known = true;
    if (!method_matches(*route)) {
      // Routes with the right path but another method feed the Allow list; a std::set keeps it
      // sorted and without duplicates, and GET also offers HEAD.
      allowed.insert(route->method);
      if (route->method == "GET") allowed.insert("HEAD");
      continue;
    }
    // A route that is not strictly more specific leaves the earlier choice in place.
    if (!best || more_specific(*route, *best)) best = route.get();
  }
  if (!best) {
    if (!path_known) {
      NotFound(w, r);
      return;
    }
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    // Allow is set before WritePlainError sends the header, after which header changes have no
    // effect.
    w.Header().Set("Allow", allow);
    WritePlainError(w, 405, "Method Not Allowed");
    return;
  }
  r.pattern = best->pattern;
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    // Wildcard values are taken from the unescaped request segments at the same positions.
    if (best->segments[i].wildcard) r.SetPathValue(best->segments[i].text, segments[i]);
  }
  best->handler(w, r);
}

Handler Router::AsHandler() const {
  auto snapshot = std::make_shared<const Router>(*this);
  return [snapshot](ResponseWriter& w, Request& r) { snapshot->ServeHTTP(w, r); };
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r->pattern);
  return out;
}

}  // namespace vyn::httpx
