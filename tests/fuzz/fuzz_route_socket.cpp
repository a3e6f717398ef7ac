// Routing-socket messages as the kernel stand-in returns them: a run of
// messages (a table dump or one read), and each message on its own, with a
// round trip through the encoder for what decodes.
#include "fuzz/fuzz_input.h"
#include "platform/darwin_route_msg.h"

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  darwinrt::Bytes bytes(data, data + size);
  (void)darwinrt::parseMessages(bytes);
  if (auto m = darwinrt::parseMessage(data, size); m && m->isRoute) (void)darwinrt::marshal(m->route);
  return 0;
}
