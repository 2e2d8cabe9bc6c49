/*
 * Verifies ES256 compact JSON Web Signatures with OpenSSL. VerifyKey::FromPem loads a P-256 public
 * key once. VerifyES256 splits a token into three dot-separated parts, decodes header and claims
 * with the strict unpadded base64url decoder, and requires "alg" to be ES256. It then checks the
 * 64-byte r||s signature over the first two parts, and finally exp, nbf, iss and aud.
 * SigningMethodOf reads only the header's "alg" and checks no signature.
 */
#include "sensor/sensorapi/jwt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <array>
#include <cmath>

namespace vyn::sensorapi {

// The key is owned by this object, and EVP_PKEY_free accepts a null key_.
VerifyKey::~VerifyKey() { EVP_PKEY_free(key_); }

Result<std::shared_ptr<const VerifyKey>> VerifyKey::FromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Failf("out of memory");
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return Failf("no PEM public key found");
  // The key is handed to out before the type and curve checks so that the destructor frees it on
  // those error returns.
  std::shared_ptr<VerifyKey> out(new VerifyKey());
  out->key_ = key;
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC) return Failf("key is not an ECDSA key");
  char group[64] = {};
  std::size_t len = 0;
  // The group name comes back with its length, and only prime256v1 is accepted.
  if (EVP_PKEY_get_group_name(key, group, sizeof(group), &len) != 1 || std::string_view(group, len) != "prime256v1") {
    return Failf("ECDSA key is not on the P-256 curve");
  }
  return std::shared_ptr<const VerifyKey>(std::move(out));
}

namespace {

// The URL-safe alphabet, with '-' and '_' in place of '+' and '/'; Sextet is its inverse.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its 6-bit value, or -1 for anything outside the alphabet, including '='
// padding and whitespace.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A JSON number claim as seconds; false when absent or not a number.
bool NumericDate(const nlohmann::json& claims, const char* name, bool* present, double* out) {
  // An absent claim sets present to false and returns true, so only a present claim that is not a
  // finite number is an error.
  auto it = claims.find(name);
  *present = it != claims.end();
  if (!*present) return true;
  if (!it->is_number()) return false;
  *out = it->get<double>();
  return std::isfinite(*out);
}

}  // namespace

Result<std::string> Base64UrlDecode(std::string_view in) {
  // A length of 4k+1 leaves 6 bits, too few for a byte, so no valid encoding has it.
  if (in.size() % 4 == 1) return Failf("illegal base64 data: bad length");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = Sextet(c);
    if (v < 0) return Failf("illegal base64 data");
    // Only the low bits of acc matter, since each byte is masked out as soon as 8 bits are
    // pending. Example: "Zg" gives 25 and 32, which is 12 bits: one byte 0x66 plus 4 leftover zero
    // bits. "Zh" leaves 0001 and fails below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Failf("illegal base64 data: trailing bits");
  return out;
}

std::string Base64UrlEncode(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // A trailing partial group is filled with zero bits and no '=' is added, so the single byte 0x66
  // encodes as "Zg".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// Exactly two dots are required; the claims and signature parts are not decoded.
std::string SigningMethodOf(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return "";
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return "";
  auto header = Base64UrlDecode(token.substr(0, first));
  if (!header) return "";
  // Parsing with exceptions off yields a discarded value on bad JSON, which then fails the object
  // check.
  auto j = nlohmann::json::parse(*header, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("alg");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Result<nlohmann::json> VerifyES256(std::string_view token, const VerifyKey& key, const VerifyOptions& options,
                                   WallTime now) {
  auto first = token.find('.');
  // An npos from the first search carries through, so a token with no dot fails the same segment
  // check.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Failf("token is malformed: token contains an invalid number of segments");
  }
  auto header_text = Base64UrlDecode(token.substr(0, first));
  if (!header_text) return Failf("token is malformed: could not base64 decode header");
  auto header = nlohmann::json::parse(*header_text, nullptr, false);
  if (!header.is_object()) return Failf("token is malformed: could not JSON decode header");
  auto alg = header.find("alg");
  // The algorithm is fixed here, so a header naming none, HS256 or anything else is refused before
  // the signature is looked at. The message repeats the header's alg, or "(none)".
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "ES256") {
    return Failf("token is unverifiable: signing method {} is invalid",
                 alg != header.end() && alg->is_string() ? alg->get<std::string>() : std::string("(none)"));
  }
  auto payload_text = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload_text) return Failf("token is malformed: could not base64 decode claim");
  auto claims = nlohmann::json::parse(*payload_text, nullptr, false);
  if (!claims.is_object()) return Failf("token is malformed: could not JSON decode claim");

  // Signature: raw r||s, 32 bytes each, re-encoded as DER for OpenSSL.
  auto sig = Base64UrlDecode(token.substr(second + 1));
  if (!sig || sig->size() != 64) return Failf("token signature is invalid: ECDSA verification error");
  ECDSA_SIG* es = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s; on failure all three are freed here.
  if (es == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(es, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    return Failf("token signature is invalid: ECDSA verification error");
  }
  unsigned char* der = nullptr;
  // EVP_DigestVerify takes an EC signature in DER form, so the raw pair is re-encoded.
  int der_len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (der_len <= 0) return Failf("token signature is invalid: ECDSA verification error");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signed input is the header and claims text as sent, with the dot between them, not the
  // decoded JSON.
  std::string_view signed_part = token.substr(0, second);
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.Native()) == 1 &&
            EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  if (!ok) return Failf("token signature is invalid: ECDSA verification error");

  // Time claims. "exp" is required: a token without one would never expire.
  double t_now = std::chrono::duration<double>(now.time_since_epoch()).count();
  double leeway = std::chrono::duration<double>(options.leeway).count();
  bool present = false;
  double exp = 0;
  if (!NumericDate(claims, "exp", &present, &exp))
    return Failf("token has invalid claims: token contains an invalid number");
  if (!present) return Failf("token has invalid claims: token is missing required claim: exp claim is required");
  if (t_now > exp + leeway) return Failf("token has invalid claims: token is expired");
  double nbf = 0;
  if (!NumericDate(claims, "nbf", &present, &nbf))
    return Failf("token has invalid claims: token contains an invalid number");
  // nbf is checked only when present, and the leeway lets a token start up to that many seconds
  // early.
  if (present && t_now + leeway < nbf) return Failf("token has invalid claims: token is not valid yet");

  auto iss = claims.find("iss");
  // An empty configured issuer rejects every token, and iss must be a string equal to it.
  if (options.issuer.empty() || iss == claims.end() || !iss->is_string() || iss->get<std::string>() != options.issuer) {
    return Failf("token has invalid claims: token has invalid issuer");
  }
  // aud may be one string or an array; any string member equal to the audience matches, and
  // non-string members are skipped.
  if (!options.audience.empty()) {
    bool found = false;
    auto aud = claims.find("aud");
    if (aud != claims.end()) {
      if (aud->is_string()) {
        found = aud->get<std::string>() == options.audience;
      } else if (aud->is_array()) {
        for (const auto& a : *aud) found = found || (a.is_string() && a.get<std::string>() == options.audience);
      }
    }
    if (!found) return Failf("token has invalid claims: token has invalid audience");
  }
  return claims;
}

}  // namespace vyn::sensorapi
