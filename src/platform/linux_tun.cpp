/*
 * A TUN descriptor is made here to read and write as utun frames, by adding the address-family
 * header after each read and leaving it out of each write. Every I/O call first registers in
 * active_, then tries the system call at once, and polls only when the descriptor would block.
 * close() shares that count: it sets closed_, signals the eventfd and waits for the count to reach
 * zero before it gives up the descriptors. Interface settings take a separate path, as ioctls on a
 * short-lived socket inside the namespace remembered by Open.
 */
#include "platform/linux_tun.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/format.h"

namespace tessaro {

const Error ErrFileClosed = Error::Sentinel("file already closed");
const Error ErrFileDeadline = Error::Sentinel("i/o timeout");

namespace {

Error setNonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces all the status flags, so the current ones are read first and kept.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::FromErrno(errno, "fcntl");
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return {};
}

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// An ioctl on the named interface through a throw-away IPv4 socket of the
// calling thread's namespace.
Error interfaceIoctl(const std::string& name, unsigned long request, ifreq& req, const char* what) {
  // IFNAMSIZ counts the terminating NUL, so a name that passes fits ifr_name together with the NUL
  // copied below.
  if (name.size() >= IFNAMSIZ) return Errorf("%s: interface name %q too long", what, name);
  std::memcpy(req.ifr_name, name.c_str(), name.size() + 1);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Error::FromErrno(errno, "socket");
  int rc = ::ioctl(s, request, &req);
  // Saved because the close() that follows may overwrite errno.
  int saved = errno;
  ::close(s);
  if (rc < 0) return Error::FromErrno(saved, what);
  return {};
}

void setAddr(sockaddr& sa, IPv4Addr a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // The address value is in host order; the kernel expects network order.
  sin.sin_addr.s_addr = htonl(a.value);
  std::memcpy(&sa, &sin, sizeof(sin));
}

}  // namespace

Error runInNetworkNamespace(const std::string& netnsPath, const std::function<Error()>& fn) {
  if (netnsPath.empty()) return fn();
  Error result;
  // The lambda writes to the caller's locals by reference; join() below keeps them alive and makes
  // the result visible here. `fn` must not throw, since an exception leaving a thread's function
  // ends the process.
  std::thread helper([&] {
    int ns = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
      result = Error::FromErrno(errno, "open " + netnsPath);
      return;
    }
    // setns acts on this thread only; the thread ends right after.
    int rc = ::setns(ns, CLONE_NEWNET);
    int saved = errno;
    ::close(ns);
    if (rc != 0) {
      result = Error::FromErrno(saved, "setns " + netnsPath);
      return;
    }
    result = fn();
  });
  helper.join();
  return result;
}

Result<std::unique_ptr<LinuxTunDevice>> LinuxTunDevice::Open(const std::string& netnsPath) {
  int fd = -1;
  std::string name;
  // The device belongs to the namespace it was created in; its descriptor
  // works from any thread afterwards.
  Error err = runInNetworkNamespace(netnsPath, [&]() -> Error {
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error::FromErrno(errno, "open /dev/net/tun");
    ifreq req{};
    // With IFF_NO_PI nothing precedes the packet, so the first byte read is the IP version byte
    // readFrame relies on. ifr_name stays empty, which lets the kernel choose the name it returns
    // in the same struct.
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &req) < 0) {
      int saved = errno;
      ::close(fd);
      fd = -1;
      return Error::FromErrno(saved, "ioctl TUNSETIFF");
    }
    name.assign(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
    return {};
  });
  if (err) return Fail(err);
  // adopt owns the descriptor from here on and closes it itself if it fails.
  auto device = adopt(fd, std::move(name), Framing::kBarePackets);
  if (device) (*device)->netnsPath_ = netnsPath;
  return device;
}

Result<std::unique_ptr<LinuxTunDevice>> LinuxTunDevice::adopt(int fd, std::string name, Framing framing) {
  if (fd < 0) return Fail(Error::FromErrno(EBADF, "adopt"));
  if (Error err = setNonblocking(fd)) {
    ::close(fd);
    return Fail(err);
  }
  // Nothing ever reads this counter, so once close() has written to it, it stays readable and
  // wakes every waiter, including one that reaches poll() later.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int saved = errno;
    ::close(fd);
    return Fail(Error::FromErrno(saved, "eventfd"));
  }
  return std::unique_ptr<LinuxTunDevice>(new LinuxTunDevice(fd, wake, std::move(name), framing));
}

