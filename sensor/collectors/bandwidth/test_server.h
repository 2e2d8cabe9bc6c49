// Test peer: the sensor's own measure routes over TLS on 127.0.0.1, plus
// "/slow", which answers after a known delay (for time-to-first-byte).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sensor/pkg/base/process.h"
#include "sensor/pkg/httpclient/testing/fixture.h"
#include "sensor/pkg/httpclient/tls.h"
#include "sensor/pkg/httpx/router.h"
#include "sensor/pkg/httpx/server.h"
#include "sensor/pkg/measureserver/measureserver.h"

namespace vyn::collectors::testing {

// The "/slow" handler sleeps this long before writing anything, so a time-to-first-byte measured
// against that route should be at least 150 ms.
inline constexpr std::chrono::milliseconds kSlowDelay{150};

class LocalSpeedServer {
 public:
  // Empty (with a skip message in *why) when the test PKI cannot be made.
  static std::unique_ptr<LocalSpeedServer> Start(std::string* why) {
    IgnoreBrokenPipes();
    // Each early return leaves the reason in *why and yields null, so a caller can skip its test
    // instead of failing when the PKI or listener cannot be built.
    if (!httpclient::testpeer::HaveProgram("openssl")) {
      *why = "openssl is needed for the test PKI";
      return nullptr;
    }
    auto pki = httpclient::testpeer::SharedPKI();
    if (!pki) {
      *why = pki.error().Message();
      return nullptr;
    }
    auto s = std::unique_ptr<LocalSpeedServer>(new LocalSpeedServer);
    auto pool = httpclient::CertPool::FromPEM((*pki)->caPEM);
    auto cert = httpx::Certificate::FromPem((*pki)->certPEM, (*pki)->keyPEM);
    if (!pool || !cert) {
      *why = "test PKI unusable";
      return nullptr;
    }
    // Clients should trust this pool, since the server's certificate comes from the same shared
    // test PKI.
    s->ca = *pool;
    httpx::TlsOptions t;
    // The callback ignores its string argument and hands back the one certificate for every
    // handshake.
    t.certificate = [c = *cert](std::string_view) { return c; };
    auto tls = httpx::TlsContext::New(t);
    if (!tls) {
      *why = tls.error().Message();
      return nullptr;
    }
    s->runtime_ = httpx::Runtime::New({.io_threads = 2, .max_workers = 16});
    measureserver::HandlerOptions options;
    options.limiter = nullptr;
    // The measure routes report PoP "ams1" through this layer, while "/slow" sets "fra2" itself,
    // so a test can tell from the header which route answered.
    const httpx::Middleware pop = measureserver::PoPLayer("ams1");
    httpx::Router router;
    (void)router.Handle("GET /__down", httpx::Chain(measureserver::MeasureDownloadHandler(options), {pop}));
    (void)router.Handle("POST /__up", httpx::Chain(measureserver::MeasureUploadHandler(options), {pop}));
    (void)router.Handle("GET /slow", [](httpx::ResponseWriter& w, httpx::Request&) {
      std::this_thread::sleep_for(kSlowDelay);
      w.Header().Set("X-Vyn-Server-PoP", "fra2");
      (void)w.Write("slow\n");
    });
    // Port 0 lets the system pick a free port; Port() and URL() read back the one actually bound.
    auto srv = httpx::Server::Listen("127.0.0.1", 0,
                                     {.listener = httpx::ListenerKind::kTls, .tls = *tls, .runtime = s->runtime_},
                                     router.AsHandler());
    if (!srv) {
      *why = srv.error().Message();
      return nullptr;
    }
    s->server_ = std::move(*srv);
    s->server_->Start();
    return s;
  }

  // The server is destroyed before the runtime it was given is stopped.
  ~LocalSpeedServer() {
    server_.reset();
    if (runtime_) runtime_->Stop();
  }

  int Port() const { return server_->Port(); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(Port()); }

  std::shared_ptr<const httpclient::CertPool> ca;

 private:
  // The constructor is private so that instances come only from Start, fully set up.
  LocalSpeedServer() = default;
  std::shared_ptr<httpx::Runtime> runtime_;
  std::unique_ptr<httpx::Server> server_;
};

}  // namespace vyn::collectors::testing
