// LCP of the PPP negotiation (see ppp_negotiation.h).
#include <algorithm>

#include "base/log.h"
#include "runtime/context.h"
#include "tunnel/ppp/ppp_negotiation.h"

namespace tessaro {

namespace {

// Options whose acknowledgement would commit the client to something it
// cannot do: multilink framing, callback, link-quality reports, other FCS
// or padding schemes, numbered mode, compound frames.
bool cannotHonour(uint8_t type) {
  switch (type) {
    case LCP_OPTION_QUALITY_PROTOCOL:
    case 9:   // FCS-Alternatives
    case 10:  // Self-Describing-Padding
    case 11:  // Numbered-Mode
    case 13:  // Callback
    case 15:  // Compound-Frames
    case 17:  // Multilink MRRU
    case 18:  // Multilink Short-Sequence-Number-Header-Format
    case 22:  // Multilink-Plus-Procedure
    case 26:  // Multilink Header Format
      return true;
    default:
      return false;
  }
}

const std::vector<uint8_t> kMSCHAPv2Option = {LCP_OPTION_AUTH_PROTOCOL, 5, 0xC2, 0x23, CHAP_MSV2};

}  // namespace

void PPPNegotiation::sendLCPRequest(PPPStep& step) {
  ++lastRequestID_;
  std::vector<uint8_t> options;
  if (mruInRequest_) {
    options.insert(options.end(), {LCP_OPTION_MRU, 4});
    appendBE16(options, requestMRU_);
  }
  if (magicInRequest_) {
    options.insert(options.end(), {LCP_OPTION_MAGIC_NUMBER, 6});
    appendBE32(options, magicNumber_);
  }
  lastLCPOptions_ = options;
  clientConfigAcked_ = false;
  log(step, LevelDebug, "PPP", "发送LCP请求 ID=%d", lastRequestID_);
  send(step, PPPPacket::make(PPP_PROTOCOL_LCP, PPP_CODE_CONFIGURE_REQUEST, lastRequestID_, std::move(options)));
}

PPPStep PPPNegotiation::handleLCP(const PPPPacket& p, MonoTime now) {
  PPPStep step;
  if (stopped_) {
    step.fatal = ErrContextCanceled;
    return step;
  }
  if (!p.lengthMatches()) {
    step.fatal = Error::New("malformed LCP packet length");
    return step;
  }
  switch (p.Code) {
    case PPP_CODE_CONFIGURE_REQUEST:
      handleLCPConfigureRequest(p, now, step);
      break;
    case PPP_CODE_CONFIGURE_ACK:
      if (p.ID == lastRequestID_ && p.Data == lastLCPOptions_ && !clientConfigAcked_) {
        clientConfigAcked_ = true;
        maybeCompleteLCP(now);
      }
      break;
    case PPP_CODE_CONFIGURE_NAK:
    case PPP_CODE_CONFIGURE_REJECT:
      if (p.ID == lastRequestID_ && lcpState_ != PPPStateOpened && !clientConfigAcked_) handleLCPNakOrReject(p, step);
      break;
    case PPP_CODE_TERMINATE_REQUEST:
      step.fatal = peerTerminatedError(p.Data);
      log(step, LevelInfo, "PPP", "<<< LCP Terminate-Request ID=%d: %s", p.ID, step.fatal.message());
      send(step, PPPPacket::make(PPP_PROTOCOL_LCP, PPP_CODE_TERMINATE_ACK, p.ID, p.Data));
      break;
    case PPP_CODE_PROTOCOL_REJECT:
      // Ignored as the link goes on, but remembered: a stage that then
      // never completes failed because the server refused its protocol.
      if (p.Data.size() >= 2) {
        const uint16_t protocol = readBE16(p.Data, 0);
        log(step, LevelDebug, "PPP", "<<< LCP Protocol-Reject ID=%d: protocol 0x%04x", p.ID, protocol);
        if (!protocolRejected(protocol)) rejectedProtocols_.push_back(protocol);
      }
      break;
    case PPP_CODE_ECHO_REQUEST: {
      log(step, LevelDebug, "PPP", "<<< 处理LCP Echo-Request，ID=%d", p.ID);
      std::vector<uint8_t> data;
      appendBE32(data, echoMagicNumber());
      log(step, LevelDebug, "PPP", ">>> 发送LCP Echo-Reply，ID=%d (Magic: 0x%08X)", p.ID, echoMagicNumber());
      send(step, PPPPacket::make(PPP_PROTOCOL_LCP, PPP_CODE_ECHO_REPLY, p.ID, std::move(data)));
      break;
    }
    default:
      break;
  }
  return step;
}

void PPPNegotiation::handleLCPConfigureRequest(const PPPPacket& p, MonoTime now, PPPStep& step) {
  auto options = splitPPPOptions(p.Data);
  if (!options) {
    step.fatal = Error::New("malformed LCP option");
    return;
  }
  uint16_t auth = 0;
  bool sawAuth = false;
  bool wantsOtherAuth = false;
  std::vector<PPPOption> rejected;
  for (const auto& o : *options) {
    if (o.type == LCP_OPTION_AUTH_PROTOCOL) {
      if (sawAuth) {
        // Even two MS-CHAPv2 options: the request itself is malformed.
        step.fatal = Translator("en").errorf("ppp.lcp_request_repeats_auth_option", {});
        return;
      }
      sawAuth = true;
      if (o.bytes == kMSCHAPv2Option) auth = PPP_PROTOCOL_CHAP;
      else wantsOtherAuth = true;
    } else if (cannotHonour(o.type)) {
      rejected.push_back(o);
    }
  }
  if (lcpState_ == PPPStateOpened) {
    // A request after the link opened is acknowledged again as long as it
    // keeps the authentication that was agreed; nothing is renegotiated.
    if (wantsOtherAuth) {
      step.fatal = Translator("en").errorf("ppp.lcp_auth_protocol_unsupported", {});
      return;
    }
    if (auth != authProtocol_) {
      step.fatal = Error::New("peer changed authentication after LCP opened");
      return;
    }
  }
  if (!rejected.empty() && lcpState_ != PPPStateOpened) {
    log(step, LevelDebug, "PPP", ">>> LCP Configure-Reject ID=%d (%d options)", p.ID, rejected.size());
    send(step, PPPPacket::make(PPP_PROTOCOL_LCP, PPP_CODE_CONFIGURE_REJECT, p.ID, joinPPPOptions(rejected)));
    return;
  }
  if (wantsOtherAuth) {
    if (++authNakRounds_ > kMaxAuthNakRounds) {
      step.fatal = Translator("en").errorf("ppp.lcp_auth_protocol_unsupported", {});
      return;
    }
    log(step, LevelDebug, "PPP", ">>> LCP Configure-Nak ID=%d: proposing MS-CHAPv2", p.ID);
    send(step, PPPPacket::make(PPP_PROTOCOL_LCP, PPP_CODE_CONFIGURE_NAK, p.ID, kMSCHAPv2Option));
    return;
  }
  send(step, PPPPacket::make(PPP_PROTOCOL_LCP, PPP_CODE_CONFIGURE_ACK, p.ID, p.Data));
  authProtocol_ = auth;
  serverConfigAcked_ = true;
  maybeCompleteLCP(now);
}

void PPPNegotiation::handleLCPNakOrReject(const PPPPacket& p, PPPStep& step) {
  const Error refused = Errorf("peer rejected LCP configuration (code %d)", p.Code);
  auto options = splitPPPOptions(p.Data);
  if (!options || options->empty() || ++lcpRequestRounds_ > kMaxLCPRequestRounds) {
    step.fatal = refused;
    return;
  }
  for (const auto& o : *options) {
    bool mru = o.type == LCP_OPTION_MRU && mruInRequest_;
    bool magic = o.type == LCP_OPTION_MAGIC_NUMBER && magicInRequest_;
    if (p.Code == PPP_CODE_CONFIGURE_REJECT) {
      // A Reject may only name options of the request; both of the
      // client's options can be left out.
      if (!mru && !magic) {
        step.fatal = refused;
        return;
      }
      if (mru) mruInRequest_ = false;
      if (magic) magicInRequest_ = false;
      continue;
    }
    if (mru && o.bytes.size() == 4) {
      uint16_t suggested = readBE16(o.bytes, 2);
      if (suggested < 576) {
        step.fatal = refused;
        return;
      }
      requestMRU_ = suggested;
    } else if (magic && o.bytes.size() == 6) {
      // A Nak of the magic number hints at a looped-back link: pick another.
      uint8_t fresh[4] = {};
      if (settings_.random && !settings_.random(fresh)) magicNumber_ = readBE32(fresh, 0);
      else ++magicNumber_;
      if (magicNumber_ == 0) magicNumber_ = 1;
    }
    // Options the peer would like the client to ask for are not added.
  }
  log(step, LevelDebug, "PPP", "<<< LCP Configure-%s ID=%d; asking again", p.Code == PPP_CODE_CONFIGURE_NAK ? "Nak" : "Reject",
      p.ID);
  sendLCPRequest(step);
}

void PPPNegotiation::maybeCompleteLCP(MonoTime now) {
  if (lcpState_ == PPPStateOpened) return;
  if (clientConfigAcked_ && serverConfigAcked_) {
    lcpState_ = PPPStateOpened;
    if (authProtocol_ != 0) {
      phase_ = PPPPhaseAuthenticate;
      stageDeadline_ = now + settings_.stageTimeout;
      authState_ = PPPStateRequestSent;
    } else {
      phase_ = PPPPhaseNetwork;
    }
    return;
  }
  lcpState_ = serverConfigAcked_ ? PPPStateAckSent : (clientConfigAcked_ ? PPPStateAckReceived : PPPStateRequestSent);
}

}  // namespace tessaro
