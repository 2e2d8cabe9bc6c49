/*
 * Checks gzip.cpp against the system gzip, zcat and cat tools run through Sh, and checks streaming
 * round trips and cut streams. GzipTest gives each test process its own scratch directory,
 * recreated in SetUp and removed in TearDown.
 */
#include "sensor/vynstore/filestore/gzip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sensor/pkg/base/file.h"
#include "sensor/vynstore/filestore/store_testing.h"

namespace vyn::vynstore {
namespace {
using testing::Sh;

// Repetitive JSON lines that compress well, for example Lines(2, "a") gives {"a":0}\n{"a":1}\n.
std::string Lines(int n, std::string_view tag) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "{\"" + std::string(tag) + "\":" + std::to_string(i) + "}\n";
  return out;
}

class GzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test binaries apart.
    dir_ = std::filesystem::temp_directory_path() / ("gz_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(GzipTest, OurMembersAreReadByTheGzipToolAndTheirsByUs) {
  const std::string a = Lines(500, "a"), b = Lines(300, "b");
  auto ga = GzipCompress(a);
  ASSERT_TRUE(ga);
  ASSERT_TRUE(WriteFileAtomic(dir_ / "a.gz", *ga));
  // Prints ok only when gzip -t passes; the tool's error text is merged into the output so a
  // failure shows up in the comparison.
  EXPECT_EQ(Sh("gzip -t " + (dir_ / "a.gz").string() + " 2>&1 && echo ok"), "ok\n");
  EXPECT_EQ(Sh("zcat " + (dir_ / "a.gz").string()), a);

  // A multi-member archive as the tool makes it: cat a.gz b.gz.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "b.txt", b));
  Sh("gzip -c " + (dir_ / "b.txt").string() + " > " + (dir_ / "b.gz").string());
  Sh("cat " + (dir_ / "a.gz").string() + " " + (dir_ / "b.gz").string() + " > " + (dir_ / "ab.gz").string());
  auto ab = ReadFile(dir_ / "ab.gz");
  ASSERT_TRUE(ab);
  auto plain = GzipDecompress(*ab);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, a + b);

  // And streamed in small reads through the source form.
  auto src = GunzipSource(StringSource(*ab));
  std::string streamed;
  // A 7-byte buffer forces many reads, including ones that straddle the member boundary.
  char buf[7];
  for (;;) {
    auto n = src->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    streamed.append(buf, *n);
  }
  EXPECT_EQ(streamed, a + b);
}

TEST_F(GzipTest, StreamingCompressionRoundTrips) {
  const std::string data = Lines(20000, "x");
  auto gz = ReadAll(*GzipSource(StringSource(data)));
  ASSERT_TRUE(gz);
  // The data is highly repetitive, so it must shrink below half its size.
  EXPECT_LT(gz->size(), data.size() / 2);
  auto back = GzipDecompress(*gz);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  auto empty = ReadAll(*GzipSource(StringSource("")));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->empty());  // a valid, empty member
  EXPECT_EQ(GzipDecompress(*empty).value_or("x"), "");
}

TEST_F(GzipTest, CutStreamsFailAndKeepWhatWasDecoded) {
  const std::string a = Lines(100, "a"), b = Lines(4000, "b");
  auto ga = GzipCompress(a);
  auto gb = GzipCompress(b);
  ASSERT_TRUE(ga && gb);
  // First member whole, second cut in half: decoding must fail, but partial must still begin with
  // a.
  std::string cut = *ga + gb->substr(0, gb->size() / 2);
  std::string partial;
  auto r = GzipDecompress(cut, &partial);
  EXPECT_FALSE(r);
  EXPECT_TRUE(partial.starts_with(a));
  // Bytes after a complete member are taken as a new member and fail.
  EXPECT_FALSE(GzipDecompress(*ga + "garbage"));
  // Empty input holds no member and decodes to an empty string without error.
  EXPECT_EQ(GzipDecompress("").value_or("x"), "");
}

}  // namespace
}  // namespace vyn::vynstore
