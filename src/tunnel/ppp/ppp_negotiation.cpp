/*
 * Drives the stages of the PPP state machine and turns a peer's goodbye into an error whose reason
 * can be read back later. Nothing is sent from here: each step collects frames, log lines and a
 * possible fatal error in a PPPStep for the caller to carry out. start() opens LCP, handle()
 * passes each packet to the handler of its protocol, and startIPCP() opens the last stage.
 * startIPCP() checks only for a stop, so the caller must first have seen the earlier stages
 * complete.
 */
#include "tunnel/ppp/ppp_negotiation.h"

#include <algorithm>

#include "base/log.h"

namespace tessaro {

const Error errIPCPRestartRequiresReconnect =
    Error::Sentinel("peer restarted IPCP after it opened; reconnect the SSTP session");
const Error errCHAPBadAuthenticator =
    Error::Sentinel("CHAP server authenticator response mismatch; the server did not prove the password");
const Error errCHAPAuthenticationFailed = Error::Sentinel("CHAP authentication failed");
const Error errPeerTerminatedPPP = Error::Sentinel("peer terminated PPP negotiation");

namespace {

// Enough for any sentence a server gives as its reason.
constexpr size_t kMaxPeerReason = 200;

const std::string& terminatedText() { return errPeerTerminatedPPP.message(); }

}  // namespace

// The limit counts raw bytes before quoting: 250 bytes of data give the first 200 in quotes, with
// the dots after the closing quote. peerTerminationReason() cuts this text apart again, so the
// sentinel's text and the two-character separator must stay in front.
Error peerTerminatedError(std::span<const uint8_t> data) {
  if (data.empty()) return Error::WithCauses(terminatedText(), {errPeerTerminatedPPP});
  std::string reason(data.begin(), data.begin() + static_cast<long>(std::min(data.size(), kMaxPeerReason)));
  std::string quoted = Sprintf("%q", reason);
  if (data.size() > kMaxPeerReason) quoted += "...";
  return Error::WithCauses(terminatedText() + ": " + quoted, {errPeerTerminatedPPP});
}

std::optional<std::string> peerTerminationReason(const Error& err) {
  if (!err) return std::nullopt;
  // Only the error directly above the sentinel carries the reason in its message, so direct causes
  // are checked before descending into wrapped errors.
  for (const Error& cause : err.causes()) {
    if (cause.sameAs(errPeerTerminatedPPP)) {
      const std::string& text = err.message();
      if (text.size() > terminatedText().size() + 2) return text.substr(terminatedText().size() + 2);
      return std::string();
    }
  }
  for (const Error& cause : err.causes())
    if (auto reason = peerTerminationReason(cause)) return reason;
  return std::nullopt;
}

PPPNegotiation::PPPNegotiation(Settings settings)
    : settings_(std::move(settings)), magicNumber_(settings_.magicNumber) {}

const Translator& PPPNegotiation::translator() const {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const Translator english("en");
  return settings_.translator ? *settings_.translator : english;
}

void PPPNegotiation::send(PPPStep& step, const PPPPacket& p) const { step.frames.push_back(buildPPPFrame(p)); }

PPPStep PPPNegotiation::start(MonoTime now) {
  PPPStep step;
  if (started_ || stopped_) {
    step.fatal = Error::New("PPP negotiation already started or stopped");
    return step;
  }
  started_ = true;
  lcpState_ = PPPStateRequestSent;
  // With a 30 s timeout, a start at 100 s must finish LCP by 130 s.
  stageDeadline_ = now + settings_.stageTimeout;
  phase_ = PPPPhaseEstablish;
  sendLCPRequest(step);
  return step;
}

PPPStep PPPNegotiation::startIPCP(MonoTime now) {
  PPPStep step;
  if (stopped_) {
    step.fatal = Error::New("PPP negotiation stopped");
    return step;
  }
  phase_ = PPPPhaseNetwork;
  stageDeadline_ = now + settings_.stageTimeout;
  sendIPCPRequest({0x03, 0x06, 0, 0, 0, 0, 0x81, 0x06, 0, 0, 0, 0, 0x83, 0x06, 0, 0, 0, 0}, step);
  return step;
}

PPPStep PPPNegotiation::handle(const PPPPacket& packet, MonoTime now) {
  PPPStep step;
  log(step, LevelDebug, "PPP", "<<< 处理PPP包: Protocol=0x%04x, Code=%d, ID=%d", packet.Protocol, packet.Code,
      packet.ID);
  PPPStep result;
  switch (packet.Protocol) {
    case PPP_PROTOCOL_IPCP:
      result = handleIPCP(packet);
      break;
    case PPP_PROTOCOL_LCP:
      result = handleLCP(packet, now);
      break;
    case PPP_PROTOCOL_CHAP:
      result = handleCHAP(packet);
      break;
    default:
      log(step, LevelDebug, "PPP", "<<< 未知的PPP协议: 0x%04x", packet.Protocol);
      return step;
  }
  // Appended, so the receipt line above stays ahead of the handler's own lines.
  step.logs.insert(step.logs.end(), result.logs.begin(), result.logs.end());
  step.frames = std::move(result.frames);
  step.fatal = result.fatal;
  if (step.fatal) phase_ = PPPPhaseDead;
  return step;
}

// started_ stays set, so a stopped engine cannot be started again.
void PPPNegotiation::stop() {
  stopped_ = true;
  resetIPCP();
  lastIPCPRequestID_ = 0;
  lastPeerIPCPRequestID_ = 0;
  localIP_.reset();
  remoteIP_.reset();
  primaryDNS_.reset();
  secondaryDNS_.reset();
  expectedAuthenticator_.clear();
  lcpState_ = authState_ = ipcpState_ = PPPStateClosed;
  phase_ = PPPPhaseDead;
}

// Primary comes first; if only the secondary is known, it takes index 0.
std::vector<IPv4Addr> PPPNegotiation::dnsServers() const {
  std::vector<IPv4Addr> out;
  if (primaryDNS_) out.push_back(*primaryDNS_);
  if (secondaryDNS_) out.push_back(*secondaryDNS_);
  return out;
}

}  // namespace tessaro
