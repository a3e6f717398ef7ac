// The server side of SSTP over HTTPS, scripted per test: an in-process
// OpenSSL server on 127.0.0.1 with a certificate made at start. It reads and
// writes SSTP with its own encoding, following the protocol's layout (a
// 12-bit length with four reserved bits), never the client's codec, so that
// both cannot share one misreading.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace tessaro {
struct Config;
}

namespace tessaro::fakes {

// A self-signed certificate for "localhost" and 127.0.0.1 (or the subject
// alternative names given, as "DNS:name,IP:address"), in a private
// temporary directory that is removed again.
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& altNames = "DNS:localhost,IP:127.0.0.1");
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  const std::string& certPath() const { return certPath_; }
  const std::string& keyPath() const { return keyPath_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, certPath_, keyPath_;
};

// One accepted client connection, with blocking reads and writes.
class SstpPeer {
 public:
  SstpPeer(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  // The request head up to and including the empty line; "" on failure.
  std::string readRequestHead();
  bool write(const std::vector<uint8_t>& bytes);
  bool write(const std::string& text);
  bool readExact(uint8_t* out, size_t n);

  struct Packet {
    bool control = false;
    uint16_t type = 0;  // control only
    uint16_t attributeCount = 0;
    std::vector<uint8_t> body;  // after the 8-byte (control) or 4-byte (data) header
    std::vector<uint8_t> raw;   // the whole packet
  };
  // The next packet; nullopt at end of stream or on error.
  std::optional<Packet> readPacket();
  // Reads packets until a control message of `type`; nullopt if none came.
  std::optional<Packet> readControl(uint16_t type);
  // Sends the TLS close alert.
  void closeTls();
  // Ends the TCP connection both ways without the TLS close alert, as a
  // server that drops the link does: what the client still writes meets a
  // reset.
  void cutTcp();
  // True once the client's TLS close alert has been read.
  bool closeNotifyReceived() const;

  // Packet builders with the server's own encoding.
  static std::vector<uint8_t> control(uint16_t type, const std::vector<uint8_t>& attributes = {},
                                      uint16_t attributeCount = 0);
  static std::vector<uint8_t> data(const std::vector<uint8_t>& frame);
  static std::string httpOk(const std::string& identityHeader);  // "" = no header line

  SSL* ssl() const { return ssl_; }

 private:
  SSL* ssl_;
  int fd_;
};

class SstpTestServer {
 public:
  using Script = std::function<void(SstpPeer&)>;
  // Runs `script` for every accepted connection, each on its own thread.
  explicit SstpTestServer(Script script);
  ~SstpTestServer();
  uint16_t port() const { return port_; }
  const std::string& certPath() const { return cert_.certPath(); }
  int accepted() const { return accepted_.load(); }
  // Points a client's configuration at this server by name ("localhost"),
  // with its certificate trusted and verified.
  void pointAt(Config& config) const;

 private:
  void acceptLoop();

