// An exclusive advisory lock on a file, held while the object lives.
//
// flock(2) locks belong to the open file description, so a second lock
// attempt fails even from the same process, and closing an unrelated
// descriptor of the same file does not drop the lock.
#pragma once

#include <filesystem>
#include <memory>

#include "sensor/pkg/base/error.h"

namespace vyn::vynstore {

// "vynstore is locked by another process".
const Error& ErrLocked();

class FileLock {
 public:
  // Creates the file (mode 0600) if needed and takes the lock without
  // waiting: ErrLocked() when someone else holds it.
  static Result<std::unique_ptr<FileLock>> Acquire(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  Status Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vyn::vynstore
