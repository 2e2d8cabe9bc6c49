#include "sensor/pkg/anyping/url.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "sensor/pkg/anyping/errors.h"
#include "sensor/pkg/anyping/h3_wire.h"
#include "sensor/pkg/anyping/pinger.h"

namespace vyn::anyping {
namespace {

TEST(ParseURL, AcceptedURLs) {
  struct Case {
    const char* url;
    const char* protocol;
    const char* address;
    bool skip;
  } cases[] = {
      {"icmp://1.1.1.1", "icmp", "1.1.1.1", false},
      {"ICMP://[2001:db8::1]", "icmp", "[2001:db8::1]", false},
      {"dns://9.9.9.9:53/some/path?q=1", "dns", "9.9.9.9:53", false},
      {"https://example.net:8443#skipverify=1", "https", "example.net:8443", true},
      {"https://example.net#SKIPVERIFY=yes", "https", "example.net", true},
      {"https://example.net#SkipVerify=true&x=1", "https", "example.net", true},
      {"https://example.net#skipverify", "https", "example.net", false},
      {"https://example.net#skipverify=", "https", "example.net", false},
      {"h3://example.net", "h3", "example.net", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = ParseURL(c.url);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->protocol, c.protocol);
    EXPECT_EQ(p->address, c.address);
    EXPECT_EQ(p->skipVerify, c.skip);
  }
}

TEST(ParseURL, RefusedURLsNameTheProblem) {
  struct Case {
    const char* url;
    const char* message;
  } cases[] = {
      {"ftp://example.net", "anyping URL has unsupported protocol: ftp (supported: [icmp dns https h3])"},
      {"example.net", "anyping URL missing protocol (scheme): example.net"},
      {"icmp://", "anyping URL missing host: icmp://"},
      {"icmp:1.1.1.1", "anyping URL missing host: icmp:1.1.1.1"},
      {"https://example.net#a;b", "anyping URL fragment is not parseable: a;b"},
      {"https://example.net#a=%2",
       "invalid anyping protocol URL: parse \"https://example.net#a=%2\": invalid URL "
       "escape \"%2\""},
      {"https://host:port",
       "invalid anyping protocol URL: parse \"https://host:port\": invalid port \":port\" after "
       "host"},
      {"https://bad host",
       "invalid anyping protocol URL: parse \"https://bad host\": invalid character \" \" in host "
       "name"},
      {"1.2.3.4:53",
       "invalid anyping protocol URL: parse \"1.2.3.4:53\": first path segment in URL cannot contain "
       "colon"},
      {"://x", "invalid anyping protocol URL: parse \"://x\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = ParseURL(c.url);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.message);
  }
  // The message is logged: a password in a refused URL must not reach it.
  auto p = ParseURL("https://probe:topsecret@bad host/");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message().find("topsecret"), std::string::npos) << p.error().Message();
}

TEST(Address, IPVersionOfHostPort) {
  struct Case {
    const char* hostport;
    int version;
  } cases[] = {
      {"example.net:443", 0},   {"1.2.3.4:53", 4},  {"[::ffff:1.2.3.4]:53", 4},
      {"[2001:db8::1]:443", 6}, {"1.2.3.4", 0},     {"[]:0", 0},
      {"[::1]:0", 6},           {"2001:db8::1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipVersion(c.hostport), c.version) << c.hostport;
  }
}

TEST(Address, H3AddressGetsDefaultPortAndBareTLSName) {
  struct Case {
    const char* in;
    const char* address;
    const char* hostname;
  } cases[] = {
      {"example.net", "example.net:443", "example.net"},
      {"example.net:8443", "example.net:8443", "example.net"},
      {"[2001:db8::1]", "[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443", "2001:db8::1"},
      {"2001:db8::1", "[2001:db8::1]:443", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto a = NormalizeH3Address(c.in);
    EXPECT_EQ(a.address, c.address) << c.in;
    EXPECT_EQ(a.hostname, c.hostname) << c.in;
  }
}

TEST(Pinger, ConstructionRulesPerProtocol) {
  EXPECT_EQ(NewPingerFromURL("dns://127.0.0.1:5353").error().Message(),
            "the only supported UDP ping is DNS over UDP on :53");
  EXPECT_EQ(NewPinger("ftp", "x").error().Message(), "unsupported protocol");
  auto dns = NewPingerFromURL("dns://127.0.0.1:53");
  ASSERT_TRUE(dns.has_value());
  EXPECT_EQ((*dns)->URL(), "dns://127.0.0.1:53");
  EXPECT_EQ((*dns)->IPVersion(), 4);

  auto icmp = NewPingerFromURL("icmp://[::1]", {WithPingInterval(std::chrono::milliseconds(250))});
  ASSERT_TRUE(icmp.has_value());
  EXPECT_EQ((*icmp)->URL(), "icmp://[::1]");
  EXPECT_EQ((*icmp)->IPVersion(), 6);
  EXPECT_EQ((*icmp)->Options().pingInterval, std::chrono::milliseconds(250));

  auto https = NewPingerFromURL("https://127.0.0.1:8443#skipverify=1");
  ASSERT_TRUE(https.has_value());
  EXPECT_TRUE((*https)->Options().skipTLSVerification);
  EXPECT_EQ((*https)->Protocol(), "https");

  // The h3 pinger plugs in through its factory and gets the normalised address.
  EXPECT_EQ(NewPingerFromURL("h3://127.0.0.1").error().Message(), "h3 pinger not available");
  std::string seen;
  SetH3PingerFactory([&](std::string address, PingerOptions) -> Result<std::shared_ptr<Pinger>> {
    seen = address;
    return Failf("stub");
  });
  (void)NewPingerFromURL("h3://127.0.0.1");
  SetH3PingerFactory(nullptr);
  EXPECT_EQ(seen, "127.0.0.1:443");
}

TEST(Errors, Classifiers) {
  auto bg = Context::Background();
  auto [timed, cancel] = WithCancel(bg);
  cancel(ErrPingerTimeout());
  Error unreachable = SysError("sendto", ENETUNREACH);
  Error refused = SysError("read", ECONNREFUSED);
  Error denied = SysError("socket", EPERM);

  EXPECT_TRUE(isPingerError(bg, ErrPingerTimeout()));
  EXPECT_TRUE(isPingerError(bg, Error::Wrap("ping", ErrPingerTimeout())));
  EXPECT_FALSE(isPingerError(bg, ErrDeadlineExceeded()));
  EXPECT_FALSE(isPingerError(bg, Error::New("pinger timeout")));  // same text, not the sentinel
  EXPECT_TRUE(isPingerError(timed, ErrDeadlineExceeded()));       // the context's cause decides

  for (int e : {ENETDOWN, EHOSTDOWN, ENETUNREACH, EHOSTUNREACH}) {
    EXPECT_TRUE(isMeasurementLoss(bg, SysError("x", e))) << e;
  }
  EXPECT_FALSE(isMeasurementLoss(bg, refused));
  EXPECT_FALSE(isMeasurementLoss(bg, ErrCanceled()));
  EXPECT_EQ(unreachable.Message(), "sendto: network is unreachable");

  EXPECT_TRUE(isTimeoutError(Error::Join({refused, ErrPingerTimeout()})));
  EXPECT_TRUE(isTimeoutError(ErrDeadlineExceeded()));
  EXPECT_FALSE(isTimeoutError(refused));

  EXPECT_TRUE(isPermissionError(denied));
  EXPECT_TRUE(isPermissionError(SysError("socket", EACCES)));
  EXPECT_TRUE(isPermissionError(Error::New("open: Permission denied")));
  EXPECT_FALSE(isPermissionError(refused));
  Error wrapped = wrapNotPermitted(denied);
  EXPECT_TRUE(Is(wrapped, ErrNotPermitted()));
  EXPECT_TRUE(Is(wrapped, ErrnoError(EPERM)));
  EXPECT_EQ(wrapped.Message(), "socket operation not permitted\nsocket: operation not permitted");
}

TEST(H3Wire, VarIntBoundaries) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(1ull << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
      {1ull << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {(1ull << 62) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    auto got = encodeVarInt(c.n);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.bytes) << c.n;
  }
  EXPECT_FALSE(encodeVarInt(1ull << 62).has_value());
}

TEST(H3Wire, HeadRequestHeaderBlock) {
  SetHTTPUserAgent("ua");
  auto block = qpackEncodeHEADRequest("a.example", "/", "https");
  SetHTTPUserAgent("Vyn/test");
  ASSERT_TRUE(block.has_value());
  std::vector<std::uint8_t> want = {0x00, 0x00};
  auto field = [&](std::string_view name, std::string_view value) {
    // Name lengths of 7 and more overflow the 3-bit prefix.
    if (name.size() < 7) {
      want.push_back(static_cast<std::uint8_t>(0x20 | name.size()));
    } else {
      want.push_back(0x27);
      want.push_back(static_cast<std::uint8_t>(name.size() - 7));
    }
    want.insert(want.end(), name.begin(), name.end());
    want.push_back(static_cast<std::uint8_t>(value.size()));
    want.insert(want.end(), value.begin(), value.end());
  };
  field(":method", "HEAD");
  field(":scheme", "https");
  field(":authority", "a.example");
  field(":path", "/");
  field("user-agent", "ua");
  EXPECT_EQ(*block, want);
  EXPECT_EQ(qpackEncodeHEADRequest("", "/", "https").error().Message(),
            "authority, path, and scheme must be non-empty");
}

}  // namespace
}  // namespace vyn::anyping
