// The control side of PPP as a pure state machine: LCP, MS-CHAPv2 and IPCP
// of one client link. It reads no clock and does no I/O: every call takes
// the packet and `now`, and returns the frames to send (in order), the log
// lines to write and, when the link must end, the fatal error. PPPManager
// (ppp_manager.h) runs it on threads against a live connection; tests drive
// it directly with tables of server frames.
//
// Negotiation follows RFC 1661 where a client must to get through standard
// servers: a Configure-Reject of the client's MRU or Magic-Number makes it
// ask again without them; a peer asking for an authentication protocol
// other than MS-CHAPv2 gets a Configure-Nak proposing MS-CHAPv2 (a bounded
// number of times); options the client cannot honour (multilink, callback,
// link quality reports, alternative framing) are Configure-Rejected.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/i18n.h"
#include "runtime/error.h"
#include "runtime/format.h"
#include "runtime/ipv4.h"
#include "runtime/time.h"
#include "tunnel/ppp/ppp_packet.h"

namespace tessaro {

// The peer restarted IPCP after it opened; the link must be rebuilt.
extern const Error errIPCPRestartRequiresReconnect;
// The server's MS-CHAPv2 Success did not prove knowledge of the password.
extern const Error errCHAPBadAuthenticator;
// The server refused the credentials (CHAP Failure).
extern const Error errCHAPAuthenticationFailed;
// The peer sent an LCP Terminate-Request (already acknowledged).
extern const Error errPeerTerminatedPPP;

// The error a peer's Terminate-Request ends the link with: wraps
// errPeerTerminatedPPP, and names the reason the peer gave in its data,
// quoted and cut to a bounded length (the data is the peer's, not ours).
Error peerTerminatedError(std::span<const uint8_t> data);
// The peer's reason as peerTerminatedError quoted it ("" when it gave
// none), when `err` is or wraps such an error; nullopt otherwise.
std::optional<std::string> peerTerminationReason(const Error& err);

struct PPPLogLine {
  int level = 0;
  std::string category;
  std::string text;
  BilingualText texts;  // the line in each language of the window, when the catalogue wrote it
};

// The outcome of one step, to be carried out in this order: write the log
// lines, send the frames, then (if `fatal` is set) end the link.
struct PPPStep {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<PPPLogLine> logs;
  Error fatal;
};

// Bounds on the RFC 1661 rounds the engine takes part in.
inline constexpr int kMaxLCPRequestRounds = 10;   // own Configure-Requests after Nak/Reject
inline constexpr int kMaxAuthNakRounds = 5;      // Naks of a peer's authentication protocol
inline constexpr int kMaxIPCPRequestRounds = 10; // own IPCP Configure-Requests after Nak/Reject

class PPPNegotiation {
 public:
  struct Settings {
    std::string username;
    std::string password;
    uint32_t magicNumber = 0;
    Duration stageTimeout = std::chrono::seconds(30);
    // Identifiers shared with the session's Protocol-Reject packets.
    std::function<uint8_t()> nextMessageID;
    // Cryptographically secure bytes (peer challenge, new magic numbers).
    std::function<Error(std::span<uint8_t>)> random;
    // Log lines are formatted only when this says their level is written.
    std::function<bool(int level)> logEnabled;
    // The session's language for catalogue lines; null: English. Must
    // outlive the negotiation.
    const Translator* translator = nullptr;
  };

  explicit PPPNegotiation(Settings settings);

  // Starts LCP: the first Configure-Request (MRU 1500, magic number) and
  // the LCP stage deadline. Fails when already started or stopped.
  PPPStep start(MonoTime now);
  // Starts IPCP: the first Configure-Request (address and both DNS servers
  // as 0.0.0.0) and the IPCP stage deadline.
  PPPStep startIPCP(MonoTime now);
  // One received LCP, CHAP or IPCP packet; other protocols are ignored.
  PPPStep handle(const PPPPacket& packet, MonoTime now);
  // Final; clears the negotiated record.
  void stop();

  // "LCP", "authentication" or "IPCP": the stage a wait is in.
  bool lcpComplete() const { return lcpState_ == PPPStateOpened; }
  bool authComplete() const { return authState_ == PPPStateOpened; }
  bool ipcpComplete() const { return negotiationComplete_; }
  std::optional<MonoTime> stageDeadline() const { return stageDeadline_; }
  void clearStageDeadline() { stageDeadline_.reset(); }
  Duration stageTimeout() const { return settings_.stageTimeout; }
  void setStageTimeout(Duration d) { settings_.stageTimeout = d; }

