// HTTP/1.x connections: Beast parses the requests, we frame the responses.
//
// The connection runs on its stream's strand; the handler runs on a worker
// and reaches the connection through its exchange (the request body and the
// response writer), whose blocking calls post work to the strand and wait
// for it.
#include <limits>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/httpx/inprocess.h"
#include "sensor/pkg/httpx/internal.h"

namespace vyn::httpx::internal {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// Write keeps up to this many body bytes in out_, and the write that would pass it sends the
// buffer and the new data together. A handler that returns having written 10 KiB in total has sent
// nothing early, so Finish frames the whole body with Content-Length: 10240 and no chunking.
constexpr std::size_t kResponseBuffer = 64 * 1024;   // body bytes held before sending
// Borrowing needs no copy because RunWrite blocks the handler until the socket write has
// completed, so the caller's bytes outlive the write. Example: 20 KiB passed to Write goes out
// from the caller's memory, while 10 KiB is appended to the owned part.
constexpr std::size_t kBorrowThreshold = 16 * 1024;  // larger writes are sent from the caller's memory
// Also sizes in_: its capacity is max_header_bytes plus one such chunk, so a header near the limit
// still leaves room for one further read.
constexpr std::size_t kReadChunk = 64 * 1024;
// How long Linger keeps reading and dropping input after the response before the connection
// closes.
constexpr auto kLinger = std::chrono::seconds(1);

std::string_view SV(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Chunk-size line for chunked framing, in lowercase hex without padding; 70000 gives "11170". 32
// bytes hold any 64-bit value.
std::string Hex(std::size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

// One write to the stream: owned bytes, then borrowed ones, then owned ones.
struct WriteJob {
  // a holds the head and owned leading bytes; borrowed points into the caller's data and must stay
  // valid until the write completes; c holds owned trailing bytes, the chunk's closing CRLF when
  // the middle part is borrowed.
  std::string a;
  std::string_view borrowed;
  std::string c;
  // Empty parts are skipped so the stream never gets zero-length buffers; a, borrowed, c is also
  // the order on the wire.
  std::vector<asio::const_buffer> Buffers() const {
    std::vector<asio::const_buffer> out;
    if (!a.empty()) out.emplace_back(a.data(), a.size());
    if (!borrowed.empty()) out.emplace_back(borrowed.data(), borrowed.size());
    if (!c.empty()) out.emplace_back(c.data(), c.size());
    return out;
  }
  // DoFinish uses this to skip the socket write and go straight to reuse or close.
  bool Empty() const { return a.empty() && borrowed.empty() && c.empty(); }
};

class H1Conn;

// Both the response writer and the request body of one request. Its fields are touched only by the
// worker; a job or buffer it hands to the strand stays valid because the worker waits for the
// result, and conn_ keeps the connection alive while the handler runs.
class H1Exchange final : public ResponseWriter, public Body {
 public:
  // Filled by Dispatch: minor is the HTTP minor version, keep_alive holds only for HTTP/1.1
  // requests the parser allows to persist, body_done says whether the parser had already reached
  // the end of the request.
  struct Params {
    bool head = false;
    int minor = 1;
    bool keep_alive = true;
    bool expect_continue = false;
    bool body_done = true;
  };
  // body_done_ starts from the parser's state, so a request without a body answers Read with 0 at
  // once, without posting to the strand.
  H1Exchange(std::shared_ptr<H1Conn> conn, Params p) : conn_(std::move(conn)), p_(p), body_done_(p.body_done) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  void Abort() override;
  int StatusCode() const override { return status_; }
  bool HeaderWritten() const override { return status_ != 0; }
  Result<std::size_t> Read(std::span<char> buf) override;

  // Completes the exchange after the handler returned.
  void Finish();

 private:
  std::string BuildHead(bool final);
  Status SendBody(std::string_view extra);
  Status RunWrite(WriteJob& job);

  std::shared_ptr<H1Conn> conn_;
  Params p_;
  Headers header_;
  // 0 until WriteHeader runs; every writing path calls WriteHeader(200) first if the handler did
  // not.
  int status_ = 0;
  bool head_sent_ = false;
  // Set only by BuildHead for a non-final HTTP/1.1 head with no declared length; from then on
  // SendBody and Finish wrap the bytes in chunks.
  bool chunked_ = false;
  // Set by BuildHead; when true, Finish forbids reuse of the connection.
  bool close_after_ = false;
  // The handler's Content-Length, or -1 when absent or unparsable; Write refuses to exceed it and
  // Finish aborts when short of it.
  std::int64_t declared_ = -1;
  // Counts every byte accepted by Write, including those dropped for HEAD, so a final HEAD head
  // can state the length the body would have had.
  std::int64_t written_ = 0;
  // Body bytes accepted but not yet sent; SendBody and Finish empty it.
  std::string out_;
  // Sticky: once a write fails or Abort runs, Write and Flush return fail_err_ and Finish closes
  // the connection.
  bool failed_ = false;
  Error fail_err_;
  // Makes sure 100 Continue is sent at most once.
  bool continue_sent_ = false;
  bool body_done_;
  // Sticky read failure: later Reads return it without touching the connection.
  Error read_err_;
  Waiter<Status> write_wait_;
  Waiter<Result<std::size_t>> read_wait_;
};

// Owns the socket-side state and runs only on the stream's executor. It moves through Phase: idle
// between requests, header while a request head arrives, handler while an exchange is active,
// linger after the last response, closed at the end. One timer enforces the deadline of the
// current phase.
class H1Conn final : public Conn, public std::enable_shared_from_this<H1Conn> {
 public:
  H1Conn(std::shared_ptr<ByteStream> stream, std::shared_ptr<const ConnectionInfo> info,
         std::shared_ptr<ServeConfig> cfg, std::function<void()> on_close)
      : stream_(std::move(stream)),
        info_(std::move(info)),
        cfg_(std::move(cfg)),
        on_close_(std::move(on_close)),
        timer_(stream_->GetExecutor()),
        in_(cfg_->opts.max_header_bytes + kReadChunk) {}

  // Registering first lets the server's Close and Drain find the connection; the parser is built
  // on the strand like every other access to this state.
  void Start() override {
    cfg_->Register(info_->id, shared_from_this());
    auto self = shared_from_this();
    asio::post(stream_->GetExecutor(), [self] {
      self->NewParser();
      self->EnterIdle();
    });
  }
  void Close() override {
    auto self = shared_from_this();
    asio::post(stream_->GetExecutor(), [self] { self->CloseNow(); });
  }
  // A busy connection is not cut: draining_ makes DoFinish linger instead of reading another
  // request.
  void Drain() override {
    auto self = shared_from_this();
    asio::post(stream_->GetExecutor(), [self] {
      self->draining_ = true;
      if (self->phase_ == Phase::kIdle) self->CloseNow();
    });
  }

  // --- called by the exchange (posted to the strand) ---
  void Post(std::function<void()> fn) { asio::post(stream_->GetExecutor(), std::move(fn)); }

  // job is a raw pointer: each caller keeps it alive until done runs (RunWrite waits with it on
  // its stack, DoFinish and RespondError hold a shared_ptr in the callback). On a write error done
  // sees the failure before CloseNow tears the connection down.
  void DoWrite(const WriteJob* job, std::function<void(Status)> done) {
    if (closed_) {
      done(Failf("http: connection closed"));
      return;
    }
    auto self = shared_from_this();
    stream_->AsyncWrite(job->Buffers(), [self, done = std::move(done)](const error_code& ec, std::size_t) {
      if (ec) {
        done(Failf("http: write failed: {}", ec.message()));
        self->CloseNow();
        return;
      }
      done(Ok());
    });
  }

  // Keeps the destination and callback until FillBody can deliver into it, now or after later
  // socket reads.
  void DoBodyRead(std::span<char> dst, std::function<void(Result<std::size_t>)> done) {
    if (closed_ || read_failed_) {
      done(Failf("http: connection closed"));
      return;
    }
    // The whole request has been parsed, so the body is at its end.
    if (parser_->is_done()) {
      done(std::size_t{0});
      return;
    }
    body_dst_ = dst;
    body_done_cb_ = std::move(done);
    FillBody();
  }

  // Runs after the handler returned: writes the last bytes, cancels the request context, then
  // reads the next request or lingers. Reuse needs keep_alive from the exchange, no drain, no read
  // failure, and the parser done with the body, since only then do the bytes left in in_ start the
  // next request.
  void DoFinish(std::shared_ptr<WriteJob> job, bool keep_alive, bool abort) {
    auto self = shared_from_this();
    auto after = [self, job, keep_alive, abort](Status st) {
      self->cancel_exchange_();
      self->cancel_exchange_ = {};
      if (self->closed_) return;
      if (!st || abort) {
        self->CloseNow();
        return;
      }
      bool reuse = keep_alive && !self->draining_ && !self->cfg_->draining.load() && self->parser_->is_done() &&
                   !self->read_failed_;
      if (reuse) {
        self->NewParser();
        self->EnterIdle();
      } else {
        self->Linger();
      }
    };
    // An empty job (nothing left to send, or an aborted exchange) or a closed connection skips the
    // write; a closed connection reports a failure, and after returns without touching further
    // state.
    if (job->Empty() || closed_) {
      after(closed_ ? Failf("http: connection closed") : Ok());
      return;
    }
    DoWrite(job.get(), std::move(after));
  }

  void DoAbort() { CloseNow(); }

 private:
  enum class Phase { kIdle, kHeader, kHandler, kLinger, kClosed };

  // A Beast parser handles one message, so one is built per request, and the header byte count
  // restarts with it. header_limit takes 32 bits, hence the clamp.
  void NewParser() {
    parser_.emplace();
    header_bytes_ = 0;
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(cfg_->opts.max_header_bytes, UINT32_MAX)));
    // Handlers apply their own limits. (Beast 1.74 mishandles boost::none
    // here, so "no limit" is spelled as the largest value.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Bytes left in in_ after the previous request, a pipelined next request, are parsed at once;
  // otherwise a read waits for the client under the idle deadline.
  void EnterIdle() {
    phase_ = Phase::kIdle;
    idle_deadline_ = SteadyClock::now() + cfg_->IdleTimeout();
    ArmTimer();
    if (in_.size() > 0) {
      StartHeader();
      ParseHeader();
    } else {
      DoRead();
    }
  }

  // The read timeout starts with the first byte of a request and replaces the idle deadline.
  void StartHeader() {
    phase_ = Phase::kHeader;
    read_deadline_ = SteadyClock::now() + cfg_->opts.read_timeout;
    ArmTimer();
  }

  // reading_ keeps a single read outstanding, since ParseHeader, FillBody and Linger may each ask
  // for one. room is bounded by in_'s capacity of max_header_bytes plus kReadChunk.
  void DoRead() {
    if (reading_ || closed_) return;
    std::size_t room = in_.max_size() - in_.size();
    if (room == 0) {
      // Only possible while parsing a header that overruns the limit.
      RespondError(431);
      return;
    }
    reading_ = true;
    auto self = shared_from_this();
    stream_->AsyncReadSome(in_.prepare(std::min(room, kReadChunk)),
                           [self](const error_code& ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const error_code& ec, std::size_t n) {
    // Cleared first so the phase code below may start the next read.
    reading_ = false;
    if (closed_) return;
    if (ec) {
      if (phase_ == Phase::kHandler) {
        // The client stopped sending (or the connection broke). The
        // response may still get out; the connection is not reused.
        read_failed_ = true;
        if (body_done_cb_) CompleteBody(Failf("http: unexpected EOF reading request body: {}", ec.message()));
        return;
      }
      CloseNow();
      return;
    }
    // Committed before the phase switch so the parser and FillBody see the new bytes.
    in_.commit(n);
    switch (phase_) {
      case Phase::kIdle:
        StartHeader();
        ParseHeader();
        break;
      case Phase::kHeader:
        ParseHeader();
        break;
      case Phase::kHandler:
        if (body_done_cb_) FillBody();
        break;
      // Lingering input is dropped and reading continues until the peer closes, which takes the
      // error path and closes, or the linger deadline fires.
      case Phase::kLinger:
        in_.consume(in_.size());
        DoRead();
        break;
      case Phase::kClosed:
        break;
    }
  }

  void ParseHeader() {
    error_code ec;
    std::size_t used = parser_->put(in_.data(), ec);
    in_.consume(used);
    // Beast's own limit applies to what one put() sees, not to the whole
    // header, so the total is counted here.
    header_bytes_ += used;
    // Before the header is complete, unparsed buffered bytes count too, so one large read is
    // caught early. Example: limit 8192, 8000 bytes consumed and 500 still buffered gives 8500 and
    // a 431. After the header, leftover bytes are body and are not counted.
    std::size_t seen = header_bytes_ + (parser_->is_header_done() ? 0 : in_.size());
    if (seen > cfg_->opts.max_header_bytes) {
      RespondError(431);
      return;
    }
    // The header is incomplete and Beast needs more input.
    if (ec == http::error::need_more) {
      DoRead();
      return;
    }
    // Body bytes right behind the header: they wait for the handler.
    if (ec == http::error::need_buffer && parser_->is_header_done()) ec = {};
    if (ec) {
      log::Debug("http: malformed request", {{"remote", info_->remote_addr}, {"error", ec.message()}});
      // Beast's errors map to 431 for an oversized header, 505 for a bad version and 400 for
      // anything else.
      RespondError(ec == http::error::header_limit ? 431 : ec == http::error::bad_version ? 505 : 400);
      return;
    }
    if (!parser_->is_header_done()) {
      DoRead();
      return;
    }
    Dispatch();
  }

  // Validates the parsed head, builds the Request and hands it to a worker. Beast encodes the
  // version as major times 10 plus minor, so 11 is HTTP/1.1 and any major other than 1 gets 505.
  void Dispatch() {
    auto& msg = parser_->get();
    unsigned version = msg.version();
    if (version / 10 != 1) {
      RespondError(505);
      return;
    }
    auto hosts = msg.count(http::field::host);
    // HTTP/1.1 needs exactly one Host; HTTP/1.0 may omit it but may not repeat it.
    if ((version == 11 && hosts == 0) || hosts > 1) {
      RespondError(400, hosts > 1 ? "too many Host headers" : "missing required Host header");
      return;
    }
    std::string method(SV(msg.method_string()));
    std::string target(SV(msg.target()));
    auto t = ParseTarget(target, method);
    if (!t) {
      RespondError(400, "malformed request target");
      return;
    }
    bool expect_continue = false;
    auto expect = SV(msg[http::field::expect]);
    // Only 100-continue on HTTP/1.1 is accepted; any other expectation, or 100-continue from
    // HTTP/1.0, gets 417.
    if (!expect.empty()) {
      if (version == 11 && EqualFold(expect, "100-continue")) {
        expect_continue = true;
      } else {
        RespondError(417);
        return;
      }
    }

    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.raw_path = std::move(t->raw_path);
    req.path = std::move(t->path);
    req.raw_query = std::move(t->raw_query);
    req.proto_major = 1;
    req.proto_minor = static_cast<int>(version % 10);
    req.proto = version == 11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& f : msg) req.header.Add(SV(f.name_string()), SV(f.value()));
    req.host = std::string(SV(msg[http::field::host]));
    // -1 marks a chunked body of unknown length; with neither chunking nor Content-Length the
    // request has no body.
    if (parser_->chunked()) {
      req.content_length = -1;
    } else {
      auto cl = parser_->content_length();
      req.content_length = cl ? static_cast<std::int64_t>(*cl) : 0;
    }
    req.conn = info_;
    // The request context derives from the server's and is cancelled by DoFinish or CloseNow,
    // whichever runs first.
    auto [ctx, cancel] = WithCancel(cfg_->ctx);
    req.ctx = ctx;
    cancel_exchange_ = cancel;
    PrepareRequest(*cfg_, req);

    H1Exchange::Params p;
    p.head = req.method == "HEAD";
    p.minor = req.proto_minor;
    p.keep_alive = version == 11 && parser_->keep_alive();
    p.expect_continue = expect_continue;
    p.body_done = parser_->is_done();
    auto ex = std::make_shared<H1Exchange>(shared_from_this(), p);
    // Aliasing constructor: req.body shares ownership of the exchange while exposing only its Body
    // side.
    req.body = std::shared_ptr<Body>(ex, static_cast<Body*>(ex.get()));
    // Set only now: Beast stops after the header without it, while for the body each put keeps
    // going past chunk boundaries as far as the input and destination allow.
    parser_->eager(true);

    // The write deadline covers the whole handler run up to the last byte of the response.
    phase_ = Phase::kHandler;
    write_deadline_ = SteadyClock::now() + cfg_->opts.write_timeout;
    ArmTimer();
    // Finish runs once the handler returns, which is how the connection learns that the exchange
    // is over.
    cfg_->runtime->Submit([cfg = cfg_, ex, req = std::move(req)]() mutable {
      InvokeHandler(cfg->handler, *ex, req);
      ex->Finish();
    });
  }

  // Parses buffered body bytes straight into the worker's buffer. The loop stops as soon as any
  // byte has landed, so a read returns what is available rather than filling the buffer. With
  // nothing delivered and the body unfinished, it reads the socket and runs again from OnRead.
  void FillBody() {
    auto& body = parser_->get().body();
    body.data = body_dst_.data();
    body.size = body_dst_.size();
    body.more = true;
    error_code ec;
    while (in_.size() > 0 && body.size == body_dst_.size() && !parser_->is_done()) {
      std::size_t used = parser_->put(in_.data(), ec);
      in_.consume(used);
      if (ec == http::error::need_buffer || ec == http::error::need_more) {
        ec = {};
        break;
      }
      // used == 0 without an error would otherwise spin forever.
      if (ec || used == 0) break;
    }
    std::size_t got = body_dst_.size() - body.size;
    // The parser must not keep pointing at the worker's buffer once the read completes.
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      read_failed_ = true;
      CompleteBody(Failf("http: malformed request body: {}", ec.message()));
      return;
    }
    // Zero bytes with the parser done is end of body; zero bytes otherwise means more input is
    // needed.
    if (got > 0 || parser_->is_done()) {
      CompleteBody(got);
      return;
    }
    // Rearms so the read deadline applies while this read waits.
    ArmTimer();
    DoRead();
  }

  // The pending read is cleared before the callback runs, leaving the state free for the next
  // DoBodyRead; ArmTimer then falls back to the write deadline alone.
  void CompleteBody(Result<std::size_t> r) {
    auto cb = std::move(body_done_cb_);
    body_done_cb_ = nullptr;
    body_dst_ = {};
    ArmTimer();
    if (cb) cb(std::move(r));
  }

  // A canned error answer for a request that never reached a handler;
  // the connection closes after it.
  void RespondError(int status, std::string_view detail = {}) {
    // The linger phase with the write timeout as deadline covers the error write itself.
    phase_ = Phase::kLinger;
    linger_deadline_ = SteadyClock::now() + cfg_->opts.write_timeout;
    ArmTimer();
    // The body is the status and its text, followed by a colon and the detail when one is given,
    // as for 400 with "too many Host headers".
    std::string body = std::to_string(status) + " " + std::string(StatusText(status));
    if (!detail.empty())
      body = std::to_string(status) + " " + std::string(StatusText(status)) + ": " + std::string(detail);
    auto job = std::make_shared<WriteJob>();
    job->a = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    auto self = shared_from_this();
    // On failure DoWrite has already closed the connection; on success the connection lingers and
    // is never reused.
    DoWrite(job.get(), [self, job](Status st) {
      if (!st) return;
      self->Linger();
    });
  }

  // Half-closes and reads (dropping the bytes) until the peer closes or a
  // second passes, so that a peer still sending does not get a reset that
  // would destroy the response it has not yet read.
  void Linger() {
    if (closed_) return;
    phase_ = Phase::kLinger;
    // Closing only our sending side lets the client see the end of the response while its input is
    // still drained.
    stream_->ShutdownSend();
    linger_deadline_ = SteadyClock::now() + kLinger;
    ArmTimer();
    // Buffered input can no longer become a request and is dropped.
    in_.consume(in_.size());
    DoRead();
  }

  // Idempotent. The socket closes first, a pending body read fails so a blocked worker wakes, the
  // request context is cancelled, and on_close_ runs once after unregistering.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosed;
    stream_->Close();
    timer_.cancel();
    if (body_done_cb_) CompleteBody(Failf("http: connection closed"));
    cancel_exchange_();
    cancel_exchange_ = {};
    cfg_->Unregister(info_->id);
    if (on_close_) {
      auto cb = std::move(on_close_);
      on_close_ = nullptr;
      cb();
    }
  }

  // While a body read is pending in the handler phase the earlier of the read and write deadlines
  // applies, otherwise the write deadline alone; the closed phase never expires.
  SteadyClock::time_point Deadline() const {
    switch (phase_) {
      case Phase::kIdle:
        return idle_deadline_;
      case Phase::kHeader:
        return read_deadline_;
      case Phase::kHandler:
        return body_done_cb_ ? std::min(read_deadline_, write_deadline_) : write_deadline_;
      case Phase::kLinger:
        return linger_deadline_;
      case Phase::kClosed:
        break;
    }
    return SteadyClock::time_point::max();
  }

  // One timer serves every phase. An unchanged deadline needs no new wait; otherwise expires_at
  // cancels the old wait and timer_gen_ makes its late completion be ignored. A wait that fires
  // before the current deadline, because the phase moved it later, just rearms.
  void ArmTimer() {
    if (closed_) return;
    auto dl = Deadline();
    if (dl == armed_) return;
    armed_ = dl;
    timer_.expires_at(dl);
    auto self = shared_from_this();
    timer_.async_wait([self, gen = ++timer_gen_](const error_code& ec) {
      if (ec || gen != self->timer_gen_ || self->closed_) return;
      // Cleared so the rearm below is not skipped as unchanged.
      self->armed_ = {};
      if (SteadyClock::now() >= self->Deadline()) {
        // Idle and linger timeouts are routine ends and are not logged.
        if (self->phase_ != Phase::kLinger && self->phase_ != Phase::kIdle) {
          log::Debug("http: deadline passed, closing connection", {{"remote", self->info_->remote_addr}});
        }
        self->CloseNow();
      } else {
        self->ArmTimer();
      }
    });
  }

  std::shared_ptr<ByteStream> stream_;
  std::shared_ptr<const ConnectionInfo> info_;
  std::shared_ptr<ServeConfig> cfg_;
  std::function<void()> on_close_;
  asio::steady_timer timer_;
  // Input buffer; its fixed capacity bounds how much a client can make this connection hold.
  beast::flat_buffer in_;
  // Optional so NewParser can replace it for each request.
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Phase phase_ = Phase::kIdle;
  bool reading_ = false;
  bool closed_ = false;
  bool draining_ = false;
  bool read_failed_ = false;
  // Header bytes consumed by put() for the current request, checked against max_header_bytes.
  std::size_t header_bytes_ = 0;
  CancelFunc cancel_exchange_;
  // The pending body read from the worker, set by DoBodyRead and cleared by CompleteBody.
  std::span<char> body_dst_;
  std::function<void(Result<std::size_t>)> body_done_cb_;
  SteadyClock::time_point idle_deadline_, read_deadline_, write_deadline_, linger_deadline_, armed_;
  // Generation of the latest timer wait; older completions compare unequal and return.
  std::uint64_t timer_gen_ = 0;
};

// --- H1Exchange (worker side) -------------------------------------------------

void H1Exchange::WriteHeader(int status) {
  // Only the first call counts; later ones, including the implicit 200, are ignored.
  if (status_ != 0) return;
  // A status outside 100..999 is logged and replaced by 500.
  if (status < 100 || status > 999) {
    log::Error("http: invalid status code", {{"status", status}});
    status = 500;
  }
  status_ = status;
  auto cl = header_.Get("Content-Length");
  // An unparsable Content-Length is removed so BuildHead falls back to its own framing.
  if (!cl.empty()) {
    declared_ = ParseContentLength(cl);
    if (declared_ < 0) header_.Del("Content-Length");
  }
}

// final means the handler has returned, so whatever body was not yet sent is all in out_. The
// status line says HTTP/1.1 whatever the request's version.
std::string H1Exchange::BuildHead(bool final) {
  bool bodyless = StatusForbidsBody(status_);
  std::string h;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += std::to_string(status_);
  h += ' ';
  h += StatusText(status_);
  h += "\r\n";
  bool handler_close = false;
  for (const auto& [name, value] : header_.Fields()) {
    // Framing headers from the handler are dropped; the framing is decided below.
    if (!ValidHeaderName(name) || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Content-Length")) continue;
    // When the handler set Connection: close its own header is kept, and no second Connection
    // header is added below.
    if (EqualFold(name, "Connection") && header_.HasToken("Connection", "close")) handler_close = true;
    h += name;
    h += ": ";
    h += SanitizeHeaderValue(value);
    h += "\r\n";
  }
  if (!header_.Has("Date")) {
    h += "Date: ";
    h += HttpDate();
    h += "\r\n";
  }
  // Framing in order: a status without body gets none; a declared length is used as is; a final
  // head counts out_, or written_ for HEAD; a non-final HEAD head states nothing; HTTP/1.1 goes
  // chunked; HTTP/1.0 ends the body by closing. Example: a HEAD handler that wrote 500 bytes and
  // returned gets Content-Length: 500 and no body.
  bool delimited = true;
  if (bodyless) {
    // No body, no framing.
  } else if (declared_ >= 0) {
    h += "Content-Length: " + std::to_string(declared_) + "\r\n";
  } else if (final) {
    std::int64_t n = p_.head ? written_ : static_cast<std::int64_t>(out_.size());
    if (!(p_.head && n == 0)) h += "Content-Length: " + std::to_string(n) + "\r\n";
  } else if (p_.head) {
    // A HEAD answer has no body to frame.
  } else if (p_.minor == 1) {
    h += "Transfer-Encoding: chunked\r\n";
    chunked_ = true;
  } else {
    delimited = false;  // ends with the connection
  }
  // The connection survives only if the client allows it, the handler did not ask to close, the
  // body is delimited and, for a final head, the request body was read to its end.
  bool keep = p_.keep_alive && !handler_close && delimited && !(final && !body_done_);
  if (!keep && !handler_close) h += "Connection: close\r\n";
  close_after_ = !keep;
  h += "\r\n";
  return h;
}

// Posts the write and blocks until it completes, which is what lets job live on the caller's stack
// and borrow the caller's bytes. A failure becomes sticky.
Status H1Exchange::RunWrite(WriteJob& job) {
  auto conn = conn_;
  conn->Post(
      [conn, job = &job, this] { conn->DoWrite(job, [this](Status s) { write_wait_.Complete(std::move(s)); }); });
  auto s = write_wait_.Wait();
  if (!s) {
    failed_ = true;
    fail_err_ = s.error();
  }
  return s;
}

// Sends the head if it is not out yet, then out_ and extra as one chunk. Example, chunked: 60 KiB
// buffered plus 20 KiB extra gives "14000\r\n", the 60 KiB copied, the 20 KiB borrowed, and "\r\n"
// in c.
Status H1Exchange::SendBody(std::string_view extra) {
  WriteJob job;
  if (!head_sent_) {
    job.a = BuildHead(false);
    head_sent_ = true;
  }
  std::size_t len = out_.size() + extra.size();
  // A HEAD answer carries only the head.
  if (len > 0 && !p_.head) {
    if (chunked_) {
      job.a += Hex(len);
      job.a += "\r\n";
    }
    job.a += out_;
    if (extra.size() >= kBorrowThreshold) {
      job.borrowed = extra;
      if (chunked_) job.c = "\r\n";
    } else {
      job.a.append(extra);
      if (chunked_) job.a += "\r\n";
    }
  }
  out_.clear();
  // Nothing to send needs no round trip to the strand.
  if (job.Empty()) return Ok();
  return RunWrite(job);
}

// Example: 60 KiB buffered and a 10 KiB write make 70 KiB, over kResponseBuffer, so SendBody sends
// both; the 10 KiB is below kBorrowThreshold and is copied.
Status H1Exchange::Write(std::string_view data) {
  if (failed_) return Fail(fail_err_);
  if (status_ == 0) WriteHeader(200);
  if (data.empty()) return Ok();
  if (StatusForbidsBody(status_)) return Failf("http: request method or response status code does not allow body");
  // Checked before counting, so a rejected write changes nothing.
  if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) {
    return Failf("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<std::int64_t>(data.size());
  // For HEAD the bytes are counted for Content-Length but never stored.
  if (p_.head) return Ok();
  if (out_.size() + data.size() <= kResponseBuffer) {
    out_.append(data);
    return Ok();
  }
  return SendBody(data);
}

Status H1Exchange::Flush() {
  if (failed_) return Fail(fail_err_);
  // Flushing sends the head as non-final, so a later body on HTTP/1.1 is chunked unless a length
  // was declared.
  if (status_ == 0) WriteHeader(200);
  return SendBody({});
}

// Marks the exchange failed, so Finish closes instead of completing, and closes the connection on
// the strand right away.
void H1Exchange::Abort() {
  if (failed_) return;
  failed_ = true;
  fail_err_ = Errorf("http: exchange aborted");
  auto conn = conn_;
  conn->Post([conn] { conn->DoAbort(); });
}

// Blocking read of the request body through DoBodyRead; a result of 0 is the end of the body and
// is remembered in body_done_.
Result<std::size_t> H1Exchange::Read(std::span<char> buf) {
  if (body_done_) return std::size_t{0};
  if (read_err_) return Fail(read_err_);
  if (buf.empty()) return std::size_t{0};
  // 100 Continue goes out on the first Read and only while no response head was sent; a handler
  // that answers without reading never sends it.
  if (p_.expect_continue && !continue_sent_ && !head_sent_ && !failed_) {
    continue_sent_ = true;
    WriteJob job;
    job.a = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto s = RunWrite(job); !s) {
      read_err_ = s.error();
      return Fail(read_err_);
    }
  }
  auto conn = conn_;
  // buf is captured as a span; it stays valid because this thread waits for the result.
  conn->Post([conn, buf, this] {
    conn->DoBodyRead(buf, [this](Result<std::size_t> r) { read_wait_.Complete(std::move(r)); });
  });
  auto r = read_wait_.Wait();
  if (!r) {
    read_err_ = r.error();
  } else if (*r == 0) {
    body_done_ = true;
  }
  return r;
}

// Builds the last write: a final head with all of out_ when nothing was sent yet; otherwise the
// remaining bytes, with a last chunk and the terminating zero chunk when chunked. It hands off to
// DoFinish on the strand without waiting.
void H1Exchange::Finish() {
  if (status_ == 0) WriteHeader(200);
  auto job = std::make_shared<WriteJob>();
  bool abort = failed_;
  if (!failed_) {
    bool bodyless = StatusForbidsBody(status_);
    if (!head_sent_) {
      job->a = BuildHead(true);
      head_sent_ = true;
      if (!p_.head && !bodyless) job->a += out_;
    } else if (!p_.head) {
      if (chunked_) {
        if (!out_.empty()) {
          job->a += Hex(out_.size());
          job->a += "\r\n";
          job->a += out_;
          job->a += "\r\n";
        }
        job->a += "0\r\n\r\n";
      } else {
        job->a += out_;
      }
    }
    out_.clear();
    // Example: Content-Length 100 with 60 bytes written takes this branch.
    if (declared_ >= 0 && written_ < declared_ && !p_.head && !bodyless) {
      // A body shorter than announced: the client must not take it for a
      // whole one, so the connection ends without the missing bytes.
      abort = true;
    }
  }
  // Reuse also needs the request body read to its end; DoFinish adds its own checks.
  bool keep = !close_after_ && body_done_ && !abort;
  auto conn = conn_;
  conn->Post([conn, job, keep, abort] { conn->DoFinish(job, keep, abort); });
}

}  // namespace

// The connection does nothing until Start is called.
std::shared_ptr<Conn> NewHttp1Conn(std::shared_ptr<ByteStream> stream, std::shared_ptr<const ConnectionInfo> info,
                                   std::shared_ptr<ServeConfig> cfg, std::function<void()> on_close) {
  return std::make_shared<H1Conn>(std::move(stream), std::move(info), std::move(cfg), std::move(on_close));
}

}  // namespace vyn::httpx::internal
