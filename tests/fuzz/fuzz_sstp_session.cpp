// The SSTP byte stream as a hostile server sends it: the frame reader
// (header checks, resynchronisation after garbage) and the session's
// message dispatch (control messages, PPP frames, echo) on a live
// generation. The input is a list of chunks, each one read of the stream.
#include "fakes/stepping_clock.h"
#include "fuzz/fuzz_input.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  // The pauses after runs of protocol errors pass at once.
  testing::SessionHarness h(SessionDeps{.pppFactory = pppEngineFactory(),
                                        .clock = std::make_shared<fakes::SteppingClock>(),
                                        .messageDispatch = pppMessageDispatch([](std::span<const uint8_t>) { return Error(); })});
  h.session->SetEventSink([](const CoreEvent&) {});
  auto conn = h.promote();
  h.markConnected();
  while (!in.empty()) {
    auto c = in.chunk();
    if (!c.empty()) conn->feed({c.begin(), c.end()});
  }
  conn->feedError(ErrEOF);
  auto reader = h.session->acquireConnReader();
  if (reader) {
    ProtocolErrorAccount account;
    messageLoopFromReader(*h.session, *reader, account);
  }
  conn->closeRaw();
  return 0;
}
