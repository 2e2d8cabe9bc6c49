// gzip through zlib: whole-buffer helpers and streaming sources.
//
// Writers produce one gzip member per call (default level). Readers accept
// any number of concatenated members, which is how archives grow when
// records are appended to a finished window.
#pragma once

#include <string>
#include <string_view>

#include "sensor/pkg/base/error.h"
#include "sensor/vynstore/filestore/byte_source.h"

namespace vyn::vynstore {

// One gzip member holding data.
Result<std::string> GzipCompress(std::string_view data);
// Every member of a (multi-member) gzip stream, concatenated. A stream cut
// short fails, with what was decoded before the cut in *partial when given.
Result<std::string> GzipDecompress(std::string_view gz, std::string* partial = nullptr);

// Streams the decompressed content of a multi-member gzip source.
ByteSourcePtr GunzipSource(ByteSourcePtr inner);
// Streams inner compressed as one gzip member.
ByteSourcePtr GzipSource(ByteSourcePtr inner);

}  // namespace vyn::vynstore
