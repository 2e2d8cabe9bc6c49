/*
 * Takes a non-blocking exclusive flock on a lock file and releases it on Release or on
 * destruction. A held lock maps to the shared ErrLocked() sentinel, so callers can test for it
 * with Is.
 */
#include "sensor/vynstore/filestore/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vyn::vynstore {

const Error& ErrLocked() {
  static const Error e = Error::Sentinel("vynstore is locked by another process");
  return e;
}

Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failf("open {}: {}", path.string(), std::strerror(errno));
  ::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(ErrLocked());
    return Failf("flock {}: {}", path.string(), std::strerror(err));
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { (void)Release(); }

Status FileLock::Release() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // fd_ is cleared first, so a second call, including the one from the destructor, returns Ok
  // without doing anything.
  fd_ = -1;
  int rc = ::flock(fd, LOCK_UN);
  // errno is saved before close can overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Failf("unlock: {}", std::strerror(err));
  return Ok();
}

}  // namespace vyn::vynstore
