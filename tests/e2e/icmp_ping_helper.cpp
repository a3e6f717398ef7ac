/*
 * Sends an ICMP echo request through a raw socket and picks its reply out of the other ICMP
 * traffic that socket receives.
 */
#include "e2e/icmp_ping_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tessaro::e2e {

namespace {

// Complemented sum of big-endian 16-bit words, carries folded back in; an odd last byte counts as
// a high byte. The checksum field must still be zero: ping's bare header sums to 0x8656 and gives
// 0x79A9.
uint16_t inetChecksum(const std::vector<uint8_t>& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += (b[i] << 8) | b[i + 1];
  if (b.size() % 2) sum += b.back() << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::string ping(IPv4Addr to, const std::string& payload) {
  int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  // A refused raw socket, which needs privilege, looks like no reply, and so does an empty
  // payload.
  if (s < 0) return {};
  std::vector<uint8_t> echo = {8, 0, 0, 0, 0x7e, 0x55, 0x00, 0x01};
  echo.insert(echo.end(), payload.begin(), payload.end());
  const uint16_t sum = inetChecksum(echo);
  echo[2] = static_cast<uint8_t>(sum >> 8);
  echo[3] = static_cast<uint8_t>(sum);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(to.value);
  std::string got;
  // Every try resends the same packet, so a late reply to an earlier one still counts.
  for (int attempt = 0; attempt < 5 && got.empty(); ++attempt) {
    ::sendto(s, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (got.empty() && std::chrono::steady_clock::now() < until) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      uint8_t buf[2048];
      ssize_t n = ::recv(s, buf, sizeof(buf), 0);
      if (n < 28) continue;
      // The header length is in 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
      const size_t ihl = (buf[0] & 0x0F) * 4;
      if (static_cast<size_t>(n) < ihl + 8) continue;
      const uint8_t* icmp = buf + ihl;
      if (icmp[0] == 0 && icmp[4] == 0x7e && icmp[5] == 0x55)
        got.assign(reinterpret_cast<const char*>(icmp + 8), reinterpret_cast<const char*>(buf + n));
    }
  }
  ::close(s);
  return got;
}

}  // namespace tessaro::e2e
