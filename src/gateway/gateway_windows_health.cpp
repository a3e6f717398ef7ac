#include "gateway/gateway_manager.h"

namespace tessaro {

Error GatewayManager::windowsCheckHealthSnapshot() {
  return Error::New("Windows gateway health is not available on this platform");
}

}  // namespace tessaro
