/*
 * Runs HTTP servers on a Runtime, which drives an asio io_context on I/O threads and runs handler
 * work on a worker pool that grows on demand. Server::Listen binds an acceptor. Start posts the
 * first Accept to the acceptor's strand. Each accepted socket passes the connection cap, gets its
 * ConnectionInfo, goes through an optional TLS handshake and then becomes an HTTP/1 or HTTP/2 Conn
 * sharing one ServeConfig. ServeConfig holds the handler, options, a cancellable root context and
 * a registry of weak connection pointers. Close and Shutdown stop accepting, close the registered
 * connections and call End, which wakes Serve. ServeStream builds the same kind of Conn over a
 * stream the caller already has.
 */
#include "sensor/pkg/httpx/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <charconv>
#include <ctime>
#include <deque>
#include <set>

#include <openssl/ssl.h>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/base/task.h"
#include "sensor/pkg/httpx/internal.h"
#include "sensor/pkg/httpx/stream.h"

namespace vyn::httpx {

using boost::system::error_code;
using tcp = asio::ip::tcp;

const Error& ErrServerClosed() {
  // Built once on first use, so every caller gets the same object.
  static const Error e = Error::Sentinel("server closed");
  return e;
}

// ---------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending; Stop resets it before stopping the
  // loop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::shared_ptr<Task>> io_threads;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int max_workers = 32;
  // Count of worker threads started; they live until Stop, so the count never goes down.
  int workers = 0;
  // Workers currently blocked in the wait; Submit starts a new thread only when this is zero.
  int idle = 0;
  bool stopping = false;
  bool stopped = false;
  std::vector<std::shared_ptr<Task>> worker_tasks;

  // Runs queued functions one at a time. After stopping is set it keeps draining the queue and
  // returns only once the queue is empty: with two items queued at Stop, the worker runs both and
  // then exits.
  void WorkerLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) return;  // stopping
      auto fn = std::move(queue.front());
      queue.pop_front();
      // Unlocked while fn runs, because handlers may block and Submit and the other workers need
      // the mutex.
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A throwing task is logged and the worker goes on to the next one.
        log::Error("http: worker task failed", {{"error", PanicError("http worker", std::current_exception())}});
      }
      lock.lock();
    }
  }
};

std::shared_ptr<Runtime> Runtime::New(Options options) {
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->impl_ = std::make_unique<Impl>();
  auto* impl = rt->impl_.get();
  // Clamped so that at least one worker can run; a request for 0 workers gives 1.
  impl->max_workers = std::max(1, options.max_workers);
  // Set before the threads start, so run() does not return at once for lack of work.
  impl->guard.emplace(impl->io.get_executor());
  for (int i = 0; i < std::max(1, options.io_threads); ++i) {
    // Captures the raw Impl pointer; the destructor calls Stop, which joins these threads before
    // impl_ is freed.
    impl->io_threads.push_back(Go("http-io", [impl] {
      for (;;) {
        try {
          // A normal return ends the thread; an exception from a handler is logged and the loop is
          // run again.
          impl->io.run();
          return;
        } catch (...) {
          log::Error("http: I/O handler failed", {{"error", PanicError("http io", std::current_exception())}});
        }
      }
    }));
  }
  return rt;
}

Runtime::~Runtime() { Stop(); }

void Runtime::Submit(std::function<void()> fn) {
  auto& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.stopping) {
    // The runtime is going away with its connections; the exchange this
    // would run is dropped with them. (Running it here could block an I/O
    // thread on a write that needs that very thread.)
    return;
  }
  s.queue.push_back(std::move(fn));
  // With max_workers 32 and all 32 busy, fn waits in the queue until a worker finishes its current
  // task.
  if (s.idle == 0 && s.workers < s.max_workers) {
    ++s.workers;
    s.worker_tasks.push_back(Go("http-worker", [impl = impl_.get()] { impl->WorkerLoop(); }));
  }
  lock.unlock();
  s.cv.notify_one();
}

void Runtime::Stop() {
  if (!impl_) return;
  auto& s = *impl_;
  std::vector<std::shared_ptr<Task>> workers;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    // Copied under the lock; once stopping is set, Submit adds no more tasks or threads, so the
    // list is final.
    workers = s.worker_tasks;
  }
  s.cv.notify_all();
  // Workers first: a running handler may still need the I/O threads to
  // finish its writes (they fail fast once connections are closed).
  for (auto& t : workers) t->Join();
  s.guard.reset();
  s.io.stop();
  for (auto& t : s.io_threads) t->Join();
}

