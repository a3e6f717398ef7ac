// The teardown stops the relay and closes the tun device through their
// public declarations. Until the data plane's own definitions are built into
// the library these weak ones let the session link; the real definitions
// replace them. Without the data plane no device or relay can be
// constructed, so these bodies are never reached.
#include "tunnel/data_relay.h"
#include "tunnel/utun.h"

namespace tessaro {

__attribute__((weak)) Error TunInterface::Close() { return Error::New("tun device support is not built in"); }
__attribute__((weak)) void DataRelay::Stop() {}
__attribute__((weak)) void DataRelay::join() {}

}  // namespace tessaro
