// HTTP/2 connections: nghttp2 does the framing, this file drives it from
// the stream's strand and bridges each stream to a handler on a worker.
//
// Flow control is manual: request body bytes are acknowledged (WINDOW_UPDATE)
// only when the handler has read them, so a client can never have more than
// the stream and connection windows buffered here. Response bytes leave as
// the peer's windows allow, and a writing handler waits while more than a
// high-water mark is queued.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/httpx/inprocess.h"
#include "sensor/pkg/httpx/internal.h"

namespace vyn::httpx::internal {

namespace {

using boost::system::error_code;

// Worker-side buffer: Write collects this much before posting to the strand, as on HTTP/1.
constexpr std::size_t kResponseBuffer = 64 * 1024;
// Writes at least this large are queued by reference, and the writer waits until ReadData has
// copied them.
constexpr std::size_t kBorrowThreshold = 16 * 1024;
// A writer blocks while more than 1 MiB of its response is queued on the strand, which bounds
// memory for a peer that reads slowly.
constexpr std::size_t kHighWater = 1 << 20;
// Size of in_buf_, one socket read.
constexpr std::size_t kReadChunk = 64 * 1024;
// SendPending stops asking nghttp2 for frames once this much is gathered; the last frame may take
// the batch past it.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Request body bytes still taken in (and dropped) after the answer is out
// before the stream is reset. Common clients treat a reset as a failure even
// after a complete answer, so a modest rest is simply drained.
constexpr std::size_t kDrainLimit = 8 << 20;

class H2Conn;

// What a worker hands to the strand in one go.
struct H2Out {
  // Pairs for the response HEADERS, present only on the first send of a stream; end_after_head
  // puts END_STREAM on them.
  std::optional<std::vector<std::pair<std::string, std::string>>> head;
  bool end_after_head = false;  // the response has no body at all
  std::string owned;
  std::string_view borrowed;
  // finish: the handler returned and nothing follows; short_body: it wrote less than its declared
  // Content-Length, so the stream must end with a reset.
  bool finish = false;
  bool short_body = false;
};

// One request stream. The public fields are strand state, used only by H2Conn; the private fields
// from header_ on belong to the handler's worker. The stream lives in streams_ until it closes,
// and the worker's shared_ptr keeps it alive after that.
class H2Stream final : public ResponseWriter, public Body, public std::enable_shared_from_this<H2Stream> {
 public:
  H2Stream(std::shared_ptr<H2Conn> conn, std::int32_t id) : id_(id), conn_(std::move(conn)) {}

  // --- worker side ---
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  void Abort() override;
  int StatusCode() const override { return status_; }
  bool HeaderWritten() const override { return status_ != 0; }
  Result<std::size_t> Read(std::span<char> buf) override;
  void Finish();

  // --- strand side ---
  struct OutChunk {
    // A chunk holds either owned bytes or a view into the writer's buffer, and off is how much
    // ReadData has copied. An owned chunk is never queued empty, so an empty owned means borrowed.
    std::string owned;
    std::string_view view;
    std::size_t off = 0;
    std::string_view Rest() const { return (owned.empty() ? view : std::string_view(owned)).substr(off); }
    bool borrowed() const { return owned.empty(); }
  };
  std::int32_t id_;
  Request req;
  // Counted as name plus value plus 32 per field, the HTTP/2 header list size rule, against
  // max_header_bytes.
  std::size_t header_bytes = 0;
  // Set once the limit is passed; the collected headers are dropped and Dispatch answers 431.
  bool too_large = false;
  bool dispatched = false;
  // DATA received but not yet read by the handler. These bytes are not yet credited back to the
  // flow-control windows, so the windows bound their total.
  std::deque<std::string> in_chunks;
  std::size_t in_size = 0;
  // END_STREAM received from the client.
  bool in_eof = false;
  bool closed = false;
  // Closed with an error code or before the client finished its body; a pending read then fails.
  bool reset = false;
  // A pending body read: where to copy and whom to tell.
  std::span<char> read_dst;
  std::function<void(Result<std::size_t>)> read_cb;
  // Response bytes waiting for ReadData, with out_bytes their total.
  std::deque<OutChunk> out;
  std::size_t out_bytes = 0;
  // submitted: the response was handed to nghttp2; eof_sent: so was the end of the stream.
  bool submitted = false;
  bool eof_sent = false;
  // finished: no more output will be queued; handler_done: inbound data is no longer wanted and is
  // credited back at once.
  bool finished = false;
  bool short_body = false;
  bool handler_done = false;
  bool response_done = false;  // END_STREAM sent
  // Request bytes dropped after handler_done, compared with kDrainLimit.
  std::size_t drained = 0;
  bool reset_sent = false;
  // A writer blocked in Send until the queue drains.
  std::function<void(Status)> write_cb;
  CancelFunc cancel;
  // Set when the HEADERS begin and ignored once in_eof; max means no deadline.
  SteadyClock::time_point read_deadline = SteadyClock::time_point::max();
  // Set by Dispatch; covers the handler and the whole response.
  SteadyClock::time_point write_deadline = SteadyClock::time_point::max();

