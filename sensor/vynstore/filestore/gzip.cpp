/*
 * Adapts zlib to the store's ByteSource interface and to whole buffers. GunzipSourceImpl pulls
 * compressed bytes from an inner source into a 64 KiB staging array and inflates them into the
 * caller's span. It resets after each member, so concatenated members read as one stream.
 * GzipSourceImpl does the reverse, producing a single member and switching to Z_FINISH once the
 * inner source reports end. Both remember their first error in failed_ and return it on every
 * later Read. GzipCompress does one deflate call into a buffer sized by deflateBound, and
 * GzipDecompress drains a GunzipSource.
 */
#include "sensor/vynstore/filestore/gzip.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace vyn::vynstore {
namespace {

// A window of 15 bits plus 16 makes zlib write a gzip header and trailer rather than a zlib
// wrapper.
constexpr int kGzipWindowBits = 15 + 16;
// Automatic header detection (zlib or gzip).
constexpr int kAutoWindowBits = 15 + 32;
// Size of the staging array, and the cap on output per zlib call; the cap also keeps avail_out
// within uInt.
constexpr std::size_t kChunk = 64 * 1024;

// Uses the message zlib left in the stream if there is one, otherwise the generic text for the
// return code.
Error ZError(std::string_view what, int code, const z_stream& s) {
  return Errorf("{}: {}", what, s.msg ? s.msg : zError(code));
}

class GunzipSourceImpl : public ByteSource {
 public:
  // A failed init is not thrown; Read reports it on every call, and the destructor ends only a
  // stream that initialised.
  explicit GunzipSourceImpl(ByteSourcePtr inner) : inner_(std::move(inner)) {
    std::memset(&strm_, 0, sizeof(strm_));
    init_ = inflateInit2(&strm_, kAutoWindowBits);
  }
  ~GunzipSourceImpl() override {
    if (init_ == Z_OK) inflateEnd(&strm_);
  }

  // Loops because inflate can consume input without producing output, for example on a header or a
  // member boundary. Returning 0 there would be mistaken for end of stream, so 0 comes back only
  // at a clean end, or for an empty span.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (init_ != Z_OK) return Fail(ZError("gzip reader", init_, strm_));
    if (failed_) return Fail(failed_);
    if (finished_ || buf.empty()) return std::size_t{0};
    for (;;) {
      if (strm_.avail_in == 0 && !inner_eof_) {
        auto n = inner_->Read(in_);
        if (!n) return Fail(failed_ = n.error());
        if (*n == 0) {
          inner_eof_ = true;
        } else {
          strm_.next_in = reinterpret_cast<Bytef*>(in_.data());
          strm_.avail_in = static_cast<uInt>(*n);
        }
      }
      // Running out of input is a clean end only between members. Empty input ends at once with no
      // bytes.
      if (strm_.avail_in == 0 && inner_eof_) {
        if (in_member_) return Fail(failed_ = Error::New("gzip: unexpected end of stream"));
        finished_ = true;
        return std::size_t{0};
      }
      strm_.next_out = reinterpret_cast<Bytef*>(buf.data());
      strm_.avail_out = static_cast<uInt>(std::min(buf.size(), kChunk));
      const uInt before = strm_.avail_out;
      // Set before every call, so input after a finished member counts as a new open member until
      // Z_STREAM_END. Trailing garbage therefore fails, either on its header or as a cut stream.
      in_member_ = true;
      int ret = inflate(&strm_, Z_NO_FLUSH);
      std::size_t produced = before - strm_.avail_out;
      if (ret == Z_STREAM_END) {
        // The next member, if any, starts with the remaining input.
        in_member_ = false;
        // inflateReset keeps next_in and avail_in, so the bytes left over are parsed as the next
        // member's header.
        inflateReset(&strm_);
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return Fail(failed_ = ZError("gzip", ret, strm_));
      }
      if (produced > 0) return produced;
    }
  }

