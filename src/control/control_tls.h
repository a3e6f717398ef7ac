// TLS pieces every control-API client shares: the client settings built
// from the configured CA file, their installation on a libcurl handle, and
// the binding that ties a request to the live tunnel's TLS session.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/system_trust.h"
#include "runtime/context.h"
#include "runtime/error.h"

typedef void CURL;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

namespace tessaro {

// One record per call; never shared between clients.
struct ControlTLSSettings {
  // TLS 1.2 at least; TLS 1.3 when the server offers it.
  long minVersion = 0;  // a CURL_SSLVERSION_* value, set by enrollmentTLS
  // Certificates that extend (never replace) the system's trust roots.
  std::vector<std::shared_ptr<X509>> extraRoots;
  // The system's roots, read once per process.
  std::shared_ptr<SystemTrustStore> systemRoots = processSystemTrustStore();
  // Overrides the name verified against the server certificate (the host of
  // the request address when empty).
  std::string serverName;
};

// Settings with the system roots, plus every certificate of the PEM file at
// caPath when it is not empty. Errors: "cannot read the CA certificate file",
// "CA certificate file contains no valid certificates".
Result<ControlTLSSettings> enrollmentTLS(const std::string& caPath);

// The roots the settings trust (clientTrustStore): the system's, waited for
// within `ctx`, with extraRoots added.
Result<SharedTrustStore> controlTrustStore(const ContextPtr& ctx, const ControlTLSSettings& settings);

// Installs the minimum version on a handle that verifies against
// controlTrustStore (a TrustedCurl).
Error applyControlTLS(CURL* handle, const ControlTLSSettings& settings);

namespace vpncore {

inline constexpr std::string_view kRouteBindingLabel = "EXPORTER-sstp-route-sync-v1";

// 32 bytes of keying material exported from the tunnel's TLS connection as
// 64 lower-case hexadecimal characters. Errors: "route sync requires a
// current TLS tunnel", "route sync requires a completed TLS handshake",
// "TLS tunnel cannot bind route synchronization".
Result<std::string> RouteBinding(SSL* conn);

}  // namespace vpncore

}  // namespace tessaro
