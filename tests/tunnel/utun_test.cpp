/*
 * Checks the TUN device's framing, its closing and timeout behaviour, and the ifconfig commands
 * that configure it. In the framing tests the test holds the far end of the descriptor, so it sees
 * the raw frames: a four-byte header followed by the packet. The configuration tests compare the
 * commands recorded by a simulated Mac or a scripted runner. The last test sends real UDP
 * datagrams through a kernel device in a private network namespace. Create comes first throughout,
 * because it attaches the descriptor that the other calls work on.
 */
#include "tunnel/dataplane/utun.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fakes/fake_command_runner.h"
#include "fakes/netns.h"
#include "fakes/test_host.h"
#include "tunnel/framed_tun.h"
#include "platform/mac_host_sim.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::FramedTun;

// Fills the packet with a pattern in which neighbouring bytes differ (byte 1 is 10, byte 2 is 17,
// byte 37 wraps to 6), so a shifted copy is noticed. Only the first byte is made to look like
// IPv4; the rest is no valid header. The size must be at least 1, because that byte is written
// unconditionally.
Bytes ipv4Packet(size_t size) {
  Bytes p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  p[0] = 0x45;
  return p;
}

TEST(TunInterfaceDevice, CreateNamesTheDeviceAfterTheHostsNextUtunAndLogsTheKey) {
  FramedTun t("tun3");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands that the update
  // succeeded.
  ASSERT_FALSE(t.host->mac()->update([](machost::State& st) {
    machost::addUtunInterface(st, "");  // utun0 is taken
    return true;
  }));
  ASSERT_TRUE(t.tun->Create().ok());
  EXPECT_EQ(t.tun->GetName(), "utun1");
  // Two names are in play: the client sees utun1, while the host remembers that the machine's
  // device behind it is tun3.
  EXPECT_EQ(t.host->realDevice("utun1").value_or(""), "tun3");
  EXPECT_GE(t.tun->GetFileDescriptor(), 0);
  EXPECT_EQ(t.lines, std::vector<std::string>{"tun_created_success"});
  // Closed, it is gone from the host as a Mac's utun is.
  ASSERT_TRUE(t.tun->Close().ok());
  EXPECT_EQ(t.host->mac()->state()->findInterface("utun1"), nullptr);
}

TEST(TunInterfaceDevice, ReadRemovesTheHeaderAndMovesThePacketToTheStartOfTheBuffer) {
  FramedTun t;
  ASSERT_TRUE(t.tun->Create().ok());
  Bytes packet = ipv4Packet(1500);
  // The header is the address family as a big-endian 32-bit number; 2 is AF_INET.
  Bytes frame = {0, 0, 0, 2};
  frame.insert(frame.end(), packet.begin(), packet.end());
  t.peerWrite(frame);
  // Large enough for the whole 1504-byte frame, and prefilled so that bytes Read failed to store
  // do not pass for zeros.
  Bytes buf(1520, 0xEE);
  auto n = t.tun->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1500u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1500), packet);
}

TEST(TunInterfaceDevice, AFrameShorterThanTheHeaderIsConsumedAsUnexpectedEOF) {
  FramedTun t;
  ASSERT_TRUE(t.tun->Create().ok());
  // Both frames are queued before the first read. If the two-byte one were not consumed by its
  // failure, the second Read would meet it again instead of the good frame.
  t.peerWrite({0, 0});
  t.peerWrite({0, 0, 0, 2, 0x45, 1});
  Bytes buf(64);
  auto first = t.tun->Read(buf);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(errorIs(first.error(), ErrUnexpectedEOF));
  auto second = t.tun->Read(buf);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(buf[0], 0x45);
  // The queue is empty by now, so this returns only because an empty buffer is refused before any
  // waiting.
  EXPECT_EQ(t.tun->Read(std::span<uint8_t>()).error().message(), "buffer_empty");
}

