/*
 * Tests directory resolution against a table of environments and accounts, the permissions of
 * created directories, and the file helpers' name checks and atomic writes. Each case builds a
 * MapEnv and a UserInfo whose passwdHome lambda returns a fixed value, so results do not depend on
 * the real account or environment. The file-system tests work under a fresh mkdtemp directory that
 * is removed afterwards.
 */
#include "shared/config/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vyn::config {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place, which is why the template's own buffer is passed. The
// destructor removes the whole tree and ignores removal errors.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vyn-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so results compare directly with 0700. A failed stat is reported, and the zeroed struct
// then yields 0.
mode_t ModeOf(const fs::path& p) {
  struct stat sb {};
  EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
  return sb.st_mode & 07777;
}

// Each case gives the environment, the effective uid and the password-database home, then the
// expected configuration and data directories.
TEST(DirsTest, ChoosesConfigAndDataDirectories) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    uid_t uid;
    std::optional<std::string> passwdHome;
    const char* config;
    const char* data;
  };
  // In "user" the password home /elsewhere is ignored because HOME wins; in both root cases the
  // password home /root is ignored because uid 0 without HOME is a service; "user without HOME"
  // shows the data directory following the configuration directory.
  const Case cases[] = {
      {"explicit config dir wins",
       {{"VYN_CONFIG_DIR", "/srv/a"}, {"VYN_DATA_DIR", "/srv/b"}, {"HOME", "/home/u"}},
       1000,
       "/home/u",
       "/srv/a/.config/vyn",
       "/srv/a/.config/vyn"},
      {"data dir as base",
       {{"VYN_DATA_DIR", "/srv/b"}, {"HOME", "/home/u"}},
       1000,
       "/home/u",
       "/srv/b/.config/vyn",
       "/srv/b/.config/vyn"},
      {"db dir for data",
       {{"VYN_CONFIG_DIR", "/srv/a"}, {"VYN_DB_DIR", "/data/db"}},
       1000,
       std::nullopt,
       "/srv/a/.config/vyn",
       "/data/db"},
      {"user", {{"HOME", "/home/u"}}, 1000, "/elsewhere", "/home/u/.config/vyn", "/home/u/.local/share/vyn"},
      {"user with XDG",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}},
       1000,
       std::nullopt,
       "/x/cfg/vyn",
       "/x/data/vyn"},
      {"relative XDG ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "data"}},
       1000,
       std::nullopt,
       "/home/u/.config/vyn",
       "/home/u/.local/share/vyn"},
      {"empty values count as unset",
       {{"VYN_CONFIG_DIR", ""}, {"HOME", "/home/u"}},
       1000,
       std::nullopt,
       "/home/u/.config/vyn",
       "/home/u/.local/share/vyn"},
      {"root service", {}, 0, "/root", "/var/lib/vyn", "/var/lib/vyn"},
      {"root service under systemd",
       {{"STATE_DIRECTORY", "/var/lib/vyn-svc:/var/lib/other"}},
       0,
       "/root",
       "/var/lib/vyn-svc",
       "/var/lib/vyn-svc"},
      {"user without HOME", {}, 1000, "/home/pw", "/home/pw/.config/vyn", "/home/pw/.config/vyn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto home = c.passwdHome;
    // The optional is captured by value, so the lambda holds its own copy.
    UserInfo user{c.uid, [home] { return home; }};
    auto config = GetConfigDir(env, user);
    auto data = GetDataDir(env, user);
    ASSERT_TRUE(config.has_value());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(config->string(), c.config);
    EXPECT_EQ(data->string(), c.data);
  }

  // Nothing to go by: the working directory.
  MapEnv empty;
  // The result depends on the working directory, so only absoluteness and the last component are
  // checked.
  auto fallback = GetConfigDir(empty, UserInfo{1000, [] { return std::optional<std::string>(); }});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->is_absolute());
  EXPECT_EQ(fallback->filename(), "vyn");
}

TEST(DirsTest, PrivateDirectories) {
  TempDir tmp;
  fs::path dir = tmp.path() / "base" / ".config" / "vyn";
  // VYN_CONFIG_DIR is a base directory: the configuration lands in base/.config/vyn, while
  // VYN_DB_DIR is used as the data directory itself.
  MapEnv env{{"VYN_CONFIG_DIR", (tmp.path() / "base").string()}, {"VYN_DB_DIR", (tmp.path() / "db").string()}};
  ASSERT_TRUE(MakeConfigDir(env).has_value());
  EXPECT_EQ(ModeOf(dir), 0700u);
  // The intermediate .config directory is also 0700, showing that created parents get the private
  // mode too.
  EXPECT_EQ(ModeOf(dir.parent_path()), 0700u);
  ASSERT_TRUE(MakeDataDir(env).has_value());
  EXPECT_EQ(ModeOf(tmp.path() / "db"), 0700u);

  // An existing directory others could read is narrowed.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // The second call finds the directory at 0755, owned by the test's user, and narrows it back to
  // 0700.
  ASSERT_TRUE(MakeConfigDir(env).has_value());
  EXPECT_EQ(ModeOf(dir), 0700u);
}

TEST(DirsTest, FileHelpers) {
  TempDir tmp;
  fs::path dir = tmp.path() / "cfg";
  // SaveFile creates the missing cfg directory; the file's mode comes from the argument, separate
  // from the directory's 0700.
  ASSERT_TRUE(SaveFile(dir, "localconfig.json", "{}", 0600).has_value());
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "localconfig.json"), 0600u);
  EXPECT_TRUE(FileExists(dir, "localconfig.json"));
  EXPECT_EQ(LoadFile(dir, "localconfig.json").value(), "{}");
  // Saving again with 0644 changes the mode of an existing file, so each save applies the given
  // mode.
  ASSERT_TRUE(SaveFile(dir, "localconfig.json", "{\"a\":1}", 0644).has_value());
  EXPECT_EQ(LoadFile(dir, "localconfig.json").value(), "{\"a\":1}");
  EXPECT_EQ(ModeOf(dir / "localconfig.json"), 0644u);
  EXPECT_FALSE(FileExists(dir, "missing.json"));
  EXPECT_FALSE(LoadFile(dir, "missing.json").has_value());

  // "/etc/passwd" is refused for its '/': joined with std::filesystem's operator/, an absolute
  // name would replace dir entirely.
  for (const char* bad : {"", ".", "..", "../escape.json", "sub/file.json", "/etc/passwd"}) {
    EXPECT_FALSE(SaveFile(dir, bad, "x", 0600).has_value()) << bad;
    EXPECT_FALSE(LoadFile(dir, bad).has_value()) << bad;
    EXPECT_FALSE(FileExists(dir, bad)) << bad;
  }
  // "../escape.json" would resolve to the temporary root; its absence shows no write happened.
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.json"));

  // A failed write leaves neither the target changed nor a temporary file.
  fs::create_directory(dir / "blocked.json");
  // A directory at the target's path makes the write fail.
  EXPECT_FALSE(SaveFile(dir, "blocked.json", "data", 0600).has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator has no defined order, so the names are sorted before comparing; the exact
  // list shows no temporary file remains.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked.json", "localconfig.json"}));
}

}  // namespace
}  // namespace vyn::config