  bool started() const { return started_; }
  bool stopped() const { return stopped_; }
  PPPPhase phase() const { return phase_; }
  PPPState lcpState() const { return lcpState_; }
  PPPState authState() const { return authState_; }
  PPPState ipcpState() const { return ipcpState_; }
  uint16_t authProtocol() const { return authProtocol_; }
  // Whether the peer sent an LCP Protocol-Reject for `protocol`.
  bool protocolRejected(uint16_t protocol) const {
    return std::find(rejectedProtocols_.begin(), rejectedProtocols_.end(), protocol) != rejectedProtocols_.end();
  }
  uint32_t magicNumber() const { return magicNumber_; }
  // The magic number as it goes into Echo-Replies: zero once the peer has
  // rejected the option (RFC 1661 section 6.4).
  uint32_t echoMagicNumber() const { return magicInRequest_ ? magicNumber_ : 0; }
  std::optional<IPv4Addr> localIP() const { return localIP_; }
  std::optional<IPv4Addr> remoteIP() const { return remoteIP_; }
  std::vector<IPv4Addr> dnsServers() const;

 private:
  // LCP
  PPPStep handleLCP(const PPPPacket& p, MonoTime now);
  void handleLCPConfigureRequest(const PPPPacket& p, MonoTime now, PPPStep& step);
  void handleLCPNakOrReject(const PPPPacket& p, PPPStep& step);
  void sendLCPRequest(PPPStep& step);
  void maybeCompleteLCP(MonoTime now);
  // CHAP
  PPPStep handleCHAP(const PPPPacket& p);
  void handleCHAPChallenge(const PPPPacket& p, PPPStep& step);
  // IPCP
  PPPStep handleIPCP(const PPPPacket& p);
  void handleIPCPConfigureRequest(const PPPPacket& p, PPPStep& step);
  void handleIPCPConfigureAck(const PPPPacket& p, PPPStep& step);
  void handleIPCPConfigureNak(const PPPPacket& p, PPPStep& step);
  void handleIPCPConfigureReject(const PPPPacket& p, PPPStep& step);
  void sendIPCPRequest(std::vector<uint8_t> options, PPPStep& step);
  void completeIPCP();
  void resetIPCP();

  void send(PPPStep& step, const PPPPacket& p) const;
  template <typename... A>
  void log(PPPStep& step, int level, std::string_view category, std::string_view f, const A&... a) const {
    if (settings_.logEnabled && !settings_.logEnabled(level)) return;
    step.logs.push_back({level, std::string(category), Sprintf(f, a...), {}});
  }
  // A catalogue line, in the session's language and in each of the window's.
  template <typename... A>
  void logKey(PPPStep& step, int level, std::string_view category, std::string_view key, const A&... a) const {
    if (settings_.logEnabled && !settings_.logEnabled(level)) return;
    step.logs.push_back({level, std::string(category), translator().Translate(key, a...), bilingualText(key, a...)});
  }
  // The catalogue in the session's language.
  const Translator& translator() const;
  // A name server of the Configure-Ack, or nothing when the server gave
  // none or one the client must not ask (said in a WARN line).
  std::optional<IPv4Addr> ackedNameServer(const PPPPacket& ack, uint8_t type, IPv4Addr local, PPPStep& step) const;

  Settings settings_;
  bool started_ = false;
  bool stopped_ = false;
  PPPPhase phase_ = PPPPhaseDead;
  std::optional<MonoTime> stageDeadline_;

  // LCP
  PPPState lcpState_ = PPPStateInitial;
  uint8_t lastRequestID_ = 0;
  uint32_t magicNumber_ = 0;
  uint16_t requestMRU_ = 1500;
  bool mruInRequest_ = true;
  bool magicInRequest_ = true;
  std::vector<uint8_t> lastLCPOptions_;
  int lcpRequestRounds_ = 0;
  int authNakRounds_ = 0;
  bool clientConfigAcked_ = false;
  bool serverConfigAcked_ = false;
  uint16_t authProtocol_ = 0;
  std::vector<uint16_t> rejectedProtocols_;  // named by the peer's Protocol-Rejects

  // MS-CHAPv2
  PPPState authState_ = PPPStateInitial;
  uint8_t authChallengeID_ = 0;
  bool authResponseSent_ = false;
  std::string expectedAuthenticator_;

  // IPCP
  PPPState ipcpState_ = PPPStateInitial;
  bool negotiationComplete_ = false;
  bool clientIPCPConfigAcked_ = false;
  bool serverIPCPConfigAcked_ = false;
  uint8_t lastIPCPRequestID_ = 0;
  std::vector<uint8_t> lastIPCPRequestOptions_;
  bool ipcpRequestOutstanding_ = false;
  int ipcpRequestRounds_ = 0;
  uint8_t lastPeerIPCPRequestID_ = 0;
  std::vector<uint8_t> lastPeerIPCPOptions_;
  bool hasPeerIPCPRequest_ = false;
  std::optional<IPv4Addr> localIP_, remoteIP_, primaryDNS_, secondaryDNS_;
};

// Option walks of IPCP, with the texts the negotiation reports.
Result<std::vector<PPPOption>> parseIPCPOptions(std::span<const uint8_t> options);
Result<std::optional<IPv4Addr>> findIPCPIPv4Option(std::span<const uint8_t> options, uint8_t type);

}  // namespace tessaro
