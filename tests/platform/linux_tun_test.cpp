/*
 * Tests LinuxTunDevice in two settings. The namespace tests open a real tun device, configure it
 * and, in the first, pass UDP datagrams between a kernel socket and the device; they skip when no
 * private namespace can be had. The others adopt one end of a socket pair, so closing, blocking
 * and deadlines can be tested from the peer end without a tun device. Frames in both directions
 * carry a four-byte header before the IP packet.
 */
#include "platform/linux_tun.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "fakes/netns.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::runInPrivateNetns;

const IPv4Addr kLocal = IPv4Addr::fromOctets(10, 77, 0, 2);
const IPv4Addr kPeer = IPv4Addr::fromOctets(10, 77, 0, 1);

// True when poll reports any event within ms milliseconds, which includes a hang-up as well as
// data; a timeout or a poll error gives false.
bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Reads frames until one is IPv4 UDP (the kernel may send IPv6 neighbour
// traffic on a fresh interface first); empty when none came in time.
std::vector<uint8_t> readUdpFrame(LinuxTunDevice& dev) {
  // The bound of 20 frames keeps unrelated traffic from holding the test forever; each wait has
  // its own 5 seconds.
  for (int i = 0; i < 20; ++i) {
    if (!waitReadable(dev.fd(), 5000)) return {};
    std::vector<uint8_t> frame(2048);
    auto n = dev.readFrame(frame);
    if (!n) return {};
    frame.resize(*n);
    // The packet starts at offset 4. Its first byte holds the IP version in the high half (0x45 >>
    // 4 is 4), and byte 9 of the IPv4 header is the protocol, 17 for UDP. The size check comes
    // first so that neither index runs past a short frame.
    if (frame.size() >= 4 + 20 && (frame[4] >> 4) == 4 && frame[4 + 9] == 17) return frame;
  }
  return {};
}

TEST(LinuxTunInNamespace, CarriesARealDatagramOutAndBackBehindTheUtunHeader) {
  // A failed ASSERT returns from the lambda only, so nsErr is about the namespace and not about
  // the checks made inside it.
  Error nsErr = runInPrivateNetns([] {
    auto opened = LinuxTunDevice::Open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto& dev = **opened;
    EXPECT_TRUE(dev.name().starts_with("tun")) << dev.name();
    ASSERT_TRUE(dev.setUp().ok());
    ASSERT_TRUE(dev.setMTU(1400).ok());
    EXPECT_EQ(testing::interfaceMTU(dev.name()), 1400);
    ASSERT_TRUE(dev.setPointToPoint(kLocal, kLocal, IPv4Addr{0xFFFFFFFFu}).ok());
    // The peer lies outside the /32 just set, so it needs a route of its own through the device
    // before sendto can reach it.
    ASSERT_TRUE(testing::addDeviceRoute(IPv4Prefix{kPeer, 32}, dev.name()).ok());

    int sock = testing::boundUdpSocket(kLocal, 5000, 5000);
    ASSERT_GE(sock, 0);
    const std::string hello = "hello through the tunnel";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6000);
    to.sin_addr.s_addr = htonl(kPeer.value);
    ASSERT_EQ(::sendto(sock, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(hello.size()));

    // Host -> device: the kernel's datagram with utun's IPv4 header in front.
    auto frame = readUdpFrame(dev);
    // 28 is a 20-byte IPv4 header without options plus 8 bytes of UDP header; with the 24
    // characters of hello the frame is 56 bytes.
    ASSERT_EQ(frame.size(), 4u + 28 + hello.size());
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 2}));
    // Bytes 16 to 19 of the IPv4 header are the destination address, here kPeer.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 4 + 16, frame.begin() + 4 + 20),
              (std::vector<uint8_t>{10, 77, 0, 1}));
    EXPECT_EQ(std::string(frame.begin() + 4 + 28, frame.end()), hello);

    // Device -> host: a reply written with the header reaches the socket.
    const std::string reply = "and back";
    // Source and destination are swapped against the first datagram, so the reply matches the port
    // and address the socket is bound to.
    auto packet = testing::udpDatagram(kPeer, 6000, kLocal, 5000,
                                       std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    std::vector<uint8_t> out = {0, 0, 0, 2};
    out.insert(out.end(), packet.begin(), packet.end());
    auto written = dev.writeFrame(out, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, out.size());
    char buf[64] = {};
    ssize_t got = ::recv(sock, buf, sizeof(buf), 0);
    // A failed recv returns -1; it becomes an empty string here, which fails the comparison
    // instead of serving as a length.
    EXPECT_EQ(std::string(buf, got > 0 ? got : 0), reply);
    ::close(sock);
    EXPECT_TRUE(dev.close().ok());
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

TEST(LinuxTunInNamespace, OpensAndConfiguresTheDeviceInANamedNamespaceLeavingTheCallersAlone) {
  // A namespace that lives while its thread waits; the caller stays outside.
  std::mutex mu;
  std::condition_variable cv;
  std::string path;
  bool ready = false, done = false;
  Error nsErr;
  std::thread holder([&] {
    nsErr = runInPrivateNetns([&] {
      std::unique_lock lock(mu);
      // Network namespaces belong to threads, so the path names this thread's own entry;
      // /proc/self/ns/net would give the main thread's.
      path = "/proc/self/task/" + std::to_string(::gettid()) + "/ns/net";
      ready = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
    // Reached also when the namespace could not be made and the inner lambda never ran. Setting
    // ready here wakes the test in that case, with path still empty as the sign to skip.
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  // Sets done under mu so that the holder cannot miss the wake between testing its predicate and
  // sleeping. The join comes after the lock is dropped, since the holder needs mu to return from
  // its wait.
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    holder.join();
  };
  if (path.empty()) {
    release();
    GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
  }

  auto opened = LinuxTunDevice::Open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& dev = **opened;
  EXPECT_TRUE(dev.setUp().ok());
  EXPECT_TRUE(dev.setMTU(1280).ok());
  EXPECT_TRUE(dev.setPointToPoint(kLocal, kLocal, IPv4Addr{0xFFFFFFFFu}).ok());
  int inside = -1;
  // Reads the MTU from inside the namespace, where the device lives; the same query from the
  // caller's side must not find 1280.
  EXPECT_TRUE(runInNetworkNamespace(path, [&]() -> Error {
                inside = testing::interfaceMTU(dev.name());
                return {};
              }).ok());
  EXPECT_EQ(inside, 1280);
  EXPECT_NE(testing::interfaceMTU(dev.name()), 1280) << "the caller's namespace has no such device";
  EXPECT_TRUE(dev.close().ok());
  release();

  EXPECT_FALSE(LinuxTunDevice::Open("/nonexistent/ns/net").has_value());
}

// A datagram socket pair stands for a utun descriptor: one frame per read.
struct FramedPair {
  std::unique_ptr<LinuxTunDevice> dev;
  int peer = -1;

  // On a failed socketpair dev stays null and peer stays -1, so tests assert dev before using it.
  // The destructor closes the peer end only.
  FramedPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    auto d = LinuxTunDevice::adopt(sv[0], "utun7", LinuxTunDevice::Framing::kUtunFrames);
    if (d) dev = std::move(*d);
    peer = sv[1];
  }
  ~FramedPair() {
    if (peer >= 0) ::close(peer);
  }
};

TEST(LinuxTunDevice, CloseEndsAReadThatIsWaitingAndLaterCallsReportFileClosed) {
  FramedPair p;
  ASSERT_TRUE(p.dev);
  std::atomic<bool> done{false};
  Error readErr;
  std::thread reader([&] {
    std::vector<uint8_t> buf(64);
    auto n = p.dev->readFrame(buf);
    if (!n) readErr = n.error();
    done = true;
  });
  // Gives the reader time to enter its wait, so that close has a blocked read to end.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load()) << "the read must wait for a frame";
  EXPECT_TRUE(p.dev->close().ok());
  reader.join();
  // readErr is a plain variable, so it is read only after the join.
  EXPECT_TRUE(errorIs(readErr, ErrFileClosed)) << readErr.message();
  EXPECT_EQ(readErr.message(), "file already closed");

  EXPECT_TRUE(p.dev->close().ok()) << "a second close succeeds and does nothing";
  std::vector<uint8_t> buf(8);
  EXPECT_TRUE(errorIs(p.dev->readFrame(buf).error(), ErrFileClosed));
  const uint8_t frame[] = {0, 0, 0, 2, 0x45};
  EXPECT_TRUE(errorIs(p.dev->writeFrame(frame, std::nullopt).error(), ErrFileClosed));
}

TEST(LinuxTunDevice, WriteFailsWithIOTimeoutWhenTheDescriptorStaysFullPastTheDeadline) {
  FramedPair p;
  ASSERT_TRUE(p.dev);
  // A small send buffer makes the pair fill after few frames.
  int small = 4096;
  ::setsockopt(p.dev->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::vector<uint8_t> frame(1024, 0x45);
  // Fill the pair until a write would block, then one more with a deadline.
  for (int i = 0; i < 10000; ++i) {
    auto n = p.dev->writeFrame(frame, std::chrono::steady_clock::now() + 20ms);
    if (!n) {
      EXPECT_TRUE(errorIs(n.error(), ErrFileDeadline)) << n.error().message();
      EXPECT_EQ(n.error().message(), "i/o timeout");
      break;
    }
    // Reached only after a successful write, so it fails once all 10000 writes have gone through.
    ASSERT_LT(i, 9999) << "the descriptor never filled";
  }
  // Draining one frame makes room again.
  std::vector<uint8_t> sink(2048);
  ASSERT_GT(::recv(p.peer, sink.data(), sink.size(), 0), 0);
  EXPECT_TRUE(p.dev->writeFrame(frame, std::chrono::steady_clock::now() + 1s).has_value());
}

TEST(LinuxTunDevice, CloseRacingBusyReadersAndWritersEndsEachWithFileClosed) {
  for (int round = 0; round < 30; ++round) {
    FramedPair p;
    ASSERT_TRUE(p.dev);
    std::atomic<int> closedSeen{0};
    // Reader and writer loop until an error and count it only if it is ErrFileClosed; ending on
    // another error, such as a timeout, leaves closedSeen below 2.
    std::thread reader([&] {
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto n = p.dev->readFrame(buf);
        if (!n) {
          if (errorIs(n.error(), ErrFileClosed)) closedSeen++;
          return;
        }
      }
    });
    std::thread writer([&] {
      const uint8_t frame[] = {0, 0, 0, 2, 0x45, 0, 0, 20};
      for (;;) {
        auto n = p.dev->writeFrame(frame, std::chrono::steady_clock::now() + 1s);
        if (!n) {
          if (errorIs(n.error(), ErrFileClosed)) closedSeen++;
          return;
        }
      }
    });
    // The peer echoes so that the reader is busy too.
    std::atomic<bool> stop{false};
    std::thread echo([&] {
      std::vector<uint8_t> buf(64);
      while (!stop) {
        // The short poll and the non-blocking calls let this thread notice stop soon, whatever the
        // device end does.
        if (!waitReadable(p.peer, 5)) continue;
        ssize_t n = ::recv(p.peer, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) (void)::send(p.peer, buf.data(), n, MSG_DONTWAIT);
      }
    });
    // Varies the moment of the close from 0 to 4 ms across the rounds, to meet the threads at
    // different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    EXPECT_TRUE(p.dev->close().ok());
    reader.join();
    writer.join();
    // The echo stops only after both joins, so it keeps draining the writer's frames while the
    // close takes effect.
    stop = true;
    echo.join();
    EXPECT_EQ(closedSeen.load(), 2) << "round " << round;
    EXPECT_EQ(p.dev->fd(), -1);
  }
}

}  // namespace
}  // namespace tessaro
