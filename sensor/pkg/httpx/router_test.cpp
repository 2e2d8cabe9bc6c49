/*
 * Exercises the router, middleware chaining, request values, the in-process recorder, target and
 * query parsing, header handling and JSON encoding without a network. Each request is built with
 * NewRequest and run through Serve, so responses pass through the same writer rules and exception
 * guard as on a listener, and the tests check status, headers, body and, for the recorder, whether
 * the exchange was aborted.
 */
#include "sensor/pkg/httpx/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/httpx/inprocess.h"
#include "sensor/pkg/httpx/json.h"
#include "sensor/pkg/httpx/url.h"

namespace vyn::httpx {
namespace {

// A handler that answers with its own name and the path values it saw.
Handler Named(std::string name) {
  // The body is the handler's name followed by " key=value" for each path value, so a case can
  // tell which route ran and what its wildcards bound.
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const auto& [k, v] : r.path_values) body += " " + k + "=" + v;
    (void)w.Write(body);
  };
}

RecordedResponse Call(const Handler& h, std::string_view method, std::string_view target) {
  auto req = NewRequest(method, target);
  EXPECT_TRUE(req.has_value()) << target;
  // Goes through Serve rather than calling h directly, so the recorder's HEAD and framing rules
  // and the exception guard apply.
  return Serve(h, *req);
}

TEST(Router, MatchesMethodsPathsAndWildcards) {
  Router router;
  for (const auto& [pattern, name] : std::vector<std::pair<std::string, std::string>>{
           {"GET /api/v1/summary", "summary"},
           {"POST /api/v1/events/{key}/trigger", "trigger"},
           {"GET /api/v2/datasets/{dataset}", "dataset"},
           {"GET /api/v3/datasets/{dataset}/range", "range"},
           {"GET /api/v3/datasets/catalog", "catalog"},
           {"DELETE /api/v2/device/links/{organization_id}", "unlink"},
           {"/__down", "down-any-method"},
           {"GET /", "root"},
       }) {
    ASSERT_TRUE(router.Handle(pattern, Named(name))) << pattern;
  }
  auto h = router.AsHandler();
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // prefix
  };
  // Bodies are compared as prefixes; the HEAD case's empty prefix matches anything, and the error
  // cases include the newline WritePlainError appends.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/summary", 200, "summary"},
      {"HEAD", "/api/v1/summary", 200, ""},  // GET routes answer HEAD, without a body
      {"GET", "/api/v1/summary?x=1", 200, "summary"},
      {"POST", "/api/v1/events/bandwidth.top.refresh/trigger", 200, "trigger key=bandwidth.top.refresh"},
      {"POST", "/api/v1/events/a%2Fb/trigger", 200, "trigger key=a/b"},  // one segment, unescaped
      {"GET", "/api/v3/datasets/catalog", 200, "catalog"},               // a literal beats a wildcard
      {"GET", "/api/v3/datasets/scores_1m/range", 200, "range dataset=scores_1m"},
      {"DELETE", "/api/v2/device/links/org-1", 200, "unlink organization_id=org-1"},
      {"PUT", "/__down", 200, "down-any-method"},
      {"GET", "/", 200, "root"},
      // Not found: no cleaning, no subtrees, no empty or dot wildcards.
      {"GET", "/api/v1/summary/", 404, "404 page not found\n"},
      {"GET", "/api/v1//summary", 404, "404 page not found\n"},
      {"GET", "/api/v1/summary/../summary", 404, "404 page not found\n"},
      {"GET", "/api/v2/datasets/..", 404, "404 page not found\n"},
      {"POST", "/api/v1/events//trigger", 404, "404 page not found\n"},
      {"GET", "/API/v1/summary", 404, "404 page not found\n"},
      {"GET", "/nope", 404, "404 page not found\n"},
      // Known path, wrong method.
      {"POST", "/api/v1/summary", 405, "Method Not Allowed\n"},
      {"GET", "/api/v1/events/x/trigger", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    auto res = Call(h, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // substr clips the actual body to the expected length, so a longer body still passes when it
    // starts with the expected text.
    EXPECT_EQ(res.body.substr(0, c.body.size()), c.body) << c.method << " " << c.target;
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // GET routes also list HEAD, and the std::set in ServeHTTP orders the names, giving "GET, HEAD".
  EXPECT_EQ(Call(h, "POST", "/api/v1/summary").header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(Call(h, "GET", "/api/v1/events/x/trigger").header.Get("Allow"), "POST");
}

TEST(Router, RejectsBadAndConflictingPatterns) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /a/{x}", Named("a")));
  // Wildcard names do not count, so this matches exactly the requests of "GET /a/{x}"; another
  // method or a literal segment makes a different route.
  EXPECT_FALSE(router.Handle("GET /a/{y}", Named("dup")));  // same requests, other name
  EXPECT_TRUE(router.Handle("POST /a/{y}", Named("post")));
  EXPECT_TRUE(router.Handle("GET /a/b", Named("literal")));
  // Each fails for its own reason: no path beginning with '/', a path without leading slash, a
  // repeated wildcard, a name starting with a digit, a brace inside a literal, a tab in the
  // method, an escape that does not decode.
  for (const char* bad : {"GET", "GET a/b", "GET /a/{x}/{x}", "GET /a/{1x}", "GET /a/x{y}", "G\tT /a", "GET /%zz"}) {
    EXPECT_FALSE(router.Handle(bad, Named("bad"))) << bad;
  }
  EXPECT_FALSE(router.Handle("GET /c", nullptr));
}

TEST(Router, MethodRoutePreferredOverAnyMethodOnSamePath) {
  Router router;
  ASSERT_TRUE(router.Handle("/x", Named("any")));
  ASSERT_TRUE(router.Handle("POST /x", Named("post")));
  auto h = router.AsHandler();
  // Both routes match /x; for POST the exact-method route outranks the method-less one, while GET
  // has only the method-less route to fall back on.
  EXPECT_EQ(Call(h, "POST", "/x").body, "post");
  EXPECT_EQ(Call(h, "GET", "/x").body, "any");
}

TEST(Middleware, ListOrderLastRunsFirst) {
  std::vector<std::string> trace;
  auto mw = [&](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](ResponseWriter& w, Request& r) {
        trace.push_back(name);
        next(w, r);
      };
    };
  };
  auto h =
      Chain([&](ResponseWriter&, Request&) { trace.push_back("handler"); }, {mw("cors"), mw("compress"), mw("auth")});
  Call(h, "GET", "/");
  // Chain wraps with cors, then compress, then auth, so auth is outermost and runs first.
  EXPECT_EQ(trace, (std::vector<std::string>{"auth", "compress", "cors", "handler"}));
}