asio::io_context& IoContextOf(Runtime& runtime) { return runtime.impl().io; }

// ---------------------------------------------------------------------------
// Shared helpers

namespace internal {

void ServeConfig::Register(std::uint64_t id, const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  // An existing entry with the same id is replaced.
  conns[id] = c;
}

void ServeConfig::Unregister(std::uint64_t id) {
  {
    std::lock_guard lock(mu);
    conns.erase(id);
  }
  // Wakes Shutdown's wait so it re-checks whether the registry is empty.
  changed.notify_all();
}

std::size_t ServeConfig::Count() {
  std::lock_guard lock(mu);
  return conns.size();
}

std::shared_ptr<ServeConfig> MakeServeConfig(Handler handler, ServerOptions opts,
                                             std::function<void(Request&)> on_request) {
  auto cfg = std::make_shared<ServeConfig>();
  cfg->handler = std::move(handler);
  if (!opts.clock) opts.clock = SystemClock();
  // Root context of this config's connections; cancel ends it for all of them at once.
  auto [ctx, cancel] = WithCancel(Context::Background(opts.clock));
  cfg->ctx = ctx;
  cfg->cancel = cancel;
  cfg->runtime = opts.runtime.get();
  // Only a raw pointer is kept, so whoever supplied the runtime must keep it alive as long as
  // these connections use it.
  opts.runtime.reset();
  cfg->opts = std::move(opts);
  cfg->on_request = std::move(on_request);
  return cfg;
}

void PrepareRequest(ServeConfig& cfg, Request& r) {
  for (const auto& name : cfg.opts.drop_request_headers) r.header.Del(name);
  r.origin = RequestOrigin::kNetwork;
  // Runs last, so the callback sees the headers already removed and the origin already set.
  if (cfg.on_request) cfg.on_request(r);
}

std::string HttpDate() {
  // Formatted once per second at most.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    // IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

// Compares names as given, so callers must pass lowercase names: "Connection" returns false.
bool IsConnectionSpecificHeader(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade";
}

std::int64_t ParseContentLength(std::string_view v) {
  // Capping the length at 18 digits keeps every value within int64. The result is -1 for invalid
  // input: "" gives -1 and "42" gives 42.
  if (v.empty() || v.size() > 18) return -1;
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Trailing junk ("12a") or a sign ("-3", or "+5", which from_chars rejects) gives -1.
  if (ec != std::errc() || p != v.data() + v.size() || out < 0) return -1;
  return out;
}

// --- Streams ----------------------------------------------------------------

namespace {

// Plain TCP stream. Errors from shutdown and close are ignored because the connection is ending
// anyway.
class TcpStream : public ByteStream {
 public:
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {}
  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { socket_.async_read_some(b, std::move(h)); }
  // Writes every buffer before h runs; the memory the buffers point to must stay valid until then.
  void AsyncWrite(std::vector<asio::const_buffer> bufs, IoHandler h) override {
    asio::async_write(socket_, std::move(bufs), std::move(h));
  }
  void ShutdownSend() override {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close() override {
    error_code ec;
    socket_.close(ec);
  }

 private:
  tcp::socket socket_;
};

// The ctx_ member is never read; it keeps the TlsContext alive as long as the stream exists.
class TlsStream : public ByteStream {
 public:
  TlsStream(std::shared_ptr<asio::ssl::stream<tcp::socket>> s, std::shared_ptr<TlsContext> ctx)
      : stream_(std::move(s)), ctx_(std::move(ctx)) {}
  asio::any_io_executor GetExecutor() override { return stream_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override { stream_->async_read_some(b, std::move(h)); }
  void AsyncWrite(std::vector<asio::const_buffer> bufs, IoHandler h) override {
    asio::async_write(*stream_, std::move(bufs), std::move(h));
  }
  void ShutdownSend() override {
    // A TCP-level half close: the response is complete and delimited, and
    // the peer may still be sending a body we will read and drop. (Waiting
    // for a close_notify exchange here could turn into a reset that loses
    // the response at the peer.)
    error_code ec;
    stream_->lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close() override {
    error_code ec;
    // Closes the TCP socket without a TLS close_notify.
    stream_->lowest_layer().close(ec);
  }

 private:
  std::shared_ptr<asio::ssl::stream<tcp::socket>> stream_;
  std::shared_ptr<TlsContext> ctx_;
};

}  // namespace

std::shared_ptr<ByteStream> NewTcpStream(tcp::socket socket) { return std::make_shared<TcpStream>(std::move(socket)); }

std::shared_ptr<ByteStream> NewTlsStream(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream,
                                         std::shared_ptr<TlsContext> keep_alive) {
  return std::make_shared<TlsStream>(std::move(stream), std::move(keep_alive));
}

}  // namespace internal

// ---------------------------------------------------------------------------
// ServeStream

std::shared_ptr<StreamConnection> ServeStream(std::shared_ptr<ByteStream> stream, ConnectionInfo info,
                                              Protocol protocol, StreamOptions options, Handler handler) {
  // Serves one connected stream with its own config, so cancelling it affects only this
  // connection.
  auto cfg = internal::MakeServeConfig(std::move(handler), std::move(options.server), std::move(options.on_request));
  // Generated ids start far above the per-listener counters, which start at 1.
  static std::atomic<std::uint64_t> next_id{1ull << 40};
  // An id of 0 means that one should be assigned here.
  if (info.id == 0) info.id = next_id.fetch_add(1);
  auto shared_info = std::make_shared<const ConnectionInfo>(std::move(info));
  auto on_close = [cfg, cb = std::move(options.on_close)] {
    // Ends the connection's context before the caller's callback runs.
    cfg->cancel();
    if (cb) cb();
  };
  auto conn = protocol == Protocol::kHttp2
                  ? internal::NewHttp2Conn(std::move(stream), shared_info, cfg, std::move(on_close))
                  : internal::NewHttp1Conn(std::move(stream), shared_info, cfg, std::move(on_close));
  conn->Start();
  return conn;
}

// ---------------------------------------------------------------------------
// Server

struct Server::State : std::enable_shared_from_this<Server::State> {
  std::shared_ptr<internal::ServeConfig> cfg;
  asio::io_context* io;  // of the runtime, which the Server keeps alive
  std::optional<asio::ssl::context> ssl_ctx;
  // Serializes the acceptor and the retry timer, which are created on it; all other code posts to
  // it to touch them.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  std::uint16_t port = 0;
  std::string addr;

  std::atomic<bool> started{false};
  // Counts sockets from accept until their Conn closes, including those still in the TLS
  // handshake.
  std::atomic<std::size_t> open_sockets{0};
  std::atomic<std::uint64_t> next_conn_id{1};

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool closed = false;
  Error end_error;

  explicit State(asio::io_context& ctx)
      : io(&ctx), strand(asio::make_strand(ctx)), acceptor(strand), retry_timer(strand) {}

  // The first call wins and later errors are dropped: after Close, a later accept failure still
  // leaves ErrServerClosed.
  void End(Error err) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      end_error = std::move(err);
    }
    cv.notify_all();
  }

  void Accept() {
    auto self = shared_from_this();
    // Each socket gets its own strand, so its connection's handlers run independently of the
    // acceptor and of other connections.
    acceptor.async_accept(asio::make_strand(*io),
                          [self](error_code ec, tcp::socket socket) { self->OnAccept(ec, std::move(socket)); });
  }

  void OnAccept(error_code ec, tcp::socket socket) {
    // The socket is closed when it goes out of scope.
    if (IsClosed()) return;
    if (ec) {
      // An aborted operation or a closed acceptor means StopAccepting already ran.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      // Running out of descriptors or memory, or a peer that vanished before accept, does not end
      // the listener; accepting is retried after 50 ms.
      bool transient = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                       ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE ||
                       ec == asio::error::connection_reset;
      if (!transient) {
        log::Error("http: accept failed", {{"listener", cfg->opts.name}, {"error", ec.message()}});
        // Accept is not re-armed, and Serve returns this error.
        End(Errorf("accept tcp {}: {}", addr, ec.message()));
        return;
      }
      log::Warn("http: accept error, retrying", {{"listener", cfg->opts.name}, {"error", ec.message()}});
      auto self = shared_from_this();
      retry_timer.expires_after(std::chrono::milliseconds(50));
      retry_timer.async_wait([self](error_code) {
        if (!self->IsClosed()) self->Accept();
      });
      return;
    }
    // Re-armed first, so the next accept is pending while this socket is set up.
    Accept();
    // Only this strand increments the count, so two accepts cannot take the same slot. With the
    // default 256, connection 257 is closed at once.
    if (open_sockets.load() >= cfg->opts.max_connections) {
      log::Debug("http: connection limit reached, closing new connection", {{"listener", cfg->opts.name}});
      error_code ignored;
      socket.close(ignored);
      return;
    }
    open_sockets.fetch_add(1);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto info = std::make_shared<ConnectionInfo>();
    info->id = next_conn_id.fetch_add(1);
    info->listener = cfg->opts.listener;
    info->listener_name = cfg->opts.name;
    auto local = socket.local_endpoint(ignored);
    auto remote = socket.remote_endpoint(ignored);
    info->local_addr = EndpointText(local);
    info->remote_addr = EndpointText(remote);
    info->local_port = local.port();
    if (cfg->opts.tls) {
      Handshake(std::move(socket), std::move(info));
    } else {
      StartConn(internal::NewTcpStream(std::move(socket)), std::move(info), false);
    }
  }

  // The timer bounds the handshake by read_timeout. Closing the socket makes the handshake fail,
  // and the failure path gives back the slot.
  void Handshake(tcp::socket socket, std::shared_ptr<ConnectionInfo> info) {
    auto self = shared_from_this();
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *ssl_ctx);
    auto timer = std::make_shared<asio::steady_timer>(stream->get_executor());
    timer->expires_after(cfg->opts.read_timeout);
    timer->async_wait([stream](error_code ec) {
      // Cancelling the timer calls this with an error, and then nothing is closed.
      if (ec) return;
      error_code ignored;
      stream->lowest_layer().close(ignored);
    });
    stream->async_handshake(asio::ssl::stream_base::server, [self, stream, timer, info](error_code ec) {
      timer->cancel();
      // Also covers a server closed during the handshake; the slot taken in OnAccept is given
      // back.
      if (ec || self->IsClosed()) {
        if (ec) log::Debug("http: TLS handshake error", {{"remote", info->remote_addr}, {"error", ec.message()}});
        error_code ignored;
        stream->lowest_layer().close(ignored);
        self->open_sockets.fetch_sub(1);
        return;
      }
      info->tls = TlsInfoOf(stream->native_handle());
      // Only ALPN "h2" selects HTTP/2; no ALPN result or any other value gives HTTP/1.1.
      bool h2 = info->tls->alpn == "h2";
      self->StartConn(internal::NewTlsStream(stream, self->cfg->opts.tls), std::move(info), h2);
    });
  }

  void StartConn(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionInfo> info, bool h2) {
    auto self = shared_from_this();
    // Gives back the slot taken in OnAccept when the connection ends.
    auto on_close = [self] { self->open_sockets.fetch_sub(1); };
    std::shared_ptr<const ConnectionInfo> shared_info = std::move(info);
    auto conn = h2 ? internal::NewHttp2Conn(std::move(stream), shared_info, cfg, on_close)
                   : internal::NewHttp1Conn(std::move(stream), shared_info, cfg, on_close);
    conn->Start();
  }

  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Stops accepting; true the first time.
  bool StopAccepting() {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      // Set under the lock, so later OnAccept and handshake callbacks see it before the acceptor
      // is actually closed.
      closed = true;
    }
    auto self = shared_from_this();
    // Posted because the acceptor and the timer are touched only on the strand.
    asio::post(strand, [self] {
      error_code ignored;
      self->acceptor.close(ignored);
      self->retry_timer.cancel();
    });
    return true;
  }

