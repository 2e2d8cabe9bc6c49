/*
 * Wraps HTTP handlers with per-request behaviour: CORS and Alt-Svc headers, the local-API marker,
 * a path allow-list and gzip compression. Each Middleware takes the next Handler and returns a
 * Handler that does its own work and then calls next. Compression takes a pooled zlib deflate
 * stream and hands the handler a GzipWriter in place of the real writer, so that every body write
 * passes through deflate. After the handler returns, Close writes the gzip trailer and the stream
 * goes back to the pool.
 */
#include <zlib.h>

#include <mutex>
#include <regex>

#include "sensor/pkg/base/log.h"
#include "sensor/pkg/httpx/json.h"
#include "sensor/sensorapi/server.h"

namespace vyn::sensorapi {

void WriteJsonError(httpx::ResponseWriter& w, int status, std::string_view message) {
  httpx::WriteJson(w, status, Json{{"message", std::string(message)}});
}

SensorAuth GetAuthContext(const httpx::Request& r) {
  // A copy of the stored SensorAuth is returned; with no value set the caller gets role kNone and
  // an empty auth type and token.
  const auto* a = r.GetValue<SensorAuth>(std::string(kAuthKey));
  return a ? *a : SensorAuth{};
}

bool IsLocalAPIRequest(const httpx::Request& r) {
  // A missing key counts as false, so only requests that passed MiddlewareLocalAPI report true.
  const auto* v = r.GetValue<bool>(std::string(kLocalApiKey));
  return v != nullptr && *v;
}

httpx::Middleware MiddlewareCORS() {
  return [](httpx::Handler next) -> httpx::Handler {
    return [next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
      w.Header().Set("Access-Control-Allow-Origin", "*");
      next(w, r);
    };
  };
}

httpx::Middleware MiddlewareAltSvc(int port) {
  // The string is formatted once per middleware; port 443 gives h3=":443"; ma=86400, h3-29=":443";
  // ma=86400, where ma is max-age in seconds.
  std::string value = fmt::format("h3=\":{}\"; ma=86400, h3-29=\":{}\"; ma=86400", port, port);
  return [value](httpx::Handler next) -> httpx::Handler {
    return [next = std::move(next), value](httpx::ResponseWriter& w, httpx::Request& r) {
      w.Header().Set("Alt-Svc", value);
      next(w, r);
    };
  };
}

httpx::Middleware MiddlewareLocalAPI() {
  return [](httpx::Handler next) -> httpx::Handler {
    return [next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
      r.SetValue(std::string(kLocalApiKey), true);
      next(w, r);
    };
  };
}

httpx::Middleware MiddlewareLimitRoutes(const std::vector<std::string>& patterns) {
  auto compiled = std::make_shared<std::vector<std::regex>>();
  // Patterns are compiled once and shared by every handler this middleware produces; an invalid
  // pattern makes the std::regex constructor throw here.
  for (const auto& p : patterns) compiled->emplace_back(p, std::regex::ECMAScript);
  return [compiled](httpx::Handler next) -> httpx::Handler {
    return [next = std::move(next), compiled](httpx::ResponseWriter& w, httpx::Request& r) {
      for (const auto& re : *compiled) {
        // regex_search matches anywhere in the path, so only a leading ^ makes a pattern a prefix
        // rule. An empty pattern list sends every request to NotFound.
        if (std::regex_search(r.path, re)) {
          next(w, r);
          return;
        }
      }
      httpx::NotFound(w, r);
    };
  };
}

namespace {

// Deflate states are about 256 KiB each; keep the idle ones for reuse.
class GzipPool {
 public:
  static GzipPool& Get() {
    // The pool is allocated on the heap and never deleted, so it stays usable during static
    // destruction.
    static GzipPool* pool = new GzipPool();
    return *pool;
  }
  z_stream* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        z_stream* z = free_.back();
        free_.pop_back();
        // A reused stream is reset so it starts a new gzip member with the same settings.
        deflateReset(z);
        return z;
      }
    }
    auto* z = new z_stream{};
    // Level 1 is the fastest compression, window bits 15+16 select the gzip wrapper, and memLevel
    // is 8. On failure the caller gets nullptr and serves the response uncompressed.
    if (deflateInit2(z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }
  void Put(z_stream* z) {
    std::lock_guard lock(mu_);
    // At most 64 idle streams are kept; any extra one is ended and freed.
    if (free_.size() < 64) {
      free_.push_back(z);
      return;
    }
    deflateEnd(z);
    delete z;
  }

 private:
  std::mutex mu_;
  std::vector<z_stream*> free_;
};

class GzipWriter : public httpx::ResponseWriter {
 public:
  GzipWriter(httpx::ResponseWriter& w, z_stream* z) : w_(w), z_(z) {}
  httpx::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // The handler's Content-Length would count uncompressed bytes, not what is sent.
    w_.Header().Del("Content-Length");
    w_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    // Headers must go out before the first compressed bytes.
    if (!w_.HeaderWritten()) WriteHeader(200);
    return Deflate(data, Z_NO_FLUSH);
  }
  Status Flush() override {
    // Z_SYNC_FLUSH pushes out all pending compressed data so the client can decode everything
    // written so far.
    if (auto st = Deflate({}, Z_SYNC_FLUSH); !st) return st;
    return w_.Flush();
  }
  void Abort() override {
    aborted_ = true;
    w_.Abort();
  }
  int StatusCode() const override { return w_.StatusCode(); }
  bool HeaderWritten() const override { return w_.HeaderWritten(); }

