// The server dial over a name with several addresses, each on its own
// loopback address with one port: a live TLS server, an address whose
// packets are dropped (a listener whose queue is full: the kernel drops
// the SYN and the connect waits), one where nothing listens (refused), one
// that answers TCP but not TLS and one that resets the TLS handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <future>
#include <list>
#include <stdexcept>
#include <thread>

#include "app/gui_error_code.h"
#include "fakes/failing_peers.h"
#include "fakes/netns.h"
#include "fakes/sstp_test_server.h"
#include "tunnel/sstp/tcp_connect.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

UniqueFd streamSocket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

sockaddr_in loopbackAddress(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Accepts TCP at ip:port and answers the client's first bytes with plain
// text, not TLS; then waits for the client to hang up (no reset that could
// overtake the answer).
struct PlainTextServer {
  PlainTextServer(const std::string& ip, uint16_t port) {
    const sockaddr_in a = loopbackAddress(ip, port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.get(), 4) != 0)
      throw std::runtime_error("plain text server at " + ip);
    thread = std::thread([this] {
      UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      char buf[4096];
      if (::recv(c.get(), buf, sizeof buf, 0) <= 0) return;
      const std::string answer = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c.get(), SHUT_WR);
      pollfd p{c.get(), POLLIN, 0};
      while (::poll(&p, 1, 10000) == 1 && ::recv(c.get(), buf, sizeof buf, 0) > 0) {
      }
    });
  }
  ~PlainTextServer() {
    ::shutdown(listener.get(), SHUT_RDWR);
    thread.join();
  }
  UniqueFd listener = streamSocket();
  std::thread thread;
};

enum class Node { Live, Dropping, SecondDropping, Refusing, PlainText, Resetting };

// Where each kind of node answers; all on the live server's port.
std::string ipOf(Node n) {
  switch (n) {
    case Node::Live: return "127.0.0.1";
    case Node::Dropping: return "127.0.0.2";
    case Node::SecondDropping: return "127.0.0.3";
    case Node::Refusing: return "127.0.0.4";
    case Node::PlainText: return "127.0.0.5";
    case Node::Resetting: return "127.0.0.6";
  }
  return {};
}

// The nodes of one case, and "vpn.test" resolving to them in order.
class ServerName {
 public:
  explicit ServerName(std::vector<Node> order) : order_(std::move(order)) {
    for (Node n : order_) {
      if (n == Node::Dropping || n == Node::SecondDropping) dropping_.emplace_back(ipOf(n), live.port());
      if (n == Node::PlainText) plain_ = std::make_unique<PlainTextServer>(ipOf(n), live.port());
      if (n == Node::Resetting) resetting_ = std::make_unique<fakes::HandshakeResetter>(fakes::listenAt(ipOf(n), live.port()));
    }
  }
  DialPath path(std::function<void(const sockaddr*)> onSocket = {}) const {
    std::vector<std::string> addresses;
    for (Node n : order_) addresses.push_back(ipOf(n));
    DialPath p;
    p.lookup = [addresses](const ContextPtr&, const std::string&) -> Result<std::vector<std::string>> {
      return addresses;
    };
    if (onSocket) {
      p.socket = [onSocket](const sockaddr* to, int type) -> Result<int> {
        onSocket(to);
        return routedSocketFactory()(to, type);
      };
    }
    return p;
  }
  Result<ConnPtr> dial(Duration budget, const ContextPtr& ctx = Background(), const DialPath& p = {}) const {
    TlsClientSettings settings;
    settings.ctx.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    settings.serverName = "vpn.test";
    settings.verify = false;
    return dialTLS(ctx, "vpn.test", live.port(), settings, budget, p.lookup ? p : path());
  }
  std::string at(Node n) const { return ipOf(n) + ":" + std::to_string(live.port()); }

  fakes::SstpTestServer live{[](fakes::SstpPeer& peer) {
    uint8_t b;
    peer.readExact(&b, 1);  // until the client goes away
  }};

