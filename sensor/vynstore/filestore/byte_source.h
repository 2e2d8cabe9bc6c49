// Pull-based byte streams for exports and archive reads.
//
// A ByteSource hands out bytes on demand, so a long export is produced
// window by window without pipes, threads or whole-range buffers. Sources
// compose: a chain reads its parts one after the other and opens each only
// when it is reached.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/error.h"

namespace vyn::vynstore {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buf.size() bytes; 0 only at the end of the stream.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Releases what the source holds (descriptors, parts). Idempotent.
  virtual Status Close() { return Ok(); }
};
using ByteSourcePtr = std::unique_ptr<ByteSource>;

// Reads a source to its end (without closing it).
Result<std::string> ReadAll(ByteSource& src);

// Serves a string it owns.
ByteSourcePtr StringSource(std::string data);

// Reads an open descriptor, which it owns and closes.
ByteSourcePtr FdSource(int fd);

// Opens its source on the first Read. An open failure is returned by that
// Read.
ByteSourcePtr LazySource(std::function<Result<ByteSourcePtr>()> open);

// Concatenates parts in order; each part is closed as soon as it is
// exhausted, so at most one is open at a time when the parts are lazy.
ByteSourcePtr ChainSource(std::vector<ByteSourcePtr> parts);

// Export formats.
enum class FormatType : int { kJSONLines = 0, kJSONColumns = 1, kJSONArray = 2 };
// "JSONLines", "JSONColumns", "JSONArray", "FormatType(<n>)".
std::string FormatTypeText(FormatType t);

struct Format {
  FormatType Type = FormatType::kJSONLines;
  bool Compressed = false;
  // ".jsonl", ".cjson", ".json", with ".gz" when compressed; empty for an
  // unknown type.
  std::string Extension() const;
  bool Equals(const Format& o) const { return Type == o.Type && Compressed == o.Compressed; }
};

// Turns sources of one format into one stream of another. The store's
// default handles JSON lines, plain or gzip, in both directions; the export
// layer plugs in the other formats.
using ConvertManyFunc = std::function<Result<ByteSourcePtr>(std::vector<ByteSourcePtr>, Format from, Format to)>;
Result<ByteSourcePtr> ConvertJSONLines(std::vector<ByteSourcePtr> sources, Format from, Format to);

}  // namespace vyn::vynstore