  // Writes the gzip trailer.
  void Close() {
    if (aborted_ || failed_) return;
    if (!w_.HeaderWritten()) WriteHeader(200);
    // A status whose response carries no body gets no trailer either.
    if (httpx::StatusForbidsBody(w_.StatusCode())) return;
    (void)Deflate({}, Z_FINISH);
  }

 private:
  // Output is drained in 16 KiB chunks. A chunk that fills the buffer completely means more may be
  // pending, so the loop repeats until input is used up and output is short. Any failure sets
  // failed_ for good.
  Status Deflate(std::string_view data, int flush) {
    if (failed_) return Failf("gzip writer failed");
    // zlib's next_in is a non-const pointer; deflate only reads the input.
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_->avail_in = static_cast<uInt>(data.size());
    char out[16384];
    do {
      z_->next_out = reinterpret_cast<Bytef*>(out);
      z_->avail_out = sizeof(out);
      int rc = deflate(z_, flush);
      if (rc == Z_STREAM_ERROR) {
        failed_ = true;
        return Failf("gzip: deflate failed");
      }
      std::size_t n = sizeof(out) - z_->avail_out;
      if (n > 0) {
        if (auto st = w_.Write(std::string_view(out, n)); !st) {
          failed_ = true;
          return st;
        }
      }
    } while (z_->avail_out == 0 || z_->avail_in > 0);
    return Ok();
  }

  httpx::ResponseWriter& w_;
  z_stream* z_;
  bool aborted_ = false;
  bool failed_ = false;
};

}  // namespace

httpx::Middleware MiddlewareCompression() {
  return [](httpx::Handler next) -> httpx::Handler {
    return [next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
      // The answer depends on Accept-Encoding either way.
      w.Header().Add("Vary", "Accept-Encoding");
      bool gzip = false;
      // Any Accept-Encoding value, in any header instance, that contains "gzip" enables
      // compression.
      for (const auto& v : r.header.Values("Accept-Encoding")) gzip = gzip || v.find("gzip") != std::string::npos;
      z_stream* z = gzip ? GzipPool::Get().Take() : nullptr;
      if (z == nullptr) {
        next(w, r);
        return;
      }
      w.Header().Set("Content-Encoding", "gzip");
      w.Header().Del("Content-Length");
      GzipWriter gw(w, z);
      struct Return {
        z_stream* z;
        // The destructor returns the stream to the pool even when the handler throws.
        ~Return() { GzipPool::Get().Put(z); }
      } give_back{z};
      next(gw, r);
      // Runs after the handler so the trailer follows all body data.
      gw.Close();
    };
  };
}

}  // namespace vyn::sensorapi
