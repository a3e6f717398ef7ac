#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fakes/loopback_socket.h"
#include "gateway/lanpair/transport.h"

namespace tessaro::lanpair {
namespace {

// Makes an Ed25519 key pair as 64 bytes: the 32-byte private key first, its public key in the
// second half. The key checks and publicOf rely on that layout.
std::vector<uint8_t> newPrivateKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  std::vector<uint8_t> out(64);
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(key, out.data(), &len);
  // len is both input and output of the OpenSSL getters, so it is set to the free space again
  // before the second call.
  len = 32;
  EVP_PKEY_get_raw_public_key(key, out.data() + 32, &len);
  EVP_PKEY_free(key);
  return out;
}

// Expects the 64-byte layout of newPrivateKey and copies bytes 32 to 63.
PublicKey publicOf(const std::vector<uint8_t>& priv) {
  PublicKey k{};
  std::copy(priv.begin() + 32, priv.end(), k.begin());
  return k;
}

TEST(LANPairTarget, EncodesTheEightByteRequest) {
  Target t{"tcp", IPv4Addr::fromOctets(10, 0, 0, 5), 22};
  auto bytes = t.encode();
  ASSERT_TRUE(bytes);
  // Version 1, IP protocol 6 for TCP, four address octets, then the port with its high byte first:
  // 22 becomes 0, 22.
  EXPECT_EQ(*bytes, (std::array<uint8_t, 8>{1, 6, 10, 0, 0, 5, 0, 22}));
  auto back = decodeTarget(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Protocol, "tcp");
  EXPECT_EQ(back->Address, t.Address);
  EXPECT_EQ(back->Port, 22);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_TRUE((Target{"udp", IPv4Addr::fromOctets(192, 168, 1, 10), 53}.encode()));
}

TEST(LANPairTarget, RefusesNonUnicastTargetsAndOtherProtocols) {
  const char* unicast = "LAN pairing target requires a unicast IPv4 address and port";
  for (const char* addr : {"127.0.0.1", "169.254.1.1", "0.1.2.3", "224.0.0.1", "255.255.255.255"}) {
    auto r = Target{"tcp", *IPv4Addr::parse(addr), 80}.encode();
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().message(), unicast) << addr;
  }
  EXPECT_EQ((Target{"tcp", IPv4Addr::fromOctets(10, 0, 0, 5), 0}.encode().error().message()), unicast);
  // Protocol names are case-sensitive: "tcp" encodes, "TCP" is refused.
  EXPECT_EQ((Target{"TCP", IPv4Addr::fromOctets(10, 0, 0, 5), 22}.encode().error().message()),
            "LAN pairing target protocol must be TCP or UDP");
  // Version and protocol are both wrong here, and the version message is expected, so the version
  // has to be checked first.
  std::array<uint8_t, 8> v2{2, 99, 10, 0, 0, 5, 0, 22};
  EXPECT_EQ(decodeTarget(v2).error().message(), "invalid LAN pairing request version");
  std::array<uint8_t, 8> icmp{1, 1, 10, 0, 0, 5, 0, 22};
  EXPECT_EQ(decodeTarget(icmp).error().message(), "invalid LAN pairing request protocol");
  std::array<uint8_t, 8> loop{1, 6, 127, 0, 0, 1, 0, 22};
  EXPECT_EQ(decodeTarget(loop).error().message(), unicast);
}

TEST(LANPairTLS, RefusesBadKeysAndMissingPolicy) {
  auto key = newPrivateKey();
  auto other = newPrivateKey();
  // The private half of one pair with the public half of another. The length is a correct 64
  // bytes, so only comparing the halves can reveal the mismatch.
  std::vector<uint8_t> mismatched(key.begin(), key.begin() + 32);
  mismatched.insert(mismatched.end(), other.begin() + 32, other.end());
  auto allowAll = [](const PublicKey&) { return true; };
  EXPECT_EQ(ServerTLS(mismatched, allowAll).error().message(), "invalid LAN pairing private key");
  EXPECT_EQ(ServerTLS(std::span(key).first(63), allowAll).error().message(), "invalid LAN pairing private key");
  EXPECT_EQ(ServerTLS(key, nullptr).error().message(), "LAN pairing requires a visitor key policy");
  std::array<uint8_t, 32> zero{};
  EXPECT_EQ(ClientTLS(key, zero).error().message(), "LAN pairing requires a valid gateway public key");
  EXPECT_TRUE(ClientTLS(key, publicOf(other)));
}

