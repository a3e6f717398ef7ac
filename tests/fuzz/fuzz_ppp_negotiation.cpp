// PPP from a hostile server: LCP, MS-CHAPv2 and IPCP negotiation frame by
// frame, and the session's frame dispatch (Protocol-Reject, echo, data) for
// the same frames. An empty chunk starts IPCP, as the session does once
// authentication is done.
#include <cstring>

#include "base/i18n.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/ppp_frame_sink.h"
#include "tunnel/ppp/ppp_dispatch.h"
#include "tunnel/ppp/ppp_manager.h"
#include "tunnel/ppp/ppp_negotiation.h"

using namespace tessaro;

namespace {

struct Host : PPPHost {
  bool pppLogEnabled(int) const override { return true; }
  void pppLog(int, std::string_view, const std::string&, const BilingualText&) override {}
  Error sendPPPFrame(std::span<const uint8_t>) override { return {}; }
  void closePPPConnection() override {}
  Duration pppConfiguredTimeout() const override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  uint8_t nextID = 1;
  PPPNegotiation::Settings s;
  s.username = "User";
  s.password = "clientPass";
  s.magicNumber = 0x11223344;
  s.nextMessageID = [&] { return nextID++; };
  s.random = [](std::span<uint8_t> out) -> Error {
    std::memset(out.data(), 0x5a, out.size());
    return {};
  };
  s.logEnabled = [](int) { return true; };
  PPPNegotiation n(s);
  Host host;
  PPPManager manager(&host, "User", "clientPass");
  fuzz::QuietFrameSink sink;
  sink.ppp = &manager;
  MonoTime now{};
  n.start(now);
  while (!in.empty()) {
    auto frame = in.chunk();
    now += std::chrono::milliseconds(10);
    if (frame.empty()) {
      n.startIPCP(now);
      continue;
    }
    dispatchPPPFrame(frame, sink);
    auto view = splitPPPFrame(frame);
    if (!view) continue;
    auto packet = parsePPPPacket(view->protocol, view->payload);
    if (!packet) continue;
    PPPStep step = n.handle(*packet, now);
    if (step.fatal) break;
  }
  n.stop();
  return 0;
}
