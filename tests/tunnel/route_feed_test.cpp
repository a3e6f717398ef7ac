// The direct-route list download with the program's transport, against a
// local HTTP server and a local DNS server inside a private network
// namespace: nothing leaves this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "fakes/loopback_socket.h"
#include "fakes/netns.h"
#include "fakes/test_host.h"
#include "fakes/tiny_dns_server.h"
#include "platform/mac_host_sim.h"
#include "tunnel/route_feed_transport.h"

namespace tessaro {
namespace {

// A new namespace starts with its loopback device down.
void loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::close(s);
}

// Serves fixed answers by path, one request per connection.
struct LocalHTTP {
  explicit LocalHTTP(std::map<std::string, std::string> answers) : answers(std::move(answers)) {
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener.fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, n);
        }
        const auto sp = request.find(' ');
        const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
        auto it = this->answers.find(path);
        std::string out = it != this->answers.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        size_t sent = 0;
        while (sent < out.size()) {
          ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
        }
        ::close(c);
      }
    });
  }
  ~LocalHTTP() {
    stop = true;
    thread.join();
  }
  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  std::string url(const std::string& path) const {
    return "http://routes.test:" + std::to_string(listener.port) + path;
  }
  std::map<std::string, std::string> answers;
  fakes::LoopbackSocket listener = fakes::openLoopbackSocket(SOCK_STREAM);
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST(DirectRouteList, DownloadsThroughTheBootstrapResolverAndRefusesBadLists) {
  Error nsErr = testing::runInPrivateNetns([] {
    loopbackUp();
    fakes::TinyDnsServer dns;
    LocalHTTP http({
        {"/routes.txt", LocalHTTP::ok("# office lists\n\n  192.168.7.0/24 \r\n10.0.0.0/8\n172.16.0.1\n")},
        {"/moved", "HTTP/1.1 302 Found\r\nLocation: /routes.txt\r\nContent-Length: 0\r\n\r\n"},
        {"/bad.txt", LocalHTTP::ok("10.1.0.0/16\nexample.com\n")},
        {"/huge.txt", LocalHTTP::ok(std::string(kRouteFeedMaxBytes + 10, '#'))},
        {"/longline.txt", LocalHTTP::ok(std::string(70000, '1') + "\n")},
    });
    HostPtr host = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));

    auto load = [&](const std::string& path, Config& config) {
      config.ExcludeRoutesURL = http.url(path);
      RouteFeedTransport t = routeFeedTransportFor(&config, host);
      t.bootstrapServers = {"127.0.0.1:1", dns.addr()};  // the first answers nothing
      auto ctx = WithTimeout(Background(), std::chrono::seconds(30));
      return loadRemoteExcludeRoutesContext(config, ctx.ctx, t);
    };

    for (const char* path : {"/routes.txt", "/moved"}) {
      Config config = DefaultConfig();
      config.ExcludeRoutes = {"10.0.0.0/8"};
      Error err = load(path, config);
      ASSERT_FALSE(err) << path << ": " << err.message();
      EXPECT_EQ(config.ExcludeRoutes, (std::vector<std::string>{"10.0.0.0/8", "192.168.7.0/24", "172.16.0.1"})) << path;
    }

    struct Bad {
      const char* path;
      const char* says;
    };
    for (const Bad& bad : {Bad{"/bad.txt", "line 2 is not an IPv4 address or prefix"},
                           Bad{"/huge.txt", "list larger than"}, Bad{"/longline.txt", "line 1 too long"}}) {
      Config config = DefaultConfig();
      config.ExcludeRoutes = {"10.0.0.0/8"};
      const int before = dns.questions();
      Error err = load(bad.path, config);
      ASSERT_TRUE(err) << bad.path;
      EXPECT_NE(err.message().find(bad.says), std::string::npos) << err.message();
      EXPECT_TRUE(errorIs(err, errRouteFeedContent));
      EXPECT_EQ(config.ExcludeRoutes, std::vector<std::string>{"10.0.0.0/8"}) << "unchanged";
      EXPECT_EQ(dns.questions() - before, 1) << "a refused list is not fetched again through other resolvers";
    }

    Config config = DefaultConfig();
    config.ExcludeRoutes = {"10.0.0.0/8"};
    Error err = load("/missing.txt", config);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("interface/system resolver failed"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("bootstrap DNS fallback failed"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("returned 404"), std::string::npos) << err.message();
    EXPECT_EQ(config.ExcludeRoutes, std::vector<std::string>{"10.0.0.0/8"});
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

TEST(DirectRouteList, ACancelledContextFailsEvenWithoutAnAddress) {
  Config config = DefaultConfig();
  auto ctx = WithCancel(Background());
  ctx.cancel();
  EXPECT_TRUE(errorIs(loadRemoteExcludeRoutesContext(config, ctx.ctx, RouteFeedTransport{}), ErrContextCanceled));
  EXPECT_FALSE(loadRemoteExcludeRoutesContext(config, Background(), RouteFeedTransport{}));
}

}  // namespace
}  // namespace tessaro