 private:
  std::vector<Node> order_;
  std::list<fakes::DroppingListener> dropping_;
  std::unique_ptr<PlainTextServer> plain_;
  std::unique_ptr<fakes::HandshakeResetter> resetting_;
};

struct DialRow {
  std::string name;
  std::vector<Node> order;
  Duration budget;
  // Empty: the dial reaches the live node; else the start of its error.
  std::string error;
};

void PrintTo(const DialRow& row, std::ostream* os) { *os << row.name; }

class ServerDial : public ::testing::TestWithParam<DialRow> {};

TEST_P(ServerDial, TriesEachAddressWithinTheBudget) {
  const DialRow& row = GetParam();
  ServerName name(row.order);
  auto conn = name.dial(row.budget);
  if (row.error.empty()) {
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->remoteAddress(), name.at(Node::Live));
    (*conn)->close();
    return;
  }
  ASSERT_FALSE(conn) << "connected to " << (*conn)->remoteAddress();
  std::string want = row.error;
  const size_t port = want.find("PORT");
  if (port != std::string::npos) want.replace(port, 4, std::to_string(name.live.port()));
  EXPECT_EQ(conn.error().message().rfind(want, 0), 0u) << conn.error().message();
  EXPECT_EQ(name.live.accepted(), 0) << "the dial went on past the address that ended it";
}

// About 2.5 s an address: what each node that drops packets costs is its
// share of the budget.
INSTANTIATE_TEST_SUITE_P(
    Nodes, ServerDial,
    ::testing::Values(DialRow{"ADroppingFirstNodeGivesWayToTheSecond", {Node::Dropping, Node::Live}, 5s, ""},
                      DialRow{"ARefusingFirstNodeGivesWayToTheSecond", {Node::Refusing, Node::Live}, 5s, ""},
                      DialRow{"TheTimeIsSharedSoTheThirdNodeIsReached",
                              {Node::Dropping, Node::SecondDropping, Node::Live}, 7500ms, ""},
                      DialRow{"WhenEveryNodeFailsTheFirstNodesErrorIsTheAnswer",
                              {Node::Dropping, Node::Refusing}, 5s, "dial tcp 127.0.0.2:PORT: i/o timeout"},
                      DialRow{"ANodeThatResetsTheHandshakeGotFurtherThanASilentOne",
                              {Node::Dropping, Node::Resetting}, 5s,
                              "dial tcp 127.0.0.6:PORT: handshake: connection reset by peer"},
                      DialRow{"AResetHandshakeGivesWayToTheNextNode", {Node::Resetting, Node::Live}, 5s, ""},
                      DialRow{"ANodeThatAnswersWithoutTLSEndsTheDial",
                              {Node::PlainText, Node::Live}, 5s, "dial tcp 127.0.0.5:PORT: tls: handshake failed"}),
    [](const auto& info) { return info.param.name; });

// A cancel while a node that drops packets is being tried ends the dial at
// once with the cancellation; the next address is not tried.
TEST(ServerDialCancel, ACancelDuringAConnectEndsTheDialWithoutTheNextAddress) {
  ServerName name({Node::Dropping, Node::Live});
  auto cancel = WithCancel(Background());
  std::promise<void> opened;
  std::atomic<bool> once{false};
  const DialPath path = name.path([&](const sockaddr* to) {
    auto* in = reinterpret_cast<const sockaddr_in*>(to);
    if (in->sin_addr.s_addr == loopbackAddress(ipOf(Node::Dropping), 0).sin_addr.s_addr && !once.exchange(true))
      opened.set_value();
  });
  std::thread canceller([future = opened.get_future(), &cancel]() mutable {
    (void)future.wait_for(30s);
    cancel.cancel();
  });
  // Long enough that only the cancel ends the first connect.
  auto conn = name.dial(60s, cancel.ctx, path);
  canceller.join();
  ASSERT_FALSE(conn) << "connected to " << (*conn)->remoteAddress();
  EXPECT_TRUE(errorIs(conn.error(), ErrContextCanceled)) << conn.error().message();
  EXPECT_EQ(conn.error().message(), "dial tcp vpn.test:" + std::to_string(name.live.port()) + ": context canceled");
  EXPECT_EQ(name.live.accepted(), 0);
}

