// TLS for the listeners: server certificates chosen per handshake, trust
// pools for client certificates, and the OpenSSL context built from them.
//
// Only TLS 1.3 is offered. Session tickets and the session cache are off,
// so every connection runs a full handshake: the client certificate is
// verified against the current pool each time and the server certificate
// is the current one (renewals take effect with the next handshake).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/pkg/base/error.h"
#include "sensor/pkg/httpx/request.h"

// OpenSSL types, kept out of the includes of every user of this header.
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_store_st X509_STORE;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
struct stack_st_X509;

namespace vyn::httpx {

// A certificate with its chain and private key. Immutable once made.
class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // cert_pem: the leaf followed by any intermediates. The key must match the
  // leaf.
  static Result<std::shared_ptr<const Certificate>> FromPem(std::string_view cert_pem, std::string_view key_pem);

  X509* Leaf() const { return leaf_; }
  stack_st_X509* Chain() const { return chain_; }
  EVP_PKEY* Key() const { return key_; }
  std::string CommonName() const;

 private:
  Certificate() = default;
  X509* leaf_ = nullptr;
  stack_st_X509* chain_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// A set of trust anchors (and intermediates) for verifying peers.
class CertPool {
 public:
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // One or more PEM certificates; none at all is an error.
  static Result<std::shared_ptr<const CertPool>> FromPem(std::string_view pem);
  X509_STORE* Store() const { return store_; }

 private:
  CertPool() = default;
  X509_STORE* store_ = nullptr;
};

enum class ClientAuth {
  kNone,           // no certificate is asked for
  kVerifyIfGiven,  // asked for; if one is sent it must verify, else the handshake fails
  kRequireAndVerify,
};

struct TlsOptions {
  // Picks the server certificate for a handshake, given the SNI name ("" when
  // none). Null, or a null result, fails that handshake; the listener keeps
  // running. Called on I/O threads: keep it quick and thread-safe.
  std::function<std::shared_ptr<const Certificate>(std::string_view server_name)> certificate;
  ClientAuth client_auth = ClientAuth::kNone;
  // Trust anchors for client certificates (required unless kNone).
  std::shared_ptr<const CertPool> client_cas;
  // Application protocols in order of preference. A client offering none of
  // them gets no ALPN answer and HTTP/1.1.
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  // An extra check of a verified client chain (DER, leaf first); an error
  // fails the handshake.
  std::function<Status(const std::vector<std::string>& chain_der)> verify_peer;
};

// The OpenSSL server context built from TlsOptions.
class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  static Result<std::shared_ptr<TlsContext>> New(TlsOptions options);

  SSL_CTX* Native() const { return ctx_; }
  const TlsOptions& Options() const { return options_; }

 private:
  TlsContext() = default;
  SSL_CTX* ctx_ = nullptr;
  TlsOptions options_;
  std::string alpn_wire_;
};

// The Subject CN of a DER certificate, "" when it has none or does not parse.
std::string CommonNameOfDer(std::string_view der);

// What a completed server-side handshake established.
TlsInfo TlsInfoOf(SSL* ssl);

}  // namespace vyn::httpx