LinuxTunDevice::LinuxTunDevice(int fd, int wakeFd, std::string name, Framing framing)
    : fd_(fd), wakeFd_(wakeFd), name_(std::move(name)), framing_(framing) {}

LinuxTunDevice::~LinuxTunDevice() { (void)close(); }

// The check and the count happen under one lock, so close() either sees this call in active_ or
// has already turned it away. Each successful enter() needs exactly one leave().
bool LinuxTunDevice::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void LinuxTunDevice::leave() {
  std::lock_guard lock(mu_);
  // Notified with mu_ held: close() cannot return, and the destructor cannot destroy idle_, before
  // the notification is made.
  if (--active_ == 0) idle_.notify_all();
}

bool LinuxTunDevice::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Callers must have entered, which keeps both descriptors open for the length of the poll.
Error LinuxTunDevice::waitReady(short events, std::optional<MonoTime> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      // Rounded up so that the deadline is not reported early: 0.4 ms left becomes a 1 ms wait,
      // where truncation would give 0 and a time-out.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ErrFileDeadline;
      // Capped at 2^30 ms, about 12 days, to fit poll's int; a longer wait goes round the loop
      // again.
      timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll");
    }
    // Checked before fd_, so a closing device wins over one that is also ready.
    if (fds[1].revents != 0) return ErrFileClosed;
    if (rc == 0) continue;  // the deadline check above decides
    // Readiness or an error condition: the next attempt reports which.
    return {};
  }
}

Result<size_t> LinuxTunDevice::readFrame(std::span<uint8_t> frame) {
  if (!enter()) return Fail(ErrFileClosed);
  // Calls leave() on every return path; a missed one would make close() wait forever.
  struct Leave {
    LinuxTunDevice* d;
    ~Leave() { d->leave(); }
  } guard{this};
  for (;;) {
    ssize_t n;
    if (framing_ == Framing::kUtunFrames) {
      n = ::read(fd_, frame.data(), frame.size());
    } else {
      // The packet goes behind the header's place; a buffer with no room
      // for it still consumes the packet.
      uint8_t spill[1];
      uint8_t* dst = frame.size() > kUtunHeaderLen ? frame.data() + kUtunHeaderLen : spill;
      size_t room = frame.size() > kUtunHeaderLen ? frame.size() - kUtunHeaderLen : sizeof(spill);
      n = ::read(fd_, dst, room);
      if (n > 0) {
        // The high nibble is the IP version: 0x45 gives 4, 0x60 gives 6. Anything but 6 is
        // labelled IPv4.
        const uint8_t version = dst[0] >> 4;
        uint8_t header[kUtunHeaderLen];
        putBE32(header, version == 6 ? kUtunAFInet6 : kUtunAFInet);
        std::memcpy(frame.data(), header, std::min(frame.size(), kUtunHeaderLen));
        // Only the header, or as much as fits, was delivered: a 3-byte buffer gets 3 header bytes
        // and the count 3.
        if (dst == spill) return std::min(frame.size(), kUtunHeaderLen);
        // A 100-byte packet counts as 104.
        return static_cast<size_t>(n) + kUtunHeaderLen;
      }
    }
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno, "read"));
    // Readiness is only a hint: another reader may take the packet first, and the next read then
    // returns here to wait again.
    if (Error err = waitReady(POLLIN, std::nullopt)) return Fail(err);
  }
}

// The deadline matters only once the descriptor would block; a write it accepts at once succeeds
// even if the deadline has passed.
Result<size_t> LinuxTunDevice::writeFrame(std::span<const uint8_t> frame, std::optional<MonoTime> deadline) {
  if (!enter()) return Fail(ErrFileClosed);
  struct Leave {
    LinuxTunDevice* d;
    ~Leave() { d->leave(); }
  } guard{this};
  std::span<const uint8_t> out = frame;
  if (framing_ == Framing::kBarePackets) {
    // The kernel reads the protocol from the packet's version nibble; the
    // header only tells utun what a Mac would, so it is dropped unread.
    if (frame.size() <= kUtunHeaderLen) return Fail(Error::FromErrno(EINVAL, "write"));
    out = frame.subspan(kUtunHeaderLen);
  }
  for (;;) {
    ssize_t n = ::write(fd_, out.data(), out.size());
    // Adds back the header that was cut off: 4 for bare packets, 0 for utun frames.
    if (n >= 0) return static_cast<size_t>(n) + (frame.size() - out.size());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno, "write"));
    if (Error err = waitReady(POLLOUT, deadline)) return Fail(err);
  }
}

