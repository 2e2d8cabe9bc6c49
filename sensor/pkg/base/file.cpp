#include "sensor/pkg/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vyn {
namespace {

Error SysError(std::string_view what, const std::filesystem::path& p, int err) {
  return Errorf("{} {}: {}", what, p.string(), std::strerror(err));
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(SysError("failed to create temporary file for", path, errno));
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(SysError("failed to set mode of", path, errno));
  if (auto st = WriteAll(fd, data); !st) return cleanup(Error::Wrap("failed to write " + path.string(), st.error()));
  if (::fsync(fd) != 0) return cleanup(SysError("failed to sync", path, errno));
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Fail(SysError("failed to close", path, errno));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(SysError("failed to replace", path, err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(SysError("failed to open", path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(SysError("failed to read", path, errno));
  return ss.str();
}

Status EnsureDir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = EnsureDir(dir.parent_path(), mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(SysError("failed to create directory", dir, errno));
  return Ok();
}

}  // namespace vyn
