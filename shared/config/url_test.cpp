#include "shared/config/url.h"

#include <gtest/gtest.h>

namespace vyn::config {
namespace {

struct UrlCase {
  const char* text;
  bool ok;
  const char* scheme;
  const char* host;
  const char* hostname;
  const char* port;
  const char* fragment;
};

TEST(UrlTest, ParsesLikeTheGenericReading) {
  const UrlCase cases[] = {
      // A "host:port" text reads as a scheme and an opaque part, with no host.
      {"example.com:8443", true, "example.com", "", "", "", ""},
      {"1.2.3.4:7443", false},
      {"[::1]:7443", false},
      {"h3://[::1]:443", true, "h3", "[::1]:443", "::1", "443", ""},
      {"HTTPS://Host.Example/a%20b?x=1", true, "https", "Host.Example", "Host.Example", "", ""},
      {"wave://speed.example.net:443#SkipVerify=1", true, "wave", "speed.example.net:443", "speed.example.net", "443",
       "SkipVerify=1"},
      {"iperf://10.0.0.1:5201", true, "iperf", "10.0.0.1:5201", "10.0.0.1", "5201", ""},
      // Without brackets the last colon is taken as the port separator.
      {"icmp://::1", true, "icmp", "::1", ":", "1", ""},
      {"icmp://[::1]", true, "icmp", "[::1]", "::1", "", ""},
      {"https://h:", true, "https", "h:", "h", "", ""},
      {"/just/a/path", true, "", "", "", "", ""},
      {"http://[::1", false},
      {"http://h:port", false},
      {"http://a b/", false},
      {"http://h/%zz", false},
      {"http://h/#%zz", false},
      {"://h", false},
      {"http://h\n/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << (u ? "" : u.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(u.error().Message().starts_with("parse \"")) << u.error().Message();
      continue;
    }
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(UrlTest, UserinfoIsSplitAndKeptOutOfErrors) {
  auto u = ParseUrl("https://alice:s%40cret@push.example:8443/in?k=v");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->username, "alice");
  EXPECT_TRUE(u->hasPassword);
  EXPECT_EQ(u->password, "s@cret");
  EXPECT_EQ(u->Hostname(), "push.example");
  EXPECT_EQ(u->path, "/in");
  EXPECT_EQ(u->rawQuery, "k=v");

  auto bad = ParseUrl("https://alice:topsecret@push.example:badport/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().find("topsecret"), std::string::npos) << bad.error().Message();
}

TEST(UrlTest, ParseQuery) {
  auto q = ParseQuery("a=1&b=x+y&a=%32&flag&&=empty");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ((*q)["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ((*q)["b"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ((*q)["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ((*q)[""], (std::vector<std::string>{"empty"}));

  auto semi = ParseQuery("a=1;b=2");
  ASSERT_FALSE(semi.has_value());
  EXPECT_EQ(semi.error().Message(), "invalid semicolon separator in query");
  auto escape = ParseQuery("a=%zz");
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().Message(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace vyn::config
