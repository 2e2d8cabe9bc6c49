/*
 * Tests the base64url codec for round trips and strictness, and SigningMethodOf on well- and
 * badly-formed tokens. It also tests VerifyES256 claim checks against a fixed clock, tampered and
 * foreign signatures, and which key types FromPem accepts. Tokens come from a test signer whose
 * public key is loaded once per suite.
 */
#include "sensor/sensorapi/jwt.h"

#include <gtest/gtest.h>

#include "sensor/sensorapi/testutil.h"

namespace vyn::sensorapi {
namespace {

using nlohmann::json;

// Lengths zero to six cover every leftover-bit case, and the last input includes a NUL byte, so
// binary data is checked too.
TEST(Base64Url, RoundTripAndStrictness) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00", 3)}) {
    auto enc = Base64UrlEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = Base64UrlDecode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  // Padding, a single character, nonzero trailing bits, standard-alphabet '+' and '/', and a space
  // are each refused.
  for (const std::string& bad : std::vector<std::string>{"Zg==", "Z", "Zh", "a+b/", "ab cd"})
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
}

TEST(SigningMethod, OnlyFromAThreePartTokenWithAnObjectHeader) {
  auto h = [](std::string_view header) { return Base64UrlEncode(header); };
  EXPECT_EQ(SigningMethodOf(h(R"({"alg":"ES256"})") + ".e30.sig"), "ES256");
  // SigningMethodOf reports whatever alg the header names, including none, even with an empty
  // signature part; rejecting it is left to the verifier.
  EXPECT_EQ(SigningMethodOf(h(R"({"alg":"none"})") + ".e30."), "none");
  EXPECT_EQ(SigningMethodOf(h(R"({"alg":5})") + ".e30.sig"), "");
  // A header that is valid JSON but not an object gives "".
  EXPECT_EQ(SigningMethodOf(h(R"([1])") + ".e30.sig"), "");
  EXPECT_EQ(SigningMethodOf(h(R"({"alg":"ES256"})") + ".e30"), "");
  EXPECT_EQ(SigningMethodOf(h(R"({"alg":"ES256"})") + ".e30.sig.x"), "");
  EXPECT_EQ(SigningMethodOf("Bearer"), "");
}

// The signer and its public key are made once and shared by every test in the suite.
class VerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testutil::TokenSigner::New();
    ASSERT_TRUE(s) << s.error().Message();
    signer_ = *s;
    auto k = VerifyKey::FromPem(signer_->PublicPem());
    ASSERT_TRUE(k) << k.error().Message();
    key_ = *k;
  }
  static inline std::shared_ptr<testutil::TokenSigner> signer_;
  static inline std::shared_ptr<const VerifyKey> key_;
};

TEST_F(VerifyTest, ClaimChecks) {
  const WallTime now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const std::int64_t t = 1'800'000'000;
  // short_opts requires an audience and long_opts requires none; both allow 30 seconds of leeway.
  const VerifyOptions short_opts{"https://iss.test/", "https://aud.test/", std::chrono::seconds(30)};
  const VerifyOptions long_opts{"https://iss.test/", "", std::chrono::seconds(30)};
  struct Case {
    std::string name;
    json claims;
    json header;
    const VerifyOptions* opts;
    std::string error;  // "" = valid
  };
  const json es256 = {{"alg", "ES256"}, {"typ", "JWT"}};
  // exp 10 seconds past is inside the leeway and 31 past is outside; nbf 300 seconds ahead is
  // beyond it.
  const std::vector<Case> cases = {
      {"valid", {{"iss", "https://iss.test/"}, {"aud", "https://aud.test/"}, {"exp", t + 60}}, es256, &short_opts, ""},
      {"audience in a list",
       {{"iss", "https://iss.test/"}, {"aud", {"x", "https://aud.test/"}}, {"exp", t + 60}},
       es256,
       &short_opts,
       ""},
      {"no audience needed", {{"iss", "https://iss.test/"}, {"exp", t + 60}}, es256, &long_opts, ""},
      {"within leeway", {{"iss", "https://iss.test/"}, {"exp", t - 10}}, es256, &long_opts, ""},
      {"expired", {{"iss", "https://iss.test/"}, {"exp", t - 31}}, es256, &long_opts, "token is expired"},
      {"no exp", {{"iss", "https://iss.test/"}}, es256, &long_opts, "exp claim is required"},
      {"exp not a number", {{"iss", "https://iss.test/"}, {"exp", "soon"}}, es256, &long_opts, "invalid number"},
      {"not yet valid",
       {{"iss", "https://iss.test/"}, {"exp", t + 600}, {"nbf", t + 300}},
       es256,
       &long_opts,
       "not valid yet"},
      {"wrong issuer", {{"iss", "https://evil.test/"}, {"exp", t + 60}}, es256, &long_opts, "invalid issuer"},
      {"wrong audience",
       {{"iss", "https://iss.test/"}, {"aud", "https://other/"}, {"exp", t + 60}},
       es256,
       &short_opts,
       "invalid audience"},
      {"missing audience", {{"iss", "https://iss.test/"}, {"exp", t + 60}}, es256, &short_opts, "invalid audience"},
      {"alg none in header",
       {{"iss", "https://iss.test/"}, {"exp", t + 60}},
       {{"alg", "none"}},
       &long_opts,
       "signing method none is invalid"},
      {"alg HS256 in header",
       {{"iss", "https://iss.test/"}, {"exp", t + 60}},
       {{"alg", "HS256"}},
       &long_opts,
       "signing method HS256 is invalid"},
  };
  for (const auto& c : cases) {
    // Sign uses the given header, so the cases naming none or HS256 still carry an ES256 signature
    // and are refused on the header alone.
    auto token = signer_->Sign(c.claims, c.header);
    ASSERT_TRUE(token) << token.error().Message();
    auto got = VerifyES256(*token, *key_, *c.opts, now);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      // Errors are matched by substring, since the verifier adds a stage prefix.
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.name << ": " << got.error().Message();
    }
  }
}

