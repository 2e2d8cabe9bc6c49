// Internals shared by the listener and the HTTP/1 and HTTP/2 connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sensor/pkg/base/context.h"
#include "sensor/pkg/httpx/stream.h"

namespace vyn::httpx::internal {

using SteadyClock = std::chrono::steady_clock;

// A one-shot rendezvous between a worker that waits and the I/O strand that
// completes the operation.
template <typename T>
class Waiter {
 public:
  void Reset() {
    std::lock_guard lock(mu_);
    value_.reset();
  }
  void Complete(T v) {
    // Notified under the lock: the waiter may destroy this object as soon
    // as it can see the value, so nothing here may touch it after unlock.
    std::lock_guard lock(mu_);
    if (value_) return;
    value_.emplace(std::move(v));
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// A connection as its owner (listener or ServeStream caller) sees it.
class Conn : public StreamConnection {
 public:
  virtual void Start() = 0;
};

// What the connections of one listener (or one ServeStream call) share.
struct ServeConfig {
  Handler handler;
  ServerOptions opts;
  // Not owned: connections only use it from its own I/O threads, which
  // run only while it exists. (Owning it from here would make a cycle
  // through the handlers pending in its io_context.)
  Runtime* runtime = nullptr;
  std::function<void(Request&)> on_request;
  // Parent of every request context; cancelled when the server closes.
  Context ctx;
  CancelFunc cancel;
  std::atomic<bool> draining{false};

  // The live connections, for Close/Shutdown and the connection cap.
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;

  Duration IdleTimeout() const { return opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_timeout; }
  void Register(std::uint64_t id, const std::shared_ptr<Conn>& c);
  void Unregister(std::uint64_t id);
  std::size_t Count();
};

std::shared_ptr<ServeConfig> MakeServeConfig(Handler handler, ServerOptions opts,
                                             std::function<void(Request&)> on_request);

// Connection factories. on_close runs on the stream's executor once the
// connection has ended.
std::shared_ptr<Conn> NewHttp1Conn(std::shared_ptr<ByteStream> stream, std::shared_ptr<const ConnectionInfo> info,
                                   std::shared_ptr<ServeConfig> cfg, std::function<void()> on_close);
std::shared_ptr<Conn> NewHttp2Conn(std::shared_ptr<ByteStream> stream, std::shared_ptr<const ConnectionInfo> info,
                                   std::shared_ptr<ServeConfig> cfg, std::function<void()> on_close);

// Streams over sockets made on a strand of the runtime's io_context.
std::shared_ptr<ByteStream> NewTcpStream(asio::ip::tcp::socket socket);
std::shared_ptr<ByteStream> NewTlsStream(std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream,
                                         std::shared_ptr<TlsContext> keep_alive);

// Applies the request-level options shared by both protocols: dropped
// headers, the origin, the on_request hook.
void PrepareRequest(ServeConfig& cfg, Request& r);

// The value of a Date header for now.
std::string HttpDate();

// Lower-case response header names that HTTP/2 forbids.
bool IsConnectionSpecificHeader(std::string_view lower_name);

// Parses a non-negative decimal Content-Length; -1 when invalid.
std::int64_t ParseContentLength(std::string_view v);

}  // namespace vyn::httpx::internal
