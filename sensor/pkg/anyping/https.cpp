#include "sensor/pkg/anyping/https.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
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

namespace vyn::anyping {

// Verification against the system roots, then against the additional
// pool, as one policy installed into each TLS context of the pinger.
struct TLSVerifier {
  X509_STORE* extra = nullptr;
  std::mutex mu;
  Error lastError;  // why the last rejected peer was rejected

  ~TLSVerifier() {
    if (extra) X509_STORE_free(extra);
  }

  void SetError(Error e) {
    std::lock_guard lock(mu);
    lastError = std::move(e);
  }
  Error TakeError() {
    std::lock_guard lock(mu);
    return std::exchange(lastError, Error());
  }

  static int Verify(X509_STORE_CTX* sctx, void* arg) {
    auto* self = static_cast<TLSVerifier*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(sctx);
    if (!leaf) {
      self->SetError(Error::New("no certificates provided"));
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    if (X509_verify_cert(sctx) == 1) return 1;  // the system roots
    X509_STORE_CTX* second = X509_STORE_CTX_new();
    if (!second) return 0;
    int ok = 0;
    int code = X509_V_ERR_UNSPECIFIED;
    if (X509_STORE_CTX_init(second, self->extra, leaf, X509_STORE_CTX_get0_untrusted(sctx)) == 1) {
      X509_STORE_CTX_set_default(second, "ssl_server");
      ok = X509_verify_cert(second) == 1 ? 1 : 0;
      code = X509_STORE_CTX_get_error(second);
    }
    X509_STORE_CTX_free(second);
    if (ok) {
      X509_STORE_CTX_set_error(sctx, X509_V_OK);
      return 1;
    }
    self->SetError(Error::Wrap("failed to verify certificate against system or additional root CAs",
                               Errorf("x509: {}", X509_verify_cert_error_string(code))));
    X509_STORE_CTX_set_error(sctx, code);
    return 0;
  }

  static CURLcode InstallInto(CURL*, void* ssl_ctx, void* arg) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &TLSVerifier::Verify, arg);
    return CURLE_OK;
  }
};

namespace {

std::once_flag g_curl_init;

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

Result<X509_STORE*> LoadStore(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Failf("invalid additional root CAs: out of memory");
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  if (added == 0) {
    X509_STORE_free(store);
    return Failf("invalid additional root CAs: no certificates found");
  }
  return store;
}

}  // namespace

struct Outcome {
  Result<Duration> rtt = Fail(Error::New("no outcome"));
  std::string ip;
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;
  std::shared_ptr<Queue<Outcome>> done = MakeQueue<Outcome>(1);

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Owns one multi handle (and so one connection pool) and drives its
// transfers on one thread.
class CurlDriver {
 public:
  CurlDriver(std::shared_ptr<TLSVerifier> verifier) : verifier_(std::move(verifier)) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    thread_ = std::thread([this] { Loop(); });
  }

  ~CurlDriver() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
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

  const std::shared_ptr<TLSVerifier>& verifier() const { return verifier_; }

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
        add.swap(pending_);
        cancel.swap(cancels_);
      }
      for (auto& t : add) {
        if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
          active_[t->easy] = t;
        } else {
          t->done->TrySend(Outcome{Fail(Error::New("http ping: could not start the request")), ""});
        }
      }
      for (auto& t : cancel) {
        auto it = active_.find(t->easy);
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
        Complete(*t, msg->data.result);
        curl_multi_remove_handle(multi_, t->easy);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      t->done->TrySend(Outcome{Fail(Error::New("http ping: pinger closed")), ""});
    }
    active_.clear();
  }

  void Complete(Transfer& t, CURLcode code) {
    Outcome out;
    char* ip = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) out.ip = ip;
    auto head = fmt::format("Head \"{}\"", t.url);
    if (code != CURLE_OK) {
      if (code == CURLE_OPERATION_TIMEDOUT) {
        out.rtt = Fail(ErrPingerTimeout());
      } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
        Error why = verifier_ ? verifier_->TakeError() : Error();
        out.rtt = Fail(why ? Error::Wrap(head, why)
                           : Errorf("{}: {}", head, t.errbuf[0] ? t.errbuf : curl_easy_strerror(code)));
      } else {
        long os_errno = 0;
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
        std::string text = fmt::format("{}: {}", head, t.errbuf[0] ? t.errbuf : curl_easy_strerror(code));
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
    if (status >= 500) {
      out.rtt = Failf("http ping failure: {}", status);
    } else if (pre <= 0 || first <= 0 || first < pre) {
      out.rtt = Fail(Error::New("invalid http ping timing"));
    } else {
      out.rtt = std::chrono::microseconds(first - pre);
    }
    t.done->TrySend(std::move(out));
  }

  std::shared_ptr<TLSVerifier> verifier_;
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::shared_ptr<Transfer>> pending_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // driver thread only
  std::thread thread_;
};

HTTPSRoundTripper::HTTPSRoundTripper(std::string address, PingerOptions options, std::shared_ptr<TLSVerifier> verifier)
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
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // A backstop only: the wait below ends the ping at its timeout.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms + 1000));
  std::string host = "Host: " + address;
  std::string agent = "User-Agent: " + HTTPUserAgent();
  t->headers = curl_slist_append(t->headers, host.c_str());
  t->headers = curl_slist_append(t->headers, agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (options_.skipTLSVerification) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (verifier_) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &TLSVerifier::InstallInto);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, verifier_.get());
  }

  auto done = t->done;
  driver_->Submit(t);
  auto [timed, cancel] = WithTimeout(Context::Background(SystemClock()), timeout);
  int which = WaitAny({done.get(), &ctx, &timed});
  cancel();
  if (which != 0) {
    driver_->Cancel(t);
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(ErrPingerTimeout());
  }
  auto out = done->TryRecv();
  if (!out->ip.empty()) {
    std::unique_lock lock(mu_);
    lastIP_ = out->ip;
  }
  return out->rtt;
}

Result<std::shared_ptr<HTTPSRoundTripper>> NewHTTPSRoundTripper(std::string address, const PingerOptions& options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<TLSVerifier> verifier;
  if (options.additionalRootCAs && !options.skipTLSVerification) {
    auto store = LoadStore(options.additionalRootCAs->pem);
    if (!store) return Fail(store.error());
    verifier = std::make_shared<TLSVerifier>();
    verifier->extra = *store;
  }
  return std::shared_ptr<HTTPSRoundTripper>(new HTTPSRoundTripper(std::move(address), options, std::move(verifier)));
}

}  // namespace vyn::anyping