 private:
  std::vector<std::pair<std::string, std::string>> BuildHead(bool final);
  Status Send(H2Out out, bool wait);

  std::shared_ptr<H2Conn> conn_;
  // Set by Dispatch for HEAD requests; BuildHead and Write then send no body.
  bool head_request_ = false;
  friend class H2Conn;
  // Worker-side state.
  Headers header_;
  int status_ = 0;
  bool head_sent_ = false;
  // As on HTTP/1: the declared length or -1, and the bytes accepted by Write, of which buf_ holds
  // the unsent ones.
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;
  bool failed_ = false;
  Error fail_err_;
  bool body_done_ = false;
  Error read_err_;
  Waiter<Status> write_wait_;
  Waiter<Result<std::size_t>> read_wait_;
};

// Owns the nghttp2 session and all stream state on the stream's executor. Socket bytes go into
// nghttp2_session_mem_recv, whose callbacks build streams and hand them to workers; workers post
// DoSend, DoRead and DoAbort back, and SendPending drains what nghttp2 has to send.
class H2Conn final : public Conn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::shared_ptr<ByteStream> stream, std::shared_ptr<const ConnectionInfo> info,
         std::shared_ptr<ServeConfig> cfg, std::function<void()> on_close)
      : stream_(std::move(stream)),
        info_(std::move(info)),
        cfg_(std::move(cfg)),
        on_close_(std::move(on_close)),
        timer_(stream_->GetExecutor()) {}

  ~H2Conn() override {
    // deleting_ makes every callback return at once, so nothing reached from nghttp2_session_del
    // works on the connection while it is destroyed.
    deleting_ = true;
    if (session_) nghttp2_session_del(session_);
  }

  void Start() override {
    cfg_->Register(info_->id, shared_from_this());
    auto self = shared_from_this();
    // The session is created on the strand, where every later session call runs.
    Post([self] { self->Init(); });
  }
  void Close() override {
    auto self = shared_from_this();
    Post([self] { self->CloseNow(); });
  }
  void Drain() override {
    auto self = shared_from_this();
    Post([self] {
      // The GOAWAY names the last stream already processed, so streams in progress finish while
      // Dispatch refuses new ones; once nghttp2 wants neither to read nor to write, SendPending
      // closes.
      if (self->closed_ || self->draining_) return;
      self->draining_ = true;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      self->SendPending();
    });
  }

  void Post(std::function<void()> fn) { asio::post(stream_->GetExecutor(), std::move(fn)); }

  // --- called from workers through Post ---
  void DoSend(const std::shared_ptr<H2Stream>& st, H2Out o, std::function<void(Status)> done);
  void DoRead(const std::shared_ptr<H2Stream>& st, std::span<char> dst, std::function<void(Result<std::size_t>)> done);
  void DoAbort(const std::shared_ptr<H2Stream>& st);

 private:
  void Init();
  void DoReadSocket();
  void OnRead(const error_code& ec, std::size_t n);
  void SendPending();
  void CloseNow();
  void Dispatch(const std::shared_ptr<H2Stream>& st);
  void RespondDirect(const std::shared_ptr<H2Stream>& st, int status, std::string_view message);
  void SubmitHead(H2Stream& st, const std::vector<std::pair<std::string, std::string>>& head, bool end);
  void ServeRead(H2Stream& st);
  void MaybeReleaseWriter(H2Stream& st);
  void ReleaseInbound(H2Stream& st);
  void ArmTimer();
  void OnTimer();
  std::shared_ptr<H2Stream> Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user);

  std::shared_ptr<ByteStream> stream_;
  std::shared_ptr<const ConnectionInfo> info_;
  std::shared_ptr<ServeConfig> cfg_;
  std::function<void()> on_close_;
  asio::steady_timer timer_;
  nghttp2_session* session_ = nullptr;
  // Open streams by id; an entry is removed when nghttp2 closes the stream or the connection
  // closes.
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<char> in_buf_ = std::vector<char>(kReadChunk);
  // Bytes being written; left untouched while writing_ is true, as the async write reads from it.
  std::string out_buf_;
  bool writing_ = false;
  bool closed_ = false;
  bool draining_ = false;
  bool deleting_ = false;
  // Inside nghttp2_session_mem_recv/mem_send: callbacks must not re-enter
  // the session's send path (the caller sends when the call returns).
  int busy_ = 0;
  // Applies only while no stream is open; restarted when the last stream closes.
  SteadyClock::time_point idle_deadline_;
  SteadyClock::time_point armed_;
  std::uint64_t timer_gen_ = 0;
};