TEST_F(VerifyTest, SignatureMustCoverHeaderAndClaims) {
  const WallTime now = std::chrono::system_clock::from_time_t(1'800'000'000);
  // Zero leeway, with exp 100 seconds after now.
  const VerifyOptions opts{"https://iss.test/", "", std::chrono::seconds(0)};
  auto token = signer_->Sign({{"iss", "https://iss.test/"}, {"exp", 1'800'000'100}});
  ASSERT_TRUE(token);
  ASSERT_TRUE(VerifyES256(*token, *key_, opts, now));

  auto dot1 = token->find('.'), dot2 = token->rfind('.');
  std::string forged_claims = token->substr(0, dot1) + "." +
                              Base64UrlEncode(R"({"iss":"https://iss.test/","exp":1900000000})") + token->substr(dot2);
  // bad_sig has the right 64-byte length but wrong values, short_sig has 63 bytes and no_sig is
  // empty. All must fail in the signature stage.
  std::string bad_sig = token->substr(0, dot2 + 1) + Base64UrlEncode(std::string(64, '\x01'));
  std::string short_sig = token->substr(0, dot2 + 1) + Base64UrlEncode(std::string(63, '\x01'));
  std::string no_sig = token->substr(0, dot2 + 1);
  for (const auto& t : {forged_claims, bad_sig, short_sig, no_sig}) {
    auto got = VerifyES256(t, *key_, opts, now);
    ASSERT_FALSE(got) << t;
    EXPECT_NE(got.error().Message().find("signature is invalid"), std::string::npos) << got.error().Message();
  }

  // Another key's signature.
  auto other = testutil::TokenSigner::New();
  ASSERT_TRUE(other);
  auto foreign = (*other)->Sign({{"iss", "https://iss.test/"}, {"exp", 1'800'000'100}});
  ASSERT_TRUE(foreign);
  // A well-formed token signed by a different key must fail against this one.
  EXPECT_FALSE(VerifyES256(*foreign, *key_, opts, now));
}

// Keys on the wrong curve and of the wrong type are made with the openssl command line in a
// temporary directory. Each is refused, as are non-PEM text and empty input.
TEST(VerifyKey, OnlyP256EcdsaPublicKeys) {
  httpx::testutil::TempDir dir;
  auto run = [&](std::vector<std::string> argv) {
    auto r = httpx::testutil::Run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  run({"openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", dir.File("p384.key")});
  std::string p384 = run({"openssl", "ec", "-in", dir.File("p384.key"), "-pubout"});
  run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", dir.File("ed.key")});
  std::string ed = run({"openssl", "pkey", "-in", dir.File("ed.key"), "-pubout"});
  EXPECT_FALSE(VerifyKey::FromPem(p384));
  EXPECT_FALSE(VerifyKey::FromPem(ed));
  EXPECT_FALSE(VerifyKey::FromPem("not a pem"));
  EXPECT_FALSE(VerifyKey::FromPem(""));
}

}  // namespace
}  // namespace vyn::sensorapi