  TestCertificate cert_;
  Script script_;
  SSL_CTX* ctx_ = nullptr;
  UniqueFd listenFd_;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<std::thread> workers_;
  std::vector<int> clientFds_;
  bool stopping_ = false;
};

// The identity word the client expects by default (the session's setting).
inline constexpr const char* kTestIdentityWord = "HarborNode";

// Ways a server can misbehave during a call; `None` completes the call.
enum class Misbehaviour {
  None,
  GarbageHttpAnswer,         // 300 bytes of binary garbage instead of HTTP
  WrongPassword,             // CHAP Failure whatever the password
  ChapFailureThenHangUp,     // CHAP Failure, then the TCP connection is closed
  BadAuthenticator,          // CHAP Success whose authenticator proves nothing
  PapOnly,                   // LCP demands PAP
  IpcpNakForever,            // every IPCP request is Nak'ed with a new address
  IpcpZeroAddress,           // IPCP acknowledges the address 0.0.0.0
  IpcpOwnAddressAsDns,       // IPCP offers the client's own address as its primary DNS server
  IpcpServerAddressForClient,  // IPCP offers the client the server's own address (192.168.30.1)
  CallDisconnectInAuth,      // Call Disconnect in answer to the CHAP Response
  CallAbortInAuth,           // Call Abort in answer to the CHAP Response
  OversizeFrameBeforeLcp,    // a 4,091-byte frame of an unknown protocol first
  SilentAfterCall,           // completes the call, then never answers again
  NoSstpEchoAnswer,          // never answers an SSTP Echo Request; answers LCP Echo-Requests
  SilentAfterSetup,          // once IPCP is done, answers neither an SSTP nor an LCP Echo-Request
  // Ends every link with an LCP Terminate-Request (kTerminateReason) right
  // after it has answered the first SSTP Echo Request after IPCP, so that a
  // health check of the link passes first.
  TerminateAfterSetup,
  // Closes the connection (with the TLS close alert) in answer to the first
  // SSTP Echo Request after IPCP.
  CloseAfterSetup,
  // Cuts the connection (TCP only, no TLS close alert) in answer to the
  // first SSTP Echo Request after IPCP.
  CutAfterSetup,
  // Answers every Call Connect Request with a Call Connect Nak.
  CallConnectNak,
  // Answers the first SSTP Echo Request after IPCP with a Call Disconnect
  // (or a Call Abort) instead of an Echo Response: every link ends as soon
  // as it is probed.
  CallDisconnectAfterSetup,
  CallAbortAfterSetup,
  // Sends an LCP Terminate-Request (kTerminateReason) right behind its CHAP
  // Success, before IPCP.
  TerminateAfterChapSuccess,
  // Answers the Call Connect Request with an SSTP Echo Request (type 8)
  // instead of an Ack or a Nak.
  EchoRequestForCallConnect,
  // Its LCP Configure-Request offers MS-CHAPv2 twice.
  MsChapV2OfferedTwice,
  // Answers the CHAP Response with an LCP Protocol-Reject of CHAP.
  ProtocolRejectsChap,
  // Answers each IPCP Configure-Request with an LCP Protocol-Reject of IPCP
  // (and sends no IPCP request of its own).
  ProtocolRejectsIpcp,
  // Never answers the CHAP Response: the authentication stage runs out.
  SilentInAuthentication,
  // Answers no IPCP Configure-Request and sends none of its own: the IPCP
  // stage runs out.
  SilentInIpcp,
};

inline constexpr const char* kTerminateReason = "Account disabled by the administrator";

// What the server saw of the client's side of one call.
struct CallRecord {
  bool callConnected = false;        // the client sent Call Connected
  bool negotiated = false;           // IPCP completed both ways
  bool lcpTerminateRequest = false;  // the client sent an LCP Terminate-Request
  bool callDisconnect = false;       // ... an SSTP Call Disconnect
  bool closeNotify = false;          // ... the TLS close alert
  size_t protocolRejectPacket = 0;   // SSTP length of the client's Protocol-Reject
  bool protocolRejectWellFormed = false;
  bool framingError = false;         // a packet the server could not frame
};

// A server that speaks the whole call as a real one does (HTTP answer, Call
// Connect Ack, LCP demanding MS-CHAPv2, the challenge with password check,
// IPCP with a Nak round) and misbehaves in the chosen way. Its script is
// `script()`; each connection adds one record.
class ScriptedSstpCallServer {
 public:
  explicit ScriptedSstpCallServer(Misbehaviour how, std::string password = "s3cret-pass");
  SstpTestServer::Script script();
  std::vector<CallRecord> records();
  // From now on every call closes its connection (with the TLS close
  // alert) at the next packet it reads.
  void hangUp() { hangUp_ = true; }

 private:
  void run(SstpPeer& peer, CallRecord& record);
  Misbehaviour how_;
  std::atomic<bool> hangUp_{false};
  std::string password_;
  std::mutex mu_;
  std::vector<CallRecord> records_;
};

}  // namespace tessaro::fakes
