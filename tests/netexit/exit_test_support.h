// Pieces the network-exit tests share: an in-memory credential store and a
// throw-away certificate for local HTTPS identity servers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "netexit/exit_store.h"

namespace tessaro::testsupport {

// Being inline, this is one object for all translation units. Get and Delete wrap it with the key,
// and isNotFound looks for it with errorIs, so the message text plays no part.
inline const Error kNotFound = Error::Sentinel("credential not found");

class MemoryCredentials : public NetworkExitCredentials {
 public:
  Result<std::string> Get(const std::string& key) override {
    auto it = secrets.find(key);
    if (it == secrets.end()) return Fail(Error::Wrap(key, kNotFound));
    return it->second;
  }
  Error Set(const std::string& key, const std::string& secret) override {
    secrets[key] = secret;
    return {};
  }
  // `failDelete` is checked first, so a key listed there keeps its secret and gives "keychain
  // busy" even when it is absent. Deleting an unknown key is an error too, but one that isNotFound
  // recognises.
  Error Delete(const std::string& key) override {
    if (failDelete.count(key)) return Error::New("keychain busy");
    if (!secrets.erase(key)) return Error::Wrap(key, kNotFound);
    return {};
  }
  bool isNotFound(const Error& err) const override { return errorIs(err, kNotFound); }
  std::map<std::string, std::string> secrets;
  std::set<std::string> failDelete;
};

// A throw-away self-signed certificate for 127.0.0.1, written as PEM files.
struct TestCert {
  std::string certPem, keyPem;
  TestCert() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The stored number is one less than the version: 2 means X.509 v3, which is needed for the
    // extension added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from a minute ago until an hour from now, so it already holds at the first handshake.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // The issuer is the certificate's own subject and the signing key its own key, so a verifying
    // client has to be given `certPem` as a trusted certificate.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // Clients that connect to an IP address look for it in an IP entry of the subject alternative
    // names, so the common name alone would not do.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers everything set above; a later change would
    // invalidate it.
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    certPem = drain(b);
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    keyPem = drain(b);
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  // The pointer leads into the BIO's own buffer, so the bytes are copied before the reset. Without
  // the reset, the key's PEM text would start with the certificate.
  static std::string drain(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    (void)BIO_reset(b);
    return out;
  }
};

// A store over `credentials` whose state file is written plainly (the
// production write function is the private atomic one).
inline std::shared_ptr<networkExitStore> makeExitStore(const std::string& path,
                                                       std::shared_ptr<NetworkExitCredentials> credentials) {
  return std::make_shared<networkExitStore>(path, std::move(credentials),
                                            [](const std::string& p, const std::string& b) {
                                              // The temporary stream is flushed and closed at the
                                              // end of this statement, so the file is complete
                                              // before the callback reports success.
                                              std::ofstream(p, std::ios::trunc) << b;
                                              return Error{};
                                            });
}

}  // namespace tessaro::testsupport
