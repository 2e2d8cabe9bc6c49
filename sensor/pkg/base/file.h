// Files that must never be seen half-written.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "sensor/pkg/base/error.h"

namespace vyn {

// Writes data to a temporary file beside path, flushes it to disk, renames
// it over path and flushes the directory, so a crash leaves either the old
// or the new content. The file gets the given permission bits.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates the directory and its parents; a directory created here gets the
// given mode. An existing directory is left as it is.
Status EnsureDir(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace vyn
