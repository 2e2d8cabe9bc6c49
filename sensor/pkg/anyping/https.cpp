/*
 * Measures HTTPS round trips with HEAD requests sent through libcurl. Ping builds one easy handle
 * per ping and hands it to a CurlDriver, whose single thread adds it to a shared multi handle,
 * runs it and posts one Outcome to the transfer's queue. Ping waits on that queue, the caller's
 * context and its own timer; if it gives up, it asks the driver to cancel. The pool allows one
 * multiplexed connection, so repeated pings reuse a warm connection, and the IP of the last
 * transfer decides the reported IP version.
 */
#include "sensor/pkg/anyping/https.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sensor/pkg/anyping/errors.h"
#include "sensor/pkg/anyping/netaddr.h"
#include "sensor/pkg/base/queue.h"
#include "sensor/pkg/httpclient/tls.h"

namespace vyn::anyping {

namespace {

std::once_flag g_curl_init;

// The response body is thrown away; only timing and status matter.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Puts the peer verification policy into each TLS context curl makes.
CURLcode InstallVerifier(CURL*, void* ssl_ctx, void* verifier) {
  // curl calls this for each TLS context it creates, so every new connection gets the extra trust
  // roots.
  static_cast<httpclient::PeerVerifier*>(verifier)->InstallInto(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

}  // namespace

struct Outcome {
  // Starts out as a failure, so an outcome that is never filled in still reports an error.
  Result<Duration> rtt = Fail(Error::New("no outcome"));
  std::string ip;
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;
  // Capacity one for the single outcome, which is sent with TrySend so the driver thread never
  // blocks after Ping has stopped waiting.
  std::shared_ptr<Queue<Outcome>> done = MakeQueue<Outcome>(1);

  // Shared between Ping and the driver; whichever owner lets go last frees the curl handle and
  // header list.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Owns one multi handle (and so one connection pool) and drives its
// transfers on one thread.
class CurlDriver {
 public:
  CurlDriver(std::shared_ptr<httpclient::PeerVerifier> verifier) : verifier_(std::move(verifier)) {
    multi_ = curl_multi_init();
    // At most one connection to the host and one cached, with HTTP/2 multiplexing, so successive
    // pings share the same connection.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // The thread starts last, once multi_ exists.
    thread_ = std::thread([this] { Loop(); });
  }

  ~CurlDriver() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // Wakes curl_multi_poll so the loop sees stop_ at once instead of after up to a second.
    curl_multi_wakeup(multi_);
    thread_.join();
    // Cleaned up only after the join, since the driver thread is the one that uses multi_.
    curl_multi_cleanup(multi_);
  }

  void Submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void Cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  const std::shared_ptr<httpclient::PeerVerifier>& verifier() const { return verifier_; }

 private:
  void Loop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);  // a write to a closed peer must not end the process
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::pthread_setname_np(::pthread_self(), "anyping.https");
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> add, cancel;
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        // Swapping the lists out under the lock lets curl work run without mu_, so Submit and
        // Cancel never wait on network I/O.
        add.swap(pending_);
        cancel.swap(cancels_);
      }
      // Adds run before cancels, so a transfer submitted and cancelled between two passes is added
      // and then removed in the same pass.
      for (auto& t : add) {
        if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
          active_[t->easy] = t;
        } else {
          t->done->TrySend(Outcome{Fail(Error::New("http ping: could not start the request")), ""});
        }
      }
      for (auto& t : cancel) {
        auto it = active_.find(t->easy);
        // A transfer that already finished is no longer in active_, and its outcome has already
        // been sent.
        if (it == active_.end()) continue;
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(it);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        active_.erase(it);
        // The outcome is read from the easy handle before the handle leaves the multi handle.
        Complete(*t, msg->data.result);
        curl_multi_remove_handle(multi_, t->easy);
      }
      // Sleeps until there is socket activity, a wakeup, or one second has passed.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // On stop, every transfer still running is removed and reported as closed.
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      t->done->TrySend(Outcome{Fail(Error::New("http ping: pinger closed")), ""});
    }
    active_.clear();
  }

  void Complete(Transfer& t, CURLcode code) {
    Outcome out;
    char* ip = nullptr;
    // The peer IP is kept even on failure so IPVersion can report the family that was actually
    // used.
    if (curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) out.ip = ip;
    auto head = fmt::format("Head \"{}\"", t.url);
    if (code != CURLE_OK) {
      // curl's own timeout, which acts as a backstop, is reported as the ordinary pinger timeout.
      if (code == CURLE_OPERATION_TIMEDOUT) {
        out.rtt = Fail(ErrPingerTimeout());
      } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
        // The verifier's recorded reason, when it has one, is more precise than curl's message.
        Error why = verifier_ ? verifier_->TakeError() : Error();
        out.rtt = Fail(why ? Error::Wrap(head, why)
                           : Errorf("{}: {}", head, t.errbuf[0] ? t.errbuf : curl_easy_strerror(code)));
      } else {
        long os_errno = 0;
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
        std::string text = fmt::format("{}: {}", head, t.errbuf[0] ? t.errbuf : curl_easy_strerror(code));
        // Keeping the OS errno as a cause lets isMeasurementLoss treat, for example, EHOSTUNREACH
        // as a lost ping.
        out.rtt =
            Fail(os_errno != 0 ? Error::WithCauses(text, {ErrnoError(static_cast<int>(os_errno))}) : Error::New(text));
      }
      t.done->TrySend(std::move(out));
      return;
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t pre = 0, first = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    curl_easy_getinfo(t.easy, CURLINFO_STARTTRANSFER_TIME_T, &first);
    // Only 5xx counts as a failure; any other status, 404 included, still gives a valid
    // measurement.
    if (status >= 500) {
      out.rtt = Failf("http ping failure: {}", status);
    } else if (pre <= 0 || first <= 0 || first < pre) {
      out.rtt = Fail(Error::New("invalid http ping timing"));
    } else {
      // For example, pre 120000 and first 145000 give 25 ms: the time from the request being ready
      // to the first response byte, without name lookup, connect or TLS setup.
      out.rtt = std::chrono::microseconds(first - pre);
    }
    t.done->TrySend(std::move(out));
  }

  std::shared_ptr<httpclient::PeerVerifier> verifier_;
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::shared_ptr<Transfer>> pending_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // driver thread only
  std::thread thread_;
};