  Status Close() override { return inner_ ? inner_->Close() : Ok(); }

 private:
  ByteSourcePtr inner_;
  z_stream strm_;
  int init_;
  std::array<char, kChunk> in_{};
  bool inner_eof_ = false;
  bool in_member_ = false;
  bool finished_ = false;
  Error failed_;
};

class GzipSourceImpl : public ByteSource {
 public:
  explicit GzipSourceImpl(ByteSourcePtr inner) : inner_(std::move(inner)) {
    std::memset(&strm_, 0, sizeof(strm_));
    init_ = deflateInit2(&strm_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  }
  ~GzipSourceImpl() override {
    if (init_ == Z_OK) deflateEnd(&strm_);
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (init_ != Z_OK) return Fail(ZError("gzip writer", init_, strm_));
    if (failed_) return Fail(failed_);
    if (finished_ || buf.empty()) return std::size_t{0};
    for (;;) {
      if (strm_.avail_in == 0 && !inner_eof_) {
        auto n = inner_->Read(in_);
        if (!n) return Fail(failed_ = n.error());
        if (*n == 0) {
          inner_eof_ = true;
        } else {
          strm_.next_in = reinterpret_cast<Bytef*>(in_.data());
          strm_.avail_in = static_cast<uInt>(*n);
        }
      }
      strm_.next_out = reinterpret_cast<Bytef*>(buf.data());
      strm_.avail_out = static_cast<uInt>(std::min(buf.size(), kChunk));
      const uInt before = strm_.avail_out;
      // Z_FINISH only after the inner source is exhausted. For empty input this still emits a
      // header and trailer, giving a non-empty, valid member.
      int ret = deflate(&strm_, inner_eof_ ? Z_FINISH : Z_NO_FLUSH);
      std::size_t produced = before - strm_.avail_out;
      if (ret == Z_STREAM_END) {
        finished_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return Fail(failed_ = ZError("gzip", ret, strm_));
      }
      // Returns at stream end even with 0 bytes produced; after that, finished_ makes every Read
      // return 0.
      if (produced > 0 || finished_) return produced;
    }
  }

  Status Close() override { return inner_ ? inner_->Close() : Ok(); }

 private:
  ByteSourcePtr inner_;
  z_stream strm_;
  int init_;
  std::array<char, kChunk> in_{};
  bool inner_eof_ = false;
  bool finished_ = false;
  Error failed_;
};

}  // namespace

Result<std::string> GzipCompress(std::string_view data) {
  z_stream s;
  std::memset(&s, 0, sizeof(s));
  int ret = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) return Fail(ZError("gzip writer", ret, s));
  // deflateBound plus slack, so a single Z_FINISH call can finish. If it cannot, ret is not
  // Z_STREAM_END and the call fails.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  ret = deflate(&s, Z_FINISH);
  // Taken before deflateEnd releases the stream.
  std::size_t n = out.size() - s.avail_out;
  deflateEnd(&s);
  if (ret != Z_STREAM_END) return Fail(ZError("gzip", ret, s));
  out.resize(n);
  return out;
}

// On failure, whatever had been decoded is moved into *partial. For a cut second member that is
// all of the first member plus some of the second.
Result<std::string> GzipDecompress(std::string_view gz, std::string* partial) {
  auto src = GunzipSource(StringSource(std::string(gz)));
  std::string out;
  char buf[kChunk];
  for (;;) {
    auto n = src->Read(buf);
    if (!n) {
      if (partial) *partial = std::move(out);
      return Fail(n.error());
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

ByteSourcePtr GunzipSource(ByteSourcePtr inner) { return std::make_unique<GunzipSourceImpl>(std::move(inner)); }
ByteSourcePtr GzipSource(ByteSourcePtr inner) { return std::make_unique<GzipSourceImpl>(std::move(inner)); }

}  // namespace vyn::vynstore
