/*
 * Answers DNS questions over a loopback UDP socket from a background thread. The constructors all
 * end in the one taking a reply function; fixed addresses, error codes and single-type answers are
 * each such a function. The thread passes it every datagram that can hold a DNS header and sends
 * back what it returns, an empty vector meaning silence. Replies start as a copy of the question,
 * which keeps its ID and name.
 */
#include "tiny_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tessaro::fakes {

TinyDnsServer::TinyDnsServer(std::array<uint8_t, 4> answer) : TinyDnsServer(openLoopbackSocket(SOCK_DGRAM), answer) {}

TinyDnsServer::TinyDnsServer(LoopbackSocket socket, std::array<uint8_t, 4> answer)
    : TinyDnsServer(std::move(socket), std::vector<std::array<uint8_t, 4>>{answer}) {}

TinyDnsServer::TinyDnsServer(LoopbackSocket socket, std::vector<std::array<uint8_t, 4>> answers)
    : TinyDnsServer(std::move(socket), [answers = std::move(answers)](const std::vector<uint8_t>& q) {
        if (answers.empty()) return std::vector<uint8_t>{};
        // The question's type follows its name; only A questions get records
        // (an AAAA question is answered with none, as for a name without IPv6).
        size_t end = 12;
        while (end < q.size() && q[end] != 0) end += 1 + q[end];
        // For the name "a.bc" the bytes 1 a 2 b c 0 start at 12, so `end` steps 12, 14, 17 and the
        // type is in bytes 18 and 19. The size check keeps a cut-off question from being read past
        // its end.
        const bool askedA = end + 2 < q.size() && q[end + 1] == 0 && q[end + 2] == 1;
        std::vector<uint8_t> r = q;
        r[2] = 0x81, r[3] = 0x80, r[6] = 0, r[7] = askedA ? static_cast<uint8_t>(answers.size()) : 0;
        r[8] = r[9] = r[10] = r[11] = 0;
        for (const auto& answer : askedA ? answers : std::vector<std::array<uint8_t, 4>>{}) {
          // 0xC00C points back to the name at offset 12; then come type A, class IN, a TTL of 60
          // seconds and the address length.
          const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
          r.insert(r.end(), record, record + sizeof record);
          r.insert(r.end(), answer.begin(), answer.end());
        }
        return r;
      }) {}

TinyDnsServer::TinyDnsServer(LoopbackSocket socket, Reply reply) : socket_(std::move(socket)) {
  thread_ = std::thread([this, reply = std::move(reply)] {
    const int fd = socket_.fd.get();
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms timeout lets the loop notice `stop_` when no question arrives.
      if (::poll(&p, 1, 20) != 1) continue;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // Also drops a failed receive (-1). Reply functions rely on this when they patch header
      // bytes 2 to 11 unchecked.
      if (n < 12) continue;
      ++questions_;
      const std::vector<uint8_t> r = reply(std::vector<uint8_t>(q, q + n));
      if (!r.empty()) ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  });
}

// The thread uses members through `this`, so it must be joined before they are destroyed.
TinyDnsServer::~TinyDnsServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

FailingDnsServer::FailingDnsServer(Answer answer, LoopbackSocket socket)
    : TinyDnsServer(std::move(socket), [answer](const std::vector<uint8_t>& q) {
        std::vector<uint8_t> r = q;
        const uint8_t rcode = answer == Answer::NoSuchName       ? 3
                            : answer == Answer::ServerFailure  ? 2
                            : answer == Answer::NotImplemented ? 4
                            : answer == Answer::Refused        ? 5
                                                               : 0;
        // The low four bits carry the result code: NoSuchName gives 0x80 | 3 = 0x83.
        r[2] = 0x81, r[3] = static_cast<uint8_t>(0x80 | rcode);
        r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
        if (answer == Answer::Oversized) {
          // 40 A records: 640 bytes past the question, beyond UDP's 512,
          // sent whole and without the truncation bit.
          constexpr uint8_t kRecords = 40;
          r[7] = kRecords;
          for (uint8_t i = 0; i < kRecords; ++i) {
            const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, static_cast<uint8_t>(i + 1)};
            r.insert(r.end(), record, record + sizeof record);
          }
        }
        return r;
      }) {}

TinyDnsServer answeringOnly(uint16_t type, std::vector<uint8_t> address, LoopbackSocket socket) {
  // Built directly in the caller's object, so the `this` held by the thread stays valid.
  return TinyDnsServer(std::move(socket), [type, address](const std::vector<uint8_t>& q) {
    size_t end = 12;
    while (end < q.size() && q[end] != 0) end += 1 + q[end];
    if (end + 2 >= q.size() || q[end + 1] != (type >> 8) || q[end + 2] != (type & 0xFF)) return std::vector<uint8_t>{};
    std::vector<uint8_t> r = q;
    // An empty address turns the reply into "no such name" (code 3) with no records.
    r[2] = 0x81, r[3] = address.empty() ? 0x83 : 0x80;
    r[6] = 0, r[7] = address.empty() ? 0 : 1;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (!address.empty()) {
      const uint8_t record[] = {0xC0, 0x0C, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type & 0xFF), 0, 1,
                                0,    0,    0,   60, 0, static_cast<uint8_t>(address.size())};
      r.insert(r.end(), record, record + sizeof record);
      r.insert(r.end(), address.begin(), address.end());
    }
    return r;
  });
}

}  // namespace tessaro::fakes
