/*
 * Gives tests a network namespace of their own and the means to use it. Interface, route and
 * socket calls act on the namespace the calling thread is in, so a test enters one first and makes
 * these calls from that thread. The ioctl calls need some socket as a handle, so a UDP one is
 * opened for each job and closed again.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace tessaro::testing {

Error runInPrivateNetns(const std::function<void()>& fn) {
  Error err;
  std::exception_ptr thrown;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = Error::FromErrno(errno, "unshare(CLONE_NEWNET)");
      return;
    }
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();  // escaping the thread would end the program
    }
  });
  // The join comes before err and thrown are read, so the two need no lock.
  t.join();
  if (thrown) std::rethrow_exception(thrown);
  return err;
}

Error enterPrivateNetnsWithLoopback() {
  if (::unshare(CLONE_NEWNET) != 0) return Error::FromErrno(errno, "unshare(CLONE_NEWNET)");
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Error::FromErrno(errno, "socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first and IFF_UP is added to them, so those that lo already has are kept.
  int rc = ::ioctl(s, SIOCGIFFLAGS, &req);
  if (rc == 0) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    rc = ::ioctl(s, SIOCSIFFLAGS, &req);
  }
  // close() may overwrite errno, so the ioctl's value is kept for the message.
  int saved = errno;
  ::close(s);
  if (rc != 0) return Error::FromErrno(saved, "bring lo up");
  return {};
}

namespace {

sockaddr_in inet(IPv4Addr a, uint16_t port = 0) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(a.value);
  sin.sin_port = htons(port);
  return sin;
}

}  // namespace

Error addDeviceRoute(IPv4Prefix prefix, const std::string& device) {
  rtentry rt{};
  // The kernel refuses a route whose destination has bits set outside its mask, hence the masked
  // address.
  auto dst = inet(prefix.masked().addr);
  auto mask = inet(IPv4Addr{prefix.mask()});
  std::memcpy(&rt.rt_dst, &dst, sizeof(dst));
  std::memcpy(&rt.rt_genmask, &mask, sizeof(mask));
  rt.rt_flags = RTF_UP | (prefix.bits == 32 ? RTF_HOST : 0);
  // rt_dev is a plain char pointer, so it needs a writable copy that lives until the ioctl.
  std::string dev = device;
  rt.rt_dev = dev.data();
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Error::FromErrno(errno, "socket");
  int rc = ::ioctl(s, SIOCADDRT, &rt);
  int saved = errno;
  ::close(s);
  if (rc < 0) return Error::FromErrno(saved, "SIOCADDRT");
  return {};
}

int interfaceMTU(const std::string& device) {
  ifreq req{};
  // req starts zeroed and the last byte is not copied to, so the name stays terminated; a longer
  // one is cut.
  std::strncpy(req.ifr_name, device.c_str(), IFNAMSIZ - 1);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int rc = ::ioctl(s, SIOCGIFMTU, &req);
  ::close(s);
  return rc < 0 ? -1 : req.ifr_mtu;
}

std::vector<uint8_t> udpDatagram(IPv4Addr src, uint16_t srcPort, IPv4Addr dst, uint16_t dstPort,
                                 std::span<const uint8_t> payload) {
  // 20 bytes of IPv4 header and 8 of UDP; the 16-bit length fields limit the payload to 65507
  // bytes.
  const size_t total = 20 + 8 + payload.size();
  std::vector<uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(src.value >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst.value >> (24 - 8 * i));
  }
  // Bytes 10 and 11 are still zero, as the checksum needs. Carries are folded back in: 0x1A2B3
  // becomes 0xA2B4, whose complement 0x5D4B is stored.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const uint16_t csum = static_cast<uint16_t>(~sum);
  p[10] = static_cast<uint8_t>(csum >> 8);
  p[11] = static_cast<uint8_t>(csum);
  p[20] = static_cast<uint8_t>(srcPort >> 8);
  p[21] = static_cast<uint8_t>(srcPort);
  p[22] = static_cast<uint8_t>(dstPort >> 8);
  p[23] = static_cast<uint8_t>(dstPort);
  const size_t udpLen = 8 + payload.size();
  p[24] = static_cast<uint8_t>(udpLen >> 8);
  p[25] = static_cast<uint8_t>(udpLen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

int boundUdpSocket(IPv4Addr addr, uint16_t port, int receiveTimeoutMs) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // 1500 ms becomes 1 s and 500000 us; 0 means no time limit to the kernel.
  timeval tv{receiveTimeoutMs / 1000, (receiveTimeoutMs % 1000) * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto sin = inet(addr, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace tessaro::testing
