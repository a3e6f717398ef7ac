// Trust for the program's HTTPS clients: the configured CA file extends the
// system's roots, never replaces them, so a private control API or policy
// server can be trusted without losing the public ones.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

typedef struct x509_st X509;

namespace tessaro {

using TrustRoots = std::vector<std::shared_ptr<X509>>;

// The most of a CA file that is read. A system bundle of every public root
// is some 200 KB, so no real bundle comes near 4 MiB; a path that names
// something else (a log, a disk image, /dev/zero) is refused there instead
// of being read into memory whole; a device or a FIFO, being no regular
// file, at once.
inline constexpr size_t kMaxCAFileBytes = 4 * 1024 * 1024;

// The whole CA file at `path` within kMaxCAFileBytes, for every TLS client
// of the program. Errors: "open <path>: <errno text>", "<path> is not a
// regular file (a FIFO)" and the like (wrapping ErrNotRegularFile), "read
// <path>: <errno text>", and "read <path>: file exceeds 4194304 bytes"
// (wrapping ErrFileTooLarge).
Result<std::string> readCAFile(const std::string& path);

// Every certificate of PEM text, in order; other blocks and certificates
// that do not parse are skipped (none may be left).
TrustRoots parseCACertificates(std::string_view pem);

// Every certificate of the PEM file at `path` (other blocks are skipped).
// Errors: "cannot read the CA certificate file" (followed by the refusal
// for a file past kMaxCAFileBytes or no regular file), "CA certificate
// file contains no valid certificates".
Result<TrustRoots> loadCACertificates(const std::string& path);

}  // namespace tessaro
