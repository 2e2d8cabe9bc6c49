/*
 * Exercises the measurement endpoints in two ways. In process, requests built by httpx::NewRequest
 * run through httpx::Serve or InvokeHandler into a recorded response. On a real TLS listener, the
 * curl command line drives them. Table cases cover ParseBytesParam, download and upload answers,
 * the gate, the shared TransferLimiter, origin matching and the standalone CORS and PoP layers.
 * Download bodies are compared with SharedRandomBlock, which the handler repeats. The fixture
 * gives both handlers one HandlerOptions whose limiter has two slots, so the test thread can watch
 * slot counts while curl clients run.
 */
#include "sensor/pkg/measureserver/measureserver.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/process.h"
#include "sensor/pkg/base/random.h"
#include "sensor/pkg/httpx/inprocess.h"
#include "sensor/pkg/httpx/router.h"
#include "sensor/pkg/httpx/server.h"
#include "sensor/pkg/httpx/testutil.h"

namespace vyn::measureserver {
namespace {

using namespace std::chrono_literals;
using httpx::RecordedResponse;

// Serves method and target in process. A non-empty body sets content_length to its size and is
// handed to StringBody with the given chunk size. An empty body leaves the request without body or
// length, so uploads with no data reach the handler with nothing to read.
RecordedResponse Call(const httpx::Handler& h, std::string_view method, std::string_view target, std::string body = {},
                      std::size_t chunk = 0) {
  auto req = httpx::NewRequest(method, target);
  EXPECT_TRUE(req) << target;
  if (!body.empty()) {
    req->content_length = static_cast<std::int64_t>(body.size());
    req->body = std::make_shared<httpx::StringBody>(std::move(body), chunk);
  }
  return httpx::Serve(h, *req);
}

// Holds when byte i equals block[i % size], so the body must start at the block's first byte and
// wrap around. For example, with block size B, byte B+3 must equal block[3]. An empty body always
// matches.
bool MatchesBlock(const std::string& body) {
  auto block = SharedRandomBlock();
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != block[i % block.size()]) return false;
  }
  return true;
}

// A want of -1 marks an error case, which is compared by message. "%2B5" decodes to "+5" and is
// accepted, while a bare "+5" decodes to " 5" and is refused. A 20-digit zero-padded 42 passes
// while 20 nines fail, so the digit count alone does not decide overflow.
TEST(ParseBytesParam, Table) {
  struct Case {
    std::string query;
    std::int64_t want;  // -1: error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bytes=0", 0, ""},
      {"bytes=100", 100, ""},
      {"bytes=1000000000", 1'000'000'000, ""},
      {"bytes=%2B5", 5, ""},  // a leading plus, sent escaped
      {"bytes=007", 7, ""},
      {"bytes=00000000000000000042", 42, ""},  // zero padding is no overflow
      {"bytes=00000000001000000001", -1, "invalid 'bytes' value: \"00000000001000000001\""},
      {"x=1&bytes=12&bytes=13", 12, ""},  // the first value counts
      {"", -1, "missing 'bytes' query parameter"},
      {"bytes=", -1, "missing 'bytes' query parameter"},
      {"bytes=1000000001", -1, "invalid 'bytes' value: \"1000000001\""},
      {"bytes=-1", -1, "invalid 'bytes' value: \"-1\""},
      {"bytes=-0", -1, "invalid 'bytes' value: \"-0\""},
      {"bytes=+5", -1, "invalid 'bytes' value: \" 5\""},  // "+" is a space in a query
      {"bytes=1e3", -1, "invalid 'bytes' value: \"1e3\""},
      {"bytes=99999999999999999999", -1, "invalid 'bytes' value: \"99999999999999999999\""},
      {"bytes=%22%0A", -1, "invalid 'bytes' value: \"\\\"\\n\""},
  };
  for (const auto& c : cases) {
    auto req = httpx::NewRequest("GET", "/__down?" + c.query);
    ASSERT_TRUE(req);
    auto got = ParseBytesParam(*req);
    if (c.want >= 0) {
      ASSERT_TRUE(got) << c.query << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.query;
    } else {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().Message(), c.error) << c.query;
    }
  }
}