// A node that takes the connection and resets it at once: the kernel of
// its namespace answers the handshake's last packet with a reset (an
// iptables rule), which lands while the client is still completing its
// connect. The node answered, so it got further than one that never did:
// its reset is what the dial reports, and the card says the server closed
// the connection, wherever the reset is seen.
TEST(ServerDialReset, AResetWhileConnectingGotFurtherThanASilentNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own and iptables";
  Error nsErr = testing::runInPrivateNetns([] {
    const std::string resetting = "127.0.0.7";
    ASSERT_EQ(std::system(("ip link set lo up && iptables -w 5 -A INPUT -d " + resetting +
                           " -p tcp --tcp-flags ALL ACK -j REJECT --reject-with tcp-reset")
                              .c_str()),
              0);
    ServerName name({Node::Dropping});
    const fakes::LoopbackSocket listener = fakes::listenAt(resetting, name.live.port());
    DialPath path = name.path();
    path.lookup = [&](const ContextPtr&, const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{ipOf(Node::Dropping), resetting};
    };
    auto conn = name.dial(5s, Background(), path);
    ASSERT_FALSE(conn) << "connected to " << (*conn)->remoteAddress();
    const Error& err = conn.error();
    const std::string at = "dial tcp " + resetting + ":" + std::to_string(name.live.port()) + ": ";
    EXPECT_EQ(err.message().rfind(at, 0), 0u) << err.message();
    EXPECT_NE(err.message().find("connection reset by peer"), std::string::npos) << err.message();
    EXPECT_EQ(guiErrorCode(err), "server_closed") << err.message();
    if (err.message() != at + "connect: connection reset by peer")
      std::cout << "note: the reset came after the connect this time: " << err.message() << "\n";
    EXPECT_EQ(name.live.accepted(), 0);

    // The latency probe ranks the addresses as the dial does: a reset seen
    // during its connect is its answer, never the silent address's
    // time-out (a connect that the reset only follows has succeeded).
    Error probe = tcpConnectWithin("vpn.test", name.live.port(), path, std::chrono::steady_clock::now() + 5s);
    if (probe) {
      EXPECT_EQ(probe.message(), "dial tcp: connection reset by peer");
    }
  });
  ASSERT_FALSE(nsErr) << nsErr.message();
}

// The latency probe dials as the server dial does: a first address that
// drops packets has its share of the probe's 3 s, and the second is reached.
TEST(SerialDialProbe, ADroppingFirstAddressLeavesTimeForTheNext) {
  ServerName name({Node::Dropping, Node::Live});
  std::vector<std::string> tried;
  const DialPath path = name.path([&](const sockaddr* to) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(to)->sin_addr, text, sizeof text);
    tried.push_back(text);
  });
  Error err = tcpConnectWithin("vpn.test", name.live.port(), path, std::chrono::steady_clock::now() + 3s);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(tried, (std::vector<std::string>{ipOf(Node::Dropping), ipOf(Node::Live)}));

  ServerName dead({Node::Dropping, Node::SecondDropping});
  err = tcpConnectWithin("vpn.test", dead.live.port(), dead.path(), std::chrono::steady_clock::now() + 3s);
  EXPECT_EQ(err.message(), "dial tcp: i/o timeout");
}

// When every address fails, the probe reports what the server dial would:
// the first address's error among those that got as far, not the last's.
TEST(SerialDialProbe, WhenEveryAddressFailsTheFirstAddressesErrorIsReported) {
  ServerName dead({Node::Refusing, Node::Dropping});
  Error err = tcpConnectWithin("vpn.test", dead.live.port(), dead.path(), std::chrono::steady_clock::now() + 3s);
  EXPECT_EQ(err.message(), "dial tcp: connection refused");
}

}  // namespace
}  // namespace tessaro
