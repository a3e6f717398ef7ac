#include "control/control_tls.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

namespace tessaro {

namespace {

// Adds the settings' extra roots to the store the TLS library already filled
// with the system roots, so the CA file extends the system trust.
CURLcode addExtraRoots(CURL*, void* sslctx, void* userptr) {
  auto* settings = static_cast<const ControlTLSSettings*>(userptr);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  for (const auto& cert : settings->extraRoots) {
    // A certificate already present (same roots added twice) is not an error.
    X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

Result<ControlTLSSettings> enrollmentTLS(const std::string& caPath) {
  ControlTLSSettings settings;
  settings.minVersion = CURL_SSLVERSION_TLSv1_2;
  if (caPath.empty()) return settings;
  std::string pem;
  {
    int fd = ::open(caPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::New("cannot read the CA certificate file"));
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) pem.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) return Fail(Error::New("cannot read the CA certificate file"));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail(Error::New("cannot read the CA certificate file"));
  // Walk every PEM block: certificates that parse are kept, other block
  // types and broken certificates are skipped.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) settings.extraRoots.emplace_back(cert, X509_free);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (settings.extraRoots.empty()) return Fail(Error::New("CA certificate file contains no valid certificates"));
  return settings;
}

Error applyControlTLS(CURL* handle, const ControlTLSSettings& settings) {
  bool ok = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_SSLVERSION, settings.minVersion ? settings.minVersion
                                                                             : static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
  if (ok && !settings.extraRoots.empty()) {
    // The cached store would be shared with later transfers of the handle
    // that may carry other settings.
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    ok = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, addExtraRoots) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &settings) == CURLE_OK;
  }
  if (!ok) return Error::New("cannot apply control API TLS settings");
  return {};
}

namespace vpncore {

Result<std::string> RouteBinding(SSL* conn) {
  if (conn == nullptr) return Fail(Error::New("route sync requires a current TLS tunnel"));
  if (SSL_is_init_finished(conn) != 1) return Fail(Error::New("route sync requires a completed TLS handshake"));
  const Error cannot = Error::New("TLS tunnel cannot bind route synchronization");
  // Keying material of a TLS 1.2 session without the extended master secret
  // is not unique to the session, so such a tunnel cannot be bound.
  int version = SSL_version(conn);
  if (version < TLS1_2_VERSION) return Fail(cannot);
  if (version == TLS1_2_VERSION && SSL_get_extms_support(conn) != 1) return Fail(cannot);
  unsigned char out[32];
  if (SSL_export_keying_material(conn, out, sizeof out, kRouteBindingLabel.data(), kRouteBindingLabel.size(),
                                 nullptr, 0, 0) != 1) {
    ERR_clear_error();
    return Fail(cannot);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned char b : out) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0f];
  }
  return text;
}

}  // namespace vpncore

}  // namespace tessaro
