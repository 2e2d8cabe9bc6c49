#include "sensor/pkg/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace vyn {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vyn-file-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  auto path = dir_ / "catalog.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0640));
  EXPECT_EQ(*ReadFile(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, FailuresAreReportedAndKeepTheOldContent) {
  auto path = dir_ / "keep.txt";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  // Renaming a file over a directory fails; the old file stays intact.
  fs::create_directory(dir_ / "adir");
  auto st = WriteFileAtomic(dir_ / "adir", "x");
  EXPECT_FALSE(st);
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_FALSE(WriteFileAtomic(dir_ / "missing" / "f", "x"));
  EXPECT_FALSE(ReadFile(dir_ / "nope"));
}

TEST_F(FileTest, EnsureDirCreatesPrivateParents) {
  auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(EnsureDir(deep));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(EnsureDir(deep));
}

}  // namespace
}  // namespace vyn
