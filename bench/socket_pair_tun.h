// The tun device of a benchmark: one end of a socket pair carrying utun
// frames, handed to the TunInterface when it is created.
#pragma once

#include "platform/linux_tun.h"
#include "tunnel/dataplane/utun.h"

namespace tessaro {

class SocketPairDevice : public TunDeviceOpener {
 public:
  explicit SocketPairDevice(int fd) : fd_(fd) {}
  Result<std::unique_ptr<LinuxTunDevice>> open() override {
    return LinuxTunDevice::adopt(fd_, "utun9", LinuxTunDevice::Framing::kUtunFrames);
  }

 private:
  int fd_;
};

}  // namespace tessaro
