// The handlers, called in process as the HTTP bridge calls them.
#include <gtest/gtest.h>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/httpx/inprocess.h"
#include "sensor/sensorapi/server.h"
#include "sensor/sensorapi/testutil.h"

namespace vyn::sensorapi {
namespace {

using httpx::RequestOrigin;
using nlohmann::json;

// Each test gets a fresh Server over a fake backend. The backend holds four "scores_1m" records
// with creation timestamps 100, 200, 300 and 400 and "n" values 1 to 4. The server shares the
// fixture's fake clock, so time-based state can be driven by hand.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<testutil::FakeBackend>();
    backend_->info.vyn_id = "sensor-self";
    std::vector<DatasetRecord> recs;
    for (int i = 1; i <= 4; ++i) recs.push_back({i * 100, json{{"n", i}}});
    backend_->records["scores_1m"] = recs;
    ServerOptions o;
    o.clock = clock_;
    auto s = Server::New(backend_, std::move(o));
    // An ASSERT inside SetUp only ends SetUp, so if construction fails server_ and routes_ stay
    // empty; the message carries the construction error.
    ASSERT_TRUE(s) << s.error().Message();
    server_ = *s;
    // The route table is taken once here and every Call serves through it, so backend fields
    // changed inside a test are seen by later calls without rebuilding the server.
    routes_ = server_->Routes();
  }

