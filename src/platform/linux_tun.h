// The stand-in for macOS utun: a Linux TUN device (/dev/net/tun, IFF_TUN,
// no packet information) presented to the code above it as a utun
// descriptor, one IP packet per frame behind a 4-byte address-family header
// (00 00 00 02 for IPv4, 00 00 00 1E for IPv6 as Darwin numbers them).
//
// The descriptor is non-blocking; a read waits with poll() until a packet
// arrives or close() signals the device's eventfd. close() releases the
// descriptor only after every read and write in progress has left, so no
// call ever touches a descriptor number that was reused.
//
// Ownership: the device owns its descriptor from Open/adopt until close()
// or destruction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "runtime/error.h"
#include "runtime/ipv4.h"
#include "runtime/time.h"

namespace tessaro {

// I/O on a closed device (Go's os.ErrClosed).
extern const Error ErrFileClosed;  // "file already closed"
// A write that passed its deadline (Go's os.ErrDeadlineExceeded).
extern const Error ErrFileDeadline;  // "i/o timeout"

// Darwin's address-family numbers as the utun header carries them.
inline constexpr uint32_t kUtunAFInet = 2;
inline constexpr uint32_t kUtunAFInet6 = 30;
inline constexpr size_t kUtunHeaderLen = 4;

class LinuxTunDevice {
 public:
  // What the descriptor carries.
  enum class Framing {
    kBarePackets,  // a Linux TUN descriptor: bare IP packets; the header is added and removed here
    kUtunFrames,   // a descriptor that already carries header + packet (a datagram socket in tests)
  };

  // Creates a TUN device in the network namespace at `netnsPath` (a file
  // such as /run/netns/NAME), or in the calling thread's when it is empty.
  // The kernel names it (tun0, tun1...); its name is kept. The interface
  // changes below act in the same namespace.
  static Result<std::unique_ptr<LinuxTunDevice>> Open(const std::string& netnsPath = {});
  // Takes over an open descriptor (made non-blocking here).
  static Result<std::unique_ptr<LinuxTunDevice>> adopt(int fd, std::string name, Framing framing);

  ~LinuxTunDevice();
  LinuxTunDevice(const LinuxTunDevice&) = delete;
  LinuxTunDevice& operator=(const LinuxTunDevice&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  Framing framing() const { return framing_; }

  // One frame (header + packet) into `frame`; a packet longer than the
  // buffer is cut and its rest lost, as a datagram read does. Waits without
  // limit; ErrFileClosed once close() was called.
  Result<size_t> readFrame(std::span<uint8_t> frame);
  // One frame; the count includes the header. Waits for the descriptor to
  // take it until `deadline` (none: without limit): ErrFileDeadline after it.
  Result<size_t> writeFrame(std::span<const uint8_t> frame, std::optional<MonoTime> deadline);
  // The same for a packet whose header is `header`, without joining the two
  // first: a Linux TUN descriptor gets the packet alone, a utun-framed one
  // both in one gathered write. The count includes the header.
  Result<size_t> writeFrame(std::span<const uint8_t, kUtunHeaderLen> header, std::span<const uint8_t> packet,
                            std::optional<MonoTime> deadline);
  // Wakes every waiting call, waits for them to leave and closes the
  // descriptor. Only the first call acts; later calls succeed.
  Error close();
  bool closed() const;

  // The kernel side of `ifconfig NAME up / mtu N / inet LOCAL DEST netmask M`,
  // applied through ioctl in the calling thread's network namespace. Do
  // nothing for kUtunFrames descriptors, which have no interface.
  Error setUp();
  Error setMTU(int mtu);
  Error setPointToPoint(IPv4Addr local, IPv4Addr destination, IPv4Addr netmask);

 private:
  LinuxTunDevice(int fd, int wakeFd, std::string name, Framing framing);
  bool enter();
  void leave();
  // Waits until fd_ is ready for `events`, close() or the deadline.
  Error waitReady(short events, std::optional<MonoTime> deadline);

  std::string netnsPath_;
  int fd_;
  int wakeFd_;
  std::string name_;
  Framing framing_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
};

// Runs `fn` on a helper thread that has entered the network namespace at
// `netnsPath` (on the calling thread when the path is empty), so the
// caller's own namespace never changes.
Error runInNetworkNamespace(const std::string& netnsPath, const std::function<Error()>& fn);

}  // namespace tessaro
