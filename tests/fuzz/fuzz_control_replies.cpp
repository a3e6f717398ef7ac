// Replies of the control API as a hostile or broken server sends them: the
// device enrollment answer (decoded, then checked against what was asked)
// and the route synchronisation grant. The first byte picks the reply.
#include "base/config.h"
#include "control/enrollment.h"
#include "control/route_sync_session.h"
#include "fuzz/fuzz_input.h"

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t pick = in.byte();
  const std::string body = in.restText();
  if (pick & 1) {
    static const Config config = [] {
      Config c = DefaultConfig();
      c.ServerHost = "vpn.example.com";
      return c;
    }();
    (void)decodeRouteSyncGrant(body, config, {"203.0.113.10"});
  } else if (auto r = control::decodeEnrollmentResponse(body)) {
    (void)control::ValidateEnrollment(*r, "acct-1", "laptop", "1.0.0", (pick & 2) != 0);
  }
  return 0;
}
