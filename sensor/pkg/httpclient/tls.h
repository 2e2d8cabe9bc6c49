// TLS trust for outgoing connections: an immutable pool of extra root
// certificates and the check that tries the system roots first, then the
// pool, with the server name checked either way.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sensor/pkg/base/error.h"

struct x509_store_st;
struct x509_store_ctx_st;
struct ssl_ctx_st;

namespace vyn::httpclient {

class CertPool {
 public:
  // Every certificate of a PEM text; "no certificates found in PEM data" when
  // it holds none.
  static vyn::Result<std::shared_ptr<const CertPool>> FromPEM(std::string_view pem);
  static vyn::Result<std::shared_ptr<const CertPool>> FromFile(const std::string& path);
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  std::size_t Size() const { return count_; }
  x509_store_st* Store() const { return store_; }

 private:
  CertPool() = default;
  x509_store_st* store_ = nullptr;
  std::size_t count_ = 0;
};

// The verification policy installed into each TLS context of a connection:
// the chain must lead to a system root or, failing that, to a root of the
// additional pool. The host name is checked by the transport afterwards.
// The DER form of the first certificate of a PEM text.
vyn::Result<std::string> CertificateDER(std::string_view pem);

class PeerVerifier {
 public:
  explicit PeerVerifier(std::shared_ptr<const CertPool> extra) : extra_(std::move(extra)) {}
  // With a pinned certificate (DER) the peer's leaf must be exactly that
  // certificate; no root store is consulted.
  PeerVerifier(std::shared_ptr<const CertPool> extra, std::string pinnedDER)
      : extra_(std::move(extra)), pinnedDER_(std::move(pinnedDER)) {}

  // Installs the policy into an OpenSSL SSL_CTX.
  void InstallInto(ssl_ctx_st* ctx);
  // Why the last rejected peer was rejected ("no certificates provided",
  // "failed to verify certificate against system or additional root CAs:
  // x509: ..."); empty after a success. Clears it.
  Error TakeError();

 private:
  static int Verify(x509_store_ctx_st* sctx, void* arg);
  void SetError(Error e);

  std::shared_ptr<const CertPool> extra_;
  std::string pinnedDER_;
  std::mutex mu_;
  Error lastError_;
};

}  // namespace vyn::httpclient
