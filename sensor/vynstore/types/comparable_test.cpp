/*
 * Exercises Comparable's equality, its kind-checked Set and the Encode/Decode round trip, matching
 * exact error texts. The equality cases cover kind mismatches, key order inside maps and signed
 * against unsigned values.
 */
#include "sensor/vynstore/types/comparable.h"

#include <gtest/gtest.h>

namespace vyn::types {
namespace {

TEST(Comparable, EqualityNeedsSameKindAndValue) {
  EXPECT_TRUE(Comparable::Text("a").Equals(Comparable::Text("a")));
  EXPECT_FALSE(Comparable::Text("1").Equals(Comparable::Int(1)));
  EXPECT_FALSE(Comparable::Int(1).Equals(Comparable::Double(1)));
  EXPECT_TRUE(Comparable::Double(0.5).Equals(Comparable::Double(0.5)));
  EXPECT_TRUE(
      Comparable::Map({{"a", 1}, {"b", {{"c", "d"}}}}).Equals(Comparable::Map({{"b", {{"c", "d"}}}, {"a", 1}})));
  EXPECT_FALSE(Comparable::Map({{"a", 1}}).Equals(Comparable::Map({{"a", 1}, {"b", 2}})));
  EXPECT_FALSE(Comparable::Map({{"a", 1}}).Equals(Comparable::Map({{"a", "1"}})));
  // Unsigned values (as parsed from JSON) equal signed ones of the same value.
  EXPECT_TRUE(Comparable::Map({{"a", 5u}}).Equals(Comparable::Map({{"a", 5}})));
}

TEST(Comparable, SetChecksKind) {
  auto t = Comparable::Text("a");
  // An int into a text wrapper fails and names both types. A non-empty field name on a text
  // wrapper is ignored.
  auto st = t.Set("", 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot set value of type int64 to CompareableWrapper[string]");
  ASSERT_TRUE(t.Set("ignored", "b"));
  EXPECT_EQ(*t.AsText(), "b");

  auto m = Comparable::Map({{"a", 1}});
  ASSERT_TRUE(m.Set("b", "x"));
  EXPECT_EQ(m.Value()["b"], "x");
  // A null entry is refused even though map entries otherwise take any JSON value.
  st = m.Set("c", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot set field value of type <nil> to MapComparable[string, interface {}]");
  st = m.Set("", "not a map");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot set value of type string to MapComparable[string, interface {}]");
  // Replacing the whole map drops the old keys, leaving only z.
  ASSERT_TRUE(m.Set("", {{"z", 0}}));
  EXPECT_EQ(m.Value().size(), 1u);
}

TEST(Comparable, EncodeDecodeRoundTrip) {
  auto d = Comparable::Double(0);
  ASSERT_TRUE(d.Decode("2"));  // integral JSON numbers are accepted as doubles
  EXPECT_TRUE(d.Equals(Comparable::Double(2)));
  auto m = Comparable::Map({});
  ASSERT_TRUE(m.Decode(R"({"k":[1,"x"]})"));
  EXPECT_EQ(m.Encode(), R"({"k":[1,"x"]})");
  // Both an array and truncated text fail for a map wrapper.
  EXPECT_FALSE(m.Decode("[1]"));
  EXPECT_FALSE(m.Decode("{"));
  // Invalid UTF-8 is replaced rather than failing the encoding.
  EXPECT_EQ(Comparable::Text("a\xc3").Encode(), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace vyn::types