  void CloseAll() {
    // Ends every connection's context before closing them.
    cfg->cancel();
    std::vector<std::shared_ptr<internal::Conn>> conns;
    {
      std::lock_guard lock(cfg->mu);
      for (auto& [id, weak] : cfg->conns) {
        if (auto c = weak.lock()) conns.push_back(c);
      }
    }
    // Runs outside the registry lock: a Close that reached Unregister on this thread would
    // otherwise deadlock on the non-recursive mutex.
    for (auto& c : conns) c->Close();
  }

  static std::string EndpointText(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
  }
};

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, std::uint16_t port, ServerOptions options,
                                               Handler handler) {
  if (!handler) return Failf("http: nil handler");
  std::shared_ptr<Runtime> runtime = options.runtime;
  bool owns = false;
  if (!runtime) {
    runtime = Runtime::New();
    // A runtime made here is stopped by ~Server.
    owns = true;
    // Put back into the options so that the config's raw runtime pointer refers to it.
    options.runtime = runtime;
  }
  std::unique_ptr<Server> server(new Server());
  auto state = std::make_shared<State>(runtime->impl().io);
  server->runtime_ = runtime;
  server->owns_runtime_ = owns;
  auto tls = options.tls;
  state->cfg = internal::MakeServeConfig(std::move(handler), std::move(options), nullptr);
  if (tls) {
    // The asio context takes ownership of the native handle and frees it on destruction; the extra
    // reference keeps the TlsContext's own handle valid.
    SSL_CTX_up_ref(tls->Native());
    state->ssl_ctx.emplace(tls->Native());
  }

  error_code ec;
  asio::ip::address address;
  bool any = host.empty();
  if (any) {
    address = asio::ip::address_v6::any();
  } else {
    std::string h = host;
    // "[::1]" becomes "::1". "[]" is too short to strip and fails to parse.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    address = asio::ip::make_address(h, ec);
    if (ec) return Failf("listen tcp {}:{}: not an IP address", host, port);
  }
  auto open_and_bind = [&](const asio::ip::address& a) -> error_code {
    error_code e;
    tcp::endpoint ep(a, port);
    state->acceptor.open(ep.protocol(), e);
    if (e) return e;
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    // Dual-stack only for the wildcard address; a given IPv6 literal keeps the system default.
    if (a.is_v6() && any) state->acceptor.set_option(asio::ip::v6_only(false), e);
    // Failures to set options are ignored; only open, bind and listen decide the result.
    e.clear();
    state->acceptor.bind(ep, e);
    // Listen backlog of 1024.
    if (!e) state->acceptor.listen(1024, e);
    if (e) {
      error_code ignored;
      // Closed so that the IPv4 fallback can open the acceptor again.
      state->acceptor.close(ignored);
    }
    return e;
  };
  ec = open_and_bind(address);
  // Hosts without IPv6 support fall back to the IPv4 wildcard.
  if (ec && any && (ec == asio::error::address_family_not_supported || ec == asio::error::invalid_argument)) {
    ec = open_and_bind(asio::ip::address_v4::any());
  }
  if (ec) return Failf("listen tcp {}:{}: {}", host, port, ec.message());
  // Read back so that port 0 reports the port the system chose.
  auto local = state->acceptor.local_endpoint(ec);
  state->port = local.port();
  state->addr = State::EndpointText(local);
  server->state_ = std::move(state);
  return server;
}