// One frame expectation. The name becomes part of the test's name, so it must be unique and made
// of letters, digits or underscores.
struct WriteCase {
  const char* name;
  Bytes packet;
  Bytes frame;  // expected on the descriptor; empty: nothing written
};

class TunInterfaceWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(TunInterfaceWrite, PutsExactlyThisFrameOnTheDescriptor) {
  const auto& c = GetParam();
  FramedTun t;
  ASSERT_TRUE(t.tun->Create().ok());
  auto n = t.tun->Write(c.packet);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // The result counts the packet without its header: a 60-byte packet returns 60 although 64 bytes
  // go out. An empty packet succeeds with 0.
  EXPECT_EQ(*n, c.packet.size());
  if (c.frame.empty()) {
    // Not even a bare header may go out, since the far end would read it as a frame without a
    // packet.
    EXPECT_TRUE(t.peerHasNothing());
  } else {
    EXPECT_EQ(t.peerRead(), c.frame);
  }
}

Bytes withHeader(const Bytes& p) {
  Bytes f = {0, 0, 0, 2};
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

// The leading 6 marks the packet as IPv6, yet the expected header still says 2: the family does
// not follow the packet's version.
const Bytes kIPv6 = {0x60, 0, 0, 0, 0, 0, 59, 64};

INSTANTIATE_TEST_SUITE_P(
    Frames, TunInterfaceWrite,
    ::testing::Values(WriteCase{"Ipv4SixtyBytesBecomesSixtyFour", ipv4Packet(60), withHeader(ipv4Packet(60))},
                      WriteCase{"Ipv6StillCarriesTheIpv4Family", kIPv6, withHeader(kIPv6)},
                      WriteCase{"EmptyPacketWritesNothing", {}, {}},
                      WriteCase{"LargePacketAfterSmallOneUsesTheGrownBuffer", ipv4Packet(1500),
                                withHeader(ipv4Packet(1500))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunInterfaceDevice, ConsecutiveWritesOfDifferentSizesNeverLeakBytesOfAnEarlierPacket) {
  FramedTun t;
  ASSERT_TRUE(t.tun->Create().ok());
  // Large, small, then middling: a reused buffer still holds the 1500-byte packet's tail when the
  // shorter ones are written.
  for (size_t size : {1500u, 20u, 700u}) {
    Bytes p = ipv4Packet(size);
    // Without this a short packet would be an exact prefix of a longer one. The size's low byte
    // sets their ends apart: 220 for 1500, 20 for 20, 188 for 700.
    p.back() = static_cast<uint8_t>(size);
    ASSERT_TRUE(t.tun->Write(p).has_value());
    EXPECT_EQ(t.peerRead(), withHeader(p)) << size;
  }
}

TEST(TunInterfaceDevice, CloseTwiceSucceedsAndLaterIOReportsFileAlreadyClosed) {
  FramedTun t;
  ASSERT_TRUE(t.tun->Create().ok());
  EXPECT_TRUE(t.tun->Close().ok());
  EXPECT_TRUE(t.tun->Close().ok());
  EXPECT_EQ(t.tun->GetFileDescriptor(), -1);
  Bytes buf(64);
  EXPECT_EQ(t.tun->Read(buf).error().message(), "file already closed");
  EXPECT_EQ(t.tun->Write(ipv4Packet(20)).error().message(), "file already closed");
}

TEST(TunInterfaceDevice, CloseWakesABlockedReadWithFileAlreadyClosed) {
  FramedTun t;
  ASSERT_TRUE(t.tun->Create().ok());
  Error readErr;
  std::thread reader([&] {
    Bytes buf(1520);
    auto n = t.tun->Read(buf);
    if (!n) readErr = n.error();
  });
  // Gives the reader time to block inside Read. If it is slower than that, Read finds the device
  // closed and reports the same text, so the outcome does not depend on timing.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(t.tun->Close().ok());
  // Joining comes before looking at readErr, which the reader thread writes without a lock.
  reader.join();
  EXPECT_EQ(readErr.message(), "file already closed");
}

TEST(TunInterfaceDevice, WriteGivesUpAtItsDeadlineWhenTheDeviceTakesNothing) {
  FramedTun t("tun5", nullptr, {.writeTimeout = 100ms});
  ASSERT_TRUE(t.tun->Create().ok());
  // A small send buffer fills after few packets, as nobody reads the far end; from then on a write
  // can only wait for its deadline.
  int small = 4096;
  ::setsockopt(t.tun->GetFileDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  Error err;
  // The first error ends the loop. The bound only keeps the test finite should writes never fail.
  for (int i = 0; i < 10000 && !err; ++i) {
    auto n = t.tun->Write(ipv4Packet(1000));
    if (!n) err = n.error();
  }
  EXPECT_EQ(err.message(), "i/o timeout");
}

TEST(TunInterfaceDevice, AttachingASecondDeviceFailsAndClosesTheNewOne) {
  FramedTun t;
  ASSERT_TRUE(t.tun->Create().ok());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  // Queues a second descriptor for the next open and hands over its ownership. The test keeps
  // sv[1] to watch what becomes of it.
  t.devices->add(sv[0], "utun9");
  Error err = t.tun->Create();
  EXPECT_EQ(err.message(), "TUN device is already initialized");
  EXPECT_EQ(t.tun->GetName(), "utun0");
  EXPECT_EQ(t.host->realDevice("utun0").value_or(""), "tun5");
  // The other end sees its partner closed.
  char c;
  // 0 means the partner was closed. Were it still open and silent, the non-blocking recv would
  // return -1.
  EXPECT_EQ(::recv(sv[1], &c, 1, MSG_DONTWAIT), 0);
  ::close(sv[1]);
}

TEST(TunInterfaceDevice, AFailedOpenIsReportedWithTheCatalogueTextAndAttachesNothing) {
  // No descriptor to hand over: the open fails with ENOENT.
  TunInterface tun("utun", 1450, nullptr, {.device = std::make_shared<testing::AdoptedTunDevices>()});
  Error err = tun.Create();
  ASSERT_TRUE(err);
  // The system error number survives the wrapping in catalogue text, so callers can still test for
  // it.
  EXPECT_EQ(err.errnum(), ENOENT);
  EXPECT_EQ(tun.GetFileDescriptor(), -1);
  // Without a device the name remains the one given to the constructor, with no number added.
  EXPECT_EQ(tun.GetName(), "utun");
}

// ---- configuration through the simulated Mac

struct ConfigureCase {
  const char* name;
  std::optional<IPv4Addr> local;
  int mtu;
  std::vector<std::string> calls;
};

class TunInterfaceConfigure : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(TunInterfaceConfigure, RunsTheIfconfigLinesInOrder) {
  const auto& c = GetParam();
  auto sim = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
  // A user id of 0 passes the administrator check without the test itself running as root.
  FramedTun t("tun5", fakes::hostOver(sim), {.realUserId = 0u});
  ASSERT_TRUE(t.tun->Create().ok());
  // The second address is passed in every case but appears in none of the expected commands: the
  // ifconfig line names the local address at both ends.
  Error err = t.tun->Configure(c.local, IPv4Addr::fromOctets(10, 0, 0, 1), c.mtu);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(sim->calls(), c.calls);
  auto state = sim->state();
  ASSERT_TRUE(state.has_value());
  const auto* ifc = state->findInterface("utun0");
  ASSERT_NE(ifc, nullptr);
  EXPECT_TRUE(ifc->up);
  // A zero MTU falls back to 1450, the value the device was made with.
  EXPECT_EQ(ifc->mtu, c.mtu > 0 ? c.mtu : 1450);
  EXPECT_EQ(ifc->addresses.empty(), !c.local.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TunInterfaceConfigure,
    ::testing::Values(
        ConfigureCase{"LocalAddressGivesThreeCommands", IPv4Addr::fromOctets(10, 0, 0, 2), 1400,
                      {"ifconfig utun0 up", "ifconfig utun0 mtu 1400",
                       "ifconfig utun0 inet 10.0.0.2 10.0.0.2 netmask 255.255.255.255"}},
        ConfigureCase{"NoLocalAddressOnlyUpAndMtu", std::nullopt, 1400,
                      {"ifconfig utun0 up", "ifconfig utun0 mtu 1400"}},
        ConfigureCase{"ZeroMtuKeepsTheRecordsMtu", std::nullopt, 0, {"ifconfig utun0 up", "ifconfig utun0 mtu 1450"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunInterfaceConfigureFailures, ANonRootUserFailsBeforeAnyCommand) {
  auto sim = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
  FramedTun t("tun5", fakes::hostOver(sim), {.realUserId = 501u});
  ASSERT_TRUE(t.tun->Create().ok());
  EXPECT_EQ(t.tun->Configure(IPv4Addr::fromOctets(10, 0, 0, 2), std::nullopt, 1400).message(),
            "configure_network_requires_admin");
  EXPECT_TRUE(sim->calls().empty());
}

TEST(TunInterfaceConfigureFailures, AVerboseDeviceLogsEveryCommandLineItRuns) {
  auto sim = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
  // The quiet pass matters as much as the verbose one: there the list of "Executing command" lines
  // must be empty although the same commands run.
  for (bool verbose : {false, true}) {
    FramedTun t("tun5", fakes::hostOver(sim), {.verbose = verbose, .realUserId = 0u});
    ASSERT_TRUE(t.tun->Create().ok());
    ASSERT_TRUE(t.tun->Configure(std::nullopt, std::nullopt, 1400).ok());
    std::vector<std::string> executed;
    for (const auto& l : t.logLines())
      if (l.starts_with("Executing command: ")) executed.push_back(l);
    // Taken from the device rather than written out, because both passes create an interface on
    // the same simulated Mac.
    const std::string name = t.tun->GetName();
    std::vector<std::string> expected;
    if (verbose) expected = {"Executing command: ifconfig " + name + " up", "Executing command: ifconfig " + name + " mtu 1400"};
    EXPECT_EQ(executed, expected);
  }
}

// The texts come from the process-wide translator, which is Chinese.
TEST(TunInterfaceConfigureFailures, EachStepsFailureNamesItsStepAndStopsTheRest) {
  struct Case {
    std::string failing;
    std::string message;
    size_t callsRun;
  };
  // callsRun includes the failing command itself: when the MTU step fails, "up" and "mtu" have
  // run, which makes 2, and the address line is never reached.
  for (const Case& c : {Case{"ifconfig utun0 up", "启用接口失败: exit status 1", 1},
                        Case{"ifconfig utun0 mtu 1400", "设置MTU失败: exit status 1", 2},
                        Case{"ifconfig utun0 inet 10.0.0.2 10.0.0.2 netmask 255.255.255.255",
                             "设置点对点地址失败: exit status 1", 3}}) {
    auto runner = std::make_shared<FakeCommandRunner>();
    runner->on("ifconfig utun0 up", FakeCommandRunner::Reply::ok());
    runner->on("ifconfig utun0 mtu 1400", FakeCommandRunner::Reply::ok());
    runner->on("ifconfig utun0 inet 10.0.0.2 10.0.0.2 netmask 255.255.255.255", FakeCommandRunner::Reply::ok());
    // Overrides the standing success reply for one call, so exactly one of the three steps fails.
    runner->once(c.failing, FakeCommandRunner::Reply::exit(1, "ifconfig: bad\n"));
    FramedTun t("tun5", fakes::hostWithTools(runner), {.realUserId = 0u});
    ASSERT_TRUE(t.tun->Create().ok());
    Error err = t.tun->Configure(IPv4Addr::fromOctets(10, 0, 0, 2), std::nullopt, 1400);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(runner->calls().size(), c.callsRun) << c.failing;
    // The failure line is logged whatever `verbose` says, with the output.
    bool logged = false;
    for (const auto& l : t.lines) logged |= l.starts_with("Command execution failed: ifconfig ") &&
                                             l.find("output: ifconfig: bad") != std::string::npos;
    EXPECT_TRUE(logged) << c.failing;
    // The device stays attached after a failed configuration.
    EXPECT_GE(t.tun->GetFileDescriptor(), 0);
  }
}

// ---- a real TUN device in a private namespace

TEST(TunInterfaceInNamespace, CreatesConfiguresAndCarriesDatagramsBothWays) {
  // The ASSERT macros inside leave only this lambda. The returned error is about setting up the
  // namespace, and it alone decides on the skip below.
  Error nsErr = testing::runInPrivateNetns([] {
    const IPv4Addr local = IPv4Addr::fromOctets(10, 88, 0, 2), peer = IPv4Addr::fromOctets(10, 88, 0, 1);
    auto sim = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
    HostPtr host = fakes::hostOver(sim);
    TunInterface tun("utun", 1450, nullptr, {.host = host});
    ASSERT_TRUE(tun.Create().ok());
    const std::string name = tun.GetName();
    EXPECT_EQ(name, "utun0");
    const std::string device = host->realDevice(name).value_or("");
    EXPECT_TRUE(device.starts_with("tun")) << device;
    Error err = tun.Configure(local, peer, 1400);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(testing::interfaceMTU(device), 1400);
    EXPECT_EQ(sim->calls().back(), "ifconfig utun0 inet 10.88.0.2 10.88.0.2 netmask 255.255.255.255");
    // The address is set with a /32 mask, which covers no peer, so the kernel needs this route to
    // send the datagram into the device.
    ASSERT_TRUE(testing::addDeviceRoute(IPv4Prefix{peer, 32}, device).ok());

    int sock = testing::boundUdpSocket(local, 5001, 5000);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6001);
    to.sin_addr.s_addr = htonl(peer.value);
    const std::string msg = "ping over utun";
    ASSERT_GT(::sendto(sock, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);

    Bytes packet;
    // The kernel may put packets of its own on a fresh interface. Up to 20 are read until one is
    // IPv4 (0x45 >> 4 is 4) and carries protocol 17, UDP.
    for (int i = 0; i < 20 && packet.empty(); ++i) {
      pollfd p{tun.GetFileDescriptor(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      Bytes buf(1520);
      auto n = tun.Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      if ((buf[0] >> 4) == 4 && buf[9] == 17) packet.assign(buf.begin(), buf.begin() + *n);
    }
    // 20 bytes of IPv4 header and 8 of UDP come before the text, so the 14 characters make a
    // packet of 42 bytes.
    ASSERT_EQ(packet.size(), 28 + msg.size());
    EXPECT_EQ(std::string(packet.begin() + 28, packet.end()), msg);

    const std::string back = "pong";
    // The answer swaps both ends: from the peer's port 6001 to the socket's own address and port
    // 5001, or the kernel would not deliver it to this socket.
    auto reply = testing::udpDatagram(peer, 6001, local, 5001,
                                      std::span(reinterpret_cast<const uint8_t*>(back.data()), back.size()));
    auto n = tun.Write(reply);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, reply.size());
    char buf[32] = {};
    ssize_t got = ::recv(sock, buf, sizeof(buf), 0);
    // A failed recv gives -1, which must not become a string length; it compares as an empty text
    // and fails the check.
    EXPECT_EQ(std::string(buf, got > 0 ? got : 0), back);
    ::close(sock);
    EXPECT_TRUE(tun.Close().ok());
    EXPECT_EQ(sim->state()->findInterface("utun0"), nullptr);
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

}  // namespace
}  // namespace tessaro