// --- H2Conn ---------------------------------------------------------------------

void H2Conn::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Without automatic WINDOW_UPDATEs, windows reopen only through nghttp2_session_consume, called
  // when the handler reads or data is dropped.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The connection is the user data, so the static callbacks recover it from their last argument.
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    log::Error("http2: failed to create session", {{"error", nghttp2_strerror(rv)}});
    CloseNow();
    return;
  }
  const auto& o = cfg_->opts;
  // SETTINGS announce the stream limit, the per-stream window and the header list limit, clamped
  // to 32 bits.
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.h2_max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(o.h2_stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<std::size_t>(o.max_header_bytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // A configured connection window is applied only when it exceeds the protocol default of 65535
  // bytes.
  if (o.h2_connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, o.h2_connection_window);
  }
  idle_deadline_ = SteadyClock::now() + cfg_->IdleTimeout();
  ArmTimer();
  // Sends the SETTINGS before the first read.
  SendPending();
  DoReadSocket();
}

void H2Conn::DoReadSocket() {
  if (closed_) return;
  auto self = shared_from_this();
  stream_->AsyncReadSome(asio::buffer(in_buf_), [self](const error_code& ec, std::size_t n) { self->OnRead(ec, n); });
}

// Feeds one socket read to nghttp2, whose callbacks run inside that call; busy_ keeps them from
// writing, and the SendPending after it sends everything they queued. A protocol error stops
// reading for good.
void H2Conn::OnRead(const error_code& ec, std::size_t n) {
  if (closed_) return;
  if (ec) {
    CloseNow();
    return;
  }
  ++busy_;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in_buf_.data()), n);
  --busy_;
  if (rv < 0) {
    log::Debug("http2: protocol error",
               {{"remote", info_->remote_addr}, {"error", nghttp2_strerror(static_cast<int>(rv))}});
    // nghttp2 has queued a GOAWAY where one is due; send it, then close.
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    SendPending();
    return;
  }
  SendPending();
  // The next read starts only after SendPending has had its chance to send what this batch
  // produced.
  if (!closed_) DoReadSocket();
}

// One socket write at a time: gathers nghttp2 output into out_buf_ (the pointer from mem_send is
// valid only until the next call, hence the copy), writes it, and repeats on completion. Inside a
// session call or during a write it returns at once; the write's completion calls it again.
void H2Conn::SendPending() {
  if (closed_ || writing_ || !session_ || busy_ > 0) return;
  out_buf_.clear();
  while (out_buf_.size() < kWriteBatch) {
    const uint8_t* data = nullptr;
    ++busy_;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    --busy_;
    if (n < 0) {
      log::Debug("http2: send failed", {{"error", nghttp2_strerror(static_cast<int>(n))}});
      CloseNow();
      return;
    }
    if (n == 0) break;
    out_buf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (closed_) return;
  // Nothing left to send and nothing more expected: this is how the connection closes once a
  // GOAWAY from terminate_session has gone out.
  if (out_buf_.empty()) {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) CloseNow();
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  stream_->AsyncWrite({asio::buffer(out_buf_)}, [self](const error_code& ec, std::size_t) {
    self->writing_ = false;
    if (ec) {
      self->CloseNow();
      return;
    }
    self->SendPending();
  });
}

// Idempotent. The map is moved out first, so nothing invoked below finds a stream in streams_.
// Each stream's waiting reader and writer get an error so their workers wake, each request context
// is cancelled, and on_close_ runs once.
void H2Conn::CloseNow() {
  if (closed_) return;
  closed_ = true;
  stream_->Close();
  timer_.cancel();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    st->closed = true;
    st->reset = true;
    st->out.clear();
    st->out_bytes = 0;
    if (st->read_cb) {
      auto cb = std::move(st->read_cb);
      st->read_cb = nullptr;
      cb(Failf("http2: connection closed"));
    }
    if (st->write_cb) {
      auto cb = std::move(st->write_cb);
      st->write_cb = nullptr;
      cb(Failf("http2: connection closed"));
    }
    st->cancel();
  }
  cfg_->Unregister(info_->id);
  if (on_close_) {
    auto cb = std::move(on_close_);
    on_close_ = nullptr;
    cb();
  }
}