Server::~Server() {
  // Only null when Listen failed before it set state_; then there is nothing to close.
  if (!state_) return;
  Close();
  if (owns_runtime_) runtime_->Stop();
}

std::uint16_t Server::Port() const { return state_->port; }
std::string Server::Addr() const { return state_->addr; }

void Server::Start() {
  // Only the first call posts the first accept.
  if (state_->started.exchange(true)) return;
  auto s = state_;
  asio::post(s->strand, [s] {
    if (!s->IsClosed()) s->Accept();
  });
}

Status Server::Serve(const Context& ctx) {
  Start();
  auto s = state_;
  std::atomic<bool> by_ctx{false};
  auto reg = ctx.OnCancel([s, &by_ctx] {
    by_ctx.store(true);
    // CloseAll runs only when this stop came first; Close or Shutdown already closed the
    // connections otherwise.
    if (s->StopAccepting()) s->CloseAll();
    s->End(ErrServerClosed());
  });
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->ended; });
  Error err = s->end_error;
  lock.unlock();
  // Released before returning, because the callback holds a reference to the local by_ctx.
  reg.Release();
  // Ok only when ctx ended the server; any other end returns its error.
  if (by_ctx.load() && Is(err, ErrServerClosed())) return Ok();
  return Fail(err);
}

void Server::Shutdown(Duration grace) {
  auto s = state_;
  s->StopAccepting();
  // Set before Drain, so the connections can see the server is draining.
  s->cfg->draining.store(true);
  std::vector<std::shared_ptr<internal::Conn>> conns;
  {
    std::lock_guard lock(s->cfg->mu);
    for (auto& [id, weak] : s->cfg->conns) {
      if (auto c = weak.lock()) conns.push_back(c);
    }
  }
  for (auto& c : conns) c->Drain();
  {
    std::unique_lock lock(s->cfg->mu);
    // Woken by Unregister. With a grace of 0 the predicate is checked once, and the remaining
    // connections are closed at once.
    s->cfg->changed.wait_for(lock, grace, [&] { return s->cfg->conns.empty(); });
  }
  s->CloseAll();
  s->End(ErrServerClosed());
}

void Server::Close() {
  auto s = state_;
  s->StopAccepting();
  s->CloseAll();
  s->End(ErrServerClosed());
}

// Includes sockets still in the TLS handshake.
std::size_t Server::OpenConnections() const { return state_->open_sockets.load(); }

}  // namespace vyn::httpx