// HEAD answers with the requested Content-Length but no body. Refusals are plain text ending in a
// newline.
TEST(Download, AnswersAndRefusals) {
  auto h = MeasureDownloadHandler();
  struct Case {
    std::string method, target;
    int status;
    std::string content_length;  // "" when not checked
    std::size_t body_size;
    std::string text;  // plain-text refusals
  };
  const std::vector<Case> cases = {
      {"GET", "/__down?bytes=0", 200, "0", 0, ""},
      {"HEAD", "/__down?bytes=5000", 200, "5000", 0, ""},
      {"GET", "/__down?bytes=2500000", 200, "2500000", 2'500'000, ""},
      {"GET", "/__down?bytes=1000000001", 400, "", 0, "invalid 'bytes' value: \"1000000001\"\n"},
      {"GET", "/__down", 400, "", 0, "missing 'bytes' query parameter\n"},
      {"POST", "/__down?bytes=10", 405, "", 0, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto res = Call(h, c.method, c.target);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_FALSE(res.aborted);
    // Successful answers carry the four no-cache headers and an octet-stream type, whatever the
    // size, including zero.
    if (c.status == 200) {
      EXPECT_EQ(res.header.Get("Content-Length"), c.content_length);
      EXPECT_EQ(res.header.Get("Cache-Control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
      EXPECT_EQ(res.header.Get("Pragma"), "no-cache");
      EXPECT_EQ(res.header.Get("Expires"), "0");
      EXPECT_EQ(res.header.Get("Content-Type"), "application/octet-stream");
      EXPECT_EQ(res.body.size(), c.body_size);
      EXPECT_TRUE(MatchesBlock(res.body)) << "bytes cycle through the shared block";
    } else {
      EXPECT_EQ(res.body, c.text);
      EXPECT_EQ(res.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The block has a fixed size, and each call returns the same buffer rather than a fresh one.
  EXPECT_EQ(SharedRandomBlock().size(), kSharedRandomBlockSize);
  EXPECT_EQ(SharedRandomBlock().data(), SharedRandomBlock().data());
}

// A writer that moves a fake clock on at every write, to run into the time
// limit without waiting.
class SlowRecorder : public httpx::ResponseRecorder {
 public:
  // Takes the same FakeClock the handler measures with, so each recorded write advances the
  // handler's notion of time too.
  explicit SlowRecorder(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  Status Write(std::string_view data) override {
    clock_->Advance(6s);
    return ResponseRecorder::Write(data);
  }

 private:
  std::shared_ptr<FakeClock> clock_;
};

// 10,000,000 bytes needs far more than four block-sized writes, so only the 20 s limit can end the
// body early.
TEST(Download, TimeLimitCutsTheBodyAndAbortsTheExchange) {
  auto clock = std::make_shared<FakeClock>();
  HandlerOptions o;
  o.clock = clock;
  auto h = MeasureDownloadHandler(o);
  auto req = httpx::NewRequest("GET", "/__down?bytes=10000000");
  ASSERT_TRUE(req);
  SlowRecorder rec(clock);
  httpx::InvokeHandler(h, rec, *req);
  auto res = rec.Finish();
  // The header is sent before any write, so it states the full requested size even though the body
  // is cut.
  EXPECT_EQ(res.header.Get("Content-Length"), "10000000");
  // Writes at 0, 6, 12 and 18 s; at 24 s the limit has passed.
  EXPECT_EQ(res.body.size(), 4 * kSharedRandomBlockSize);
  EXPECT_TRUE(res.aborted);
}

// Hands out one byte, 'x', on the first read and fails on every read after, imitating a client
// that drops mid-upload.
class FailingBody : public httpx::Body {
 public:
  Result<std::size_t> Read(std::span<char> buf) override {
    if (sent_) return Failf("connection reset");
    sent_ = true;
    buf[0] = 'x';
    return std::size_t{1};
  }

 private:
  bool sent_ = false;
};

// Each body is sent in pieces of 7777 bytes, so the 3,000,000-byte case takes 386 reads. When the
// body exceeds the allowance, received is capped at expected: 150 against 100 reports 100 with
// status 413.
TEST(Upload, CountsCapsAndRefuses) {
  auto h = MeasureUploadHandler();
  struct Case {
    std::string name, target;
    std::size_t body;
    int status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"over the limit", "/__up?bytes=100", 150, 413, R"({"received":100,"expected":100})"},
      {"under the limit", "/__up?bytes=100", 60, 200, R"({"received":60,"expected":100})"},
      {"exactly the limit", "/__up?bytes=100", 100, 200, R"({"received":100,"expected":100})"},
      {"one byte over", "/__up?bytes=100", 101, 413, R"({"received":100,"expected":100})"},
      {"zero allowed, empty body", "/__up?bytes=0", 0, 200, R"({"received":0,"expected":0})"},
      {"zero allowed, one byte", "/__up?bytes=0", 1, 413, R"({"received":0,"expected":0})"},
      {"large, in pieces", "/__up?bytes=3000000", 3'000'000, 200, R"({"received":3000000,"expected":3000000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call(h, "POST", c.target, std::string(c.body, 'u'), 7777);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, c.json + "\n");
    // Every non-200 answer in the table asks the client to close the connection. A 200 leaves the
    // header unset.
    EXPECT_EQ(res.header.Get("Connection"), c.status == 200 ? "" : "close");
  }
  // A read error after one byte gives 400 and reports the byte already counted.
  auto bad = httpx::NewRequest("POST", "/__up?bytes=100");
  ASSERT_TRUE(bad);
  bad->body = std::make_shared<FailingBody>();
  auto res = httpx::Serve(h, *bad);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"received\":1,\"expected\":100}\n");

  // Only POST is accepted for uploads. A bad bytes value is refused with the parser's message
  // before any body is read.
  auto put = Call(h, "PUT", "/__up?bytes=1");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "method not allowed\n");
  EXPECT_EQ(Call(h, "POST", "/__up?bytes=x").body, "invalid 'bytes' value: \"x\"\n");
}

// The predicate is captured by reference and asked once per request, so two requests leave asked
// at 2. A null predicate is treated as disabled and answers 404.
TEST(Gate, ReadOnEveryRequest) {
  int asked = 0;
  bool enabled = false;
  auto h = httpx::Chain(MeasureDownloadHandler(), {MeasureGate([&] {
                          ++asked;
                          return enabled;
                        })});
  auto off = Call(h, "GET", "/__down?bytes=10");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "404 page not found\n");
  enabled = true;
  EXPECT_EQ(Call(h, "GET", "/__down?bytes=10").status, 200);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Call(httpx::Chain(MeasureDownloadHandler(), {MeasureGate(nullptr)}), "GET", "/__down?bytes=1").status, 404);
}

// A limiter with one slot is shared by both handlers. Holding that slot through TryAcquire makes
// large GETs and POSTs answer 503 with Retry-After 1. Sizes of 1000 and 65536 are at or below
// kUncountedBytes (64 KiB), and HEAD sends no body, so none of them needs a slot. When held leaves
// its scope, the Slot destructor returns the slot. A later large download takes the slot and gives
// it back before Call returns, so InUse is 0 again.
TEST(Limiter, LargeTransfersBeyondTheCapAre503) {
  HandlerOptions o;
  o.limiter = std::make_shared<TransferLimiter>(1);
  auto down = MeasureDownloadHandler(o);
  auto up = MeasureUploadHandler(o);
  {
    auto held = o.limiter->TryAcquire();
    ASSERT_TRUE(held);
    auto busy = Call(down, "GET", "/__down?bytes=1000000");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "measure server busy\n");
    EXPECT_EQ(busy.header.Get("Retry-After"), "1");
    EXPECT_EQ(Call(up, "POST", "/__up?bytes=1000000", "abc").status, 503);
    // Small transfers and HEAD take no slot.
    EXPECT_EQ(Call(down, "GET", "/__down?bytes=1000").status, 200);
    EXPECT_EQ(Call(down, "HEAD", "/__down?bytes=1000000").status, 200);
    EXPECT_EQ(Call(up, "POST", "/__up?bytes=65536", "abc").status, 200);
  }
  EXPECT_EQ(o.limiter->InUse(), 0);
  EXPECT_EQ(Call(down, "GET", "/__down?bytes=1000000").status, 200);
  EXPECT_EQ(o.limiter->InUse(), 0);
}

// Host matching ignores case. Refused cases include the bare domain, http, a port, a path, a
// query, user info, empty labels, a suffix without a dot boundary ("aexample.test") and the domain
// appearing mid-host.
TEST(Cors, AllowedOrigins) {
  struct Case {
    std::string origin, domain;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://a.example.test", "example.test", true},
      {"https://a.b.example.test", "example.test", true},
      {"https://A.Example.Test", "example.test", true},
      {"https://example.test", "example.test", false},  // the domain itself
      {"http://a.example.test", "example.test", false},
      {"", "example.test", false},
      {"https://a.example.test", "", false},  // empty domain allows nothing
      {"https://", "", false},
      {"https://aexample.test", "example.test", false},
      {"https://a.example.test.evil.test", "example.test", false},
      {"https://a.example.test/x", "example.test", false},
      {"https://a.example.test:8443", "example.test", false},
      {"https://u@a.example.test", "example.test", false},
      {"https://.example.test", "example.test", false},
      {"https://a..example.test", "example.test", false},
      {"https://a.example.test?x", "example.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedOrigin(c.origin, c.domain), c.ok) << c.origin << " / " << c.domain;
}

// PoPLayer is listed before CorsLayer. Preflight answers lack the PoP header, so the CORS layer
// answers OPTIONS without the PoP layer running.
TEST(Cors, StandaloneLayers) {
  httpx::Router router;
  ASSERT_TRUE(router.Handle("/__down", MeasureDownloadHandler()));
  auto h = httpx::Chain(router.AsHandler(), {PoPLayer("fra1"), CorsLayer("example.test")});
  auto call = [&](std::string method, std::string path, std::string origin) {
    auto req = httpx::NewRequest(method, path);
    EXPECT_TRUE(req);
    if (!origin.empty()) req->header.Set("Origin", origin);
    return httpx::Serve(h, *req);
  };
  // Preflight is answered with 204 on an unrouted path for an allowed origin, a foreign origin and
  // no origin alike.
  for (const std::string origin : {"https://x.example.test", "https://evil.test", ""}) {
    auto pre = call("OPTIONS", "/anything", origin);
    EXPECT_EQ(pre.status, 204) << origin;
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header.Get("Access-Control-Allow-Methods"), "GET, POST, HEAD, OPTIONS");
    EXPECT_EQ(pre.header.Get("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(pre.header.Get("Access-Control-Max-Age"), "600");
    EXPECT_EQ(pre.header.Get("Access-Control-Expose-Headers"), "Content-Length, X-Vyn-Server-PoP");
    EXPECT_FALSE(pre.header.Has("X-Vyn-Server-PoP"));
  }
  // An allowed origin is echoed both in Access-Control-Allow-Origin and in Timing-Allow-Origin.
  auto allowed = call("GET", "/__down?bytes=1", "https://x.example.test");
  EXPECT_EQ(allowed.header.Get("Access-Control-Allow-Origin"), "https://x.example.test");
  EXPECT_EQ(allowed.header.Get("Timing-Allow-Origin"), "https://x.example.test");
  EXPECT_EQ(allowed.header.Get("X-Vyn-Server-PoP"), "fra1");
  // An http origin is not echoed, but Expose-Headers is still set.
  auto refused = call("GET", "/__down?bytes=1", "http://x.example.test");
  EXPECT_FALSE(refused.header.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(refused.header.Get("Access-Control-Expose-Headers"), "Content-Length, X-Vyn-Server-PoP");
  auto missing = call("GET", "/nope", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header.Get("X-Vyn-Server-PoP"), "fra1");  // on routed 404s too
}

// The handlers on a real TLS listener, driven by curl.
class MeasurePeers : public ::testing::Test {
 protected:
  // Runs once for the suite, before any server writes to clients that may already have closed, as
  // the rate-limited downloads ended by --max-time do.
  static void SetUpTestSuite() { IgnoreBrokenPipes(); }
  void SetUp() override {
    auto pki = httpx::testutil::SharedPki();
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
    runtime_ = httpx::Runtime::New({.io_threads = 2, .max_workers = 16});
    auto cert = httpx::Certificate::FromPem(pki_->server_cert_pem, pki_->server_key_pem);
    ASSERT_TRUE(cert);
    httpx::TlsOptions t;
    // Returns the same certificate whatever server name is asked for.
    t.certificate = [c = *cert](std::string_view) { return c; };
    auto ctx = httpx::TlsContext::New(t);
    ASSERT_TRUE(ctx);
    options_.limiter = std::make_shared<TransferLimiter>(2);
    httpx::Router router;
    ASSERT_TRUE(router.Handle("GET /__down", MeasureDownloadHandler(options_)));
    ASSERT_TRUE(router.Handle("POST /__up", MeasureUploadHandler(options_)));
    ASSERT_TRUE(
        router.Handle("GET /api/v1/summary", [](httpx::ResponseWriter& w, httpx::Request&) { (void)w.Write("{}"); }));
    auto s = httpx::Server::Listen(
        "127.0.0.1", 0, {.listener = httpx::ListenerKind::kTls, .tls = *ctx, .runtime = runtime_}, router.AsHandler());
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Start();
  }
  void TearDown() override {
    server_.reset();
    runtime_->Stop();
  }
  std::string Url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(server_->Port()) + path; }
  // Each run trusts the test CA, prints errors despite -sS and is capped at 30 s. Extra arguments
  // follow these defaults, so a caller's own --max-time comes after the default one.
  httpx::testutil::CommandResult Curl(std::vector<std::string> args, const std::string& stdin_data = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--cacert", pki_->ca_file};
    argv.insert(argv.end(), args.begin(), args.end());
    return httpx::testutil::Run(argv, stdin_data);
  }

  std::shared_ptr<const httpx::testutil::Pki> pki_;
  std::shared_ptr<httpx::Runtime> runtime_;
  HandlerOptions options_;
  std::unique_ptr<httpx::Server> server_;
};

TEST_F(MeasurePeers, DownloadAndHead) {
  for (const std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto r = Curl({proto, Url("/__down?bytes=3000000")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 3'000'000u);
    EXPECT_TRUE(MatchesBlock(r.out));
    auto head = Curl({proto, "-I", Url("/__down?bytes=5000")});
    ASSERT_EQ(head.exit_code, 0) << head.err;
    EXPECT_NE(httpx::ToLower(head.out).find("content-length: 5000"), std::string::npos) << head.out;
    auto zero = Curl({proto, "-i", Url("/__down?bytes=0")});
    EXPECT_NE(httpx::ToLower(zero.out).find("content-length: 0"), std::string::npos) << zero.out;
  }
}

// A 150-byte body against a limit of 100 must give 413 with received 100. Connection: close is
// checked only on HTTP/1.1, because HTTP/2 carries no connection-specific headers.
TEST_F(MeasurePeers, UploadsWithAndWithoutLength) {
  httpx::testutil::TempDir dir;
  auto small = dir.Write("small.bin", std::string(150, 'a'));
  auto big = dir.Write("big.bin", std::string(5'000'000, 'b'));
  for (const std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto over = Curl({proto, "-i", "--data-binary", "@" + small, Url("/__up?bytes=100")});
    ASSERT_EQ(over.exit_code, 0) << over.err;
    EXPECT_NE(over.out.find(" 413"), std::string::npos) << over.out;
    EXPECT_TRUE(over.out.ends_with("{\"received\":100,\"expected\":100}\n")) << over.out;
    if (proto == "--http1.1") {
      EXPECT_NE(httpx::ToLower(over.out).find("connection: close"), std::string::npos);
    }

    // Far over the limit while the client is still sending: the client
    // still gets the answer.
    auto far = Curl({proto, "-i", "--data-binary", "@" + big, Url("/__up?bytes=1000")});
    ASSERT_EQ(far.exit_code, 0) << far.err;
    EXPECT_NE(far.out.find(" 413"), std::string::npos) << far.out;
    EXPECT_TRUE(far.out.ends_with("{\"received\":1000,\"expected\":1000}\n")) << far.out;

    // Without a length (chunked on HTTP/1.1), shorter than allowed.
    auto streamed = Curl({proto, "-X", "POST", "-T", "-", Url("/__up?bytes=100")}, std::string(60, 'c'));
    ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
    EXPECT_EQ(streamed.out, "{\"received\":60,\"expected\":100}\n");
  }
}

// Each download asks for 100,000,000 bytes at 200 KB/s, which would take about 500 s, so both
// still hold their slots when --max-time 3 ends them.
TEST_F(MeasurePeers, SlowTransfersDoNotHoldUpTheApi) {
  // Two rate-limited downloads take both slots; a third large one is
  // refused at once and the API answers as usual meanwhile.
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([this] {
      Curl({"--http1.1", "--limit-rate", "200K", "--max-time", "3", "-o", "/dev/null", Url("/__down?bytes=100000000")});
    });
  }
  // Polls for up to 500 × 10 ms = 5 s until both downloads have taken their slots.
  for (int i = 0; i < 500 && options_.limiter->InUse() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(options_.limiter->InUse(), 2);
  // With -w the status code is appended after the body, giving "measure server busy\n 503".
  auto busy = Curl({"-w", " %{http_code}", Url("/__down?bytes=1000000")});
  EXPECT_EQ(busy.out, "measure server busy\n 503");
  auto start = std::chrono::steady_clock::now();
  auto api = Curl({"--http2", Url("/api/v1/summary")});
  EXPECT_EQ(api.out, "{}");
  // The API must answer within 2 s while both measure slots are busy.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (auto& t : clients) t.join();
  // Polls again for up to 5 s, since slots are released only after the server notices the clients
  // have closed.
  for (int i = 0; i < 500 && options_.limiter->InUse() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(options_.limiter->InUse(), 0) << "slots come back when clients go away";
}

}  // namespace
}  // namespace vyn::measureserver