HTTPSRoundTripper::HTTPSRoundTripper(std::string address, PingerOptions options, std::shared_ptr<httpclient::PeerVerifier> verifier)
    : address_(std::move(address)),
      options_(std::move(options)),
      verifier_(std::move(verifier)),
      driver_(std::make_shared<CurlDriver>(verifier_)) {}

HTTPSRoundTripper::~HTTPSRoundTripper() = default;

std::string HTTPSRoundTripper::Address() const {
  std::shared_lock lock(mu_);
  return address_;
}

int HTTPSRoundTripper::IPVersion() const {
  std::shared_lock lock(mu_);
  // The IP of the last finished transfer wins over the address text, since a hostname may resolve
  // to either family.
  if (!lastIP_.empty()) return IPLiteralVersion(lastIP_);
  return ipVersion(address_);
}

Result<Duration> HTTPSRoundTripper::Ping(const Context& ctx, Duration timeout) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::string address = Address();
  auto t = std::make_shared<Transfer>();
  t->url = "https://" + address;
  t->easy = curl_easy_init();
  if (!t->easy) return Fail(Error::New("http ping: out of memory"));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  // Uses HTTP/2 when the server offers it over TLS.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Only https is allowed.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Waits to multiplex on an existing connection instead of opening a new one, which keeps pings
  // on the one pooled connection.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  // A connection idle for more than 30 s is not reused.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // A backstop only: the wait below ends the ping at its timeout.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms + 1000));
  // The Host header is the full address text, port included.
  std::string host = "Host: " + address;
  std::string agent = "User-Agent: " + HTTPUserAgent();
  t->headers = curl_slist_append(t->headers, host.c_str());
  t->headers = curl_slist_append(t->headers, agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (options_.skipTLSVerification) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (verifier_) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &InstallVerifier);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, verifier_.get());
  }

  auto done = t->done;
  driver_->Submit(t);
  // The timer runs on its own background context, so the timeout applies even when ctx has no
  // deadline.
  auto [timed, cancel] = WithTimeout(Context::Background(SystemClock()), timeout);
  // Index 0 is the outcome queue, 1 the caller's context and 2 the timer.
  int which = WaitAny({done.get(), &ctx, &timed});
  cancel();
  if (which != 0) {
    // Removes the transfer from the driver; any outcome that arrives later goes into the queue and
    // is never read.
    driver_->Cancel(t);
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(ErrPingerTimeout());
  }
  // which is 0 here, so the queue holds the transfer's one outcome.
  auto out = done->TryRecv();
  // A failed transfer may still carry an IP, and that IP is remembered too.
  if (!out->ip.empty()) {
    std::unique_lock lock(mu_);
    lastIP_ = out->ip;
  }
  return out->rtt;
}

Result<std::shared_ptr<HTTPSRoundTripper>> NewHTTPSRoundTripper(std::string address, const PingerOptions& options) {
  // curl's global setup runs once, before the first easy handle is made.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<httpclient::PeerVerifier> verifier;
  // Extra root CAs are ignored when verification is skipped.
  if (options.additionalRootCAs && !options.skipTLSVerification) {
    auto pool = httpclient::CertPool::FromPEM(options.additionalRootCAs->pem);
    if (!pool) return Fail(Error::Wrap("invalid additional root CAs", pool.error()));
    verifier = std::make_shared<httpclient::PeerVerifier>(*pool);
  }
  return std::shared_ptr<HTTPSRoundTripper>(new HTTPSRoundTripper(std::move(address), options, std::move(verifier)));
}

}  // namespace vyn::anyping
