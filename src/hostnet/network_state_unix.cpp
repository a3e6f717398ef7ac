#include <unistd.h>

#include <cerrno>

#include "hostnet/network.h"

namespace tessaro {

Error NetworkManager::closeTunInterface() {
  Error err;
  if (tunFd > 0) {
    if (::close(tunFd) != 0) {
      err = Error::FromErrno(errno, "close");
      logKey(LevelDebug, "network.close_tun_fd_failed", err);
    }
    // The descriptor is gone either way: close never leaves it usable.
    tunFd = 0;
  }
  tunName.clear();
  return err;
}

}  // namespace tessaro
