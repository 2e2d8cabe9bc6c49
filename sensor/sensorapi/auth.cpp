/*
 * Builds the sensor API's authentication middleware and the token check behind it. AuthOption
 * values are functions that each set one field of an AuthConfig; MiddlewareAuth applies them once,
 * then gates every request on locality, a verified client certificate, role, auth type and an
 * optional custom check. When with_vyn is set, ValidateAndGetAuth reads the bearer token. It first
 * tries a short token, which must be bound to the calling sensor through its cnf.kid claim, and
 * then a long token. It then maps the token's organization roles onto a role through the sensor's
 * own memberships. The built-in verify key is parsed once and shared by all calls.
 */
#include "sensor/pkg/base/log.h"
#include "sensor/sensorapi/server.h"

namespace vyn::sensorapi {

// Options are applied in order, so a later RequireAdmin or RequireMember overrides an earlier one.
AuthOption WithVyn() {
  return [](AuthConfig& c) { c.with_vyn = true; };
}
AuthOption LocalOnly() {
  return [](AuthConfig& c) { c.local_only = true; };
}
AuthOption RequireAdmin() {
  return [](AuthConfig& c) { c.required_role = RoleType::kAdmin; };
}
AuthOption RequireMember() {
  return [](AuthConfig& c) { c.required_role = RoleType::kMember; };
}
AuthOption SkipClientCertValidation() {
  return [](AuthConfig& c) { c.skip_client_cert_validation = true; };
}
AuthOption RequireAuthType(UserAuthType t) {
  return [t = std::move(t)](AuthConfig& c) { c.required_auth_type = t; };
}
AuthOption WithCustomValidator(std::function<bool(const SensorAuth&)> fn) {
  return [fn = std::move(fn)](AuthConfig& c) { c.custom_validator = fn; };
}

namespace {

// The bearer token: the header without a case-sensitive "Bearer " prefix.
std::string BearerToken(const httpx::Request& r) {
  std::string h = r.header.Get("Authorization");
  // "Bearer abc" gives "abc". "bearer abc" keeps the whole header, because the prefix is matched
  // exactly.
  if (h.size() >= 7 && h.compare(0, 7, "Bearer ") == 0) return h.substr(7);
  return h;
}

// The calling sensor: the teleport server's caller, or the CN of a
// verified client certificate. An unverified certificate names nobody.
std::string SourceVynID(const httpx::Request& r) {
  // Checked before TLS, so an in-process teleport request names its caller without any
  // certificate.
  if (r.IsInProcessTeleport()) return r.source_vyn_id;
  if (const auto* tls = r.Tls(); tls != nullptr && tls->PeerVerified()) return tls->peer_common_name;
  return "";
}

struct Claims {
  nlohmann::json claims;
  UserAuthType auth_type;
};

}  // namespace

Result<std::shared_ptr<const VerifyKey>> Server::VerifyKeyFor(const AuthConfig& config) const {
  // A per-config key takes precedence over the built-in one.
  if (config.jwt_verify_key) return config.jwt_verify_key;
  // The built-in key is parsed at most once. A missing or unparsable key is cached too, so later
  // calls return the same error without parsing again.
  std::call_once(builtin_once_, [this] {
    if (options_.tokens.builtin_verify_key_pem.empty()) {
      builtin_key_ = Fail(Error::New("no built-in JWT verify key"));
      return;
    }
    auto k = VerifyKey::FromPem(options_.tokens.builtin_verify_key_pem);
    builtin_key_ =
        k ? Result<std::shared_ptr<const VerifyKey>>(*k)
          : Result<std::shared_ptr<const VerifyKey>>(Fail(Error::Wrap("failed to parse public key", k.error())));
  });
  return builtin_key_;
}

SensorAuth Server::ValidateAndGetAuth(const httpx::Request& r, const AuthConfig& config) const {
  SensorAuth auth;
  auth.token = BearerToken(r);
  // In-process local requests skip token checks; their role is admin unless the config sets
  // another.
  if (r.IsInProcessLocal()) {
    auth.role = config.local_request_role.value_or(RoleType::kAdmin);
    auth.auth_type = std::string(kAuthLocal);
    return auth;
  }

  // getTokenClaims
  auto token_claims = [&]() -> std::pair<Result<nlohmann::json>, UserAuthType> {
    std::string alg = SigningMethodOf(auth.token);
    // A missing or unreadable token is not an error: empty claims yield no roles, so auth keeps
    // its default role with an unknown type.
    if (auth.token.empty() || alg.empty()) return {nlohmann::json(), std::string(kAuthUnknown)};
    if (alg != "ES256") return {Failf("unsupported signing method: {}", alg), std::string(kAuthUnknown)};
    auto key = VerifyKeyFor(config);
    if (!key) return {Fail(key.error()), std::string(kAuthUnknown)};
    WallTime now = clock()->Now();

    Error short_err;
    // The short format is tried first; its error is kept for the combined message if the long
    // format also fails.
    VerifyOptions so{options_.tokens.short_issuer, options_.tokens.short_audience, options_.tokens.leeway};
    auto sc = VerifyES256(auth.token, **key, so, now);
    if (sc) {
      if (r.IsInProcessLocal()) return {*sc, std::string(kAuthShort)};
      auto cnf = sc->find("cnf");
      if (cnf == sc->end()) return {Failf("token claims do not contain 'cnf' field"), std::string(kAuthUnknown)};
      std::string kid;
      if (cnf->is_object()) {
        auto k = cnf->find("kid");
        if (k != cnf->end() && k->is_string()) kid = k->get<std::string>();
      }
      if (kid.empty()) return {Failf("'kid' field in 'cnf' is missing or not a string"), std::string(kAuthUnknown)};
      // An empty source never matches, so a short token is rejected on a connection with no
      // verified caller.
      std::string source = SourceVynID(r);
      if (!source.empty() && kid == source) return {*sc, std::string(kAuthShort)};
      return {Failf("token 'kid' does not match source vyn ID: {} != {}", kid, source), std::string(kAuthUnknown)};
    }
    short_err = sc.error();
    // The config's issuer overrides the default one for long tokens only.
    std::string issuer =
        config.long_token_issuer.empty() ? options_.tokens.default_long_issuer : config.long_token_issuer;
    VerifyOptions lo{issuer, options_.tokens.long_audience, options_.tokens.leeway};
    auto lc = VerifyES256(auth.token, **key, lo, now);
    if (lc) return {*lc, std::string(kAuthLong)};
    return {Failf("token validation failed for both short and long token formats: {}, {}", short_err, lc.error()),
            std::string(kAuthUnknown)};
  };

  auto [claims, type] = token_claims();
  auth.auth_type = type;
  // A failed validation is logged, and auth goes back with its default role, so any required_role
  // check later refuses the request.
  if (!claims) {
    log::Error("failed to get token claims", {{"error", claims.error()}});
    return auth;
  }
  std::vector<std::string> roles;
  if (claims->is_object()) {
    auto it = claims->find("organization_roles");
    if (it != claims->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string()) roles.push_back(e.get<std::string>());
      }
    }
  }
  // With no roles there is nothing to map, so the backend is not queried.
  if (roles.empty()) return auth;
  VynInfo info = backend_->GetVynInfo();
  for (const auto& entry : roles) {
    auto colon = entry.find(':');
    // Entries need exactly one colon: "org1:admin" gives org "org1" and role "admin", while
    // "a:b:c" and "admin" are skipped.
    if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) continue;
    std::string org = entry.substr(0, colon);
    std::string role = entry.substr(colon + 1);
    std::string membership = info.MemberType(org);
    if (membership == "owner") {
      // The first organisation this sensor belongs to decides, even when a
      // later entry would give more.
      if (role == "admin") auth.role = RoleType::kAdmin;
      // Any other role under an owner membership leaves the role unchanged, but the loop still
      // stops.
      if (role == "member") auth.role = RoleType::kMember;
      break;
    }
    // A reader membership caps the role at member, whatever the entry names: "org1:admin" gives
    // member.
    if (membership == "reader" && !role.empty()) {
      auth.role = RoleType::kMember;
      break;
    }
  }
  return auth;
}

