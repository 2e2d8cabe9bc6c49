/*
 * Provides four ByteSource kinds: an in-memory string, an owned file descriptor, a source opened
 * on its first read, and a chain read part after part. It also has helpers to drain a source, name
 * formats and convert JSON-lines streams between plain and gzip. A read of 0 marks the end of a
 * stream, and a chain uses that as its cue to close a part and move to the next. Failures come
 * back as Result or Status values.
 */
#include "sensor/vynstore/filestore/byte_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sensor/vynstore/filestore/gzip.h"

namespace vyn::vynstore {
namespace {

class StringSourceImpl : public ByteSource {
 public:
  explicit StringSourceImpl(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // pos_ never passes data_.size(), so the subtraction cannot underflow. After Close both are 0,
    // so reads return 0.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Close() override {
    data_.clear();
    pos_ = 0;
    return Ok();
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class FdSourceImpl : public ByteSource {
 public:
  explicit FdSourceImpl(int fd) : fd_(fd) {}
  ~FdSourceImpl() override { (void)Close(); }
  Result<std::size_t> Read(std::span<char> buf) override {
    // After Close, reads report end of stream instead of touching a closed descriptor.
    if (fd_ < 0) return std::size_t{0};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal is retried; any other error returns errno's text.
      if (errno != EINTR) return Failf("read: {}", std::strerror(errno));
    }
  }
  Status Close() override {
    if (fd_ < 0) return Ok();
    int fd = fd_;
    // fd_ is cleared before closing, so the destructor's Close does nothing more even when close
    // failed.
    fd_ = -1;
    if (::close(fd) != 0) return Failf("close: {}", std::strerror(errno));
    return Ok();
  }

 private:
  int fd_;
};

class LazySourceImpl : public ByteSource {
 public:
  explicit LazySourceImpl(std::function<Result<ByteSourcePtr>()> open) : open_(std::move(open)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (!inner_) {
      if (!open_) return std::size_t{0};
      auto opened = open_();
      // open_ is cleared after the first attempt, so an open failure is returned once and later
      // reads return 0. A null source from open also reads as empty.
      open_ = nullptr;
      if (!opened) return Fail(opened.error());
      inner_ = std::move(*opened);
      if (!inner_) return std::size_t{0};
    }
    return inner_->Read(buf);
  }
  Status Close() override {
    open_ = nullptr;
    if (!inner_) return Ok();
    auto st = inner_->Close();
    inner_.reset();
    return st;
  }

 private:
  std::function<Result<ByteSourcePtr>()> open_;
  ByteSourcePtr inner_;
};

class ChainSourceImpl : public ByteSource {
 public:
  explicit ChainSourceImpl(std::vector<ByteSourcePtr> parts) : parts_(std::move(parts)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    while (next_ < parts_.size()) {
      auto& part = parts_[next_];
      if (!part) {
        ++next_;
        continue;
      }
      auto n = part->Read(buf);
      // A read error is returned without advancing, so the failing part stays current.
      if (!n) return n;
      if (*n > 0) return n;
      // An exhausted part is closed and released at once. Because next_ advances before a close
      // error is returned, the next Read continues with the following part.
      auto st = part->Close();
      part.reset();
      ++next_;
      if (!st) return Fail(st.error());
    }
    return std::size_t{0};
  }
  Status Close() override {
    Status first = Ok();
    for (auto& part : parts_) {
      if (!part) continue;
      auto st = part->Close();
      // Keeps the first close error but still closes and releases every part.
      if (!st && first) first = st;
      part.reset();
    }
    // Moving next_ to the end makes later reads return 0.
    next_ = parts_.size();
    return first;
  }

 private:
  std::vector<ByteSourcePtr> parts_;
  std::size_t next_ = 0;
};

}  // namespace

Result<std::string> ReadAll(ByteSource& src) {
  std::string out;
  // Reads in 64 KiB steps into a stack buffer.
  char buf[64 * 1024];
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

ByteSourcePtr StringSource(std::string data) { return std::make_unique<StringSourceImpl>(std::move(data)); }
ByteSourcePtr FdSource(int fd) { return std::make_unique<FdSourceImpl>(fd); }
ByteSourcePtr LazySource(std::function<Result<ByteSourcePtr>()> open) {
  return std::make_unique<LazySourceImpl>(std::move(open));
}
ByteSourcePtr ChainSource(std::vector<ByteSourcePtr> parts) {
  return std::make_unique<ChainSourceImpl>(std::move(parts));
}

std::string FormatTypeText(FormatType t) {
  switch (t) {
    case FormatType::kJSONLines:
      return "JSONLines";
    case FormatType::kJSONColumns:
      return "JSONColumns";
    case FormatType::kJSONArray:
      return "JSONArray";
  }
  // A value outside the enum is shown by number, e.g. FormatType(7).
  return "FormatType(" + std::to_string(static_cast<int>(t)) + ")";
}

std::string Format::Extension() const {
  std::string ext;
  switch (Type) {
    case FormatType::kJSONLines:
      ext = ".jsonl";
      break;
    case FormatType::kJSONColumns:
      ext = ".cjson";
      break;
    case FormatType::kJSONArray:
      ext = ".json";
      break;
    default:
      return "";
  }
  if (Compressed) ext += ".gz";
  return ext;
}

Result<ByteSourcePtr> ConvertJSONLines(std::vector<ByteSourcePtr> sources, Format from, Format to) {
  if (from.Type != FormatType::kJSONLines || to.Type != FormatType::kJSONLines) {
    return Failf("unsupported format conversion: {} -> {}", FormatTypeText(from.Type), FormatTypeText(to.Type));
  }
  // A compressed target of nothing is still a valid (empty) gzip member.
  if (sources.empty()) {
    if (to.Compressed) return GzipSource(StringSource(""));
    return StringSource("");
  }
  // Concatenated gzip streams are one multi-member stream and concatenated
  // JSON lines are JSON lines, so the parts can simply be chained.
  ByteSourcePtr out = ChainSource(std::move(sources));
  // With equal compression the chain is returned unchanged. Compressed input is wrapped to
  // decompress; plain input is wrapped to compress.
  if (from.Compressed == to.Compressed) return out;
  if (from.Compressed) return GunzipSource(std::move(out));
  return GzipSource(std::move(out));
}

}  // namespace vyn::vynstore
