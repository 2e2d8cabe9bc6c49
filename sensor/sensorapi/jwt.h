// ES256 bearer-token verification.
//
// Our own small verifier on OpenSSL: the algorithm is fixed by the caller
// (never taken from the token), the signature is the raw r||s form, and the
// claim checks are explicit: issuer, audience when one is required, and an
// expiry that must be present.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sensor/pkg/base/clock.h"
#include "sensor/pkg/base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vyn::sensorapi {

// A P-256 ECDSA public key. Immutable once parsed.
class VerifyKey {
 public:
  ~VerifyKey();
  VerifyKey(const VerifyKey&) = delete;
  VerifyKey& operator=(const VerifyKey&) = delete;

  // A PEM "PUBLIC KEY" block holding a P-256 ECDSA key; any other key type
  // or curve is an error.
  static Result<std::shared_ptr<const VerifyKey>> FromPem(std::string_view pem);
  EVP_PKEY* Native() const { return key_; }

 private:
  VerifyKey() = default;
  EVP_PKEY* key_ = nullptr;
};

// Unpadded base64url (RFC 4648 section 5). Padding and stray characters are
// errors.
Result<std::string> Base64UrlDecode(std::string_view in);
std::string Base64UrlEncode(std::string_view in);

// The "alg" of a compact JWS header, "" when the token is not three parts or
// the header does not decode to an object with a string "alg".
std::string SigningMethodOf(std::string_view token);

struct VerifyOptions {
  std::string issuer;    // required "iss" (must be non-empty)
  std::string audience;  // required "aud" member when non-empty
  // Tolerance for "exp" and "nbf" against the clock.
  Duration leeway = std::chrono::seconds(30);
};

// Verifies an ES256 compact JWS and returns its claims (a JSON object).
// "exp" is required; "nbf" is checked when present.
Result<nlohmann::json> VerifyES256(std::string_view token, const VerifyKey& key, const VerifyOptions& options,
                                   WallTime now);

}  // namespace vyn::sensorapi