TEST(Middleware, ValuesFlowDownTheChain) {
  Middleware mark = [](Handler next) -> Handler {
    return [next](ResponseWriter& w, Request& r) {
      r.SetValue("localAPI", true);
      next(w, r);
    };
  };
  auto h = Chain(
      [](ResponseWriter& w, Request& r) {
        const bool* v = r.GetValue<bool>("localAPI");
        (void)w.Write(v && *v ? "marked" : "unmarked");
        // any_cast to a different type gives null, so a value stored as bool reads as absent when
        // asked for as int.
        EXPECT_EQ(r.GetValue<int>("localAPI"), nullptr);  // wrong type: absent
      },
      {mark});
  EXPECT_EQ(Call(h, "GET", "/").body, "marked");
}

TEST(InProcess, RequestsCarryTheirOriginAndNoConnection) {
  auto h = [](ResponseWriter& w, Request& r) {
    (void)w.Write(std::string(ListenerKindName(r.Listener())) + " " + (r.IsInProcessLocal() ? "local" : "-") + " " +
                  (r.Tls() ? "tls" : "plain") + " " + r.RemoteAddr());
  };
  auto req = NewRequest("GET", "/x");
  ASSERT_TRUE(req);
  // No connection means listener kind none, no TLS and an empty remote address, hence the trailing
  // blank.
  EXPECT_EQ(Serve(h, *req).body, "none local plain ");
  auto tele = NewRequest("GET", "/x", "", RequestOrigin::kInProcessTeleport);
  ASSERT_TRUE(tele);
  EXPECT_TRUE(tele->IsInProcessTeleport());
  // A target that is not a path starting with "/" makes NewRequest fail.
  EXPECT_FALSE(NewRequest("GET", "x/y").has_value());
}

// The recorder applies the same framing rules as the listeners.
TEST(InProcess, WriterRules) {
  struct Case {
    std::string name;
    std::string method;
    Handler handler;
    int status;
    std::string body;
    bool aborted;
  };
  const std::vector<Case> cases = {
      {"no write is an empty 200", "GET", [](ResponseWriter&, Request&) {}, 200, "", false},
      {"declared length honoured", "GET",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Length", "3");
         EXPECT_TRUE(w.Write("abc"));
         // The first three bytes fill the declared length exactly, so this extra byte is refused
         // while "abc" is kept.
         EXPECT_FALSE(w.Write("d"));  // beyond the declared length
       },
       200, "abc", false},
      {"short body is an abort", "GET",
       [](ResponseWriter& w, Request&) {
         // Only 3 of the declared 10 bytes are written, so Finish reports the exchange as aborted
         // while the recorded body still holds "abc".
         w.Header().Set("Content-Length", "10");
         (void)w.Write("abc");
       },
       200, "abc", true},
      {"204 takes no body", "GET",
       [](ResponseWriter& w, Request&) {
         w.WriteHeader(204);
         // 204 forbids a body, so the write fails and nothing is recorded.
         EXPECT_FALSE(w.Write("x"));
       },
       204, "", false},
      {"HEAD drops the body", "HEAD", [](ResponseWriter& w, Request&) { EXPECT_TRUE(w.Write("hello")); }, 200, "",
       false},
      {"second WriteHeader ignored", "GET",
       [](ResponseWriter& w, Request&) {
         w.WriteHeader(201);
         // The status is fixed by the first call; this one is ignored.
         w.WriteHeader(500);
       },
       201, "", false},
      {"invalid status becomes 500", "GET", [](ResponseWriter& w, Request&) { w.WriteHeader(42); }, 500, "", false},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(c.method, "/");
    ASSERT_TRUE(req);
    auto res = Serve(c.handler, *req);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.aborted, c.aborted) << c.name;
  }
}

