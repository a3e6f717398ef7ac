#include "sstp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tessaro::fakes {

TestCertificate::TestCertificate() {
  char tmpl[] = "/tmp/tessaro-cert-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  certPath_ = dir_ + "/cert.pem";
  keyPath_ = dir_ + "/key.pem";

  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(certPath_.c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(keyPath_.c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

TestCertificate::~TestCertificate() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// ---- peer ----

std::string SstpPeer::readRequestHead() {
  std::string head;
  char c;
  while (head.size() < 16384) {
    if (SSL_read(ssl_, &c, 1) != 1) return "";
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return "";
}

bool SstpPeer::write(const std::vector<uint8_t>& bytes) {
  return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

bool SstpPeer::write(const std::string& text) { return write(std::vector<uint8_t>(text.begin(), text.end())); }

bool SstpPeer::readExact(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    int r = SSL_read(ssl_, out + got, static_cast<int>(n - got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<SstpPeer::Packet> SstpPeer::readPacket() {
  uint8_t head[4];
  if (!readExact(head, 4)) return std::nullopt;
  Packet p;
  p.control = (head[1] & 0x01) != 0;
  size_t length = (static_cast<size_t>(head[2] & 0x0F) << 8) | head[3];
  if (length < 4) return std::nullopt;
  p.raw.assign(head, head + 4);
  std::vector<uint8_t> rest(length - 4);
  if (!rest.empty() && !readExact(rest.data(), rest.size())) return std::nullopt;
  p.raw.insert(p.raw.end(), rest.begin(), rest.end());
  if (p.control) {
    if (rest.size() < 4) return std::nullopt;
    p.type = static_cast<uint16_t>(rest[0] << 8 | rest[1]);
    p.attributeCount = static_cast<uint16_t>(rest[2] << 8 | rest[3]);
    p.body.assign(rest.begin() + 4, rest.end());
  } else {
    p.body = std::move(rest);
  }
  return p;
}

std::optional<SstpPeer::Packet> SstpPeer::readControl(uint16_t type) {
  while (auto p = readPacket()) {
    if (p->control && p->type == type) return p;
  }
  return std::nullopt;
}

void SstpPeer::closeTls() { SSL_shutdown(ssl_); }

std::vector<uint8_t> SstpPeer::control(uint16_t type, const std::vector<uint8_t>& attributes, uint16_t attributeCount) {
  size_t length = 8 + attributes.size();
  std::vector<uint8_t> out = {0x10,
                              0x01,
                              static_cast<uint8_t>((length >> 8) & 0x0F),
                              static_cast<uint8_t>(length & 0xFF),
                              static_cast<uint8_t>(type >> 8),
                              static_cast<uint8_t>(type & 0xFF),
                              static_cast<uint8_t>(attributeCount >> 8),
                              static_cast<uint8_t>(attributeCount & 0xFF)};
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

std::vector<uint8_t> SstpPeer::data(const std::vector<uint8_t>& frame) {
  size_t length = 4 + frame.size();
  std::vector<uint8_t> out = {0x10, 0x00, static_cast<uint8_t>((length >> 8) & 0x0F),
                              static_cast<uint8_t>(length & 0xFF)};
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

std::string SstpPeer::httpOk(const std::string& identityHeader) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\nServer: test\r\n";
  if (!identityHeader.empty()) r += "X-VPN-Server-Info: " + identityHeader + "\r\n";
  r += "\r\n";
  return r;
}

// ---- server ----

SstpTestServer::SstpTestServer(Script script) : script_(std::move(script)) {
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx_, cert_.certPath().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, cert_.keyPath().c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("test server certificate");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("test server listen");
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

SstpTestServer::~SstpTestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  acceptThread_.join();
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
  SSL_CTX_free(ctx_);
}

void SstpTestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    clientFds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        SstpPeer peer(ssl, fd);
        script_(peer);
      }
      SSL_free(ssl);
      {
        std::lock_guard inner(mu_);
        std::erase(clientFds_, fd);
      }
      ::close(fd);
    });
  }
}

}  // namespace tessaro::fakes
