/*
 * Runs an SSTP server over real TLS on loopback, so that a client meets a peer that keeps or
 * breaks the protocol on purpose. SstpTestServer accepts on one thread and gives each connection a
 * worker, which completes the TLS handshake and runs the script with an SstpPeer. The peer turns
 * the byte stream into packets and back. ScriptedSstpCallServer supplies a script that plays a
 * call through LCP, CHAP and IPCP with one misbehaviour, and files a CallRecord at its end.
 * Destruction shuts the client sockets down before joining, so that blocked workers return.
 */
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

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/config.h"
#include "loopback_socket.h"
#include "tunnel/ppp/vpncore/mschapv2.h"

namespace tessaro::fakes {

TestCertificate::TestCertificate(const std::string& altNames) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/tessaro-cert-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  certPath_ = dir_ + "/cert.pem";
  keyPath_ = dir_ + "/key.pem";

  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day ahead, so that a clock slightly behind does not find it not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs its own certificate, so cert.pem is
  // also the CA file that pointAt() gives the client.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altNames.c_str())) {
    // X509_add_ext stores a copy, so the extension is still freed here.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers every field set above.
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
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// ---- peer ----

std::string SstpPeer::readRequestHead() {
  std::string head;
  char c;
  while (head.size() < 16384) {
    // One byte at a time, so that nothing after the blank line is consumed and the first SSTP
    // packet is left whole for readPacket(). A closed connection and a head of 16384 bytes without
    // an end both give "".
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
    // One SSL_read returns data from a single TLS record at most, and a packet may span several,
    // hence the loop.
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
  // The low 12 bits hold the length, header included. 10 01 00 0E is a control packet of 14 bytes:
  // 10 follow the header, 4 of them type and attribute count, which leaves a body of 6.
  size_t length = (static_cast<size_t>(head[2] & 0x0F) << 8) | head[3];
  // A smaller length would make the subtraction below wrap round to a huge size.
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
  // Packets of other kinds, data included, are read and dropped on the way to the one wanted.
  while (auto p = readPacket()) {
    if (p->control && p->type == type) return p;
  }
  return std::nullopt;
}

// Sends the close alert without waiting for the client's, so the script can go on reading what
// still arrives.
void SstpPeer::closeTls() { SSL_shutdown(ssl_); }

// Ends the connection with no TLS alert; the descriptor stays open, since the worker closes it.
void SstpPeer::cutTcp() { ::shutdown(fd_, SHUT_RDWR); }

// OpenSSL sets this flag when a read meets the alert, so a script has to read to the end before
// the answer means anything.
bool SstpPeer::closeNotifyReceived() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

std::vector<uint8_t> SstpPeer::control(uint16_t type, const std::vector<uint8_t>& attributes, uint16_t attributeCount) {
  // Four header bytes, two of type and two of attribute count: control(3) gives 10 01 00 08 00 03
  // 00 00. The 12-bit length leaves room for 4087 bytes of attributes.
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
  // The length is 2^64 - 1, with which SSTP announces a stream that has no end.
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
  LoopbackSocket listener = openLoopbackSocket(SOCK_STREAM, {.backlog = 16, .reuseAddress = true});
  listenFd_ = std::move(listener.fd);
  port_ = listener.port;
  // poll in acceptLoop() has no time limit; a write to this descriptor is what wakes it to stop.
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void SstpTestServer::pointAt(Config& config) const {
  config.ServerHost = "localhost";
  config.ServerPort = port_;
  config.CACertFile = certPath();
  config.VerifyCert = true;
}

SstpTestServer::~SstpTestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shut down, not closed: this wakes a worker blocked in a TLS read, while the descriptor
    // remains the worker's to close.
    for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  acceptThread_.join();
  // With the accept thread gone nobody adds workers, so the list is complete. They are joined
  // without the lock, because each takes mu_ on its way out.
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  listenFd_.reset();
  ::close(stopFd_);
  // Freed after the joins, since workers create their TLS sessions from it.
  SSL_CTX_free(ctx_);
}

void SstpTestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The destructor has already gone through clientFds_, so a connection registered now would
    // never be shut down and its worker could block the join.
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
        // Connections run at the same time on one shared script_, so a script must lock whatever
        // it shares between calls.
        script_(peer);
      }
      SSL_free(ssl);
      {
        std::lock_guard inner(mu_);
        // Taken off the list before the close: a closed number may be reused, and the destructor
        // would then shut down some other descriptor.
        std::erase(clientFds_, fd);
      }
      ::close(fd);
    });
  }
}

