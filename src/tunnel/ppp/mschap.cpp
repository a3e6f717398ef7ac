// MS-CHAPv2 authentication of the PPP negotiation (see ppp_negotiation.h).
#include <array>

#include "base/i18n.h"
#include "base/log.h"
#include "tunnel/ppp/ppp_negotiation.h"
#include "tunnel/ppp/vpncore/mschapv2.h"

namespace tessaro {

// Runs the client side of the CHAP exchange: a Challenge is answered through handleCHAPChallenge,
// which stores the ID and authenticator that a later Success or Failure is checked against. Errors
// are returned in step.fatal, and unknown codes yield an empty step.
PPPStep PPPNegotiation::handleCHAP(const PPPPacket& p) {
  PPPStep step;
  if (lcpState_ != PPPStateOpened || authProtocol_ != PPP_PROTOCOL_CHAP) {
    step.fatal = Error::New("CHAP packet before CHAP was negotiated");
    return step;
  }
  if (!p.lengthMatches()) {
    step.fatal = Error::New("malformed CHAP packet length");
    return step;
  }
  switch (p.Code) {
    case CHAP_CODE_CHALLENGE:
      if (authState_ == PPPStateOpened) {
        step.fatal = Error::New("CHAP reauthentication requires a new PPP session");
        return step;
      }
      handleCHAPChallenge(p, step);
      break;
    case CHAP_CODE_SUCCESS:
    case CHAP_CODE_FAILURE:
      // The ID counts only once a Response has gone out; before that, authChallengeID_ belongs to
      // no challenge.
      if (!authResponseSent_ || p.ID != authChallengeID_) {
        step.fatal = Error::New("CHAP result does not match the authentication challenge");
        return step;
      }
      // Tested ahead of the repeated-Success case, so a Failure with the current ID is fatal even
      // after authentication has opened.
      if (p.Code == CHAP_CODE_FAILURE) {
        step.fatal = Translator("en").errorf("ppp.chap_auth_failed", {errCHAPAuthenticationFailed});
        return step;
      }
      // A repeated Success changes nothing: the phase may already be
      // DataTransfer, and moving it back would stop the data path.
      if (authState_ == PPPStateOpened) return step;
      // Authentication is mutual: the server must prove that it knows the password too. A mismatch
      // returns before the state or phase moves.
      if (!vpncore::authenticatorResponseMatches(p.Data, expectedAuthenticator_)) {
        step.fatal = Translator("en").errorf("ppp.chap_authenticator_mismatch", {errCHAPBadAuthenticator});
        return step;
      }
      expectedAuthenticator_.clear();
      authState_ = PPPStateOpened;
      phase_ = PPPPhaseNetwork;
      log(step, LevelDebug, "PPP", "<<< CHAP Success");
      break;
    default:
      break;
  }
  return step;
}

void PPPNegotiation::handleCHAPChallenge(const PPPPacket& p, PPPStep& step) {
  if (p.Data.empty()) {
    step.fatal = Error::New(TranslateGlobal("ppp.chap_challenge_insufficient_data"));
    return;
  }
  // The first byte is the challenge length, then come 16 challenge bytes and the server name. 17
  // bytes in total is valid and gives an empty name; 22 bytes give a name of 5.
  if (p.Data[0] != 16 || p.Data.size() < 17) {
    step.fatal = Error::New(TranslateGlobal("ppp.chap_challenge_format_error"));
    return;
  }
  std::span<const uint8_t> challenge(p.Data.data() + 1, 16);
  std::string serverName(p.Data.begin() + 17, p.Data.end());
  log(step, LevelDebug, "PPP", "<<< CHAP Challenge: name=%s, challenge_len=%d", serverName, 16);

  std::array<uint8_t, 16> peerChallenge{};
  // Either source reports failure through its Error, and then no Response is sent with the zeroed
  // array.
  Error rnd = settings_.random ? settings_.random(peerChallenge) : vpncore::randomBytes(peerChallenge);
  if (rnd) {
    step.fatal = Errorf("MS-CHAPv2 peer challenge: %w", rnd);
    return;
  }
  auto nt = vpncore::NTResponse(challenge, peerChallenge, settings_.username, settings_.password);
  if (!nt) {
    step.fatal = Errorf("MS-CHAPv2 response: %w", nt.error());
    return;
  }
  // Computed before sending, so a failure here leaves no Response awaiting a result. The peer
  // challenge comes first here, the reverse of the NTResponse call.
  auto expected =
      vpncore::AuthenticatorResponse(settings_.password, *nt, peerChallenge, challenge, settings_.username);
  if (!expected) {
    step.fatal = Errorf("MS-CHAPv2 response: %w", expected.error());
    return;
  }
  log(step, LevelDebug, "PPP", "MS-CHAPv2 Response generated: %d bytes", 49);

  std::vector<uint8_t> data;
  data.reserve(1 + 49 + settings_.username.size());
  // Value length: 16 bytes peer challenge + 8 reserved zeros + 24 NT response + 1 flags = 49. The
  // username follows outside that count.
  data.push_back(49);
  data.insert(data.end(), peerChallenge.begin(), peerChallenge.end());
  data.insert(data.end(), 8, 0);
  data.insert(data.end(), nt->begin(), nt->end());
  data.push_back(0);  // flags
  data.insert(data.end(), settings_.username.begin(), settings_.username.end());
  log(step, LevelDebug, "PPP", ">>> 发送 CHAP Response");
  // Reuses the Challenge's ID, which ties the Response to it.
  send(step, PPPPacket::make(PPP_PROTOCOL_CHAP, CHAP_CODE_RESPONSE, p.ID, std::move(data)));
  // A later Challenge before Success replaces this one: only its identifier
  // and authenticator response count from then on.
  authChallengeID_ = p.ID;
  authResponseSent_ = true;
  expectedAuthenticator_ = std::move(*expected);
}

}  // namespace tessaro