// A loopback listener.
struct Listener {
  fakes::LoopbackSocket socket = fakes::openLoopbackSocket(SOCK_STREAM, {.backlog = 8});
  // Must stay below socket: members are initialised in declaration order, and this one reads the
  // port from it.
  uint16_t port = socket.port;
  // Blocks until a peer connects. The backlog lets a connect complete before this is called, so
  // the threads need no start signal.
  UniqueFd accept() { return UniqueFd(::accept4(socket.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// Takes the port in host byte order and returns an empty UniqueFd when the connection fails.
UniqueFd connectTo(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Gateway and visitor in one process: the gateway serves one connection and
// dials a LAN host stand-in that answers after the visitor's half-close.
class LANPairSession : public testing::Test {
 protected:
  void SetUp() override {
    gatewayKey = newPrivateKey();
    visitorKey = newPrivateKey();
  }

  // Builds the gateway's TLS config on the calling thread, then starts a thread that serves one
  // connection. It returns before a visitor has connected, so the caller goes on to Open. The
  // config and context are captured by value because they must outlive this call.
  void serveOnce(KeyPolicy policy, bool dialFails = false, ContextPtr ctx = Background()) {
    auto config = ServerTLS(gatewayKey, std::move(policy));
    ASSERT_TRUE(config);
    gateway = std::thread([this, config = *config, dialFails, ctx] {
      UniqueFd conn = listener.accept();
      serveResult = Serve(ctx, std::move(conn), config,
                          [this, dialFails](const ContextPtr&, const PublicKey& visitor,
                                            const Target& target) -> Result<UniqueFd> {
                            // Set before the dialFails branch, so false at the end of a test means
                            // that Serve did not reach the dial step at all.
                            dialled = true;
                            seenVisitor = visitor;
                            seenTarget = target;
                            if (dialFails) return Fail(Error::New("no route to the LAN host"));
                            // The requested target is recorded but not contacted; the connection
                            // goes to the lanHost listener whatever the address says.
                            return connectTo(lanHost.port);
                          });
    });
  }

  void TearDown() override {
    // Destroying a joinable std::thread ends the process, so threads left over, for instance after
    // a failed ASSERT, are joined here. Tests that have joined already skip this.
    if (gateway.joinable()) gateway.join();
    if (host.joinable()) host.join();
  }

  std::vector<uint8_t> gatewayKey, visitorKey;
  // The visitor connects to listener; the dial callback connects to lanHost.
  Listener listener, lanHost;
  std::thread gateway, host;
  // Converts to true when it holds an error, so EXPECT_FALSE(serveResult) means that Serve ended
  // normally.
  Error serveResult;
  std::atomic<bool> dialled{false};
  PublicKey seenVisitor{};
  Target seenTarget;
  // A private address that passes the unicast check; no packet is sent to it.
  const Target target{"tcp", IPv4Addr::fromOctets(192, 168, 1, 10), 22};
};

TEST_F(LANPairSession, RelaysTcpWithHalfCloseToThePairedGateway) {
  host = std::thread([this] {
    UniqueFd c = lanHost.accept();
    std::string got;
    char buf[256];
    // Ends when read returns 0, which needs the gateway to pass the visitor's half-close on.
    // Without that the host would keep waiting and send no reply.
    for (ssize_t n; (n = ::read(c.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    std::string reply = "got:" + got;  // sent after the visitor's half-close arrived
    ASSERT_EQ(::write(c.get(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  });
  // Admits just the visitor's key, so a successful session also shows that the policy receives the
  // key the visitor proved in the handshake.
  serveOnce([this](const PublicKey& k) { return k == publicOf(visitorKey); });
  auto client = ClientTLS(visitorKey, publicOf(gatewayKey));
  ASSERT_TRUE(client);
  auto stream = Open(Background(), connectTo(listener.port), *client, target);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ((*stream)->peerKey(), publicOf(gatewayKey));
  const std::string hello = "hello";
  // writeAll and closeWrite return an error that is true on failure, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE((*stream)->writeAll({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
  ASSERT_FALSE((*stream)->closeWrite());
  std::string reply;
  std::array<uint8_t, 64> buf{};
  // The reply may arrive in several pieces; a read of 0 bytes marks the end of the stream.
  for (;;) {
    auto n = (*stream)->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    reply.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(reply, "got:hello");
  gateway.join();
  EXPECT_FALSE(serveResult) << serveResult.message();
  EXPECT_EQ(seenVisitor, publicOf(visitorKey));
  EXPECT_EQ(seenTarget.Address, target.Address);
}

TEST_F(LANPairSession, BulkTrafficBothWaysAtOnceDoesNotStall) {
  // 4 << 20 is 4194304 bytes, sent in each direction.
  constexpr size_t kBytes = 4 << 20;
  std::atomic<size_t> hostReceived{0};
  host = std::thread([&] {
    UniqueFd c = lanHost.accept();
    // The host reads on its own thread so that its blocked writes can't hold up its reads. Any
    // stall must then come from the relay.
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(c.get(), buf, sizeof buf)) > 0;) hostReceived += static_cast<size_t>(n);
    });
    std::vector<char> data(kBytes, 'h');
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(c.get(), data.data() + off, data.size() - off);
      if (n <= 0) break;
      // write may take part of the data, so the next call resumes at the new offset.
      off += static_cast<size_t>(n);
    }
    ::shutdown(c.get(), SHUT_WR);
    // The reader uses c by reference, so it has to finish before c is closed at the end of this
    // scope.
    reader.join();
  });
  serveOnce([](const PublicKey&) { return true; });
  auto client = ClientTLS(visitorKey, publicOf(gatewayKey));
  ASSERT_TRUE(client);
  auto stream = Open(Background(), connectTo(listener.port), *client, target);
  ASSERT_TRUE(stream) << stream.error().message();
  // The visitor writes everything before reading anything, while the host
  // does the same the other way.
  std::vector<uint8_t> data(kBytes, 'v');
  // The host's data piles up unread during this call. A relay that waited for it to drain before
  // moving the visitor's bytes would block both sides for good.
  ASSERT_FALSE((*stream)->writeAll(data));
  ASSERT_FALSE((*stream)->closeWrite());
  size_t received = 0;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = (*stream)->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    received += *n;
  }
  EXPECT_EQ(received, kBytes);
  gateway.join();
  // The host thread holds references to locals of this test, and its byte count is final only
  // after the join.
  host.join();
  EXPECT_EQ(hostReceived, kBytes);
  EXPECT_FALSE(serveResult) << serveResult.message();
}

TEST_F(LANPairSession, CancellingTheGatewayContextEndsTheRelay) {
  // This host reads and sends nothing, and the visitor stays connected, so neither end gives the
  // relay a reason to stop.
  host = std::thread([this] {
    UniqueFd c = lanHost.accept();
    char buf[64];
    while (::read(c.get(), buf, sizeof buf) > 0) {
    }
  });
  auto cancelable = WithCancel(Background());
  serveOnce([](const PublicKey&) { return true; }, false, cancelable.ctx);
  auto client = ClientTLS(visitorKey, publicOf(gatewayKey));
  ASSERT_TRUE(client);
  auto stream = Open(Background(), connectTo(listener.port), *client, target);
  ASSERT_TRUE(stream) << stream.error().message();
  // Open has already succeeded, so the cancellation reaches a session whose target was accepted.
  // The join returns only if Serve reacts to it.
  cancelable.cancel();
  gateway.join();
  EXPECT_TRUE(errorIs(serveResult, ErrContextCanceled)) << serveResult.message();
  std::array<uint8_t, 8> buf{};
  auto n = (*stream)->read(buf);
  // Either a read error or a clean end of stream will do; receiving data would fail.
  EXPECT_TRUE(!n || *n == 0);  // the gateway's side is gone
}

TEST_F(LANPairSession, UdpDatagramsCrossFramedUpToTheLargestPayload) {
  // The LAN host: a UDP echo on loopback; the gateway dials a connected socket to it.
  fakes::LoopbackSocket echo = fakes::openLoopbackSocket(SOCK_DGRAM);
  std::atomic<bool> done{false};
  host = std::thread([&] {
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so the echo can't truncate a
    // datagram.
    std::vector<char> buf(70000);
    while (!done) {
      pollfd p{echo.fd.get(), POLLIN, 0};
      // A UDP socket has no end of stream, so the wait is limited to 50 ms to let the loop notice
      // done.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(echo.fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n >= 0) ::sendto(echo.fd.get(), buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
  auto config = ServerTLS(gatewayKey, [](const PublicKey&) { return true; });
  ASSERT_TRUE(config);
  // serveOnce dials a TCP listener, so this test starts its own gateway thread with a callback
  // that returns a UDP socket.
  gateway = std::thread([&, config = *config] {
    serveResult = Serve(Background(), listener.accept(), config,
                        [&](const ContextPtr&, const PublicKey&, const Target&) -> Result<UniqueFd> {
                          UniqueFd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                          const auto* to = reinterpret_cast<const sockaddr*>(&echo.addr);
                          // Connecting a UDP socket fixes its peer, so the returned descriptor can
                          // be used without passing an address.
                          if (::connect(u.get(), to, sizeof echo.addr) != 0) {
                            return Fail(Error::FromErrno(errno, "connect"));
                          }
                          return u;
                        });
  });
  auto client = ClientTLS(visitorKey, publicOf(gatewayKey));
  ASSERT_TRUE(client);
  Target udp{"udp", IPv4Addr::fromOctets(192, 168, 1, 10), 53};
  auto stream = Open(Background(), connectTo(listener.port), *client, udp);
  ASSERT_TRUE(stream) << stream.error().message();
  DatagramConn framed(std::move(*stream));

  std::vector<uint8_t> big(kMaxDatagram, 0x5A);
  ASSERT_TRUE(framed.Write(big));
  // One byte more than the largest payload, so an overlong result would show up in the count.
  std::vector<uint8_t> buf(kMaxDatagram + 1);
  auto n = framed.Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, kMaxDatagram);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));

  // One byte over the limit is refused, and the writes that follow still work on the same stream.
  std::vector<uint8_t> tooBig(kMaxDatagram + 1);
  EXPECT_EQ(framed.Write(tooBig).error().message(), "oversized LAN pairing UDP datagram");

  // A frame longer than the buffer is skipped whole; the next one reads normally.
  std::vector<uint8_t> hundred(100, 1), five(5, 2);
  ASSERT_TRUE(framed.Write(hundred));
  std::array<uint8_t, 10> small{};
  EXPECT_EQ(framed.Read(small).error().message(), "short buffer");
  ASSERT_TRUE(framed.Write(five));
  // Had bytes of the 100-byte frame been left in the stream, this read would start among its 1s
  // and not return the five 2s.
  n = framed.Read(small);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(small[0], 2);

  // Ending the visitor's side lets Serve return, which the join below waits for. The echo thread
  // is stopped after that, so it still answers while the relay runs.
  ASSERT_FALSE(framed.stream().closeWrite());
  gateway.join();
  done = true;
  host.join();  // before `echo` and `done` go out of scope
  EXPECT_FALSE(serveResult) << serveResult.message();
}

TEST_F(LANPairSession, UnauthorisedVisitorFailsInTheHandshake) {
  serveOnce([](const PublicKey&) { return false; });
  auto client = ClientTLS(visitorKey, publicOf(gatewayKey));
  ASSERT_TRUE(client);
  auto stream = Open(Background(), connectTo(listener.port), *client, target);
  EXPECT_FALSE(stream);
  gateway.join();
  // The gateway's message is checked exactly, while for the visitor any failure to open is
  // accepted.
  EXPECT_EQ(serveResult.message(), "LAN pairing peer key is not authorized");
  EXPECT_FALSE(dialled);
}

TEST_F(LANPairSession, VisitorPresentingTheGatewaysOwnKeyIsRefused) {
  // The policy admits every key, so the refusal has to come from the check against the side's own
  // key.
  serveOnce([](const PublicKey&) { return true; });
  auto client = ClientTLS(gatewayKey, publicOf(gatewayKey));
  ASSERT_TRUE(client);
  // Both sides hold the same key: the visitor already refuses the gateway
  // as its own key, and the gateway sees the visitor's alert.
  auto stream = Open(Background(), connectTo(listener.port), *client, target);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "LAN pairing peer key is not authorized");
  gateway.join();
  EXPECT_TRUE(serveResult);
  EXPECT_FALSE(dialled);
}

TEST_F(LANPairSession, WrongPinnedGatewayKeyIsRefusedByTheVisitor) {
  serveOnce([](const PublicKey&) { return true; });
  // Pins the public half of a fresh, unrelated pair, so the key the gateway presents can't match.
  auto client = ClientTLS(visitorKey, publicOf(newPrivateKey()));
  ASSERT_TRUE(client);
  auto stream = Open(Background(), connectTo(listener.port), *client, target);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "LAN pairing peer key is not authorized");
  gateway.join();
  EXPECT_FALSE(dialled);
}

TEST_F(LANPairSession, DeniedTargetIsRefusedOnBothSides) {
  // The keys are accepted and the dial callback fails. Its own text, "no route to the LAN host",
  // reaches neither message: each side reports a general one.
  serveOnce([](const PublicKey&) { return true; }, true);
  auto client = ClientTLS(visitorKey, publicOf(gatewayKey));
  ASSERT_TRUE(client);
  auto stream = Open(Background(), connectTo(listener.port), *client, target);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "LAN pairing target was refused");
  gateway.join();
  EXPECT_EQ(serveResult.message(), "LAN pairing target was denied or unavailable");
}

// A UDP relay lives as long as either side sends: a LAN host that keeps
// answering keeps it open although the visitor sends nothing more, and it
// ends once both fall silent for the idle time.
TEST_F(LANPairSession, UdpRelayStaysOpenWhileTheLanHostKeepsSending) {
  constexpr auto kIdle = std::chrono::milliseconds(400);
  fakes::LoopbackSocket lan = fakes::openLoopbackSocket(SOCK_DGRAM);
  auto config = ServerTLS(gatewayKey, [](const PublicKey&) { return true; });
  ASSERT_TRUE(config);
  // Must come before the thread starts, because the lambda copies the config.
  setUDPIdle(*config, kIdle);
  // Atomic because the test reads it while the gateway thread is still running.
  std::atomic<bool> served{false};
  gateway = std::thread([&, config = *config] {
    serveResult = Serve(Background(), listener.accept(), config,
                        [&](const ContextPtr&, const PublicKey&, const Target&) -> Result<UniqueFd> {
                          UniqueFd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                          const auto* to = reinterpret_cast<const sockaddr*>(&lan.addr);
                          if (::connect(u.get(), to, sizeof lan.addr) != 0) {
                            return Fail(Error::FromErrno(errno, "connect"));
                          }
                          return u;
                        });
    served = true;
  });
  auto client = ClientTLS(visitorKey, publicOf(gatewayKey));
  ASSERT_TRUE(client);
  auto stream = Open(Background(), connectTo(listener.port), *client, Target{"udp", IPv4Addr::fromOctets(192, 168, 1, 10), 53});
  ASSERT_TRUE(stream) << stream.error().message();
  DatagramConn framed(std::move(*stream));
  const uint8_t hello = 'h';
  ASSERT_TRUE(framed.Write({&hello, 1}));
  // The LAN host learns the relay's address from the first datagram.
  sockaddr_in relay{};
  socklen_t rlen = sizeof relay;
  char got = 0;
  // Blocks until the visitor's datagram has crossed the gateway, then keeps the sender's address
  // as the destination for the ticks.
  ASSERT_EQ(::recvfrom(lan.fd.get(), &got, 1, 0, reinterpret_cast<sockaddr*>(&relay), &rlen), 1);

  // Four idle periods of LAN traffic, one datagram every quarter period.
  const auto until = std::chrono::steady_clock::now() + 4 * kIdle;
  int sent = 0, received = 0;
  std::array<uint8_t, 16> buf{};
  // Lasts 1600 ms with a 100 ms sleep per round, so about 16 rounds at most. The visitor sends
  // nothing here, which leaves the host's ticks as the sole traffic to hold off the 400 ms limit.
  while (std::chrono::steady_clock::now() < until) {
    const char tick = 't';
    ASSERT_EQ(::sendto(lan.fd.get(), &tick, 1, 0, reinterpret_cast<sockaddr*>(&relay), rlen), 1);
    ++sent;
    auto n = framed.Read(buf);
    ASSERT_TRUE(n) << "relay closed after " << received << " datagrams: " << n.error().message();
    ++received;
    std::this_thread::sleep_for(kIdle / 4);
  }
  EXPECT_EQ(received, sent);
  // Still false after several idle periods, so Serve has not returned.
  EXPECT_FALSE(served);

  // Silence on both sides ends it: the visitor reads the end of the stream.
  auto end = framed.Read(buf);
  // The framed reader reports the end of the stream as a failed read, not as an empty datagram.
  ASSERT_FALSE(end);
  gateway.join();
  // Running into the idle limit counts as a normal end, not an error.
  EXPECT_FALSE(serveResult) << serveResult.message();
}

}  // namespace
}  // namespace tessaro::lanpair
