/*
 * Table tests for ParseServer's split and its port errors, for Resolve reporting those same
 * errors, for literal servers resolving to the expected text and family, and for Addr equality, in
 * which an IPv4-mapped literal equals its IPv4 form.
 */
#include "sensor/pkg/udpst/addr.h"

#include <gtest/gtest.h>

namespace vyn::udpst {
namespace {

TEST(AddrTest, ParseServer) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  // "::1" has colons but no brackets, so it is all host, and "server.example:0" shows a port of 0
  // is accepted.
  const Case cases[] = {
      {"127.0.0.1:4000", "127.0.0.1", 4000},
      {"127.0.0.1", "127.0.0.1", 24601},
      {"server.example", "server.example", 24601},
      {"server.example:0", "server.example", 0},
      {"[::1]:4000", "::1", 4000},
      {"::1", "::1", 24601},    // unbracketed literal: no port
      {"[::1]", "::1", 24601},  // brackets are not part of the name
      {"[fe80::1%lo]:9", "fe80::1%lo", 9},
  };
  for (const auto& c : cases) {
    auto hp = ParseServer(c.text);
    ASSERT_TRUE(hp) << c.text << ": " << hp.error().Message();
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
  }
}

TEST(AddrTest, InvalidPorts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "99999999999" fails inside from_chars, "65536" on the 0xFFFF limit, and "-1" as syntax because
  // from_chars takes no sign.
  const Case cases[] = {
      {"127.0.0.1:65536", R"(invalid port in "127.0.0.1:65536": parsing "65536": value out of range)"},
      {"127.0.0.1:99999999999",
       R"(invalid port in "127.0.0.1:99999999999": parsing "99999999999": value out of range)"},
      {"host:http", R"(invalid port in "host:http": parsing "http": invalid syntax)"},
      {"host:", R"(invalid port in "host:": parsing "": invalid syntax)"},
      {"host:-1", R"(invalid port in "host:-1": parsing "-1": invalid syntax)"},
      {"[::1]:x\"y", R"(invalid port in "[::1]:x\"y": parsing "x\"y": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto hp = ParseServer(c.text);
    ASSERT_FALSE(hp) << c.text;
    EXPECT_EQ(hp.error().Message(), c.error);
    // Resolve returns ParseServer's error unchanged, so each case fails before any lookup.
    auto r = Resolve(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(AddrTest, ResolveLiterals) {
  struct Case {
    const char* text;
    const char* want;
    int family;
  };
  // The mapped literal checks that Unmap turns the resolved IPv6 entry into an IPv4 Addr.
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:5000", AF_INET},
      {"[::1]:5000", "[::1]:5000", AF_INET6},
      {"::1", "[::1]:24601", AF_INET6},
      {"[::1]", "[::1]:24601", AF_INET6},
      // An IPv4-mapped address is used in its IPv4 form.
      {"[::ffff:127.0.0.2]:7", "127.0.0.2:7", AF_INET},
  };
  for (const auto& c : cases) {
    auto a = Resolve(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().Message();
    EXPECT_EQ(a->String(), c.want);
    EXPECT_EQ(a->Family(), c.family);
  }
}

TEST(AddrTest, EqualityIsFamilyAddressAndPort) {
  auto a = *Addr::FromIP("127.0.0.1", 10);
  EXPECT_EQ(a, *Addr::FromIP("127.0.0.1", 10));
  // FromIP goes through FromSockaddr and Unmap, so the mapped literal becomes the same IPv4
  // address.
  EXPECT_EQ(a, *Addr::FromIP("::ffff:127.0.0.1", 10));
  EXPECT_FALSE(a == *Addr::FromIP("127.0.0.1", 11));
  EXPECT_FALSE(a == *Addr::FromIP("127.0.0.2", 10));
  EXPECT_FALSE(*Addr::FromIP("::1", 10) == *Addr::FromIP("::2", 10));
  // A name is not a literal, so FromIP gives nullopt instead of resolving it.
  EXPECT_FALSE(Addr::FromIP("not-an-ip", 1));
}

}  // namespace
}  // namespace vyn::udpst
