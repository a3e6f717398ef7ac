/*
 * Builds the throwaway directories, certificates and HTTPS server that the control tests run
 * against. makeTestCertificate signs a certificate with its own new key and leaves both as PEM
 * text in the result and as files. TestHTTPSServer loads those files by path, so they must be on
 * disk before it is constructed. The port stays 0 until start() has bound a socket, so base() is
 * usable only after that.
 */
#include "control/tls_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessaro::testing {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-control-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer itself, so it needs writable storage, and pattern
  // holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer, and the "hash" key identifier is computed from its public
  // key, so that key must already be set.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string pemOf(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into memory owned by the BIO and has no terminator, so it is copied by length
  // before the BIO is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCertificate makeTestCertificate(const std::string& dir, const std::string& stem,
                                    const std::vector<std::string>& names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("keygen");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::hash<std::string>{}(dir + stem) & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(stem.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, NID_key_usage, "critical,keyCertSign,digitalSignature");
  std::string altNames = "IP:127.0.0.1,DNS:localhost";
  for (const auto& n : names) altNames += ",DNS:" + n;
  addExtension(cert, NID_subject_alt_name, altNames.c_str());
  addExtension(cert, NID_subject_key_identifier, "hash");
  // The signature covers the fields and extensions set above, so it has to come after them.
  X509_sign(cert, key, EVP_sha256());
  TestCertificate out;
  out.certPem = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  out.keyPem = pemOf([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  out.certPath = dir + "/" + stem + "-cert.pem";
  out.keyPath = dir + "/" + stem + "-key.pem";
  writeFile(out.certPath, out.certPem);
  writeFile(out.keyPath, out.keyPem);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TestHTTPSServer::TestHTTPSServer(const TestCertificate& cert)
    : server_(std::make_unique<httplib::SSLServer>(cert.certPath.c_str(), cert.keyPath.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("https server");
}

void TestHTTPSServer::start() {
  // Binding happens before the thread starts, so the port is known here and a bind failure throws
  // to the caller.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHTTPSServer::~TestHTTPSServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro::testing
