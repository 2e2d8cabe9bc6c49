// HTTP listeners: HTTP/1.1 (plain or TLS) and HTTP/2 (TLS with ALPN "h2").
//
// Threads: a Runtime owns a few I/O threads (sockets, TLS, framing) and a
// bounded pool of worker threads that run the handlers, which may block
// (reading a body, writing with back-pressure, calling out). Listeners may
// share one Runtime.
//
// Every request carries the facts of its connection (listener kind, local
// and remote address, the TLS state with the peer's certificates and the
// verified chain) as the accepting listener recorded them; its origin is
// always kNetwork.
//
// Limits: header block size, connection cap, HTTP/2 stream cap and windows.
// Deadlines, as the usual server semantics go:
//  - idle: a kept-alive connection (or an HTTP/2 one without streams) that
//    sends nothing for idle_timeout is closed; so is a TLS handshake that
//    takes longer than read_timeout;
//  - read: a request's header and body must arrive within read_timeout of
//    its first byte (HTTP/2: of the stream's start);
//  - write: the response must be out within write_timeout of the end of the
//    request header.
// A deadline that passes closes the connection (HTTP/2: resets the stream),
// which also ends the request's Context. Malformed input gets a 4xx where a
// response is still possible and the connection is closed; it never stops
// the listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/context.h"
#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpx/request.h"
#include "sensor/pkg/httpx/response.h"
#include "sensor/pkg/httpx/tls.h"

namespace vyn::httpx {

// "server closed": what Serve returns after Close or Shutdown.
const Error& ErrServerClosed();

class Runtime {
 public:
  struct Options {
    int io_threads = 2;
    // Handlers running at once; more requests wait for a free worker.
    int max_workers = 32;
  };
  static std::shared_ptr<Runtime> New(Options options);
  static std::shared_ptr<Runtime> New() { return New(Options{}); }
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn on a worker thread.
  void Submit(std::function<void()> fn);
  // Stops the I/O threads and joins every thread. Idempotent.
  void Stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Runtime() = default;
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  ListenerKind listener = ListenerKind::kOther;
  std::string name = "http";  // for logs
  // Null: plain HTTP/1.1. Otherwise TLS, with HTTP/2 when ALPN picks "h2".
  std::shared_ptr<TlsContext> tls;

  Duration read_timeout = std::chrono::seconds(20);
  Duration write_timeout = std::chrono::seconds(20);
  Duration idle_timeout{0};  // 0: read_timeout
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_connections = 256;

  std::uint32_t h2_max_concurrent_streams = 64;
  std::int32_t h2_stream_window = 1 << 20;
  std::int32_t h2_connection_window = 4 << 20;

  // Request headers removed before the handler runs (headers that mean
  // something only on in-process requests).
  std::vector<std::string> drop_request_headers;

  // Null: the server makes a runtime of its own.
  std::shared_ptr<Runtime> runtime;
  // Clock of the request contexts.
  std::shared_ptr<Clock> clock;
};

class Server {
 public:
  // Binds now, so a busy port is reported to the caller at once; serving
  // starts with Start() or Serve(). host is an IP literal, or "" for every
  // address (IPv6 dual-stack). Port 0 picks a free port.
  static Result<std::unique_ptr<Server>> Listen(const std::string& host, std::uint16_t port, ServerOptions options,
                                                Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // "127.0.0.1:7443", "[::]:7443".
  std::string Addr() const;

  // Starts accepting; returns at once.
  void Start();
  // Starts accepting and blocks until the server ends. When ctx ends the
  // server is closed and the result is Ok; after Close() or Shutdown() from
  // elsewhere it is ErrServerClosed(); a failing listener returns its error.
  Status Serve(const Context& ctx);

  // Stops accepting, lets running exchanges finish for up to grace (HTTP/2
  // connections get GOAWAY, idle HTTP/1 ones are closed), then closes what
  // is left.
  void Shutdown(Duration grace);
  // Closes the listener and every connection now.
  void Close();

  // Connections currently open (for tests and metrics).
  std::size_t OpenConnections() const;

  struct State;

 private:
  Server() = default;
  // Declared before the state so that it is destroyed after it: the state's
  // sockets belong to the runtime's event loop.
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<State> state_;
  bool owns_runtime_ = false;
};

}  // namespace vyn::httpx
