// The direct-route list download with the program's transport, against a
// local HTTP server and a local DNS server inside a private network
// namespace: nothing leaves this machine.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "base/i18n.h"
#include "fakes/chinese_text.h"
#include "fakes/local_http.h"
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

using fakes::LocalHTTP;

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

    auto load = [&](const std::string& path, Config& config, const std::string& userinfo = "") {
      config.ExcludeRoutesURL = http.url("routes.test", path);
      if (!userinfo.empty()) config.ExcludeRoutesURL.insert(config.ExcludeRoutesURL.find("://") + 3, userinfo + "@");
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
      const char* saysInChinese;
    };
    for (const Bad& bad : {Bad{"/bad.txt", "line 2 is not an IPv4 address or prefix", "第 2 行不是 IPv4 地址或网段"},
                           Bad{"/huge.txt", "list larger than 4194304 bytes", "列表超过 4194304 字节"},
                           Bad{"/longline.txt", "line 1 too long", "第 1 行过长"}}) {
      Config config = DefaultConfig();
      config.ExcludeRoutes = {"10.0.0.0/8"};
      const int before = dns.questions();
      Error err = load(bad.path, config);
      ASSERT_TRUE(err) << bad.path;
      EXPECT_NE(err.message().find(bad.says), std::string::npos) << err.message();
      EXPECT_TRUE(errorIs(err, errRouteFeedContent));
      EXPECT_TRUE(errorIs(err, ErrRouteFeedLoad));
      // The window shows it in its own language all through.
      const std::string english = errorTextIn(err, "en"), chinese = errorTextIn(err, "zh");
      EXPECT_EQ(english, "Failed to fetch exclude routes from " + config.ExcludeRoutesURL +
                             ": Failed to read exclude routes from " + config.ExcludeRoutesURL + ": " + bad.says +
                             (bad.path == std::string("/bad.txt") ? ": \"example.com\"" : ""));
      EXPECT_FALSE(testing::hasChinese(english)) << english;
      EXPECT_TRUE(chinese.starts_with("无法从 " + config.ExcludeRoutesURL + " 获取排除路由: 读取 ")) << chinese;
      EXPECT_NE(chinese.find(bad.saysInChinese), std::string::npos) << chinese;
      EXPECT_EQ(config.ExcludeRoutes, std::vector<std::string>{"10.0.0.0/8"}) << "unchanged";
      EXPECT_EQ(dns.questions() - before, 1) << "a refused list is not fetched again through other resolvers";
    }

    Config config = DefaultConfig();
    config.ExcludeRoutes = {"10.0.0.0/8"};
    Error err = load("/missing.txt", config, "feeduser:password");
    ASSERT_TRUE(err);
    // The address's password is never shown; the word elsewhere is left alone.
    EXPECT_EQ(err.message().find("feeduser:password@"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("http://feeduser:[redacted]@routes.test:"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("interface/system resolver failed"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("bootstrap DNS fallback failed"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("returned 404"), std::string::npos) << err.message();
    // Each attempt names the resolver its name was looked up through: the
    // last one the bootstrap server that answered.
    EXPECT_NE(err.message().find("via DNS interface/system: "), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(" via DNS " + dns.addr() + " returned 404"), std::string::npos) << err.message();
    EXPECT_FALSE(testing::hasChinese(errorTextIn(err, "en"))) << errorTextIn(err, "en");
    EXPECT_EQ(config.ExcludeRoutes, std::vector<std::string>{"10.0.0.0/8"});
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

// With the system's resolution broken (nothing answers in this namespace),
// the attempt's resolver serves every request of the download: a redirect
// to another host is looked up through it too, and each address a name
// has is tried (the first one here is dead).
TEST(DirectRouteList, TheAttemptsResolverServesRedirectsAndEachAddressIsTried) {
  Error nsErr = testing::runInPrivateNetns([] {
    loopbackUp();
    LocalHTTP target({{"/routes.txt", LocalHTTP::ok("192.168.7.0/24\n")}});
    LocalHTTP redirecting({{"/away", "HTTP/1.1 301 Moved Permanently\r\nLocation: " +
                                         target.url("elsewhere.test", "/routes.txt") + "\r\nContent-Length: 0\r\n\r\n"}});
    fakes::TinyDnsServer oneAddress;
    fakes::TinyDnsServer deadFirst(fakes::openLoopbackSocket(SOCK_DGRAM),
                                   std::vector<std::array<uint8_t, 4>>{{127, 0, 0, 2}, {127, 0, 0, 1}});
    HostPtr host = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
    struct Row {
      const char* label;
      std::string url;
      const fakes::TinyDnsServer& dns;
    };
    const Row rows[] = {
        {"RedirectToAnotherHost", redirecting.url("routes.test", "/away"), oneAddress},
        {"FirstAddressDead", target.url("routes.test", "/routes.txt"), deadFirst},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      const int before = target.requests();
      Config config = DefaultConfig();
      config.ExcludeRoutesURL = row.url;
      RouteFeedTransport t = routeFeedTransportFor(&config, host);
      t.bootstrapServers = {row.dns.addr()};
      auto ctx = WithTimeout(Background(), std::chrono::seconds(30));
      Error err = loadRemoteExcludeRoutesContext(config, ctx.ctx, t);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(config.ExcludeRoutes, std::vector<std::string>{"192.168.7.0/24"});
      EXPECT_EQ(target.requests() - before, 1);
    }
    EXPECT_EQ(oneAddress.questions(), 2) << "the list's host and the redirect's, both through the attempt's resolver";
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

// An address given as an IP literal is reached without a name lookup: its
// failure says nothing of a resolver, and it is not fetched again through
// the others, which would meet the same failure.
TEST(DirectRouteList, AnAddressLiteralsFailureNamesNoResolverAndEndsTheSequence) {
  Error nsErr = testing::runInPrivateNetns([] {
    loopbackUp();
    fakes::TinyDnsServer dns;
    LocalHTTP http({{"/routes.txt", LocalHTTP::ok("192.168.7.0/24\n")}});
    HostPtr host = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
    const std::string missing = http.url("127.0.0.1", "/missing.txt");
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(fakes::freeLoopbackPort(SOCK_STREAM)) + "/routes.txt";
    struct Row {
      const char* label;
      std::string url;
      std::string english;  // the whole text, or its start
      int requests;
    };
    const Row rows[] = {
        {"NotFound", missing,
         "Failed to fetch exclude routes from " + missing + ": HTTP " + missing + " returned 404", 1},
        {"Refused", closed, "Failed to fetch exclude routes from " + closed + ": HTTP GET " + closed + ": ", 0},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      const int before = http.requests();
      Config config = DefaultConfig();
      config.ExcludeRoutesURL = row.url;
      RouteFeedTransport t = routeFeedTransportFor(&config, host);
      t.bootstrapServers = {dns.addr(), dns.addr()};
      auto ctx = WithTimeout(Background(), std::chrono::seconds(30));
      Error err = loadRemoteExcludeRoutesContext(config, ctx.ctx, t);
      ASSERT_TRUE(err);
      EXPECT_TRUE(errorIs(err, ErrRouteFeedLoad));
      const std::string english = errorTextIn(err, "en");
      EXPECT_TRUE(english.starts_with(row.english)) << english;
      for (const std::string& text : {err.message(), english}) {
        EXPECT_EQ(text.find("DNS"), std::string::npos) << text;
        EXPECT_EQ(text.find("resolver"), std::string::npos) << text;
      }
      EXPECT_EQ(http.requests() - before, row.requests) << "fetched once";
    }
    EXPECT_EQ(dns.questions(), 0);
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
