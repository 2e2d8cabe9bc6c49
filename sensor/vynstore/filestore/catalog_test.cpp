/*
 * Checks the catalog codec: a golden file must decode to known values, re-encode byte for byte and
 * stay readable by jq. The decoder must accept any key order, unknown keys and nulls, yet reject
 * mistyped fields, malformed JSON and path-like keys. Zero fields must be omitted, and a decoded
 * entry must take its map key as its name.
 */
#include "sensor/vynstore/filestore/catalog.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "sensor/pkg/base/file.h"

namespace vyn::vynstore {
namespace {

const std::filesystem::path kTestdata = VYN_FILESTORE_TESTDATA;

TEST(Catalog, GoldenFileDecodesAndEncodesByteForByte) {
  auto golden = ReadFile(kTestdata / "catalog_golden.json");
  ASSERT_TRUE(golden);
  auto c = DecodeCatalog(*golden);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->datasets.size(), 2u);
  const auto& r = c->datasets.at("responsiveness_1s");
  EXPECT_EQ(r.DatasetType, "responsiveness");
  EXPECT_EQ(r.ArchivedBytes, 2831234);
  EXPECT_EQ(r.BatchSizeMS, 300000);
  EXPECT_EQ(c->datasets.at("speed_results").ArchivedBytes, 0);
  // Byte equality requires the golden file to use the encoder's field order, its omitted zeros and
  // its trailing line feed.
  EXPECT_EQ(EncodeCatalog(*c), *golden);

  // The tool view: plain JSON for jq.
  FILE* p = ::popen(
      ("jq -r '.datasets.responsiveness_1s.BatchSizeMS, .updated_ts' " + (kTestdata / "catalog_golden.json").string())
          .c_str(),
      "r");
  // popen fails here only when no shell can be started; a missing jq shows up instead as wrong
  // output at the check below.
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  // With -r, jq prints each of the two expressions on its own line.
  EXPECT_EQ(out, "300000\n1718699700000\n");
}

TEST(Catalog, DecoderIsTolerantButNotCredulous) {
  struct Case {
    const char* json;
    bool ok;
    std::size_t entries;
  } cases[] = {
      // Any order, unknown keys, nulls.
      {R"({"updated_ts":5,"x":[1],"datasets":{"a_1s":{"BatchSizeMS":300000,"New":true,"DatasetType":null}}})", true, 1},
      {R"({"datasets":null})", true, 0},
      {R"({})", true, 0},
      // Keys that would become paths outside the store are dropped.
      {R"({"datasets":{"../../etc":{"BatchSizeMS":1},"ok":{}}})", true, 1},
      // Damage.
      {R"({"datasets":{"a":{"BatchSizeMS":"300000"}}})", false, 0},
      {R"({"datasets":{"a":{"BatchSizeMS":1.5}}})", false, 0},
      {R"({"datasets":[]})", false, 0},
      {R"({"datasets":{"a":{"Batch)", false, 0},
      {"", false, 0},
  };
  // dropped is passed but not checked in this loop. In the "../../etc" case, only "ok" is kept,
  // which gives 1 entry.
  for (const auto& c : cases) {
    std::vector<std::string> dropped;
    auto r = DecodeCatalog(c.json, &dropped);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (r) {
      EXPECT_EQ(r->datasets.size(), c.entries) << c.json;
    }
  }
  std::vector<std::string> dropped;
  // "../../etc" and "a/b" both fail ValidDatasetKey, yet the decode still succeeds and lists both
  // keys.
  auto r = DecodeCatalog(R"({"datasets":{"../../etc":{},"a/b":{}}})", &dropped);
  ASSERT_TRUE(r);
  EXPECT_EQ(dropped.size(), 2u);
}

TEST(Catalog, ZeroFieldsAreOmittedAndTheEntryTakesItsKey) {
  CatalogEntry e{.Dataset = "k", .BatchSizeMS = 300000};
  EXPECT_EQ(EncodeCatalogEntry(e), R"({"Dataset":"k","BatchSizeMS":300000})");
  // The datasets object and updated_ts are written even when they are empty or zero.
  EXPECT_EQ(EncodeCatalog({}), "{\"datasets\":{},\"updated_ts\":0}\n");
  auto r = DecodeCatalog(R"({"datasets":{"k":{"Dataset":"other"}}})");
  ASSERT_TRUE(r);
  // The stored "other" is replaced by the map key "k".
  EXPECT_EQ(r->datasets.at("k").Dataset, "k");
}

}  // namespace
}  // namespace vyn::vynstore
