#include "base/tls_trust.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/limited_file.h"

namespace tessaro {

namespace {

CURLcode addRootsToContext(CURL*, void* sslctx, void* userptr) {
  const auto* roots = static_cast<const TrustRoots*>(userptr);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  for (const auto& cert : *roots) {
    // A certificate already present (same roots added twice) is not an error.
    X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

Result<std::string> readCAFile(const std::string& path) { return readLimitedPath(path, kMaxCAFileBytes); }

Result<TrustRoots> loadCACertificates(const std::string& path) {
  const Error unreadable = Error::New("cannot read the CA certificate file");
  auto pem = readCAFile(path);
  if (!pem) {
    // A missing or unreadable file is reported without its cause; one
    // refused for its size or its kind (a device, a FIFO) says so, as
    // nothing else would tell why a file that is there cannot be used.
    if (errorIs(pem.error(), ErrFileTooLarge) || errorIs(pem.error(), ErrNotRegularFile))
      return Fail(Error::Wrap(unreadable.message(), pem.error()));
    return Fail(unreadable);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return Fail(unreadable);
  // Walk every PEM block: certificates that parse are kept, other blocks
  // (keys, parameters) are skipped.
  TrustRoots roots;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) roots.emplace_back(cert, X509_free);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (roots.empty()) return Fail(Error::New("CA certificate file contains no valid certificates"));
  return roots;
}

Error addTrustRoots(CURL* handle, const TrustRoots& roots) {
  if (roots.empty()) return {};
  // The cached store would be shared with later transfers of the handle
  // that may carry other settings.
  curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, addRootsToContext) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &roots) != CURLE_OK) {
    return Error::New("cannot install the CA certificates");
  }
  return {};
}

}  // namespace tessaro
