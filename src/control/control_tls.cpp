/*
 * Prepares control API clients and binds their requests to a tunnel. enrollmentTLS fills the
 * settings, from which controlTrustStore builds the roots and applyControlTLS sets the protocol
 * floor on a curl handle. RouteBinding works apart from these, on a live OpenSSL connection.
 */
#include "control/control_tls.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/curl_trust.h"
#include "base/tls_trust.h"
#include "runtime/text.h"

namespace tessaro {

Result<ControlTLSSettings> enrollmentTLS(const std::string& caPath) {
  ControlTLSSettings settings;
  settings.minVersion = CURL_SSLVERSION_TLSv1_2;
  if (caPath.empty()) return settings;
  auto roots = loadCACertificates(caPath);
  if (!roots) return Fail(roots.error());
  settings.extraRoots = std::move(*roots);
  return settings;
}

Result<SharedTrustStore> controlTrustStore(const ContextPtr& ctx, const ControlTLSSettings& settings) {
  return clientTrustStore(ctx, settings.extraRoots, settings.systemRoots);
}

Error applyControlTLS(CURL* handle, const ControlTLSSettings& settings) {
  // Settings not made by enrollmentTLS carry 0, which libcurl takes as its own default; TLS 1.2 is
  // put in its place.
  const long minVersion = settings.minVersion ? settings.minVersion : static_cast<long>(CURL_SSLVERSION_TLSv1_2);
  if (!handle || curl_easy_setopt(handle, CURLOPT_SSLVERSION, minVersion) != CURLE_OK)
    return Error::New("cannot apply control API TLS settings");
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
  // Both ends must export with the same label, length and absence of a context: in TLS 1.2 an
  // empty context gives other bytes than none.
  if (SSL_export_keying_material(conn, out, sizeof out, kRouteBindingLabel.data(), kRouteBindingLabel.size(),
                                 nullptr, 0, 0) != 1) {
    // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the
    // failure of a later TLS call.
    ERR_clear_error();
    return Fail(cannot);
  }
  return text::hexLower(out);
}

}  // namespace vpncore

}  // namespace tessaro
