// Trust for the program's HTTPS clients: the configured CA file extends the
// system's roots, never replaces them, so a private control API or policy
// server can be trusted without losing the public ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/error.h"

typedef void CURL;
typedef struct x509_st X509;

namespace tessaro {

using TrustRoots = std::vector<std::shared_ptr<X509>>;

// Every certificate of the PEM file at `path` (other blocks are skipped).
// Errors: "cannot read the CA certificate file", "CA certificate file
// contains no valid certificates".
Result<TrustRoots> loadCACertificates(const std::string& path);

// Adds `roots` to the store the TLS library fills with the system roots for
// every transfer of `handle`; nothing for an empty list. `roots` must
// outlive those transfers.
Error addTrustRoots(CURL* handle, const TrustRoots& roots);

}  // namespace tessaro
