// IPCP of the PPP negotiation (see ppp_negotiation.h).
#include <algorithm>

#include "base/i18n.h"
#include "base/log.h"
#include "tunnel/ppp/ppp_negotiation.h"

namespace tessaro {

namespace {

// Agrees the IP addresses and name servers of a PPP link, driven by the packets that arrive.
// handleIPCP screens a packet and passes it to the handler for its code, which puts replies, log
// lines or a fatal error into the PPPStep it returns. The two directions are acknowledged
// separately, and completeIPCP opens the link once both flags are set, in whichever order. Nak and
// Reject edit the options last sent and go back through sendIPCPRequest, which limits the number
// of rounds.
bool isIPv4Option(uint8_t type) {
  return type == IPCP_OPTION_IP_ADDRESS || type == IPCP_OPTION_PRIMARY_DNS || type == IPCP_OPTION_SECONDARY_DNS;
}

// The walk's header and length checks, shared by both walks.
Result<std::vector<std::pair<size_t, size_t>>> walkIPCP(std::span<const uint8_t> options) {
  // Collects pairs of offset and length, where the length includes the two header bytes. For 03 06
  // 0A 00 00 02 81 06 08 08 08 08 the result is (0, 6) and (6, 6). Empty input gives an empty
  // list.
  std::vector<std::pair<size_t, size_t>> out;
  size_t at = 0;
  while (at < options.size()) {
    size_t left = options.size() - at;
    if (left < 2) return Fail(Error::New("truncated IPCP option header"));
    size_t len = options[at + 1];
    // A length of 0 would keep the walk on the same spot forever, and one beyond the remaining
    // bytes would make callers read past the end.
    if (len < 2 || len > left) return Fail(Errorf("invalid IPCP option length %d for %d remaining bytes", len, left));
    out.emplace_back(at, len);
    at += len;
  }
  return out;
}

std::optional<IPv4Addr> usable(const Result<std::optional<IPv4Addr>>& r) {
  if (!r || !*r || (*r)->isUnspecified()) return std::nullopt;
  return **r;
}

// What makes an address unfit to be either end of the link or a name
// server: "" when nothing does. The zero network (0.0.0.0/8) names "this
// host" and is never a source or a destination on a wire; 240.0.0.0/4 is
// reserved for future use and no network routes it. Link-local addresses
// are fit: a server without an address pool hands out 169.254.0.0/16.
const char* unfitKind(IPv4Addr a) {
  if ((a.value >> 24) == 0) return "zero-network";
  if (a.isLoopback()) return "loopback";
  if (a.isMulticast()) return "multicast";
  if (a.isBroadcast()) return "broadcast";
  if ((a.value >> 28) == 0xF) return "reserved";
  return "";
}

}  // namespace

// The strict reading: an IPv4 option must be 6 bytes long and appear once. Options of other types
// are kept unjudged. Each result holds the whole option with its header, so Reject can compare
// bytes and a new request can be joined from the pieces.
Result<std::vector<PPPOption>> parseIPCPOptions(std::span<const uint8_t> options) {
  auto walk = walkIPCP(options);
  if (!walk) return Fail(walk.error());
  std::vector<PPPOption> out;
  bool seen[3] = {false, false, false};
  for (auto [at, len] : *walk) {
    uint8_t type = options[at];
    if (isIPv4Option(type)) {
      if (len != 6) return Fail(Errorf("invalid IPCP IPv4 option length %d", len));
      int slot = type == IPCP_OPTION_IP_ADDRESS ? 0 : (type == IPCP_OPTION_PRIMARY_DNS ? 1 : 2);
      if (seen[slot]) return Fail(Errorf("duplicate IPCP IPv4 option %d", type));
      seen[slot] = true;
    }
    PPPOption o;
    o.type = type;
    o.bytes.assign(options.begin() + at, options.begin() + at + len);
    out.push_back(std::move(o));
  }
  return out;
}

// Has three outcomes: an error for a malformed list or a wrong length, an empty optional when the
// type is absent, and otherwise the first match. It does not look for duplicates; parseIPCPOptions
// does.
Result<std::optional<IPv4Addr>> findIPCPIPv4Option(std::span<const uint8_t> options, uint8_t type) {
  auto walk = walkIPCP(options);
  if (!walk) return Fail(walk.error());
  for (auto [at, len] : *walk) {
    if (options[at] != type) continue;
    if (len != 6) return Fail(Errorf("IPCP IPv4 option has length %d, want 6", len));
    // The address follows the type and length bytes, hence the offset of 2.
    return std::optional<IPv4Addr>(IPv4Addr{readBE32(options, at + 2)});
  }
  return std::optional<IPv4Addr>();
}

// Forgets both acknowledgements and the stored requests. The round counter, the last request ID
// and the addresses already learned are left alone.
void PPPNegotiation::resetIPCP() {
  clientIPCPConfigAcked_ = serverIPCPConfigAcked_ = false;
  ipcpRequestOutstanding_ = false;
  lastIPCPRequestOptions_.clear();
  hasPeerIPCPRequest_ = false;
  lastPeerIPCPOptions_.clear();
  negotiationComplete_ = false;
}

void PPPNegotiation::sendIPCPRequest(std::vector<uint8_t> options, PPPStep& step) {
  if (auto walk = parseIPCPOptions(options); !walk) {
    step.fatal = walk.error();
    return;
  }
  // Counts calls, not time: the first request and kMaxIPCPRequestRounds repeats pass, and the next
  // one is fatal. This stops a peer that answers every request with another Nak or Reject.
  if (++ipcpRequestRounds_ > kMaxIPCPRequestRounds + 1) {
    step.fatal = Error::New("peer kept refusing the IPCP configuration");
    return;
  }
  // Without an ID source the last ID is counted up, wrapping from 255 to 0.
  uint8_t id = settings_.nextMessageID ? settings_.nextMessageID() : static_cast<uint8_t>(lastIPCPRequestID_ + 1);
  // A new request makes any earlier Ack worthless, so the client's side is open again until this
  // one is answered.
  clientIPCPConfigAcked_ = false;
  negotiationComplete_ = false;
  lastIPCPRequestID_ = id;
  // Copied before the options are moved into the packet; Ack, Nak and Reject are all judged
  // against this copy.
  lastIPCPRequestOptions_ = options;
  ipcpRequestOutstanding_ = true;
  ipcpState_ = serverIPCPConfigAcked_ ? PPPStateAckSent : PPPStateRequestSent;
  phase_ = PPPPhaseNetwork;
  log(step, LevelDebug, "PPP", ">>> IPCP Configure-Request ID=%d", id);
  send(step, PPPPacket::make(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_REQUEST, id, std::move(options)));
}

PPPStep PPPNegotiation::handleIPCP(const PPPPacket& p) {
  PPPStep step;
  if (stopped_) {
    step.fatal = Error::New("PPP negotiation stopped");
    return step;
  }
  // An authProtocol_ of 0 means no authentication to wait for. Otherwise an early IPCP packet ends
  // the link.
  if (authProtocol_ != 0 && authState_ != PPPStateOpened) {
    step.fatal = Error::New("IPCP received before authentication completed");
    return step;
  }
  // Such an early request is dropped without an answer. The other codes pass, as their handlers
  // check them against the outstanding request.
  if (p.Code == PPP_CODE_CONFIGURE_REQUEST && phase_ != PPPPhaseNetwork && phase_ != PPPPhaseDataTransfer &&
      lcpState_ != PPPStateOpened)
    return step;
  switch (p.Code) {
    case PPP_CODE_CONFIGURE_REQUEST:
      handleIPCPConfigureRequest(p, step);
      break;
    case PPP_CODE_CONFIGURE_ACK:
      handleIPCPConfigureAck(p, step);
      break;
    case PPP_CODE_CONFIGURE_NAK:
      handleIPCPConfigureNak(p, step);
      break;
    case PPP_CODE_CONFIGURE_REJECT:
      handleIPCPConfigureReject(p, step);
      break;
    default:
      break;
  }
  return step;
}

// The peer's request is either acknowledged whole or ends the link; no Nak or Reject is ever sent
// for it.
void PPPNegotiation::handleIPCPConfigureRequest(const PPPPacket& p, PPPStep& step) {
  if (!p.lengthMatches()) {
    step.fatal = Error::New("invalid IPCP Configure-Request length");
    return;
  }
  if (auto walk = parseIPCPOptions(p.Data); !walk) {
    step.fatal = Errorf("parse peer IPCP Configure-Request: %w", walk.error());
    return;
  }
  auto address = findIPCPIPv4Option(p.Data, IPCP_OPTION_IP_ADDRESS);
  if (!address) {
    step.fatal = address.error();
    return;
  }
  // After completion an exact repeat is acknowledged again, since the peer may have missed the
  // first Ack. A different ID or different options mean the peer is starting over, which this link
  // cannot follow.
  if (negotiationComplete_ && !(hasPeerIPCPRequest_ && p.ID == lastPeerIPCPRequestID_ && p.Data == lastPeerIPCPOptions_)) {
    resetIPCP();
    // Set after resetIPCP, this makes handleIPCP refuse every later packet.
    stopped_ = true;
    ipcpState_ = PPPStateStopped;
    phase_ = PPPPhaseDead;
    step.fatal = errIPCPRestartRequiresReconnect;
    return;
  }
  // The server's end becomes the tunnel's destination and the gateway of
  // every route through it. The peer asked for this one address and no
  // other can be proposed in its place, so the link ends unacknowledged.
  // 0.0.0.0 only says the server leaves its address unsaid.
  if (*address && !(*address)->isUnspecified()) {
    if (const char* kind = unfitKind(**address); *kind) {
      step.fatal = Errorf("IPCP Configure-Request did not offer a usable peer IPv4 address: %s is a %s address",
                          (*address)->toString(), std::string(kind));
      return;
    }
    // Both ends of one link cannot share an address: every route through
    // the tunnel would point back at the client itself.
    if (localIP_ && **address == *localIP_) {
      step.fatal = Errorf(
          "IPCP Configure-Request did not offer a usable peer IPv4 address: %s is the client's own address",
          (*address)->toString());
      return;
    }
  }
  // An Ack has to return the request's ID and options unchanged.
  send(step, PPPPacket::make(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_ACK, p.ID, p.Data));
  if (*address && !(*address)->isUnspecified()) remoteIP_ = **address;
  serverIPCPConfigAcked_ = true;
  lastPeerIPCPRequestID_ = p.ID;
  lastPeerIPCPOptions_ = p.Data;
  hasPeerIPCPRequest_ = true;
  completeIPCP();
}

void PPPNegotiation::handleIPCPConfigureAck(const PPPPacket& p, PPPStep& step) {
  // An Ack counts only if it matches the outstanding request in ID and in every option byte. Late,
  // repeated or altered ones are ignored without effect.
  if (!ipcpRequestOutstanding_ || clientIPCPConfigAcked_ || p.ID != lastIPCPRequestID_ || !p.lengthMatches() ||
      p.Data != lastIPCPRequestOptions_)
    return;
  auto local = usable(findIPCPIPv4Option(p.Data, IPCP_OPTION_IP_ADDRESS));
  if (!local) {
    step.fatal = Translator("en").errorf("ppp.ipcp_ack_no_usable_address", {});
    return;
  }
  // The tunnel's device, its routes and the DNS proxy's upstream binding
  // all take this address; one that cannot be a unicast source would
  // leave the host's traffic going nowhere, or to itself.
  if (const char* kind = unfitKind(*local); *kind) {
    step.fatal = Errorf("IPCP ACK did not negotiate a usable local IPv4 address: %s is a %s address",
                        local->toString(), std::string(kind));
    return;
  }
  // The request handler makes the same comparison from its side. Either packet can arrive first,
  // so only both checks together cover both orders.
  if (remoteIP_ && *local == *remoteIP_) {
    step.fatal = Errorf("IPCP ACK did not negotiate a usable local IPv4 address: %s is the server's own address",
                        local->toString());
    return;
  }
  localIP_ = local;
  primaryDNS_ = ackedNameServer(p, IPCP_OPTION_PRIMARY_DNS, *local, step);
  secondaryDNS_ = ackedNameServer(p, IPCP_OPTION_SECONDARY_DNS, *local, step);
  clientIPCPConfigAcked_ = true;
  ipcpRequestOutstanding_ = false;
  completeIPCP();
}

// An unusable name server costs only that server and a warning, while an unusable local address
// ends the link.
std::optional<IPv4Addr> PPPNegotiation::ackedNameServer(const PPPPacket& ack, uint8_t type, IPv4Addr local,
                                                        PPPStep& step) const {
  auto server = usable(findIPCPIPv4Option(ack.Data, type));
  if (!server) return std::nullopt;
  // The DNS proxy answers on loopback and sends its remote queries from
  // the tunnel's address: either as an upstream would have it ask itself.
  if (*server == local || server->isLoopback()) {
    logKey(step, LevelWarn, "PPP", "ppp.ipcp_dns_self", server->toString());
    return std::nullopt;
  }
  if (*unfitKind(*server)) {
    logKey(step, LevelWarn, "PPP", "ppp.ipcp_dns_unfit", server->toString());
    return std::nullopt;
  }
  return server;
}

void PPPNegotiation::handleIPCPConfigureNak(const PPPPacket& p, PPPStep& step) {
  // Parsed before the ID is compared, so a malformed Nak is fatal even when it answers no
  // outstanding request. The Reject handler does the same.
  auto nak = parseIPCPOptions(p.Data);
  if (!nak) {
    std::string text = nak.error().message();
    // Names the packet in the shared parser's message: "truncated IPCP option header" becomes
    // "truncated IPCP Configure-Nak option header".
    if (auto pos = text.find("IPCP"); pos != std::string::npos) text.replace(pos, 4, "IPCP Configure-Nak");
    step.fatal = Error::New(text);
    return;
  }
  if (!ipcpRequestOutstanding_ || p.ID != lastIPCPRequestID_ || !p.lengthMatches()) return;
  auto current = parseIPCPOptions(lastIPCPRequestOptions_);
  if (!current) {
    step.fatal = current.error();
    return;
  }
  for (const auto& o : *nak) {
    if (!isIPv4Option(o.type)) continue;
    auto it = std::find_if(current->begin(), current->end(), [&](const PPPOption& c) { return c.type == o.type; });
    if (it != current->end()) *it = o;
    else current->push_back(o);
  }
  sendIPCPRequest(joinPPPOptions(*current), step);
}

void PPPNegotiation::handleIPCPConfigureReject(const PPPPacket& p, PPPStep& step) {
  auto rejected = parseIPCPOptions(p.Data);
  if (!rejected) {
    step.fatal = rejected.error();
    return;
  }
  if (rejected->empty() || !ipcpRequestOutstanding_ || p.ID != lastIPCPRequestID_ || !p.lengthMatches()) return;
  auto current = parseIPCPOptions(lastIPCPRequestOptions_);
  if (!current) {
    step.fatal = current.error();
    return;
  }
  std::vector<PPPOption> kept;
  size_t consumed = 0;
  bool droppedAddress = false;
  // Walks the request once and matches the rejected options in order, byte for byte. From address,
  // DNS 1, DNS 2 a Reject of DNS 2 keeps the first two.
  for (auto& o : *current) {
    if (consumed < rejected->size() && o.bytes == (*rejected)[consumed].bytes) {
      droppedAddress = droppedAddress || o.type == IPCP_OPTION_IP_ADDRESS;
      ++consumed;
      continue;
    }
    kept.push_back(std::move(o));
  }
  // Leftovers mean the Reject names something not requested, altered or out of order. Rejecting
  // DNS 2 and then DNS 1 matches only one of two, so the packet is ignored.
  if (consumed != rejected->size()) return;
  if (droppedAddress) {
    step.fatal = Error::New("peer rejected required IPCP IP-Address option");
    return;
  }
  sendIPCPRequest(joinPPPOptions(kept), step);
}

// Called after either side is acknowledged. With one side still open it only records which one is
// waiting; with both it opens the link for data.
void PPPNegotiation::completeIPCP() {
  if (stopped_ || negotiationComplete_) return;
  if (!(clientIPCPConfigAcked_ && serverIPCPConfigAcked_)) {
    ipcpState_ = clientIPCPConfigAcked_ ? PPPStateAckReceived
                                        : (serverIPCPConfigAcked_ ? PPPStateAckSent : PPPStateRequestSent);
    return;
  }
  ipcpState_ = PPPStateOpened;
  negotiationComplete_ = true;
  phase_ = PPPPhaseDataTransfer;
}

}  // namespace tessaro