httpx::Middleware Server::MiddlewareAuth(std::vector<AuthOption> options) {
  // The config is built once, when the middleware is created, and shared by every request it
  // serves.
  auto cfg = std::make_shared<AuthConfig>();
  for (const auto& o : options) o(*cfg);
  // A weak pointer keeps the middleware from holding the server alive; once the server is gone,
  // with_vyn requests get 503.
  std::weak_ptr<Server> weak = weak_from_this();
  return [cfg, weak](httpx::Handler next) -> httpx::Handler {
    return [cfg, weak, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
      if (cfg->local_only && !r.IsInProcessLocal()) {
        httpx::WritePlainError(w, 401, "Access restricted to local requests only");
        return;
      }
      bool local_api = r.Listener() == httpx::ListenerKind::kLocalApi;
      // Certificate checks apply only to requests that are not in-process and not on the local API
      // listener.
      if (!cfg->skip_client_cert_validation && !r.IsInProcessLocal() && !r.IsInProcessTeleport() && !local_api) {
        const auto* tls = r.Tls();
        if (tls == nullptr) {
          httpx::WritePlainError(w, 401, "TLS connection required");
          return;
        }
        if (!tls->PeerVerified()) {
          httpx::WritePlainError(w, 401, "Valid client certificate required");
          return;
        }
      }
      // Without with_vyn, auth keeps its default values, and any role or type requirement is
      // judged against them.
      SensorAuth auth;
      if (cfg->with_vyn) {
        auto self = weak.lock();
        if (!self) {
          httpx::WritePlainError(w, 503, "server is shutting down");
          return;
        }
        auth = self->ValidateAndGetAuth(r, *cfg);
        r.SetValue(std::string(kAuthKey), auth);
      }
      // Roles compare by their integer values, so any role at or above the required one passes.
      if (cfg->required_role != RoleType::kNone && static_cast<int>(auth.role) < static_cast<int>(cfg->required_role)) {
        httpx::WritePlainError(w, 403, "Insufficient permissions");
        return;
      }
      // The auth type must match the required one exactly.
      if (!cfg->required_auth_type.empty() && cfg->required_auth_type != auth.auth_type) {
        httpx::WritePlainError(w, 401, "Invalid authentication type");
        return;
      }
      if (cfg->custom_validator && !cfg->custom_validator(auth)) {
        httpx::WritePlainError(w, 403, "Custom authorization check failed");
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace vyn::sensorapi
