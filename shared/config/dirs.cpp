/*
 * Works out where the configuration and data directories live from environment variables and the
 * running account, creates them with owner-only permissions, and reads, checks or writes single
 * named files inside them. ResolveConfigDir holds the whole precedence chain and tags its answer
 * with an Origin. GetConfigDir makes that answer absolute, and GetDataDir runs the same resolution
 * so the data directory follows the configuration directory except for a plain user. Every file
 * helper passes the name through CheckName before touching the file system, and the ...FromConfig
 * variants resolve the directory again on each call from the default environment.
 */
#include "shared/config/dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sensor/pkg/base/file.h"
#include "sensor/pkg/base/log.h"

namespace vyn::config {
namespace {

namespace fs = std::filesystem;

// An unset variable and one set to the empty string count alike, so "VYN_CONFIG_DIR=" falls
// through to the next rule instead of producing the relative path ".config/vyn".
std::optional<std::string> NonEmpty(const Env& env, std::string_view name) {
  auto v = env.Lookup(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// XDG base directories must be absolute; relative values are ignored.
std::optional<fs::path> XdgDir(const Env& env, std::string_view name) {
  auto v = NonEmpty(env, name);
  if (!v || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

// When sysconf reports no limit (-1) a 16384-byte buffer is used. A lookup error, an entry too
// large for the buffer, no entry, or an empty home field all give nothing.
std::optional<std::string> PasswdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir ||
      pw.pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(pw.pw_dir);
}

// GetDataDir only tests for kUser; each other origin means the data directory is the configuration
// directory unless VYN_DB_DIR is set.
enum class Origin { kExplicit, kUser, kService, kFallback };

struct Resolved {
  fs::path dir;
  Origin origin;
};

// HOME is tested before the euid, so root with HOME set takes the user rule. Example: HOME=/home/u
// with XDG_CONFIG_HOME=cfg gives /home/u/.config/vyn, because XdgDir rejects the relative value.
Resolved ResolveConfigDir(const Env& env, const UserInfo& user) {
  if (auto v = NonEmpty(env, "VYN_CONFIG_DIR")) return {fs::path(*v) / ".config" / "vyn", Origin::kExplicit};
  if (auto v = NonEmpty(env, "VYN_DATA_DIR")) return {fs::path(*v) / ".config" / "vyn", Origin::kExplicit};
  if (auto home = NonEmpty(env, "HOME")) {
    if (auto xdg = XdgDir(env, "XDG_CONFIG_HOME")) return {*xdg / "vyn", Origin::kUser};
    return {fs::path(*home) / ".config" / "vyn", Origin::kUser};
  }
  // Reached only without HOME, where effective uid 0 is treated as a system service.
  if (user.euid == 0) {
    if (auto state = NonEmpty(env, "STATE_DIRECTORY")) {
      // systemd may list several directories separated by ':'.
      std::string first = state->substr(0, state->find(':'));
      if (!first.empty() && first[0] == '/') return {fs::path(first), Origin::kService};
    }
    return {fs::path("/var/lib/vyn"), Origin::kService};
  }
  // passwdHome is a std::function that may be empty in a hand-built UserInfo; calling an empty one
  // would throw std::bad_function_call.
  if (user.passwdHome) {
    if (auto home = user.passwdHome()) return {fs::path(*home) / ".config" / "vyn", Origin::kFallback};
  }
  return {fs::path(".") / ".config" / "vyn", Origin::kFallback};
}

// A '\0' inside the name is refused because C file APIs would cut the name there.
Status CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Failf("invalid configuration file name {:?}", std::string(name));
  }
  return Ok();
}

}  // namespace

UserInfo UserInfo::Current() { return UserInfo{::geteuid(), PasswdHome}; }

// Relative results, from the ./ fallback or a relative VYN_CONFIG_DIR or VYN_DATA_DIR, are
// resolved against the working directory; failing to do so is the only error returned.
Result<fs::path> GetConfigDir(const Env& env, const UserInfo& user) {
  Resolved r = ResolveConfigDir(env, user);
  if (r.dir.is_relative()) {
    std::error_code ec;
    auto abs = fs::absolute(r.dir, ec);
    if (ec) return Failf("failed to determine the configuration directory: {}", ec.message());
    return abs;
  }
  return r.dir;
}

// VYN_DB_DIR is returned as given, without being made absolute. kUser is produced only in the HOME
// branch of the same env, so the HOME lookup below always has a value.
Result<fs::path> GetDataDir(const Env& env, const UserInfo& user) {
  if (auto v = NonEmpty(env, "VYN_DB_DIR")) return fs::path(*v);
  Resolved r = ResolveConfigDir(env, user);
  if (r.origin == Origin::kUser) {
    if (auto xdg = XdgDir(env, "XDG_DATA_HOME")) return *xdg / "vyn";
    return fs::path(*NonEmpty(env, "HOME")) / ".local" / "share" / "vyn";
  }
  return GetConfigDir(env, user);
}

// Only a directory owned by the effective user is narrowed; one owned by someone else is left as
// it is and still counts as success. Example: mode 0755 & 077 = 055, non-zero, so chmod sets 0700.
Status MakePrivateDir(const fs::path& dir) {
  if (auto st = EnsureDir(dir, kPrivateDirMode); !st) return st;
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) {
    return Failf("failed to inspect directory {}: {}", dir.string(), std::strerror(errno));
  }
  if (sb.st_uid == ::geteuid() && (sb.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), kPrivateDirMode) != 0) {
      return Failf("failed to restrict directory {}: {}", dir.string(), std::strerror(errno));
    }
    log::Info("Restricted directory permissions", {{"path", dir.string()}});
  }
  return Ok();
}

Status MakeConfigDir(const Env& env) {
  auto dir = GetConfigDir(env);
  if (!dir) return Fail(dir.error());
  return MakePrivateDir(*dir);
}

Status MakeDataDir(const Env& env) {
  auto dir = GetDataDir(env);
  if (!dir) return Fail(dir.error());
  return MakePrivateDir(*dir);
}

Result<std::string> LoadFile(const fs::path& dir, std::string_view name) {
  if (auto st = CheckName(name); !st) return Fail(st.error());
  return ReadFile(dir / name);
}

// A file-system error from exists, such as denied access, reads as false.
bool FileExists(const fs::path& dir, std::string_view name) {
  if (!CheckName(name)) return false;
  std::error_code ec;
  return fs::exists(dir / name, ec);
}

// The name is checked first, so a bad name creates no directory.
Status SaveFile(const fs::path& dir, std::string_view name, std::string_view bytes, mode_t mode) {
  if (auto st = CheckName(name); !st) return st;
  if (auto st = MakePrivateDir(dir); !st) return st;
  return WriteFileAtomic(dir / name, bytes, mode);
}

Result<std::string> LoadFileFromConfig(std::string_view name) {
  auto dir = GetConfigDir();
  if (!dir) return Fail(dir.error());
  return LoadFile(*dir, name);
}

// A failure to resolve the directory also reads as "does not exist".
bool ConfigFileExists(std::string_view name) {
  auto dir = GetConfigDir();
  return dir && FileExists(*dir, name);
}

Status SaveFileToConfig(std::string_view name, std::string_view bytes, mode_t mode) {
  auto dir = GetConfigDir();
  if (!dir) return Fail(dir.error());
  return SaveFile(*dir, name, bytes, mode);
}

}  // namespace vyn::config
