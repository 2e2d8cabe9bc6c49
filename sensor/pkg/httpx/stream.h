// HTTP over any byte stream.
//
// The listeners serve TCP and TLS sockets through this interface; teleport
// serves HTTP/2 over data channels through the same code by implementing a
// ByteStream of its own and calling ServeStream.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "sensor/pkg/httpx/asio.h"
#include "sensor/pkg/httpx/request.h"
#include "sensor/pkg/httpx/response.h"
#include "sensor/pkg/httpx/server.h"

namespace vyn::httpx {

// An ordered, reliable byte stream driven from one executor (a strand):
// every call is made from it and every completion handler runs on it. One
// read and one write may be outstanding at the same time.
class ByteStream {
 public:
  using IoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
  virtual ~ByteStream() = default;
  virtual asio::any_io_executor GetExecutor() = 0;
  virtual void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  // Writes all of the buffers (which stay valid until the handler runs).
  virtual void AsyncWrite(std::vector<asio::const_buffer> buffers, IoHandler handler) = 0;
  // Half close: no more bytes will be sent; reading goes on.
  virtual void ShutdownSend() = 0;
  // Closes at once; pending operations complete with an error.
  virtual void Close() = 0;
};

enum class Protocol { kHttp1, kHttp2 };

// A connection served by ServeStream.
class StreamConnection {
 public:
  virtual ~StreamConnection() = default;
  // Ends the connection now (thread-safe).
  virtual void Close() = 0;
  // Finishes running exchanges, takes no new ones, then closes.
  virtual void Drain() = 0;
};

struct StreamOptions {
  // Timeouts, limits and the runtime (its io_context must be the one behind
  // the stream's executor, and it must outlive the connection). listener,
  // name, tls and max_connections are not used here.
  ServerOptions server;
  // Adjusts each request before the handler runs (teleport sets the origin
  // and the caller's id here).
  std::function<void(Request&)> on_request;
  // Runs once on the stream's executor when the connection has ended.
  std::function<void()> on_close;
};

// Serves HTTP on an open stream. info describes the connection to the
// handlers (shared by every request on it).
std::shared_ptr<StreamConnection> ServeStream(std::shared_ptr<ByteStream> stream, ConnectionInfo info,
                                              Protocol protocol, StreamOptions options, Handler handler);

// The io_context of a runtime, for callers that build their own streams.
asio::io_context& IoContextOf(Runtime& runtime);

}  // namespace vyn::httpx
