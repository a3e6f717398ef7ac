// The loops of the pairing listeners and the visitor's UDP forward: bounded
// concurrency, and no thread left behind by connections or sessions that
// ended while the loop runs on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/eventually.h"
#include "gateway/gateway_pairing_accept.h"
#include "gateway/gateway_visitor.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// The process's virtual size in kB: a thread that ended but was never
// joined keeps its stack mapped.
long virtualSizeKB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

UniqueFd loopbackSocket(int type, uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  if (type == SOCK_STREAM && ::listen(fd.get(), 64) != 0) return UniqueFd();
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Waits (bounded) until the process has grown less than `limitKB` since
// `beforeKB`.
bool settlesUnder(long beforeKB, long limitKB) {
  return fakes::eventually([&] { return virtualSizeKB() - beforeKB < limitKB; }, 20s);
}

UniqueFd connectTo(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(LANPairAcceptLoop, HandlesSixtyFourAtOnceClosesTheNextAndKeepsNoEndedThread) {
  uint16_t port = 0;
  UniqueFd listener = loopbackSocket(SOCK_STREAM, port);
  ASSERT_GE(listener.get(), 0);
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> holding{true};
  std::atomic<int> handled{0};
  auto stop = serveLANPairTCP(std::move(listener), [&](const ContextPtr&, UniqueFd& conn) {
    ++handled;
    if (holding) std::lock_guard wait(gate);
    ::send(conn.get(), "k", 1, MSG_NOSIGNAL);
  });
  std::vector<UniqueFd> held64;
  for (int i = 0; i < kLANPairMaxConnections; ++i) held64.push_back(connectTo(port));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handled < kLANPairMaxConnections && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(handled, kLANPairMaxConnections);
  // The 65th is closed without a word.
  UniqueFd extra = connectTo(port);
  char c;
  EXPECT_EQ(::recv(extra.get(), &c, 1, 0), 0);
  holding = false;
  held.unlock();
  for (auto& fd : held64) EXPECT_EQ(::recv(fd.get(), &c, 1, 0), 1);

  // Many short connections later the ended handlers' threads are gone.
  const long before = virtualSizeKB();
  for (int i = 0; i < 200; ++i) {
    UniqueFd fd = connectTo(port);
    ASSERT_EQ(::recv(fd.get(), &c, 1, 0), 1) << i;
  }
  // The handlers' threads are joined as the loop comes round: a busy machine
  // may take a while to get there, a loop that keeps them never does.
  EXPECT_TRUE(settlesUnder(before, 256 * 1024)) << "kB grown over 200 ended connections: " << virtualSizeKB() - before;
  stop();
}

// Sessions whose pairing connection cannot be opened end at once; each new
// datagram from the peer after that starts another. A long-running forward
// must not keep the threads of the sessions that ended.
TEST(LANPairUDPForward, SessionsThatEndedLeaveNoThreadBehind) {
  uint16_t port = 0;
  UniqueFd socket = loopbackSocket(SOCK_DGRAM, port);
  ASSERT_GE(socket.get(), 0);
  std::atomic<int> opened{0};
  auto stop = serveLANPairUDP(std::move(socket), [&](const ContextPtr&) -> Result<std::unique_ptr<lanpair::TLSStream>> {
    ++opened;
    return Fail(Error::New("gateway unreachable"));
  });
  UniqueFd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto sessionsOf = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (opened < n && std::chrono::steady_clock::now() < deadline) {
      ::sendto(client.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(1ms);
    }
    return opened >= n;
  };
  ASSERT_TRUE(sessionsOf(20));  // the thread stack cache fills
  const long before = virtualSizeKB();
  ASSERT_TRUE(sessionsOf(220));
  // The last sessions end and the loop comes round to join them. Two
  // hundred kept stacks would be well over a gigabyte.
  EXPECT_TRUE(settlesUnder(before, 256 * 1024)) << "kB grown over 200 ended sessions: " << virtualSizeKB() - before;
  stop();
}

}  // namespace
}  // namespace tessaro
