#include "base/curl_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace tessaro {

namespace {

// libcurl calls this for each TLS context before it fills the context's own
// store, which it then changes (flags, a CRL file): the held roots go in as
// the store the chain is verified with instead, so that nothing libcurl
// does reaches a store other transfers share.
CURLcode verifyWithHeldRoots(CURL*, void* sslctx, void* roots) {
  auto* tls = static_cast<SSL_CTX*>(sslctx);
  if (SSL_CTX_set1_verify_cert_store(tls, static_cast<X509_STORE*>(roots)) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  // What libcurl sets on the store it fills, on this context's own
  // parameters: a certificate of the roots ends the chain even when it is
  // not self-signed (an intermediate a CA file names), and the roots are
  // preferred to certificates the server sends.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(tls), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return CURLE_OK;
}

}  // namespace

Result<SharedTrustStore> clientTrustStore(const ContextPtr& ctx, const TrustRoots& extra,
                                          const std::shared_ptr<SystemTrustStore>& system) {
  SharedTrustStore held;
  if (system) {
    auto roots = system->roots(ctx);
    if (roots) held = std::move(*roots);
    else if (Error err = ctx->err()) return Fail(err);
  }
  if (held && extra.empty()) return held;
  SharedTrustStore own;
  if (held) {
    auto copy = copyTrustStore(held.get());
    if (!copy) return Fail(copy.error());
    own.reset(*copy, X509_STORE_free);
  } else {
    own.reset(X509_STORE_new(), X509_STORE_free);
    if (!own) return Fail(Error::New("tls: cannot create a trust store"));
  }
  // A certificate already there (a CA file naming a system root) is no error.
  for (const auto& cert : extra) X509_STORE_add_cert(own.get(), cert.get());
  ERR_clear_error();
  return own;
}

TrustedCurl::TrustedCurl(SharedTrustStore roots) : roots_(std::move(roots)) {
  if (!roots_) roots_.reset(X509_STORE_new(), X509_STORE_free);
  if (!roots_) return;
  handle_ = curl_easy_init();
  if (handle_ && !install()) {
    curl_easy_cleanup(handle_);
    handle_ = nullptr;
  }
}

TrustedCurl::~TrustedCurl() {
  if (handle_) curl_easy_cleanup(handle_);
}

void TrustedCurl::reset() {
  if (!handle_) return;
  curl_easy_reset(handle_);
  if (!install()) {
    curl_easy_cleanup(handle_);
    handle_ = nullptr;
  }
}

bool TrustedCurl::install() {
  char* none = nullptr;
  return curl_easy_setopt(handle_, CURLOPT_CAINFO, none) == CURLE_OK &&
         curl_easy_setopt(handle_, CURLOPT_CAPATH, none) == CURLE_OK &&
         curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
         curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
         curl_easy_setopt(handle_, CURLOPT_SSL_CTX_FUNCTION, verifyWithHeldRoots) == CURLE_OK &&
         curl_easy_setopt(handle_, CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots_.get())) == CURLE_OK;
}

}  // namespace tessaro
