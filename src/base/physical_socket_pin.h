// The hook that binds each socket to the selected physical interface, as a
// type of its own: a caller holding it in a physicalSocketControl can find
// it again (std::function::target) and ask for the device ahead of any
// socket. The DNS proxy's socket reserve makes pinned sockets in batches
// that way, already bound to the device.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/error.h"

namespace tessaro {

// The device a pinned socket is bound to, after the interface's check, and
// the state of the host that verdict holds for (it changes whenever the Mac
// or the machine changed).
struct PinnedDevice {
  std::string device;
  std::shared_ptr<const void> version;
};

class PhysicalSocketPin {
 public:
  using DeviceCheck = std::function<Result<PinnedDevice>(const std::string& network)>;
  using DeviceBind = std::function<Error(int fd, const std::string& device)>;

  PhysicalSocketPin(DeviceCheck check, DeviceBind bind) : check_(std::move(check)), bind_(std::move(bind)) {}

  // The device for a socket of `network` ("udp4", "tcp4", ...), or why the
  // interface cannot carry one now.
  Result<PinnedDevice> device(const std::string& network) const { return check_(network); }

  // Binds `fd` to a device that device() gave, without checking again.
  Error bind(int fd, const std::string& device) const { return bind_(fd, device); }

  // The hook itself: checks, then binds `fd` to the device.
  Error operator()(const std::string& network, const std::string&, int fd) const {
    auto pinned = check_(network);
    if (!pinned) return pinned.error();
    return bind_(fd, pinned->device);
  }

 private:
  DeviceCheck check_;
  DeviceBind bind_;
};

}  // namespace tessaro