Result<size_t> LinuxTunDevice::writeFrame(std::span<const uint8_t, kUtunHeaderLen> header,
                                          std::span<const uint8_t> packet, std::optional<MonoTime> deadline) {
  if (!enter()) return Fail(ErrFileClosed);
  struct Leave {
    LinuxTunDevice* d;
    ~Leave() { d->leave(); }
  } guard{this};
  if (packet.empty()) return Fail(Error::FromErrno(EINVAL, "write"));
  // iovec has no const form; writev only reads from these buffers.
  iovec parts[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
  // A bare TUN descriptor reads the protocol from the version nibble and
  // never sees the header.
  const bool bare = framing_ == Framing::kBarePackets;
  for (;;) {
    // One call per frame, because each write to a TUN descriptor or datagram socket is one packet.
    ssize_t n = bare ? ::writev(fd_, parts + 1, 1) : ::writev(fd_, parts, 2);
    if (n >= 0) return static_cast<size_t>(n) + (bare ? kUtunHeaderLen : 0);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno, "write"));
    if (Error err = waitReady(POLLOUT, deadline)) return Fail(err);
  }
}

Error LinuxTunDevice::close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  // Set before the wake-up, so no new call can enter while the ones in progress drain.
  closed_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof(one));
  // The wait releases mu_, which leave() needs to count down. A thread that is itself inside a
  // read or write must not call close(), as it would wait for itself.
  idle_.wait(lock, [&] { return active_ == 0; });
  int rc = ::close(fd_);
  int saved = errno;
  ::close(wakeFd_);
  fd_ = -1;
  wakeFd_ = -1;
  if (rc < 0) return Error::FromErrno(saved, "close");
  return {};
}

Error LinuxTunDevice::setUp() {
  if (framing_ != Framing::kBarePackets) return {};
  return runInNetworkNamespace(netnsPath_, [&]() -> Error {
    ifreq req{};
    // SIOCSIFFLAGS sets the flags as a whole, so the current ones are fetched and the new bits
    // added to them.
    if (Error err = interfaceIoctl(name_, SIOCGIFFLAGS, req, "SIOCGIFFLAGS")) return err;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    return interfaceIoctl(name_, SIOCSIFFLAGS, req, "SIOCSIFFLAGS");
  });
}

Error LinuxTunDevice::setMTU(int mtu) {
  if (framing_ != Framing::kBarePackets) return {};
  return runInNetworkNamespace(netnsPath_, [&]() -> Error {
    ifreq req{};
    req.ifr_mtu = mtu;
    return interfaceIoctl(name_, SIOCSIFMTU, req, "SIOCSIFMTU");
  });
}

Error LinuxTunDevice::setPointToPoint(IPv4Addr local, IPv4Addr destination, IPv4Addr netmask) {
  if (framing_ != Framing::kBarePackets) return {};
  return runInNetworkNamespace(netnsPath_, [&]() -> Error {
    ifreq req{};
    setAddr(req.ifr_addr, local);
    // The address goes first: the kernel keeps netmask and peer as attributes of an address and
    // refuses them on an interface that has none. If a later step fails, the earlier ones stay
    // applied.
    if (Error err = interfaceIoctl(name_, SIOCSIFADDR, req, "SIOCSIFADDR")) return err;
    // The request's address fields share one union, so it is cleared before each reuse;
    // interfaceIoctl fills in the name again.
    req = ifreq{};
    setAddr(req.ifr_netmask, netmask);
    if (Error err = interfaceIoctl(name_, SIOCSIFNETMASK, req, "SIOCSIFNETMASK")) return err;
    req = ifreq{};
    setAddr(req.ifr_dstaddr, destination);
    return interfaceIoctl(name_, SIOCSIFDSTADDR, req, "SIOCSIFDSTADDR");
  });
}

}  // namespace tessaro