// The deadline is the idle one when no stream is open, otherwise the earliest stream deadline,
// where a read deadline counts only until END_STREAM arrives. Example: a stream with its read
// deadline 10 s away and its write deadline 60 s away arms for 10 s, and for 60 s once its body
// has ended.
void H2Conn::ArmTimer() {
  if (closed_) return;
  auto dl = streams_.empty() ? idle_deadline_ : SteadyClock::time_point::max();
  for (auto& [id, st] : streams_) {
    if (!st->in_eof) dl = std::min(dl, st->read_deadline);
    dl = std::min(dl, st->write_deadline);
  }
  if (dl == armed_) return;
  armed_ = dl;
  // No deadline at all: the pending wait is cancelled and its completion ignored.
  if (dl == SteadyClock::time_point::max()) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(dl);
  auto self = shared_from_this();
  timer_.async_wait([self, gen = ++timer_gen_](const error_code& ec) {
    if (ec || gen != self->timer_gen_ || self->closed_) return;
    self->armed_ = {};
    self->OnTimer();
  });
}

// When idle, sends GOAWAY and closes at once if nothing is being written, or else once SendPending
// finds the session finished. Expired streams are reset with CANCEL; their deadlines are cleared
// so each is reset only once, and OnStreamClose removes them.
void H2Conn::OnTimer() {
  auto now = SteadyClock::now();
  if (streams_.empty()) {
    if (now >= idle_deadline_) {
      // Idle: say goodbye and close once the GOAWAY is out.
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      SendPending();
      if (!closed_ && !writing_) CloseNow();
      return;
    }
  }
  for (auto& [id, st] : streams_) {
    bool expired = now >= st->write_deadline || (!st->in_eof && now >= st->read_deadline);
    if (expired) {
      log::Debug("http2: stream deadline passed, resetting", {{"remote", info_->remote_addr}});
      st->write_deadline = SteadyClock::time_point::max();
      st->read_deadline = SteadyClock::time_point::max();
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  SendPending();
  ArmTimer();
}

// --- nghttp2 callbacks -----------------------------------------------------------

int H2Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  if (self->deleting_) return 0;
  // Only request HEADERS create a stream; trailers and other header blocks find the existing entry
  // or are ignored.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>(self->shared_from_this(), frame->hd.stream_id);
  st->read_deadline = SteadyClock::now() + self->cfg_->opts.read_timeout;
  st->req.proto = "HTTP/2.0";
  st->req.proto_major = 2;
  st->req.proto_minor = 0;
  self->streams_[frame->hd.stream_id] = st;
  self->ArmTimer();
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  if (self->deleting_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto st = self->Find(frame->hd.stream_id);
  // Collects one header field. Pseudo-headers fill method, target and host, the rest go to
  // req.header; fields after dispatch are trailers.
  if (!st || st->dispatched) return 0;  // trailers are ignored
  st->header_bytes += namelen + valuelen + 32;
  // Every field past the limit clears the header again, and no later field is stored.
  if (st->header_bytes > self->cfg_->opts.max_header_bytes) {
    st->too_large = true;
    st->req.header.Clear();
    return 0;
  }
  if (st->too_large) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n.front() == ':') {
    if (n == ":method") {
      st->req.method = std::string(v);
    } else if (n == ":path") {
      st->req.target = std::string(v);
    } else if (n == ":authority") {
      st->req.host = std::string(v);
    }
    return 0;
  }
  st->req.header.Add(n, v);
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  if (self->deleting_) return 0;
  auto st = self->Find(frame->hd.stream_id);
  if (!st) return 0;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      // in_eof is set before Dispatch, so a request ending with its HEADERS gets content_length 0
      // and an empty body; ServeRead then answers a reader waiting for the end, which matters when
      // trailers close the body.
      if (end_stream) st->in_eof = true;
      if (!st->dispatched && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self->Dispatch(st);
      if (end_stream) self->ServeRead(*st);
      break;
    case NGHTTP2_DATA:
      // END_STREAM on DATA ends the body: a waiting reader gets EOF and the read deadline stops
      // counting.
      if (end_stream) {
        st->in_eof = true;
        self->ServeRead(*st);
        self->ArmTimer();
      }
      break;
    default:
      break;
  }
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                        void* user) {
  auto* self = static_cast<H2Conn*>(user);
  if (self->deleting_) return 0;
  auto st = self->Find(stream_id);
  // Unknown streams and streams whose handler is done take no data.
  if (!st || st->handler_done) {
    // Nobody will read it: give the window back at once.
    nghttp2_session_consume(session, stream_id, len);
    if (st) {
      st->drained += len;
      // Once the answer has ended and more than kDrainLimit has been dropped, the client is told
      // to stop with a NO_ERROR reset, sent once; OnFrameSend covers the case where the limit was
      // passed before the answer ended.
      if (st->response_done && st->drained > kDrainLimit && !st->reset_sent) {
        st->reset_sent = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }
  // nghttp2's pointer is valid only during the callback, so the bytes are copied; their window is
  // credited back only when ServeRead hands them to the handler.
  st->in_chunks.emplace_back(reinterpret_cast<const char*>(data), len);
  st->in_size += len;
  self->ServeRead(*st);
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  if (self->deleting_) return 0;
  auto st = self->Find(stream_id);
  if (!st) return 0;
  self->streams_.erase(stream_id);
  st->closed = true;
  // A non-zero error code or a close before the client's END_STREAM counts as a reset, so a reader
  // gets buffered data first and then an error instead of a clean end.
  st->reset = error_code != NGHTTP2_NO_ERROR || !st->in_eof;
  st->out.clear();
  st->out_bytes = 0;
  if (st->read_cb) self->ServeRead(*st);
  if (st->write_cb) {
    auto cb = std::move(st->write_cb);
    st->write_cb = nullptr;
    cb(Failf("http2: stream closed"));
  }
  st->cancel();
  // When the last stream goes, the idle deadline restarts.
  if (self->streams_.empty()) self->idle_deadline_ = SteadyClock::now() + self->cfg_->IdleTimeout();
  self->ArmTimer();
  return 0;
}

int H2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  if (self->deleting_) return 0;
  // Only our END_STREAM, on DATA or HEADERS, matters here: it marks the response complete.
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto st = self->Find(frame->hd.stream_id);
  if (!st) return 0;
  st->response_done = true;
  if (!st->in_eof && st->drained > kDrainLimit && !st->reset_sent) {
    // The answer is complete and the client keeps sending a large body:
    // tell it to stop.
    st->reset_sent = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// nghttp2 asks for up to length bytes of DATA. Bytes leave the queue in order, popping each chunk
// once fully copied; the smaller queue may release a blocked writer.
ssize_t H2Conn::ReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void* user) {
  auto* self = static_cast<H2Conn*>(user);
  auto* st = static_cast<H2Stream*>(source->ptr);
  std::size_t n = 0;
  while (n < length && !st->out.empty()) {
    auto& front = st->out.front();
    auto rest = front.Rest();
    std::size_t take = std::min(rest.size(), length - n);
    std::memcpy(buf + n, rest.data(), take);
    n += take;
    front.off += take;
    if (front.off == (front.owned.empty() ? front.view.size() : front.owned.size())) st->out.pop_front();
  }
  st->out_bytes -= n;
  if (st->write_cb) self->MaybeReleaseWriter(*st);
  // Queue empty and nothing more to come: a short body returns a callback failure, which makes
  // nghttp2 reset the stream instead of ending it, so the client cannot take the body for a whole
  // one; otherwise the DATA carries END_STREAM.
  if (st->out.empty() && st->finished) {
    if (st->short_body) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    st->eof_sent = true;
    return static_cast<ssize_t>(n);
  }
  // Nothing queued yet: the stream is deferred until DoSend calls nghttp2_session_resume_data.
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

// --- streams ------------------------------------------------------------------------

void H2Conn::Dispatch(const std::shared_ptr<H2Stream>& st) {
  // Runs when a request's HEADERS are complete: answers 431, refuses the stream while draining, or
  // builds the Request and hands it to a worker. The write deadline starts here.
  st->dispatched = true;
  st->write_deadline = SteadyClock::now() + cfg_->opts.write_timeout;
  ArmTimer();
  if (st->too_large) {
    RespondDirect(st, 431, "431 Request Header Fields Too Large");
    return;
  }
  if (draining_) {
    // REFUSED_STREAM tells the client the request was not processed.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_REFUSED_STREAM);
    return;
  }
  Request& req = st->req;
  auto t = ParseTarget(req.target, req.method);
  if (req.method.empty() || !t) {
    RespondDirect(st, 400, "400 Bad Request: malformed request target");
    return;
  }
  req.raw_path = std::move(t->raw_path);
  req.path = std::move(t->path);
  req.raw_query = std::move(t->raw_query);
  if (req.host.empty()) req.host = req.header.Get("Host");
  auto cl = req.header.Get("Content-Length");
  // A request that ended with its HEADERS has no body; otherwise the length is the Content-Length
  // header, or -1 when there is none.
  if (st->in_eof) {
    req.content_length = 0;
  } else {
    req.content_length = cl.empty() ? -1 : ParseContentLength(cl);
  }
  req.conn = info_;
  auto [ctx, cancel] = WithCancel(cfg_->ctx);
  req.ctx = ctx;
  st->cancel = cancel;
  PrepareRequest(*cfg_, req);
  st->head_request_ = req.method == "HEAD";
  st->body_done_ = st->in_eof;
  req.body = std::shared_ptr<Body>(st, static_cast<Body*>(st.get()));
  // The request moves out of the stream into the worker's task, leaving st->req empty.
  Request handed = std::move(req);
  cfg_->runtime->Submit([cfg = cfg_, st, req = std::move(handed)]() mutable {
    InvokeHandler(cfg->handler, *st, req);
    st->Finish();
  });
}

// Answers without a handler. handler_done makes later DATA be dropped at once, and the body goes
// out as one owned chunk with finished set, so ReadData ends the stream after it; content-length
// counts the added newline.
void H2Conn::RespondDirect(const std::shared_ptr<H2Stream>& st, int status, std::string_view message) {
  std::string body(message);
  body.push_back('\n');
  st->handler_done = true;
  ReleaseInbound(*st);
  std::vector<std::pair<std::string, std::string>> head = {
      {":status", std::to_string(status)},
      {"content-type", "text/plain; charset=utf-8"},
      {"content-length", std::to_string(body.size())},
  };
  st->out.push_back({std::move(body), {}, 0});
  st->out_bytes = st->out.back().owned.size();
  st->finished = true;
  SubmitHead(*st, head, false);
  SendPending();
}

void H2Conn::SubmitHead(H2Stream& st, const std::vector<std::pair<std::string, std::string>>& head, bool end) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.size());
  // nghttp2 copies the name-value pairs on submission, so head may be temporary; the data provider
  // keeps a raw pointer to the stream, which streams_ holds while the stream is open. With end set
  // there is no provider and the HEADERS carry END_STREAM.
  for (const auto& [n, v] : head) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = ReadData;
  int rv = nghttp2_submit_response(session_, st.id_, nva.data(), nva.size(), end ? nullptr : &provider);
  if (rv != 0) {
    log::Debug("http2: submit response failed", {{"error", nghttp2_strerror(rv)}});
    // A response that cannot be submitted ends the stream with INTERNAL_ERROR.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id_, NGHTTP2_INTERNAL_ERROR);
  }
  st.submitted = true;
  if (end) st.eof_sent = true;
}

// Answers a pending read with buffered data first, then end of body, then an error for a closed or
// reset stream; otherwise the read waits. Handed-over bytes are credited with
// nghttp2_session_consume, and SendPending sends the WINDOW_UPDATE. Example: chunks of 10000 and
// 5000 bytes and a 12000-byte buffer pop the first, leave 3000 of the second, and credit 12000.
void H2Conn::ServeRead(H2Stream& st) {
  if (!st.read_cb) return;
  Result<std::size_t> r = std::size_t{0};
  if (st.in_size > 0) {
    std::size_t n = 0;
    while (n < st.read_dst.size() && !st.in_chunks.empty()) {
      auto& c = st.in_chunks.front();
      std::size_t take = std::min(c.size(), st.read_dst.size() - n);
      std::memcpy(st.read_dst.data() + n, c.data(), take);
      n += take;
      if (take == c.size()) {
        st.in_chunks.pop_front();
      } else {
        c.erase(0, take);
      }
    }
    st.in_size -= n;
    nghttp2_session_consume(session_, st.id_, n);
    r = n;
  } else if (st.in_eof) {
    r = std::size_t{0};
  } else if (st.closed || st.reset) {
    r = Failf("http2: stream reset before the request body ended");
  } else {
    return;  // wait for data
  }
  auto cb = std::move(st.read_cb);
  st.read_cb = nullptr;
  st.read_dst = {};
  cb(std::move(r));
  SendPending();
}

void H2Conn::ReleaseInbound(H2Stream& st) {
  // Credits back the window of bytes that will never be read, so the client is not stalled by
  // them.
  if (st.in_size > 0 && !closed_) nghttp2_session_consume(session_, st.id_, st.in_size);
  st.in_chunks.clear();
  st.in_size = 0;
}

void H2Conn::MaybeReleaseWriter(H2Stream& st) {
  // A writer stays blocked while any of its borrowed bytes are still queued, since they live in
  // its own buffer, or while more than kHighWater is queued.
  bool borrowed_left = std::any_of(st.out.begin(), st.out.end(), [](const auto& c) { return c.borrowed(); });
  if (borrowed_left || st.out_bytes > kHighWater) return;
  auto cb = std::move(st.write_cb);
  st.write_cb = nullptr;
  cb(Ok());
}

// Queues what a worker sent. A finish marks the output complete, drops inbound data and cancels
// the request context; resume_data wakes a provider that returned DEFERRED. A writer that borrowed
// bytes or passed the high-water mark is released later from ReadData, unless the send below
// already drained enough.
void H2Conn::DoSend(const std::shared_ptr<H2Stream>& st, H2Out o, std::function<void(Status)> done) {
  if (closed_ || st->closed) {
    // On a closed stream a finish still cancels the context.
    if (o.finish) st->cancel();
    done(Failf("http2: stream closed"));
    return;
  }
  if (o.head) SubmitHead(*st, *o.head, o.end_after_head);
  if (!o.owned.empty()) {
    st->out_bytes += o.owned.size();
    st->out.push_back({std::move(o.owned), {}, 0});
  }
  bool borrowed = !o.borrowed.empty();
  if (borrowed) {
    st->out_bytes += o.borrowed.size();
    st->out.push_back({{}, o.borrowed, 0});
  }
  if (o.finish) {
    st->finished = true;
    st->short_body = o.short_body;
    st->handler_done = true;
    ReleaseInbound(*st);
    st->cancel();
  }
  if (st->submitted && !st->eof_sent) nghttp2_session_resume_data(session_, st->id_);
  if (!o.finish && (borrowed || st->out_bytes > kHighWater)) {
    st->write_cb = std::move(done);
    SendPending();
    if (st->write_cb && !st->closed) MaybeReleaseWriter(*st);
    return;
  }
  SendPending();
  done(Ok());
}

void H2Conn::DoRead(const std::shared_ptr<H2Stream>& st, std::span<char> dst,
                    std::function<void(Result<std::size_t>)> done) {
  if (closed_) {
    done(Failf("http2: connection closed"));
    return;
  }
  st->read_dst = dst;
  st->read_cb = std::move(done);
  // Answered at once when data, end or reset is known; otherwise ServeRead runs again from the
  // data, frame and close callbacks.
  ServeRead(*st);
}

void H2Conn::DoAbort(const std::shared_ptr<H2Stream>& st) {
  st->handler_done = true;
  // Inbound data is credited back before the stream is reset with INTERNAL_ERROR, which tells the
  // client the response failed.
  ReleaseInbound(*st);
  if (closed_ || st->closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_INTERNAL_ERROR);
  SendPending();
}

// --- H2Stream (worker side) ------------------------------------------------------

void H2Stream::WriteHeader(int status) {
  // Same rules as on HTTP/1: the first call wins, out-of-range statuses become 500, an unparsable
  // Content-Length is removed.
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    log::Error("http: invalid status code", {{"status", status}});
    status = 500;
  }
  status_ = status;
  auto cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    declared_ = ParseContentLength(cl);
    if (declared_ < 0) header_.Del("Content-Length");
  }
}

