#include "base/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/limited_file.h"

namespace tessaro {

Result<std::string> readCAFile(const std::string& path) { return readLimitedPath(path, kMaxCAFileBytes); }

TrustRoots parseCACertificates(std::string_view pem) {
  TrustRoots roots;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return roots;
  // Walk every PEM block: certificates that parse are kept, other blocks
  // (keys, parameters) are skipped.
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
  return roots;
}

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
  TrustRoots roots = parseCACertificates(*pem);
  if (roots.empty()) return Fail(Error::New("CA certificate file contains no valid certificates"));
  return roots;
}

}  // namespace tessaro
