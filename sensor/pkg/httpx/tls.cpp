/*
 * Builds the OpenSSL server context for the listeners and wraps PEM certificates, keys and trust
 * pools in owning types. TlsContext::New stores the options, then registers three callbacks:
 * ChooseCertificate runs on every handshake, SelectAlpn runs when ALPN is configured, and
 * VerifyCallback runs when client certificates are requested. Each callback gets the TlsContext
 * back as a raw pointer, either as the callback argument or from a private ex_data slot, so the
 * TlsContext must outlive every connection made from its SSL_CTX. After a handshake, TlsInfoOf
 * reads the agreed protocol and the peer certificates as DER strings.
 */
#include "sensor/pkg/httpx/tls.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "sensor/pkg/base/log.h"

namespace vyn::httpx {

namespace {

// Our own ex_data slot on the SSL_CTX: the app-data slot belongs to Asio's
// context wrapper, which deletes whatever it finds there.
int ContextIndex() {
  // A function-local static, so the slot is allocated once per process and every TlsContext uses
  // the same index.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string OpenSslError() {
  std::string out;
  // Drains this thread's whole OpenSSL error queue, joining the entries with "; ", so no stale
  // error is left for the next operation to report.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown error") : out;
}

std::string CommonNameOf(X509* cert) {
  if (!cert) return {};
  X509_NAME* name = X509_get_subject_name(cert);
  // Passing -1 starts the search at the first entry, so only the first CN is returned when the
  // subject holds several.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // Converts whatever ASN.1 string type the CN uses into a newly allocated UTF-8 buffer, which is
  // freed once it has been copied.
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string Der(X509* cert) {
  unsigned char* buf = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* ctx = static_cast<TlsContext*>(arg);
  // Server preference order: the first of ours the client also offers.
  for (const auto& proto : ctx->Options().alpn) {
    // The client list is in wire format, where each name is preceded by a one-byte length. For
    // example, "\x02h2\x08http/1.1" holds two entries, starting at i=0 and i=3.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // Stops at an entry whose length would run past inlen, so a malformed list is never read out
      // of bounds.
      if (i + 1 + len > inlen) break;
      if (len == proto.size() && std::memcmp(in + i + 1, proto.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        // out points into the client's buffer, and OpenSSL copies the selected name. With our
        // default {"h2","http/1.1"} and a client that offers only http/1.1, the h2 pass finds
        // nothing and the second pass matches at i=3.
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // NOACK lets the handshake go on with no protocol selected, as opposed to aborting it.
  return SSL_TLSEXT_ERR_NOACK;
}

// A return of 0 aborts this handshake only, while 1 continues it with the certificate that was
// just installed on this SSL.
int ChooseCertificate(SSL* ssl, void* arg) {
  auto* ctx = static_cast<TlsContext*>(arg);
  const auto& pick = ctx->Options().certificate;
  if (!pick) return 0;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::shared_ptr<const Certificate> cert;
  try {
    // A missing SNI becomes an empty view. Exceptions are caught here because they must not unwind
    // through OpenSSL's C frames.
    cert = pick(sni ? std::string_view(sni) : std::string_view());
  } catch (...) {
    return 0;
  }
  if (!cert) return 0;
  // These calls install the certificate on this connection alone, so a certificate renewal can
  // change the result for the next handshake without touching the shared SSL_CTX.
  if (SSL_use_certificate(ssl, cert->Leaf()) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, cert->Key()) != 1) return 0;
  if (cert->Chain() && SSL_set1_chain(ssl, cert->Chain()) != 1) return 0;
  return 1;
}

int VerifyCallback(int preverify_ok, X509_STORE_CTX* store_ctx) {
  // OpenSSL calls this once per certificate in the chain. A certificate that already failed
  // verification keeps its result, and issuer certificates (depth above 0) pass unchanged, so the
  // application check runs once, on the leaf.
  if (preverify_ok != 1) return preverify_ok;
  if (X509_STORE_CTX_get_error_depth(store_ctx) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return 1;
  auto* ctx = static_cast<TlsContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
  if (!ctx || !ctx->Options().verify_peer) return 1;
  std::vector<std::string> chain;
  STACK_OF(X509)* sk = X509_STORE_CTX_get0_chain(store_ctx);
  // The verified chain comes out leaf first, down to the trust anchor, which matches the order
  // that verify_peer expects.
  for (int i = 0; sk && i < sk_X509_num(sk); ++i) chain.push_back(Der(sk_X509_value(sk, i)));
  Status ok;
  try {
    ok = ctx->Options().verify_peer(chain);
  } catch (...) {
    ok = Failf("peer verification threw");
  }
  if (!ok) {
    log::Debug("tls: peer certificate refused", {{"error", ok.error()}});
    // The error is recorded on the store context so that SSL_get_verify_result reports an
    // application rejection, rather than X509_V_OK.
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

Certificate::~Certificate() {
  if (leaf_) X509_free(leaf_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
  if (key_) EVP_PKEY_free(key_);
}

Result<std::shared_ptr<const Certificate>> Certificate::FromPem(std::string_view cert_pem, std::string_view key_pem) {
  ERR_clear_error();
  // The object owns its OpenSSL pointers from this point on, so each early return frees whatever
  // has been parsed so far, through the destructor.
  std::shared_ptr<Certificate> c(new Certificate());
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  c->leaf_ = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (!c->leaf_) {
    BIO_free(bio);
    return Failf("failed to parse certificate: {}", OpenSslError());
  }
  c->chain_ = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(c->chain_, extra);
  BIO_free(bio);
  ERR_clear_error();
  BIO* kbio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  c->key_ = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
  BIO_free(kbio);
  if (!c->key_) return Failf("failed to parse private key: {}", OpenSslError());
  if (X509_check_private_key(c->leaf_, c->key_) != 1) {
    ERR_clear_error();
    return Failf("private key does not match the certificate");
  }
  return std::shared_ptr<const Certificate>(std::move(c));
}

std::string Certificate::CommonName() const { return CommonNameOf(leaf_); }

CertPool::~CertPool() {
  if (store_) X509_STORE_free(store_);
}

Result<std::shared_ptr<const CertPool>> CertPool::FromPem(std::string_view pem) {
  ERR_clear_error();
  std::shared_ptr<CertPool> p(new CertPool());
  p->store_ = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference to the certificate, so the local copy is freed right after
    // it is added.
    X509_STORE_add_cert(p->store_, cert);
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();
  // Also covers input that contains no PEM blocks or cannot be parsed at all; the error queue has
  // already been cleared.
  if (count == 0) return Failf("no certificates found in PEM data");
  return std::shared_ptr<const CertPool>(std::move(p));
}

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<TlsContext>> TlsContext::New(TlsOptions options) {
  // The options are checked before anything is allocated, because the verify store set below would
  // otherwise be missing.
  if (options.client_auth != ClientAuth::kNone && !options.client_cas) {
    return Failf("tls: client certificates need a CA pool");
  }
  ERR_clear_error();
  std::shared_ptr<TlsContext> t(new TlsContext());
  t->options_ = std::move(options);
  t->ctx_ = SSL_CTX_new(TLS_server_method());
  if (!t->ctx_) return Failf("tls: {}", OpenSslError());
  SSL_CTX* ctx = t->ctx_;
  // Lets VerifyCallback, which only receives the store context, find this TlsContext.
  SSL_CTX_set_ex_data(ctx, ContextIndex(), t.get());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // TLS 1.3 issues its tickets after the handshake, so the count is set to zero as well as the
  // option flag, keeping every handshake full.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char kSessionContext[] = "vyn-httpx";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_cert_cb(ctx, ChooseCertificate, t.get());
  if (!t->options_.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, t.get());
  switch (t->options_.client_auth) {
    case ClientAuth::kNone:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kVerifyIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
      break;
    case ClientAuth::kRequireAndVerify:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyCallback);
      break;
  }
  if (t->options_.client_cas) {
    // The store is shared with the pool (reference counted), not copied.
    if (SSL_CTX_set1_verify_cert_store(ctx, t->options_.client_cas->Store()) != 1) {
      // Returning here destroys t, and its destructor frees ctx_.
      return Failf("tls: {}", OpenSslError());
    }
  }
  return t;
}

std::string CommonNameOfDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p past the bytes it consumes, which is why a copy of the data pointer is
  // passed.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    ERR_clear_error();
    return {};
  }
  std::string cn = CommonNameOf(cert);
  X509_free(cert);
  return cn;
}

TlsInfo TlsInfoOf(SSL* ssl) {
  TlsInfo info;
  info.version = SSL_get_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) info.cipher = SSL_CIPHER_get_name(c);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn) info.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) info.server_name = sni;
  // This is null when no certificate was asked for (kNone) or none was sent, which leaves both
  // peer fields empty.
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
    info.peer_certificates.push_back(Der(leaf));
    info.peer_common_name = CommonNameOf(leaf);
    // On the server side the peer chain does not include the leaf.
    if (STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(rest); ++i) info.peer_certificates.push_back(Der(sk_X509_value(rest, i)));
    }
    // verified_chain is filled only when verification succeeded. peer_certificates holds what the
    // client sent, even if it was never checked.
    if (SSL_get_verify_result(ssl) == X509_V_OK) {
      if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) info.verified_chain.push_back(Der(sk_X509_value(chain, i)));
      }
    }
  }
  return info;
}

}  // namespace vyn::httpx