  // Builds a request as the bridge would and serves it in process. The origin defaults to a local
  // caller, and extra headers are copied onto the request one field at a time.
  httpx::RecordedResponse Call(const std::string& method, const std::string& target, std::string body = {},
                               RequestOrigin origin = RequestOrigin::kInProcessLocal, httpx::Headers headers = {}) {
    auto req = httpx::NewRequest(method, target, std::move(body), origin);
    EXPECT_TRUE(req) << target;
    // A teleport request carries the peer's id. That id is what lets per-caller state, such as
    // dataset read positions, tell it apart from a local caller sending the same query.
    if (origin == RequestOrigin::kInProcessTeleport) req->source_vyn_id = "sensor-peer";
    for (const auto& [k, v] : headers.Fields()) req->header.Add(k, v);
    return httpx::Serve(routes_, *req);
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<testutil::FakeBackend> backend_;
  std::shared_ptr<Server> server_;
  httpx::Handler routes_;
};

// Pulls the "n" field of each record, either from a JSON array body or, when lines is true, from
// newline-delimited records that each end in '\n'. An empty body gives an empty list in lines
// mode.
std::vector<int> Ns(const std::string& body, bool lines) {
  std::vector<int> out;
  if (lines) {
    std::size_t pos = 0;
    while (pos < body.size()) {
      auto nl = body.find('\n', pos);
      out.push_back(json::parse(body.substr(pos, nl - pos))["n"].get<int>());
      pos = nl + 1;
    }
    return out;
  }
  for (const auto& r : json::parse(body)) out.push_back(r["n"].get<int>());
  return out;
}

// Reads with an "id" keep a per-caller position. The first read returns every record; the next
// returns only records created after the highest timestamp already returned.
TEST_F(HandlersTest, IncrementalDatasetReads) {
  EXPECT_EQ(Call("GET", "/api/v2/datasets/scores_1m.json").body,
            "{\"message\":\"'id' query parameter is required\"}\n");
  // A refused extension does not move the read position.
  auto csv = Call("GET", "/api/v2/datasets/scores_1m.csv?id=a");
  EXPECT_EQ(csv.status, 400);
  EXPECT_EQ(csv.body, "{\"message\":\"extension is unsupported\"}\n");
  // With no extension at all the request is refused like an unsupported one.
  EXPECT_EQ(Call("GET", "/api/v2/datasets/scores_1m?id=a").status, 400);

  auto first = Call("GET", "/api/v2/datasets/scores_1m.json?id=a");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(Ns(first.body, false), (std::vector<int>{1, 2, 3, 4}));
  // Nothing newer than timestamp 400 exists yet, so this second read for id "a" is empty; the
  // .jsonl extension is accepted.
  EXPECT_EQ(Ns(Call("GET", "/api/v2/datasets/scores_1m.jsonl?id=a").body, true), std::vector<int>{});
  // Timestamp 500 is above the stored 400, so only this record is new for id "a".
  backend_->records["scores_1m"].push_back({500, json{{"n", 5}}});
  auto lines = Call("GET", "/api/v2/datasets/scores_1m.ndjson?id=a");
  // The .ndjson extension is served as newline-delimited JSON under its own content type.
  EXPECT_EQ(lines.header.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(Ns(lines.body, true), std::vector<int>{5});
  // Another id, and the same id from another caller, start at the oldest.
  EXPECT_EQ(Ns(Call("GET", "/api/v2/datasets/scores_1m.json?id=b").body, false).size(), 5u);
  EXPECT_EQ(
      Ns(Call("GET", "/api/v2/datasets/scores_1m.json?id=a", {}, RequestOrigin::kInProcessTeleport).body, false).size(),
      5u);
  // An unknown dataset name is a 404 even with a valid id and extension.
  auto missing = Call("GET", "/api/v2/datasets/nope.json?id=a");
  EXPECT_EQ(missing.status, 404);
}

// The state keeps at most ten clients per dataset and drops the one least recently read or
// written. Trace: c0 to c9 are written one second apart, then reading c0 makes it the newest.
// Adding "new" as an eleventh client therefore evicts c1 and leaves the count at ten.
TEST(DatasetClientState, EvictsTheLeastRecentlyUsed) {
  auto clock = std::make_shared<FakeClock>();
  DatasetClientState st(clock);
  for (int i = 0; i < 10; ++i) {
    // Each client's max timestamp is 100 plus its index, so c2 later reads back as 102.
    st.UpdateMaxCreationTS("d", "c" + std::to_string(i), 100 + i);
    clock->Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(st.MaxCreationTS("d", "c0"), 100);  // c0 is now the most recent
  clock->Advance(std::chrono::seconds(1));
  st.UpdateMaxCreationTS("d", "c0", 50);  // never moves back
  EXPECT_EQ(st.MaxCreationTS("d", "c0"), 100);
  st.UpdateMaxCreationTS("d", "new", 1);
  EXPECT_EQ(st.Clients("d"), 10u);
  EXPECT_EQ(st.MaxCreationTS("d", "c1"), 0);  // evicted
  EXPECT_EQ(st.MaxCreationTS("d", "c2"), 102);
  // A dataset that was never written reports no clients.
  EXPECT_EQ(st.Clients("other"), 0u);
}

// Range reads return the backend's range_data as is; only Cache-Control and Content-Encoding
// depend on the query. The open window starts at 1000, so a range ending at 900 lies wholly before
// it and is marked immutable. No end, or end 2000, gets no-cache.
TEST_F(HandlersTest, RangeExports) {
  backend_->range_data = "[{\"n\":1}]";
  backend_->open_window_ms = 1000;
  struct Case {
    std::string target;
    bool gzip;
    int status;
    std::string body, cache, encoding;
  };
  // Start and end must be integers, so "abc" and "1.5" are refused, and a missing or unsupported
  // extension is rejected as well. The last case also shows the .jsonl extension is accepted for
  // ranges.
  const std::vector<Case> cases = {
      {"/api/v3/datasets/scores_1m/range", false, 400, "{\"message\":\"extension is unsupported\"}\n", "", ""},
      {"/api/v3/datasets/scores_1m.csv/range", false, 400, "{\"message\":\"extension is unsupported\"}\n", "", ""},
      {"/api/v3/datasets/scores_1m.json/range?start=abc", false, 400, "{\"message\":\"invalid start timestamp\"}\n", "",
       ""},
      {"/api/v3/datasets/scores_1m.json/range?end=1.5", false, 400, "{\"message\":\"invalid end timestamp\"}\n", "",
       ""},
      {"/api/v3/datasets/nope.json/range", true, 404, "{\"message\":\"dataset nope not found\"}\n", "", ""},
      // Open-ended or reaching into the open window: may still change.
      {"/api/v3/datasets/scores_1m.json/range?start=5", false, 200, "[{\"n\":1}]", "no-cache", ""},
      {"/api/v3/datasets/scores_1m.jsonl/range?start=5&end=2000", false, 200, "[{\"n\":1}]", "no-cache", ""},
      {"/api/v3/datasets/scores_1m.json/range?start=5&end=900", false, 200, "[{\"n\":1}]",
       "public, max-age=31536000, immutable", ""},
      {"/api/v3/datasets/scores_1m.json/range", true, 200, "[{\"n\":1}]", "no-cache", "gzip"},
  };
  // The 404 case asks for gzip but gets no Content-Encoding, while the successful open-ended case
  // that asks for it is sent gzip-encoded.
  for (const auto& c : cases) {
    httpx::Headers h;
    if (c.gzip) h.Add("Accept-Encoding", "gzip");
    auto r = Call("GET", c.target, {}, RequestOrigin::kInProcessLocal, h);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header.Get("Cache-Control"), c.cache) << c.target;
    EXPECT_EQ(r.header.Get("Content-Encoding"), c.encoding) << c.target;
  }
}

// Event triggers accept only allowed query parameters; unknown ones are dropped and logged with
// the parameter's name.
TEST_F(HandlersTest, EventTriggers) {
  log::Capture logs;
  // "duration" is given twice, and the recorded parameters hold only the first value, 10s.
  auto r = Call("POST", "/api/v1/events/nearby_ap.scan/trigger?duration=10s&foo=1&duration=20s");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body);
  EXPECT_EQ(j["status"], "ok");
  EXPECT_TRUE(j["eventID"].is_string());
  EXPECT_EQ(logs.AttrOf("ignoring disallowed query parameter", "param"), "foo");
  r = Call("POST", "/api/v2/events/bandwidth.top.refresh/trigger");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(backend_->triggered.size(), 2u);
  EXPECT_EQ(backend_->triggered[0].second, Json({{"duration", "10s"}}));
  // A trigger sent with no query parameters passes null parameters to the backend, not an empty
  // object.
  EXPECT_TRUE(backend_->triggered[1].second.is_null());
  // An unknown key, a known key with an extra suffix and an upper-cased known key are all refused,
  // so key matching is exact and case-sensitive.
  for (std::string key : {"network.changed", "bandwidth.top.refresh.x", "NEARBY_AP.SCAN"}) {
    auto bad = Call("POST", "/api/v1/events/" + key + "/trigger");
    EXPECT_EQ(bad.status, 400) << key;
    EXPECT_EQ(bad.body, "{\"message\":\"event trigger is invalid\"}\n") << key;
  }
}

// Posted log entries are written to the local log and the reply is an empty 200. A "fatal" entry
// is logged at info level, while "warn" keeps its level.
TEST_F(HandlersTest, PostLogs) {
  log::Capture logs;
  auto r = Call("POST", "/api/v1/logs", R"([{"level":"fatal","message":"x"},{"level":"warn","message":"y"}])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  bool saw_x = false, saw_y = false;
  for (const auto& rec : logs.Records()) {
    if (rec.message == "x") saw_x = rec.level == log::Level::kInfo;
    if (rec.message == "y") saw_y = rec.level == log::Level::kWarn;
  }
  EXPECT_TRUE(saw_x);
  EXPECT_TRUE(saw_y);
  // An empty body, truncated JSON, a single object instead of an array, and a non-string message
  // are each refused with a plain-text 400.
  for (std::string bad : {"", "{", "{\"level\":\"info\"}", "[{\"message\":5}]"}) {
    auto b = Call("POST", "/api/v1/logs", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.header.Get("Content-Type"), "text/plain; charset=utf-8") << bad;
  }
}

// The device description merges the backend's info with facts that depend on the caller's origin.
TEST_F(HandlersTest, DeviceDescription) {
  backend_->info.name = "renamed";
  backend_->info.owners = {"alice@example.test"};
  // "TRUE" does not count as true: no refresh is requested until the lower-case form is sent
  // below.
  auto r = Call("GET", "/api/v1/device?refresh=TRUE");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(backend_->refreshes.load(), 0);
  auto d = json::parse(r.body);
  EXPECT_EQ(d["name"], "renamed");
  // The single entry in owners is reported as "owner".
  EXPECT_EQ(d["owner"], "alice@example.test");
  EXPECT_EQ(d["privileged_access"], true);
  EXPECT_EQ(d["linked"], false);
  EXPECT_EQ(d["linking_available"], true);
  EXPECT_EQ(d["start_time"], 1'700'000'000'000);
  EXPECT_EQ(d["total_mem_bytes"], 1 << 30);
  // Fields with no value in the backend info are left out of the reply rather than sent empty.
  EXPECT_FALSE(d.contains("device_model"));
  EXPECT_FALSE(d.contains("links"));
  Call("GET", "/api/v1/device?refresh=true");
  EXPECT_EQ(backend_->refreshes.load(), 1);

  // Embedded sensor seen by a remote caller: no linking, no privilege.
  backend_->embedded = true;
  // With no start time the field is sent as null.
  backend_->start_ms.reset();
  backend_->info.links = {{"org-a", "owner", json{{"organization_id", "org-a"}}}};
  d = json::parse(Call("GET", "/api/v1/device", {}, RequestOrigin::kInProcessTeleport).body);
  EXPECT_EQ(d["linking_available"], false);
  EXPECT_EQ(d["privileged_access"], false);
  EXPECT_TRUE(d["start_time"].is_null());
  // Each link is reported as its third element only, the JSON object stored with it.
  EXPECT_EQ(d["links"], json::parse(R"([{"organization_id":"org-a"}])"));
}

// Each account action here fails on a precondition: linked state, an embedded device reached
// remotely, a missing cloud client, blank path ids ("%20" and "%09" decode to whitespace), or the
// deployment error the fake returns.
TEST_F(HandlersTest, AccountActions) {
  struct Case {
    std::string name, method, target, body;
    RequestOrigin origin;
    bool embedded, linked;
    Error deployment;
    int status;
    std::string message;  // "" = not compared
  };
  const auto local = RequestOrigin::kInProcessLocal;
  const auto remote = RequestOrigin::kInProcessTeleport;
  const std::vector<Case> cases = {
      {"linktoken when linked",
       "GET",
       "/api/v2/device/linktoken",
       "",
       local,
       false,
       true,
       {},
       400,
       "vyn is already linked to an account"},
      {"linktoken embedded remote",
       "GET",
       "/api/v2/device/linktoken",
       "",
       remote,
       true,
       false,
       {},
       403,
       "cannot link desktop device remotely"},
      {"linktoken without cloud",
       "GET",
       "/api/v2/device/linktoken",
       "",
       local,
       false,
       false,
       {},
       500,
       "cloud client is not available"},
      {"link embedded remote",
       "POST",
       "/api/v1/device/link",
       "",
       remote,
       true,
       false,
       {},
       403,
       "cannot link desktop device remotely"},
      {"link without long token",
       "POST",
       "/api/v1/device/link",
       "",
       remote,
       false,
       false,
       {},
       403,
       "long-lived user token is required to link a device"},
      {"rename bad body", "POST", "/api/v1/device/rename", "{\"name\":5}", local, false, false, {}, 400, ""},
      {"rename empty body", "POST", "/api/v1/device/rename", "", local, false, false, {}, 400, "EOF"},
      {"invite blank code", "GET", "/api/v2/invites/%20", "", local, false, false, {}, 400, "invite code is required"},
      {"accept as non-admin",
       "POST",
       "/api/v2/invites/abc/accept",
       "",
       remote,
       false,
       false,
       {},
       403,
       "You must be on a device or an admin to accept an invite"},
      {"accept blank code",
       "POST",
       "/api/v2/invites/%20/accept",
       "",
       local,
       false,
       false,
       {},
       400,
       "invite code is required"},
      {"remove link as non-admin",
       "DELETE",
       "/api/v2/device/links/org-a",
       "",
       remote,
       false,
       false,
       {},
       403,
       "You must be on a device or an admin to remove a device link"},
      {"remove link blank id",
       "DELETE",
       "/api/v2/device/links/%09",
       "",
       local,
       false,
       false,
       {},
       400,
       "organization ID is required"},
      {"deployment embedded remote",
       "POST",
       "/api/v2/device/deployment",
       "{\"token\":\"t\"}",
       remote,
       true,
       false,
       {},
       403,
       "cannot link embedded device remotely"},
      {"deployment already linked", "POST", "/api/v2/device/deployment", "{\"token\":\"t\"}", local, false, false,
       ErrDeploymentTokenAlreadyLinked(), 403, "deployment token failed, device is already linked"},
      {"deployment invalid", "POST", "/api/v2/device/deployment", "{\"token\":\"t\"}", local, false, false,
       Error::Wrap("failed to apply", ErrDeploymentTokenInvalid()), 404,
       "failed to apply: deployment token is invalid"},
      {"deployment other", "POST", "/api/v2/device/deployment", "{\"token\":\"t\"}", local, false, false,
       Error::New("boom"), 500, "boom"},
      {"deployment bad body", "POST", "/api/v2/device/deployment", "[", local, false, false, {}, 400, ""},
      {"deployment ok", "POST", "/api/v2/device/deployment", "{\"token\":\"t\"}", local, false, false, {}, 200, ""},
      {"sensor token without cloud",
       "GET",
       "/api/v2/user/sensor-token",
       "",
       local,
       false,
       false,
       {},
       500,
       "cloud client is not available"},
  };
  // Backend state is reset for every case, so one case's embedded flag, links or deployment error
  // cannot leak into the next.
  for (const auto& c : cases) {
    backend_->embedded = c.embedded;
    backend_->info.links.clear();
    if (c.linked) backend_->info.links.push_back({"org-a", "owner"});
    // The fake returns this error from the deployment call. The invalid-token error maps to 404
    // even when wrapped, and the message keeps the wrapping text. Already-linked maps to 403 and
    // any other error to 500.
    backend_->deployment_error = c.deployment;
    auto r = Call(c.method, c.target, c.body, c.origin);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      // Error bodies are a JSON object with a single "message" field followed by a newline.
      EXPECT_EQ(r.body, json({{"message", c.message}}).dump() + "\n") << c.name;
    }
    // Every case answers with application/json, including the 200 and the body-decoding failures.
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json") << c.name;
  }
}

// One request per route against the same server, so the POST of {"a":1} is what the overrides
// check after the loop sees.
TEST_F(HandlersTest, ConfigDiscreteAndTheRest) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // exact body; "*" = not compared
  };
  // "broken" is a key the fake fails to store, and an empty discrete body is refused as invalid.
  // An unknown path and a trailing slash get the router's plain 404, while a wrong method on a
  // known path gets 405.
  const std::vector<Case> cases = {
      {"GET", "/api/v2/config", "", 200, "{\"vyn.endpoint\":[\"https://127.0.0.1:7443\"]}\n"},
      {"POST", "/api/v2/config", "{\"a\":1}", 200, "{\"status\":\"ok\"}\n"},
      {"POST", "/api/v2/config", "not json", 500, "{\"message\":\"failed to update overrides\"}\n"},
      {"GET", "/api/v3/discrete", "", 400, "{\"message\":\"at least one key is required\"}\n"},
      {"GET", "/api/v3/discrete?key=a&key=b", "", 200, "*"},
      {"POST", "/api/v3/discrete/k", "5", 200, "null\n"},
      {"POST", "/api/v3/discrete/k", "", 400, "{\"message\":\"invalid discrete value\"}\n"},
      {"POST", "/api/v3/discrete/broken", "5", 500, "{\"message\":\"failed to store discrete value\"}\n"},
      {"GET", "/api/v1/nearby", "", 200, "null\n"},
      {"GET", "/api/v2/diagnostics", "", 200, ""},
      {"GET", "/api/v3/datasets/catalog", "", 200, "{\"datasets\":[\"scores_1m\"]}\n"},
      {"POST", "/api/v1/teleport/peer/connect", "", 500, "{\"message\":\"teleport is not available\"}\n"},
      {"POST", "/api/v1/teleport/peer/disconnect", "", 400, "{\"message\":\"teleport client not found\"}\n"},
      {"GET", "/api/v1/teleport/peer/status", "", 400, "{\"message\":\"teleport client not found\"}\n"},
      {"POST", "/mcp", "{}", 503, "{\"message\":\"mcp is not available\"}\n"},
      {"GET", "/mcp", "", 405, "*"},
      {"GET", "/api/v1/nothing", "", 404, "404 page not found\n"},
      {"PUT", "/api/v1/summary", "", 405, "*"},
      {"GET", "/api/v1/summary/", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    // "*" marks bodies that are not fixed by the case, such as the discrete read and the 405
    // replies.
    if (c.want != "*") {
      EXPECT_EQ(r.body, c.want) << c.method << " " << c.target;
    }
  }
  EXPECT_EQ(backend_->overrides, "{\"a\":1}");
  // With config turned off, reading and writing config answer with the same error.
  backend_->has_config = false;
  EXPECT_EQ(Call("GET", "/api/v2/config").body, "{\"message\":\"config is not available\"}\n");
  EXPECT_EQ(Call("POST", "/api/v2/config", "{}").body, "{\"message\":\"config is not available\"}\n");
}

