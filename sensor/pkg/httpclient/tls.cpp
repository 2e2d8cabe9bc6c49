#include "sensor/pkg/httpclient/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace vyn::httpclient {

CertPool::~CertPool() {
  if (store_) X509_STORE_free(store_);
}

vyn::Result<std::shared_ptr<const CertPool>> CertPool::FromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Failf("failed to read PEM data: out of memory");
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  std::shared_ptr<CertPool> pool(new CertPool());
  pool->store_ = X509_STORE_new();
  if (!pool->store_) {
    if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return Failf("failed to read PEM data: out of memory");
  }
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 && X509_STORE_add_cert(pool->store_, info->x509) == 1) ++pool->count_;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  if (pool->count_ == 0) return Failf("no certificates found in PEM data");
  return std::shared_ptr<const CertPool>(std::move(pool));
}

vyn::Result<std::shared_ptr<const CertPool>> CertPool::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("failed to read certificates from {:?}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto pool = FromPEM(ss.str());
  if (!pool) return Fail(Error::Wrap(fmt::format("failed to read certificates from {:?}", path), pool.error()));
  return pool;
}

vyn::Result<std::string> CertificateDER(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Failf("failed to read PEM data: out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!cert) return Failf("no certificates found in PEM data");
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0 || !der) return Failf("failed to encode certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

void PeerVerifier::InstallInto(ssl_ctx_st* ctx) { SSL_CTX_set_cert_verify_callback(ctx, &PeerVerifier::Verify, this); }

void PeerVerifier::SetError(Error e) {
  std::lock_guard lock(mu_);
  lastError_ = std::move(e);
}

Error PeerVerifier::TakeError() {
  std::lock_guard lock(mu_);
  return std::exchange(lastError_, Error());
}

int PeerVerifier::Verify(x509_store_ctx_st* sctx, void* arg) {
  auto* self = static_cast<PeerVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (!leaf) {
    self->SetError(Error::New("no certificates provided"));
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  if (!self->pinnedDER_.empty()) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(leaf, &der);
    const bool same = len > 0 && der != nullptr && static_cast<std::size_t>(len) == self->pinnedDER_.size() &&
                      std::memcmp(der, self->pinnedDER_.data(), self->pinnedDER_.size()) == 0;
    OPENSSL_free(der);
    if (!same) {
      self->SetError(Error::New("certificate does not match the pinned certificate"));
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) {
      self->SetError(Error::New("pinned certificate has expired"));
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_HAS_EXPIRED);
      return 0;
    }
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  // The system roots first (the context's own store, as the transport set it up).
  if (X509_verify_cert(sctx) == 1) return 1;
  int code = X509_STORE_CTX_get_error(sctx);
  if (self->extra_ && self->extra_->Store()) {
    X509_STORE_CTX* second = X509_STORE_CTX_new();
    if (second) {
      int ok = 0;
      if (X509_STORE_CTX_init(second, self->extra_->Store(), leaf, X509_STORE_CTX_get0_untrusted(sctx)) == 1) {
        X509_STORE_CTX_set_default(second, "ssl_server");
        ok = X509_verify_cert(second) == 1 ? 1 : 0;
        code = X509_STORE_CTX_get_error(second);
      }
      X509_STORE_CTX_free(second);
      if (ok) {
        X509_STORE_CTX_set_error(sctx, X509_V_OK);
        return 1;
      }
    }
  }
  ERR_clear_error();
  self->SetError(Error::Wrap("failed to verify certificate against system or additional root CAs",
                             Errorf("x509: {}", X509_verify_cert_error_string(code))));
  X509_STORE_CTX_set_error(sctx, code);
  return 0;
}

}  // namespace vyn::httpclient