// ---- a whole call, with one misbehaviour ----

namespace {

constexpr uint16_t kLcp = 0xC021, kChap = 0xC223, kIpcp = 0x8021;

std::vector<uint8_t> pppFrame(uint16_t protocol, uint8_t code, uint8_t id, const std::vector<uint8_t>& data) {
  // Counts code, id, the length field and the data, but not address, control and protocol; a frame
  // without data has 4 here.
  const size_t length = 4 + data.size();
  std::vector<uint8_t> f = {0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol),
                            code, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

struct PppIn {
  uint16_t protocol = 0;
  uint8_t code = 0, id = 0;
  std::vector<uint8_t> data;
};

std::optional<PppIn> parsePpp(const std::vector<uint8_t>& frame) {
  // Address and control may be left out. For FF 03 C0 21 01 01 00 04 at is 2, the length is 4 and
  // 2 + 2 + 4 is just the frame's size, with no data.
  size_t at = frame.size() >= 2 && frame[0] == 0xFF && frame[1] == 0x03 ? 2 : 0;
  if (frame.size() < at + 6) return std::nullopt;
  PppIn p;
  p.protocol = static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
  p.code = frame[at + 2];
  p.id = frame[at + 3];
  const size_t length = static_cast<size_t>(frame[at + 4] << 8 | frame[at + 5]);
  // A length past the end is refused, while bytes beyond it are ignored as padding.
  if (length < 4 || at + 2 + length > frame.size()) return std::nullopt;
  p.data.assign(frame.begin() + static_cast<long>(at) + 6, frame.begin() + static_cast<long>(at + 2 + length));
  return p;
}

}  // namespace

ScriptedSstpCallServer::ScriptedSstpCallServer(Misbehaviour how, std::string password)
    : how_(how), password_(std::move(password)) {}

SstpTestServer::Script ScriptedSstpCallServer::script() {
  // The lambda keeps a bare `this`, so this object must outlive the server that runs the script.
  return [this](SstpPeer& peer) {
    CallRecord record;
    run(peer, record);
    record.closeNotify = peer.closeNotifyReceived();
    // run() has several early returns, and a record is filed after each of them. Records stand in
    // the order the calls ended, not began.
    std::lock_guard lock(mu_);
    records_.push_back(record);
  };
}

std::vector<CallRecord> ScriptedSstpCallServer::records() {
  std::lock_guard lock(mu_);
  return records_;
}

void ScriptedSstpCallServer::run(SstpPeer& peer, CallRecord& rec) {
  if (peer.readRequestHead().empty()) return;
  if (how_ == Misbehaviour::GarbageHttpAnswer) {
    // No space and no line feed before the end, so the client reads one line.
    std::vector<uint8_t> junk;
    for (int i = 0; i < 300; ++i) {
      // 37 is odd, so 256 steps pass through every byte value once: 11, 48, 85 and so on.
      auto b = static_cast<uint8_t>((i * 37 + 11) & 0xFF);
      if (b == 0x0A || b == 0x20) b = 0x7F;
      junk.push_back(b);
    }
    junk.push_back('\r');
    junk.push_back('\n');
    peer.write(junk);
    while (peer.readPacket()) {
    }
    return;
  }
  peer.write(SstpPeer::httpOk(kTestIdentityWord));
  if (how_ == Misbehaviour::CallConnectNak) {
    // The request and the one sent again with its protocol attribute.
    while (peer.readControl(1)) peer.write(SstpPeer::control(3));
    return;
  }
  if (!peer.readControl(1)) return;
  if (how_ == Misbehaviour::EchoRequestForCallConnect) {
    peer.write(SstpPeer::control(8));
    while (peer.readPacket()) {
    }
    return;
  }
  // Type 2 accepts the call and the client confirms with type 4; a client that leaves in between
  // has callConnected false.
  peer.write(SstpPeer::control(2));
  if (!peer.readControl(4)) return;
  rec.callConnected = true;

  if (how_ == Misbehaviour::OversizeFrameBeforeLcp) {
    // 4091 bytes of frame and 4 of header make 4095, the most a 12-bit length can say. Protocol
    // 0x1234 and the 0xAB fill are what case 8 of the LCP switch looks for in the client's
    // Protocol-Reject.
    std::vector<uint8_t> frame = {0xFF, 0x03, 0x12, 0x34};
    frame.resize(4091, 0xAB);
    peer.write(SstpPeer::data(frame));
  }
  // Options as type, length, value: 01 04 05DC asks for an MRU of 1500, and 03 05 C223 81 for
  // MS-CHAPv2. The PAP variant asks for C023 instead.
  std::vector<uint8_t> ownLcp = {0x01, 0x04, 0x05, 0xDC, 0x03, 0x05, 0xC2, 0x23, 0x81};
  if (how_ == Misbehaviour::PapOnly) ownLcp = {0x01, 0x04, 0x05, 0xDC, 0x03, 0x04, 0xC0, 0x23};
  if (how_ == Misbehaviour::MsChapV2OfferedTwice) ownLcp.insert(ownLcp.end(), {0x03, 0x05, 0xC2, 0x23, 0x81});
  // An LCP Protocol-Reject of the client's packet `in`: its protocol, then
  // the rejected packet from its code on.
  auto protocolReject = [&peer](uint16_t protocol, uint8_t code, uint8_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> rejected = pppFrame(protocol, code, id, data);
    rejected.erase(rejected.begin(), rejected.begin() + 2);  // address and control
    peer.write(SstpPeer::data(pppFrame(kLcp, 8, 0x51, rejected)));
  };
  if (how_ != Misbehaviour::SilentAfterCall) peer.write(SstpPeer::data(pppFrame(kLcp, 1, 1, ownLcp)));

  // These same bytes go out in the challenge and into the check of the response, so the two uses
  // must stay in step.
  const std::vector<uint8_t> challenge = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  bool clientLcpAcked = false, ownLcpAcked = false, challengeSent = false;
  bool clientIpcpAcked = false, ownIpcpAcked = false;
  uint8_t nakRound = 0;
  // Closes with the TLS close alert and reads on, so that what the client
  // still writes meets no reset.
  auto hangUp = [&peer] {
    peer.closeTls();
    while (peer.readPacket()) {
    }
  };
  while (auto packet = peer.readPacket()) {
    // Looked at only when a packet arrives, so the hang-up waits for the client's next one.
    if (hangUp_) return hangUp();
    if (packet->control) {
      if (packet->type == 6) rec.callDisconnect = true;
      // The misbehaviours after set-up wait for an echo request (type 8) that follows negotiation;
      // without one from the client they do not happen.
      if (packet->type == 8 && how_ == Misbehaviour::CloseAfterSetup && rec.negotiated) return hangUp();
      if (packet->type == 8 && how_ == Misbehaviour::CutAfterSetup && rec.negotiated) return peer.cutTcp();
      if (packet->type == 8 && rec.negotiated &&
          (how_ == Misbehaviour::CallDisconnectAfterSetup || how_ == Misbehaviour::CallAbortAfterSetup)) {
        peer.write(SstpPeer::control(how_ == Misbehaviour::CallAbortAfterSetup ? 5 : 6));
        continue;
      }
      const bool echoesUnanswered = how_ == Misbehaviour::SilentAfterCall || how_ == Misbehaviour::NoSstpEchoAnswer ||
                                    (how_ == Misbehaviour::SilentAfterSetup && rec.negotiated);
      if (packet->type == 8 && !echoesUnanswered) peer.write(SstpPeer::control(9, packet->body));
      // The echo has been answered just above, so the client sees a live link that then asks to
      // terminate.
      if (packet->type == 8 && how_ == Misbehaviour::TerminateAfterSetup && rec.negotiated) {
        const std::string why = kTerminateReason;
        peer.write(SstpPeer::data(pppFrame(kLcp, 5, 0x42, std::vector<uint8_t>(why.begin(), why.end()))));
      }
      continue;
    }
    if (how_ == Misbehaviour::SilentAfterCall) continue;
    auto in = parsePpp(packet->body);
    if (!in) {
      // Noted but not fatal: the call goes on and the test finds the flag in the record.
      rec.framingError = true;
      continue;
    }
    if (in->protocol == kLcp) {
      switch (in->code) {
        case 1:
          // Whatever the client asks for is accepted; an Ack has to return the same id and
          // options.
          peer.write(SstpPeer::data(pppFrame(kLcp, 2, in->id, in->data)));
          clientLcpAcked = true;
          break;
        case 2:
          ownLcpAcked = true;
          break;
        case 3:
          // A server that knows only PAP insists on it.
          if (how_ == Misbehaviour::PapOnly)
            peer.write(SstpPeer::data(pppFrame(kLcp, 1, static_cast<uint8_t>(in->id + 1), ownLcp)));
          break;
        case 5:
          rec.lcpTerminateRequest = true;
          peer.write(SstpPeer::data(pppFrame(kLcp, 6, in->id, {})));
          break;
        case 8:
          rec.protocolRejectPacket = packet->raw.size();
          // The data begins with the rejected protocol. A client may shorten the rest, so only its
          // content is checked here; protocolRejectPacket has the size, SSTP header included.
          rec.protocolRejectWellFormed = in->data.size() >= 2 && in->data[0] == 0x12 && in->data[1] == 0x34 &&
                                         std::all_of(in->data.begin() + 2, in->data.end(),
                                                     [](uint8_t b) { return b == 0xAB; });
          break;
        case 9:
          if (how_ == Misbehaviour::SilentAfterSetup && rec.negotiated) break;
          peer.write(SstpPeer::data(pppFrame(kLcp, 10, in->id, {0x01, 0x02, 0x03, 0x04})));
          break;
        default:
          break;
      }
      // Authentication waits until both directions of LCP are acknowledged, in whichever order
      // that happens; challengeSent keeps a repeated Ack from starting it again.
      if (clientLcpAcked && ownLcpAcked && !challengeSent && how_ != Misbehaviour::PapOnly) {
        std::vector<uint8_t> c = {16};
        c.insert(c.end(), challenge.begin(), challenge.end());
        for (char ch : std::string("test-server")) c.push_back(static_cast<uint8_t>(ch));
        peer.write(SstpPeer::data(pppFrame(kChap, 1, 7, c)));
        challengeSent = true;
      }
      continue;
    }
    if (in->protocol == kChap && in->code == 2) {
      if (how_ == Misbehaviour::SilentInAuthentication) continue;
      if (how_ == Misbehaviour::ProtocolRejectsChap) {
        protocolReject(kChap, in->code, in->id, in->data);
        continue;
      }
      if (how_ == Misbehaviour::CallDisconnectInAuth) {
        peer.write(SstpPeer::control(6));
        continue;
      }
      if (how_ == Misbehaviour::CallAbortInAuth) {
        peer.write(SstpPeer::control(5));
        continue;
      }
      const auto& d = in->data;
      // One size byte, 16 of peer challenge, 8 reserved, 24 of NT response and one of flags make
      // 50; the user name takes the rest.
      if (d.size() < 50) continue;
      std::vector<uint8_t> peerChallenge(d.begin() + 1, d.begin() + 17);
      std::vector<uint8_t> nt(d.begin() + 25, d.begin() + 49);
      std::string user(d.begin() + 50, d.end());
      auto want = vpncore::NTResponse(challenge, peerChallenge, user, password_);
      const bool refuse = how_ == Misbehaviour::WrongPassword || how_ == Misbehaviour::ChapFailureThenHangUp;
      // A response that could not be computed counts as wrong, and the two refusing misbehaviours
      // say no even to the right password.
      if (!want || *want != nt || refuse) {
        const std::string msg = "E=691 R=0 V=3";
        peer.write(SstpPeer::data(pppFrame(kChap, 4, in->id, std::vector<uint8_t>(msg.begin(), msg.end()))));
        // Returning lets the worker close the socket with no close alert sent.
        if (how_ == Misbehaviour::ChapFailureThenHangUp) return;
        continue;
      }
      // The zeros have the length of a real answer, 40 hex digits, so the client has to compare
      // the value to notice.
      std::string success = "S=" + std::string(40, '0');
      if (how_ != Misbehaviour::BadAuthenticator)
        success = *vpncore::AuthenticatorResponse(password_, nt, peerChallenge, challenge, user);
      peer.write(SstpPeer::data(pppFrame(kChap, 3, in->id, std::vector<uint8_t>(success.begin(), success.end()))));
      if (how_ == Misbehaviour::TerminateAfterChapSuccess) {
        const std::string why = kTerminateReason;
        peer.write(SstpPeer::data(pppFrame(kLcp, 5, 0x42, std::vector<uint8_t>(why.begin(), why.end()))));
        continue;
      }
      // The server's own IPCP request follows success at once, without waiting for the client's.
      if (how_ != Misbehaviour::BadAuthenticator && how_ != Misbehaviour::ProtocolRejectsIpcp &&
          how_ != Misbehaviour::SilentInIpcp)
        peer.write(SstpPeer::data(pppFrame(kIpcp, 1, 1, {0x03, 0x06, 0xC0, 0xA8, 0x1E, 0x01})));
      continue;
    }
    if (in->protocol == kIpcp) {
      if (how_ == Misbehaviour::SilentInIpcp) continue;
      if (how_ == Misbehaviour::ProtocolRejectsIpcp) {
        protocolReject(kIpcp, in->code, in->id, in->data);
        continue;
      }
      if (in->code == 2) ownIpcpAcked = true;
      if (in->code == 1) {
        // Options: type, length, four address bytes each.
        bool zero = false;
        std::vector<uint8_t> nak;
        // Steps by each option's own length, but by at least 2, so that a length of 0 or 1 cannot
        // stall the loop.
        for (size_t at = 0; at + 6 <= in->data.size(); at += in->data[at + 1] < 2 ? 2 : in->data[at + 1]) {
          const uint8_t type = in->data[at];
          const bool unset = in->data[at + 2] == 0 && in->data[at + 3] == 0 && in->data[at + 4] == 0 &&
                             in->data[at + 5] == 0;
          if (type == 3 && unset) zero = true;
          // The first Nak offers an address ending in 10, the next one 11, so no two rounds in a
          // row agree. The other case offers the address the server claimed for itself.
          const auto offered =
              static_cast<uint8_t>(how_ == Misbehaviour::IpcpServerAddressForClient ? 1 : 10 + nakRound);
          if (type == 3) nak.insert(nak.end(), {0x03, 0x06, 0xC0, 0xA8, 0x1E, offered});
          if (type == 0x81 && how_ == Misbehaviour::IpcpOwnAddressAsDns) {
            nak.insert(nak.end(), {type, 0x06, 0xC0, 0xA8, 0x1E, offered});
          } else if (type == 0x81 || type == 0x83) {
            // The option type doubles as the last byte, so the two name servers differ: 129 for
            // 0x81 and 131 for 0x83.
            nak.insert(nak.end(), {type, 0x06, 0x0A, 0x00, 0x00, type});
          }
        }
        // A client usually asks for zero, gets a Nak ending in 10, asks again with that and is
        // acknowledged. IpcpZeroAddress has the zero itself acknowledged, and IpcpNakForever never
        // gets past this branch.
        if (how_ == Misbehaviour::IpcpNakForever || (zero && how_ != Misbehaviour::IpcpZeroAddress)) {
          ++nakRound;
          peer.write(SstpPeer::data(pppFrame(kIpcp, 3, in->id, nak)));
        } else {
          peer.write(SstpPeer::data(pppFrame(kIpcp, 2, in->id, in->data)));
          // An acknowledged zero address does not count, so that call is never marked negotiated
          // unless a later request carries a real one.
          clientIpcpAcked = !zero;
        }
      }
      // Both directions must be acknowledged. The flag is not cleared again, and the misbehaviours
      // after set-up depend on it.
      if (clientIpcpAcked && ownIpcpAcked) rec.negotiated = true;
    }
  }
}

}  // namespace tessaro::fakes
