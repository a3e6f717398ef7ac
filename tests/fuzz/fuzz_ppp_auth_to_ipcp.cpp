// PPP from a hostile server through the client's own negotiation: the
// session's frame dispatch hands each server frame to the PPP manager,
// whose engine answers LCP, authenticates with MS-CHAPv2 and, once
// authenticated, starts IPCP by itself, as StartPPPNegotiation does on a
// live connection. The input is the server's frames, each cut to what one
// SSTP data packet carries. Two kinds of frame are completed as a real
// server completes them, so that the campaign gets past the client's
// random numbers into IPCP: an LCP or IPCP Configure-Ack without options
// acknowledges the client's last request of that protocol (its identifier
// and options), and a CHAP Success whose message is "S=" and 40 characters
// carries the authenticator this client's response calls for. Every frame
// the client sends must fit one SSTP data packet.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/i18n.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/ppp_frame_sink.h"
#include "tunnel/ppp/ppp_dispatch.h"
#include "tunnel/ppp/ppp_manager.h"
#include "tunnel/ppp/vpncore/mschapv2.h"
#include "tunnel/sstp/sstp_wire.h"

using namespace tessaro;

namespace {

const std::string kUser = "User";
const std::string kPassword = "clientPass";

// A frame longer than one SSTP data packet cannot be sent as the client must.
void mustFitOnePacket(std::span<const uint8_t> frame) {
  if (frame.size() > kSstpMaxDataFrame) std::abort();
}

std::optional<PPPPacket> packetOf(std::span<const uint8_t> frame) {
  auto view = splitPPPFrame(frame);
  if (!view) return std::nullopt;
  auto packet = parsePPPPacket(view->protocol, view->payload);
  if (!packet) return std::nullopt;
  return *packet;
}

struct Host : PPPHost {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  bool pppLogEnabled(int) const override { return true; }
  void pppLog(int, std::string_view, const std::string&, const BilingualText&) override {}
  Error sendPPPFrame(std::span<const uint8_t> frame) override {
    mustFitOnePacket(frame);
    std::lock_guard lock(mu);
    sent.emplace_back(frame.begin(), frame.end());
    return {};
  }
  void closePPPConnection() override {}
  void leavePPPConnection(std::span<const uint8_t> farewell) override { mustFitOnePacket(farewell); }
  Duration pppConfiguredTimeout() const override { return std::chrono::seconds(30); }

  // The last sent packet of `protocol` and `code`.
  std::optional<PPPPacket> lastSent(uint16_t protocol, uint8_t code) {
    std::lock_guard lock(mu);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      auto p = packetOf(*it);
      if (p && p->Protocol == protocol && p->Code == code) return p;
    }
    return std::nullopt;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

struct Sink : fuzz::QuietFrameSink {
  Error sendFrame(std::span<const uint8_t> frame) override {
    mustFitOnePacket(frame);
    return {};
  }
};

// Waits (bounded) for `done`.
template <typename F>
void waitFor(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The Success message a server that checked this client's response sends.
void answerWithTheRightAuthenticator(std::vector<uint8_t>& frame, const std::vector<uint8_t>& challenge, Host& host) {
  auto success = packetOf(frame);
  if (!success || success->Protocol != PPP_PROTOCOL_CHAP || success->Code != CHAP_CODE_SUCCESS) return;
  if (success->Data.size() < 42 || success->Data[0] != 'S' || success->Data[1] != '=' || challenge.size() != 16) return;
  auto response = host.lastSent(PPP_PROTOCOL_CHAP, CHAP_CODE_RESPONSE);
  if (!response || response->Data.size() < 50) return;
  std::span<const uint8_t> peerChallenge(response->Data.data() + 1, 16);
  std::span<const uint8_t> nt(response->Data.data() + 25, 24);
  auto expected = vpncore::AuthenticatorResponse(kPassword, nt, peerChallenge, challenge, kUser);
  if (!expected) return;
  // "S=" starts the packet's data, four bytes (code, id, length) into the payload.
  const size_t at = frame.size() - splitPPPFrame(frame)->payload.size() + 4;
  std::memcpy(frame.data() + at, expected->data(), expected->size());
}

// An empty Configure-Ack becomes the acknowledgement of the client's last
// Configure-Request of the same protocol.
void acknowledgeTheLastRequest(std::vector<uint8_t>& frame, Host& host) {
  auto ack = packetOf(frame);
  if (!ack || ack->Code != PPP_CODE_CONFIGURE_ACK || !ack->Data.empty()) return;
  if (ack->Protocol != PPP_PROTOCOL_LCP && ack->Protocol != PPP_PROTOCOL_IPCP) return;
  auto request = host.lastSent(ack->Protocol, PPP_CODE_CONFIGURE_REQUEST);
  if (!request) return;
  frame = buildPPPFrame(PPPPacket::make(ack->Protocol, PPP_CODE_CONFIGURE_ACK, request->ID, request->Data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  Host host;
  Sink sink;
  {
    PPPManager manager(&host, kUser, kPassword);
    sink.ppp = &manager;
    std::thread negotiation([&] { (void)manager.StartPPPNegotiation(); });
    waitFor([&] { return host.count() > 0; });  // the first LCP Configure-Request

    std::vector<uint8_t> challenge;
    while (!in.empty()) {
      auto chunk = in.chunk();
      std::vector<uint8_t> frame(chunk.begin(), chunk.begin() + std::min(chunk.size(), kSstpMaxDataFrame));
      if (auto p = packetOf(frame); p && p->Protocol == PPP_PROTOCOL_CHAP && p->Code == CHAP_CODE_CHALLENGE &&
                                    p->Data.size() >= 17 && p->Data[0] == 16) {
        challenge.assign(p->Data.begin() + 1, p->Data.begin() + 17);
      }
      acknowledgeTheLastRequest(frame, host);
      answerWithTheRightAuthenticator(frame, challenge, host);
      (void)dispatchPPPFrame(frame, sink);
      (void)manager.settledFailure(std::chrono::seconds(5));
      // Authenticated: the client starts IPCP on its own; wait for its request.
      if (manager.phase() == PPPPhaseNetwork) {
        waitFor([&] {
          return host.lastSent(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_REQUEST).has_value() || manager.isStopped();
        });
      }
      if (manager.isStopped()) break;
    }
    manager.Stop();
    negotiation.join();
  }
  return 0;
}
