// Where the configuration and the data live, and the small file helpers
// other packages use to keep files in the configuration directory.
//
// Configuration directory, first match wins:
//   1. VYN_CONFIG_DIR set: $VYN_CONFIG_DIR/.config/vyn
//   2. VYN_DATA_DIR set:   $VYN_DATA_DIR/.config/vyn
//   3. HOME set (a user):  $XDG_CONFIG_HOME/vyn, else $HOME/.config/vyn
//   4. root without HOME (a system service): $STATE_DIRECTORY (its first
//      entry, as systemd sets it), else /var/lib/vyn
//   5. the account's home directory from the password database + .config/vyn,
//      else ./.config/vyn
// Data directory: VYN_DB_DIR when set; else the configuration directory when
// it was chosen by VYN_CONFIG_DIR or VYN_DATA_DIR, or for a system service;
// else, for a user, $XDG_DATA_HOME/vyn or $HOME/.local/share/vyn.
//
// Both directories are private (0700): the configuration directory is the
// trust boundary of the local override files, and the data directory holds
// records that can identify the user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sensor/pkg/base/env.h"
#include "sensor/pkg/base/error.h"

namespace vyn::config {

inline constexpr mode_t kPrivateDirMode = 0700;

// The account the process runs as; injectable for tests.
struct UserInfo {
  uid_t euid = 0;
  // The home directory from the password database, if it has one.
  std::function<std::optional<std::string>()> passwdHome;

  static UserInfo Current();
};

Result<std::filesystem::path> GetConfigDir(const Env& env = DefaultEnv(), const UserInfo& user = UserInfo::Current());
Result<std::filesystem::path> GetDataDir(const Env& env = DefaultEnv(), const UserInfo& user = UserInfo::Current());

// Creates the directory and its parents with mode 0700. An existing
// directory owned by this user that others can read or enter is narrowed
// to 0700.
Status MakePrivateDir(const std::filesystem::path& dir);
Status MakeConfigDir(const Env& env = DefaultEnv());
Status MakeDataDir(const Env& env = DefaultEnv());

// File helpers on a configuration directory. Names are plain file names:
// empty names, names with "/" and "." or ".." are refused.
Result<std::string> LoadFile(const std::filesystem::path& dir, std::string_view name);
bool FileExists(const std::filesystem::path& dir, std::string_view name);
// Writes atomically (temporary file, flush, rename): readers see the old or
// the new content, never a part. Creates the directory (0700) if needed.
Status SaveFile(const std::filesystem::path& dir, std::string_view name, std::string_view bytes, mode_t mode);

// The same on the process's configuration directory.
Result<std::string> LoadFileFromConfig(std::string_view name);
bool ConfigFileExists(std::string_view name);
Status SaveFileToConfig(std::string_view name, std::string_view bytes, mode_t mode);

}  // namespace vyn::config
