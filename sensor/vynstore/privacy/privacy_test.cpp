/*
 * Tests the privacy masks against fixed expected outputs: string masks by length with a
 * repeat-mask check, IP masks against a table of expected network addresses, rounding of halves,
 * level ranking, and Anonymizer rules applied per level to map and plain values.
 */
#include "sensor/vynstore/privacy/privacy.h"

#include <gtest/gtest.h>

namespace vyn::privacy {
namespace {

// Each case is also masked a second time, to check that the result does not change.
TEST(AnonymizeString, MasksByLengthAndIsIdempotent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a", "****"},
      {"ab", "****"},
      {"abc", "a****"},
      {"abcd", "a****"},
      {"abcde", "a****e"},
      {"abcdefgh", "a****h"},
      {"abcdefghi", "ab****hi"},
      {"HomeNetwork-5G", "Ho****5G"},
      {"aa:bb:cc:dd:ee:ff", "aa****ff"},
      // Texts that already look masked stay as they are.
      {"****", "****"},
      {"x****", "x****"},
      {"x****y", "x****y"},
      {"xy****zw", "xy****zw"},
  };
  // The second expectation catches any output shape that AlreadyMasked fails to recognise.
  for (const auto& c : cases) {
    std::string got = AnonymizeString(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(AnonymizeString(got), got) << "mask of mask changed for " << c.in;
  }
}

// "aéroport-wifi" is 14 bytes, which is over 8, so two bytes are kept at each end: "a" and the
// first of the two bytes of "é", then "fi".
TEST(AnonymizeString, CutsBytesNotCharacters) {
  // "é" is two bytes; the mask keeps bytes, leaving half a character. The
  // record writer must cope with that (it replaces the byte).
  std::string got = AnonymizeString("aéroport-wifi");
  EXPECT_EQ(got, "a\xc3****fi");
}

// Expected values computed with Python's ipaddress module:
//   ip = ip_address(a); ip = ip.ipv4_mapped or ip
//   str(ip_network(f"{ip}/{16 if ip.version == 4 else 32}", strict=False).network_address)
TEST(AnonymizeIP, MatchesIndependentTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.168.1.23", "192.168.0.0"},
      {"::ffff:10.1.2.3", "10.1.0.0"},
      {"::ffff:192.168.200.7", "192.168.0.0"},
      {"2001:db8:1234:5678::1", "2001:db8::"},
      {"2001:db8:ffff:ffff:ffff::", "2001:db8::"},
      {"10.0.0.1", "10.0.0.0"},
      {"255.255.255.255", "255.255.0.0"},
      {"0.0.0.0", "0.0.0.0"},
      {"::1", "::"},
      {"::", "::"},
      {"fe80::1", "fe80::"},
      {"64:ff9b::192.0.2.1", "64:ff9b::"},
      // Not address literals: empty.
      {"example.com", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"192.168.1", ""},
      {"192.168.1.1:80", ""},
      {"", ""},
      {std::string("1.2.3.4\0x", 9), ""},
      {std::string(200, '1'), ""},
  };
  // The NUL case and the 200-byte case reach the early empty return before inet_pton is called.
  for (const auto& c : cases) EXPECT_EQ(AnonymizeIP(c.in), c.want) << c.in;
}

// 0.125 is exact in binary, so 12.5 is a true half and rounds to 13; −12.5 rounds to −13.
TEST(AnonymizeLatLon, RoundsHalvesAwayFromZero) {
  auto [lat, lon] = AnonymizeLatLon(47.6062, -122.3321);
  EXPECT_DOUBLE_EQ(lat, 47.61);
  EXPECT_DOUBLE_EQ(lon, -122.33);
  EXPECT_DOUBLE_EQ(RoundTwoDecimals(0.125), 0.13);
  EXPECT_DOUBLE_EQ(RoundTwoDecimals(-0.125), -0.13);
  EXPECT_DOUBLE_EQ(RoundTwoDecimals(0), 0);
}

TEST(IdentifiableRank, OnlyNoneAndFullAreSpecial) {
  EXPECT_EQ(IdentifiableRank("none"), 0);
  EXPECT_EQ(IdentifiableRank("minimal"), 1);
  EXPECT_EQ(IdentifiableRank(""), 1);
  EXPECT_EQ(IdentifiableRank("bogus"), 1);
  EXPECT_EQ(IdentifiableRank("full"), 2);
}

// The two "minimal" rules mask only at "none". The "full" rule on mac_address masks at every lower
// level, including "" (rank 1). "type" has no rule and is never touched.
TEST(Anonymizer, NetworkInterfaceRulesPerLevel) {
  Anonymizer a({{"name", {"minimal", MaskType::kString}},
                {"local_ip", {"minimal", MaskType::kIP}},
                {"mac_address", {"full", MaskType::kString}}});
  // "Ethernet 2" is 10 bytes, so at "none" it keeps one byte each side and becomes "Et**** 2".
  const types::Json in = {
      {"name", "Ethernet 2"}, {"local_ip", "192.168.1.23"}, {"mac_address", "aa:bb:cc:dd:ee:ff"}, {"type", "ethernet"}};
  struct Case {
    std::string level;
    types::Json want;
  } cases[] = {
      {"full", in},
      {"minimal",
       {{"name", "Ethernet 2"}, {"local_ip", "192.168.1.23"}, {"mac_address", "aa****ff"}, {"type", "ethernet"}}},
      {"", {{"name", "Ethernet 2"}, {"local_ip", "192.168.1.23"}, {"mac_address", "aa****ff"}, {"type", "ethernet"}}},
      {"none", {{"name", "Et**** 2"}, {"local_ip", "192.168.0.0"}, {"mac_address", "aa****ff"}, {"type", "ethernet"}}},
  };
  for (const auto& c : cases) {
    // A fresh map for each case; the last check confirms AnonymizeComparable changed only its own
    // copy.
    auto original = types::Comparable::Map(in);
    auto got = a.AnonymizeComparable(c.level, original);
    EXPECT_TRUE(types::JsonEqual(got.Value(), c.want)) << c.level << ": " << got.Value().dump();
    EXPECT_TRUE(types::JsonEqual(original.Value(), in)) << "caller's map changed";
  }
}

TEST(Anonymizer, PlainValuesAndMismatchedKinds) {
  // For a plain text value the rule's field name plays no part; only its level and mask type do.
  Anonymizer ip({{"public_ip", {"minimal", MaskType::kIP}}});
  EXPECT_EQ(*ip.AnonymizeComparable("none", types::Comparable::Text("203.0.113.9")).AsText(), "203.0.0.0");
  EXPECT_EQ(*ip.AnonymizeComparable("minimal", types::Comparable::Text("203.0.113.9")).AsText(), "203.0.113.9");

  // "full" rules mask at "minimal"; "city" has no rule and stays as it is.
  Anonymizer round({{"latitude", {"full", MaskType::kRound}}, {"longitude", {"full", MaskType::kRound}}});
  auto geo = round.AnonymizeComparable(
      "minimal", types::Comparable::Map({{"latitude", 47.6062}, {"longitude", -122.3321}, {"city", "Seattle"}}));
  EXPECT_DOUBLE_EQ(geo.Value()["latitude"].get<double>(), 47.61);
  EXPECT_DOUBLE_EQ(geo.Value()["longitude"].get<double>(), -122.33);
  // A text under a rounding rule, and a rounding rule on a missing field,
  // are left alone.
  auto odd = round.AnonymizeComparable("none", types::Comparable::Map({{"latitude", "north"}}));
  EXPECT_EQ(odd.Value()["latitude"], "north");
  EXPECT_FALSE(odd.Value().contains("longitude"));
}

}  // namespace
}  // namespace vyn::privacy