TEST_F(HandlersTest, MeasureRoutesBehindTheGate) {
  auto down = Call("GET", "/__down?bytes=1000", {}, RequestOrigin::kNetwork);
  // A network request without a connection never passes the certificate
  // rule elsewhere; the measure routes skip it.
  EXPECT_EQ(down.status, 200);
  // The bytes parameter sets the download size exactly.
  EXPECT_EQ(down.body.size(), 1000u);
  auto head = Call("HEAD", "/__down?bytes=1000", {}, RequestOrigin::kNetwork);
  EXPECT_EQ(head.status, 200);
  // HEAD reports the size in Content-Length with an empty body.
  EXPECT_EQ(head.header.Get("Content-Length"), "1000");
  EXPECT_EQ(head.body, "");
  auto up = Call("POST", "/__up?bytes=10", "12345", RequestOrigin::kNetwork);
  EXPECT_EQ(up.status, 200);
  // The upload handler reports bytes received against the bytes parameter; a short body is still a
  // 200.
  EXPECT_EQ(json::parse(up.body), json::parse(R"({"received":5,"expected":10})"));
  // The handler's own 405, not the router's.
  auto wrong = Call("PUT", "/__down?bytes=1", {}, RequestOrigin::kNetwork);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "method not allowed\n");

  backend_->measure_enabled = false;  // read on every request
  // Once disabled, both routes answer with the same body as the router's own 404, so a disabled
  // endpoint looks absent.
  for (auto m : {"GET", "POST"}) {
    auto off = Call(m, std::string(m) == "GET" ? "/__down?bytes=1" : "/__up?bytes=1", {}, RequestOrigin::kNetwork);
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, "404 page not found\n");
  }
}

TEST_F(HandlersTest, InvalidUtf8IsReplacedNotThrown) {
  backend_->summary = Json{{"name", std::string("bad \xff\xfe name <b>")}};
  auto r = Call("GET", "/api/v1/summary");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"name\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD name \\u003cb\\u003e\"}\n");
}

TEST_F(HandlersTest, ConstructionErrors) {
  ServerOptions o;
  o.jwt_verify_key_pem = "-----BEGIN PUBLIC KEY-----\nnope\n-----END PUBLIC KEY-----\n";
  auto s = Server::New(backend_, o);
  ASSERT_FALSE(s);
  // rfind at position 0 is a prefix test: the message must start with the fixed key-parse prefix.
  EXPECT_EQ(s.error().Message().rfind("failed to parse JWT verify key: ", 0), 0u) << s.error().Message();
}

}  // namespace
}  // namespace vyn::sensorapi
