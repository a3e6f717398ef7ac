// The whole data plane on a real TUN device in a private network namespace:
// a datagram a local socket sends leaves through the relay as an SSTP data
// packet, and a datagram arriving as a PPP frame reaches the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fakes/fake_ppp_engine.h"
#include "fakes/netns.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"
#include "tunnel/dataplane/data_relay.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"
#include "tunnel/dataplane/utun.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The size is compared first, because otherwise the start position would lie before the beginning
// of a short buffer. Matching the end suits a UDP datagram, where the payload comes last and the
// headers before it vary.
bool endsWith(const Bytes& b, const std::string& tail) {
  return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - tail.size());
}

TEST(DataPlaneInNamespace, ADatagramGoesOutThroughTheRelayAndTheAnswerComesBackThroughTheDispatch) {
  // The body runs inside the namespace as a lambda, so a failed ASSERT leaves only the lambda. The
  // returned error is for a namespace that could not be set up, which skips the test instead of
  // failing it.
  Error nsErr = testing::runInPrivateNetns([] {
    const IPv4Addr local = IPv4Addr::fromOctets(10, 99, 0, 2), peer = IPv4Addr::fromOctets(10, 99, 0, 1);
    testing::SessionHarness h(SessionDeps{.pppFactory = fakes::dataPhasePPPEngine()});
    h.config.LogLevel = "info";
    h.session->SetLogLevel("info");
    auto conn = h.promote();
    h.markConnected();
    auto engine = h.session->getPPPManager();

    HostPtr host = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
    auto tun = std::make_shared<TunInterface>("utun", 1450, nullptr, TunInterfaceDeps{.host = host});
    ASSERT_TRUE(tun->Create().ok());
    // The simulated host has its own name for the interface, while the route needs the kernel's
    // device. A missing mapping becomes an empty name, which the asserted route call then has to
    // reject.
    const std::string device = host->realDevice(tun->GetName()).value_or("");
    // The local address must be on the device before the socket below can bind to it.
    ASSERT_TRUE(tun->Configure(local, peer, 1400).ok());
    // A /32 route sends traffic for this one peer into the device and nothing else.
    ASSERT_TRUE(testing::addDeviceRoute(IPv4Prefix{peer, 32}, device).ok());
    // The dispatch call further down is given no device, so it can deliver the answer only through
    // the one published here.
    h.session->publishConfiguredTUN(engine, tun);
    auto relay = NewDataRelay(tun, *h.session, false, nullptr);
    ASSERT_TRUE(relay->Start().ok());

    int sock = testing::boundUdpSocket(local, 5002, 5000);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6002);
    to.sin_addr.s_addr = htonl(peer.value);
    const std::string out = "out through the relay";
    ASSERT_GT(::sendto(sock, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);

    // SSTP data header, FF 03 00 21, then the kernel's IPv4/UDP datagram.
    Bytes sent;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (sent.empty() && std::chrono::steady_clock::now() < until) {
      // The kernel may send packets of its own through a new device, so the loop searches for the
      // right one instead of taking the first. More than 8 + 28 bytes means room for the framing,
      // a 20-byte IPv4 header, an 8-byte UDP header and some payload, which also keeps the indexes
      // in range.
      for (const auto& w : conn->writes())
        if (w.size() > 8 + 28 && w[4] == 0xFF && w[5] == 0x03 && w[6] == 0x00 && w[7] == 0x21 && (w[8] >> 4) == 4 &&
            endsWith(w, out))
          sent = w;
      if (sent.empty()) std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(sent.empty()) << "no relayed IPv4 frame";
    EXPECT_EQ(sent[0], 0x10);
    // The SSTP length has 12 bits, so the upper half of the third byte is masked off. The 21-byte
    // text gives 8 + 28 + 21 = 57, or 00 39.
    EXPECT_EQ(((sent[2] & 0x0F) << 8) | sent[3], static_cast<int>(sent.size()));
    // The destination address starts 16 bytes into the IPv4 header, which itself follows 8 bytes
    // of framing.
    EXPECT_EQ(Bytes(sent.begin() + 8 + 16, sent.begin() + 8 + 20), (Bytes{10, 99, 0, 1}));

    const std::string back = "back through the dispatch";
    auto datagram = testing::udpDatagram(peer, 6002, local, 5002,
                                         std::span(reinterpret_cast<const uint8_t*>(back.data()), back.size()));
    // Only the PPP bytes go in front here, because the dispatch takes a frame whose SSTP header is
    // already gone.
    Bytes frame = {0xFF, 0x03, 0x00, 0x21};
    frame.insert(frame.end(), datagram.begin(), datagram.end());
    ASSERT_TRUE(handlePPPFrameWithSession(*h.session, frame, h.session->currentConnSession(), nullptr).ok());
    char buf[64] = {};
    ssize_t got = ::recv(sock, buf, sizeof(buf), 0);
    // A failed recv returns -1; it is turned into an empty string, so the comparison fails instead
    // of building a string with a huge length.
    EXPECT_EQ(std::string(buf, got > 0 ? got : 0), back);

    ::close(sock);
    relay->Stop();
    ASSERT_TRUE(tun->Close().ok());
    relay->join();
    conn->closeRaw();
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

// A device whose MTU lets the kernel hand over packets longer than an SSTP
// frame carries: such a packet is dropped and counted, never sent cut off,
// and the next packet of normal size still goes out.
TEST(DataPlaneInNamespace, AnOversizePacketIsDroppedAndCountedNotSentCutOff) {
  Error nsErr = testing::runInPrivateNetns([] {
    const IPv4Addr local = IPv4Addr::fromOctets(10, 98, 0, 2), peer = IPv4Addr::fromOctets(10, 98, 0, 1);
    SessionDeps deps;
    deps.pppFactory = pppEngineFactory();
    testing::SessionHarness h(nullptr, deps);
    h.session->SetLogLevel("info");
    auto conn = h.promote();
    h.markConnected();
    auto engine = h.session->getPPPManager();

    HostPtr host = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
    auto tun = std::make_shared<TunInterface>("utun", 1450, nullptr, TunInterfaceDeps{.host = host});
    ASSERT_TRUE(tun->Create().ok());
    const std::string device = host->realDevice(tun->GetName()).value_or("");
    // With 9000 the 3000-byte payload leaves as one packet of 3028 bytes. With a usual MTU the
    // kernel would split it into fragments that fit, and nothing would be oversize.
    ASSERT_TRUE(tun->Configure(local, peer, 9000).ok());
    ASSERT_TRUE(testing::addDeviceRoute(IPv4Prefix{peer, 32}, device).ok());
    h.session->publishConfiguredTUN(engine, tun);
    auto relay = NewDataRelay(tun, *h.session, false, nullptr);
    ASSERT_TRUE(relay->Start().ok());

    int sock = testing::boundUdpSocket(local, 5003, 5000);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6003);
    to.sin_addr.s_addr = htonl(peer.value);
    const std::string big(3000, 'x');
    ASSERT_GT(::sendto(sock, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // Sent second on purpose: the relay reads in order, so seeing this packet on the connection
    // means the big one has already been dealt with.
    const std::string small = "a packet of normal size";
    ASSERT_GT(::sendto(sock, small.data(), small.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);

    bool smallSent = false;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!smallSent && std::chrono::steady_clock::now() < until) {
      for (const auto& w : conn->writes()) smallSent |= endsWith(w, small);
      if (!smallSent) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(smallSent);
    for (const auto& w : conn->writes()) EXPECT_LE(w.size(), 1520u + 8u) << "no frame carries a cut packet";
    // Exactly one, as the big datagram was a single packet. Reading the counter here needs no
    // wait, since the small packet has already come through behind it.
    EXPECT_EQ(h.session->sendStats->packetsOversize(), 1u);

    ::close(sock);
    relay->Stop();
    ASSERT_TRUE(tun->Close().ok());
    relay->join();
    conn->closeRaw();
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

}  // namespace
}  // namespace tessaro