// Field names are lowercased as HTTP/2 requires; connection-specific headers and the handler's
// content-length are dropped. A length is stated only when declared or when final, otherwise
// END_STREAM ends the body. Example: a HEAD handler that wrote 500 bytes and returned gets
// content-length 500.
std::vector<std::pair<std::string, std::string>> H2Stream::BuildHead(bool final) {
  std::vector<std::pair<std::string, std::string>> head;
  head.reserve(header_.Size() + 3);
  head.emplace_back(":status", std::to_string(status_));
  for (const auto& [name, value] : header_.Fields()) {
    if (!ValidHeaderName(name)) continue;
    auto lower = ToLower(name);
    if (IsConnectionSpecificHeader(lower) || lower == "content-length") continue;
    head.emplace_back(std::move(lower), SanitizeHeaderValue(value));
  }
  if (!header_.Has("Date")) head.emplace_back("date", HttpDate());
  if (StatusForbidsBody(status_)) return head;
  if (declared_ >= 0) {
    head.emplace_back("content-length", std::to_string(declared_));
  } else if (final) {
    std::int64_t n = head_request_ ? written_ : static_cast<std::int64_t>(buf_.size());
    if (!(head_request_ && n == 0)) head.emplace_back("content-length", std::to_string(n));
  }
  return head;
}