TEST(InProcess, EscapedExceptionBecomes500OrAbort) {
  log::Capture logs;
  auto before = [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); };
  auto after = [](ResponseWriter& w, Request&) {
    (void)w.Write("partial");
    throw std::runtime_error("boom");
  };
  auto req = NewRequest("GET", "/");
  ASSERT_TRUE(req);
  // Throwing before any output lets the guard still send a 500 with its own plain-text body.
  auto r1 = Serve(before, *req);
  EXPECT_EQ(r1.status, 500);
  EXPECT_EQ(r1.body, "internal server error\n");
  // Here the header already went out with "partial", so the guard can only abort the exchange.
  auto r2 = Serve(after, *req);
  EXPECT_TRUE(r2.aborted);
  EXPECT_EQ(logs.Count("http: panic serving"), 2u);
}

TEST(Url, TargetsAndQueries) {
  struct Case {
    std::string target, method;
    bool ok;
    std::string path, raw_query;
  };
  // Absolute-form targets reduce to path and query, "*" is accepted only with OPTIONS, and
  // malformed, truncated or NUL-decoding escapes, raw control bytes and an empty target are all
  // rejected.
  const std::vector<Case> cases = {
      {"/a/b?x=1", "GET", true, "/a/b", "x=1"},
      {"/a%20b/c%2Fd", "GET", true, "/a b/c/d", ""},
      {"https://example.test:7443/p?q", "GET", true, "/p", "q"},
      {"http://h", "GET", true, "/", ""},
      {"*", "OPTIONS", true, "*", ""},
      {"*", "GET", false, "", ""},
      {"a/b", "GET", false, "", ""},
      {"/a%zz", "GET", false, "", ""},
      {"/a%2", "GET", false, "", ""},
      {"/a%00b", "GET", false, "", ""},
      {"/a\x01", "GET", false, "", ""},
      {"", "GET", false, "", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.target, c.method);
    EXPECT_EQ(t.has_value(), c.ok) << c.target;
    if (t && c.ok) {
      EXPECT_EQ(t->path, c.path) << c.target;
      EXPECT_EQ(t->raw_query, c.raw_query) << c.target;
    }
  }
  // Expected: %2B decodes to "+", repeated keys keep all values in order, a pair whose escape
  // fails is dropped, "+" reads as a space, a key without "=" is still present, and the pair
  // starting with ";" yields no key "x".
  auto q = ParseQuery("bytes=%2B5&a=1&a=2&bad=%zz&plus=a+b&;x=1&flag");
  EXPECT_EQ(q.Get("bytes"), "+5");
  EXPECT_EQ(q.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_EQ(q.Get("plus"), "a b");
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_FALSE(q.Has("x"));
}

TEST(Headers, CaseInsensitiveAndTokens) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  h.Add("Connection", "keep-alive, Close");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("Content-Type").size(), 2u);
  EXPECT_TRUE(h.HasToken("connection", "close"));
  EXPECT_FALSE(h.HasToken("connection", "upgrade"));
  h.Set("content-TYPE", "c");
  EXPECT_EQ(h.Values("Content-Type"), std::vector<std::string>{"c"});
  // CR and LF are each replaced by a space, so no second header line can be injected.
  EXPECT_EQ(SanitizeHeaderValue("a\r\nSet-Cookie: x"), "a  Set-Cookie: x");
}

TEST(Json, SafeForPagesAndNeverThrows) {
  nlohmann::json v = {{"name", "<script>&\xE2\x80\xA8"}, {"bad", std::string("a\xff")}};
  std::string out;
  ASSERT_NO_THROW(out = EncodeJson(v));
  EXPECT_EQ(out, "{\"bad\":\"a\xEF\xBF\xBD\",\"name\":\"\\u003cscript\\u003e\\u0026\\u2028\"}\n");
  auto req = NewRequest("GET", "/");
  ASSERT_TRUE(req);
  auto res = Serve([](ResponseWriter& w, Request&) { WriteJson(w, 201, nlohmann::json{{"message", "x"}}); }, *req);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.header.Get("Content-Type"), "application/json");
  // WriteJson sets the status and content type, and the trailing newline comes from EncodeJson.
  EXPECT_EQ(res.body, "{\"message\":\"x\"}\n");
}

}  // namespace
}  // namespace vyn::httpx
