// `TunInterface`: the session's kernel tunnel interface. On a Mac it is a
// utun device; here it is a Linux TUN device that presents utun's 4-byte
// address-family header, so one IP packet is carried per read or write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/linux_tun.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"
#include "runtime/time.h"

namespace tessaro {

class CommandRunner;
class unixTunDevice;

// Opens the kernel device behind a TunInterface.
class TunDeviceOpener {
 public:
  virtual ~TunDeviceOpener() = default;
  // Called by each Create; the device returned is the caller's from then on.
  virtual Result<std::unique_ptr<LinuxTunDevice>> open() = 0;
};

// What a TunInterface works with. Every member left as it is is the
// production choice.
struct TunInterfaceDeps {
  // The host the device appears on as its next utun interface, and whose
  // tools configure it. Null: the process's host.
  HostPtr host = nullptr;
  // Null: a new TUN device in the calling thread's network namespace.
  std::shared_ptr<TunDeviceOpener> device = nullptr;
  // The write deadline of every packet.
  Duration writeTimeout = std::chrono::seconds(5);
  // Every system command line and its output are logged.
  bool verbose = false;
  // The real user id, which configuring requires to be 0. Null: getuid().
  std::optional<unsigned> realUserId = std::nullopt;
};

class TunInterface {
 public:
  using LogFunc = std::function<void(const std::string& line)>;

  // name: the requested name; at creation the device appears on the host
  // as its next utun interface and takes that name.
  explicit TunInterface(std::string name, int mtu = 1450, LogFunc logFunc = nullptr, TunInterfaceDeps deps = {});
  ~TunInterface();
  TunInterface(const TunInterface&) = delete;
  TunInterface& operator=(const TunInterface&) = delete;

  Error Create();
  Error Configure(std::optional<IPv4Addr> localIP, std::optional<IPv4Addr> remoteIP, int mtu);
  Error configureNativeTun(std::optional<IPv4Addr> localIP, std::optional<IPv4Addr> remoteIP, int mtu) {
    return Configure(localIP, remoteIP, mtu);
  }
  std::string GetName() const;
  int GetFileDescriptor() const;
  // One IP packet without the header; "file already closed" without a device.
  Result<size_t> Read(std::span<uint8_t> buffer);
  // One frame as utun carries it: the 4-byte header, then the packet, which
  // stays where it landed (offset 4) instead of being moved to the front.
  // The count includes the header; a frame shorter than it is an
  // unexpected end of file.
  Result<size_t> ReadFrame(std::span<uint8_t> buffer);
  Result<size_t> Write(std::span<const uint8_t> packet);
  // Detaches and closes the device; ends a blocked Read. Idempotent.
  Error Close();

 private:
  Error configureMacOS();
  Error appearOnHost(const std::string& device);
  void forgetOnHost();
  Error runCommand(const std::string& program, const std::vector<std::string>& args);
  Error attachDevice(std::unique_ptr<LinuxTunDevice> device);
  void log(const std::string& line) const;
  std::shared_ptr<unixTunDevice> getUnixTunDevice() const;

  mutable std::shared_mutex deviceMu;
  std::string name;
  int fd = -1;
  std::optional<IPv4Addr> localIP;
  std::optional<IPv4Addr> remoteIP;
  int mtu;
  LogFunc logFunc;
  std::shared_ptr<unixTunDevice> byteDevice;
  const HostPtr host_;
  const std::shared_ptr<TunDeviceOpener> opener_;
  const Duration writeTimeout_;
  const bool verbose_;
  const std::optional<unsigned> realUserId_;
  bool onHost_ = false;  // the device appeared on the host as `name` (deviceMu)
};

}  // namespace tessaro