// Posts the output to DoSend. With wait the worker blocks until DoSend or ReadData releases it,
// and a failure becomes sticky; without wait, as Finish uses it, the result is dropped. self keeps
// the stream alive until the strand is done with it.
Status H2Stream::Send(H2Out o, bool wait) {
  auto conn = conn_;
  auto self = shared_from_this();
  if (!wait) {
    conn->Post([conn, self, o = std::move(o)]() mutable { conn->DoSend(self, std::move(o), [](Status) {}); });
    return Ok();
  }
  conn->Post([conn, self, o = std::move(o)]() mutable {
    conn->DoSend(self, std::move(o), [self](Status s) { self->write_wait_.Complete(std::move(s)); });
  });
  auto s = write_wait_.Wait();
  if (!s) {
    failed_ = true;
    fail_err_ = s.error();
  }
  return s;
}

Status H2Stream::Write(std::string_view data) {
  if (failed_) return Fail(fail_err_);
  if (status_ == 0) WriteHeader(200);
  if (data.empty()) return Ok();
  if (StatusForbidsBody(status_)) return Failf("http: request method or response status code does not allow body");
  if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) {
    return Failf("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<std::int64_t>(data.size());
  if (head_request_) return Ok();
  // Buffers as the HTTP/1 writer does; past kResponseBuffer it sends the head on first use, the
  // buffer and the data, borrowing data of at least kBorrowThreshold, and blocks in Send.
  if (buf_.size() + data.size() <= kResponseBuffer) {
    buf_.append(data);
    return Ok();
  }
  H2Out o;
  if (!head_sent_) {
    o.head = BuildHead(false);
    head_sent_ = true;
  }
  o.owned = std::move(buf_);
  buf_.clear();
  if (data.size() >= kBorrowThreshold) {
    o.borrowed = data;
  } else {
    o.owned.append(data);
  }
  return Send(std::move(o), true);
}

Status H2Stream::Flush() {
  if (failed_) return Fail(fail_err_);
  if (status_ == 0) WriteHeader(200);
  H2Out o;
  if (!head_sent_) {
    o.head = BuildHead(false);
    // For HEAD or a status without body, the HEADERS end the stream.
    o.end_after_head = head_request_ || StatusForbidsBody(status_);
    head_sent_ = true;
  }
  o.owned = std::move(buf_);
  buf_.clear();
  // Nothing new to send needs no round trip.
  if (!o.head && o.owned.empty()) return Ok();
  return Send(std::move(o), true);
}

void H2Stream::Abort() {
  if (failed_) return;
  failed_ = true;
  fail_err_ = Errorf("http: exchange aborted");
  auto conn = conn_;
  auto self = shared_from_this();
  conn->Post([conn, self] { conn->DoAbort(self); });
}

Result<std::size_t> H2Stream::Read(std::span<char> buf) {
  if (body_done_) return std::size_t{0};
  if (read_err_) return Fail(read_err_);
  if (buf.empty()) return std::size_t{0};
  auto conn = conn_;
  auto self = shared_from_this();
  conn->Post([conn, self, buf] {
    conn->DoRead(self, buf, [self](Result<std::size_t> r) { self->read_wait_.Complete(std::move(r)); });
  });
  auto r = read_wait_.Wait();
  if (!r) {
    read_err_ = r.error();
  } else if (*r == 0) {
    body_done_ = true;
  }
  return r;
}

void H2Stream::Finish() {
  if (status_ == 0) WriteHeader(200);
  // After a failure only the finish marker is sent, which cancels the context and drops inbound
  // data.
  if (failed_) {
    auto conn = conn_;
    auto self = shared_from_this();
    conn->Post([conn, self] {
      H2Out o;
      o.finish = true;
      conn->DoSend(self, std::move(o), [](Status) {});
    });
    return;
  }
  bool bodyless = StatusForbidsBody(status_);
  H2Out o;
  o.finish = true;
  if (!head_sent_) {
    o.head = BuildHead(true);
    head_sent_ = true;
    // The HEADERS end the stream when no body follows, except when a positive length was declared:
    // the stream then stays open so the short body check below resets it. Example: declared 100,
    // written 0 and an empty buffer give end_after_head false and short_body true.
    o.end_after_head = head_request_ || bodyless || buf_.empty();
    if (declared_ > 0 && !head_request_ && !bodyless) o.end_after_head = false;
  }
  if (!head_request_ && !bodyless) o.owned = std::move(buf_);
  buf_.clear();
  // Example: Content-Length 100 with 60 bytes written makes short_body true, and ReadData resets
  // the stream instead of ending it.
  o.short_body = declared_ >= 0 && written_ < declared_ && !head_request_ && !bodyless;
  (void)Send(std::move(o), false);
}

}  // namespace

// The connection does nothing until Start is called.
std::shared_ptr<Conn> NewHttp2Conn(std::shared_ptr<ByteStream> stream, std::shared_ptr<const ConnectionInfo> info,
                                   std::shared_ptr<ServeConfig> cfg, std::function<void()> on_close) {
  return std::make_shared<H2Conn>(std::move(stream), std::move(info), std::move(cfg), std::move(on_close));
}

}  // namespace vyn::httpx::internal
