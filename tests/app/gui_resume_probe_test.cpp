// The network checks after a wake: the physical waits over the simulated
// Mac, the name check's choice of server, and the wake check on a session
// connected to the scripted SSTP server (which answers echoes), with the
// name check passing, failing, or never answered within its 2 seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "app/gui_error_code.h"
#include "app/gui_system_power_probe.h"
#include "base/i18n.h"
#include "fakes/loopback_socket.h"
#include "fakes/netns.h"
#include "fakes/session_steps.h"
#include "fakes/sstp_test_server.h"
#include "fakes/test_host.h"
#include "fakes/tiny_dns_server.h"
#include "platform/mac_host_sim.h"
#include "tunnel/ppp_session.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// A UDP socket on loopback that never answers.
fakes::LoopbackSocket silentUdp() { return fakes::openLoopbackSocket(SOCK_DGRAM); }

std::shared_ptr<MacHostSimulator> simulatedMac(const std::string& scenario) {
  auto state = machost::seedScenario(scenario);
  return std::make_shared<MacHostSimulator>(state ? *state : machost::State{});
}

TEST(ResumeProbe, PhysicalWaitsFollowTheHost) {
  Config config = DefaultConfig();
  EXPECT_FALSE(waitForGUIResumePhysicalNetworkWith(fakes::hostOver(simulatedMac("wifi-dhcp")), Background(), config))
      << "a default route over Wi-Fi is ready at once";
  auto limited = WithTimeout(Background(), 1200ms);
  Error err = waitForGUIResumePhysicalNetworkWith(fakes::hostOver(simulatedMac("no-network")), limited.ctx, config);
  EXPECT_TRUE(errorIs(err, ErrDeadlineExceeded)) << "without a network it polls until the wake work ends: "
                                                 << err.message();
  auto cancelled = WithCancel(Background());
  cancelled.cancel();
  EXPECT_TRUE(errorIs(waitForGUIResumePhysicalNetworkWith(fakes::hostOver(simulatedMac("wifi-dhcp")), cancelled.ctx, config),
                      ErrContextCanceled));
}

TEST(ResumeProbe, TheNameCheckAsksOnlyTheProxyAndNeverForAnAddress) {
  struct Row {
    std::string listen;
    std::string want;
  };
  for (const auto& r : std::vector<Row>{{"", "127.0.0.1:53"},
                                        {"0.0.0.0:5353", "127.0.0.1:5353"},
                                        {":5300", "127.0.0.1:5300"},
                                        {"[::]:53", "[::1]:53"},
                                        {"127.0.0.2:53", "127.0.0.2:53"}}) {
    auto got = resumeDNSProxyAddress(r.listen);
    ASSERT_TRUE(got) << r.listen;
    EXPECT_EQ(*got, r.want) << r.listen;
  }
  EXPECT_FALSE(resumeDNSProxyAddress("no-port"));

  fakes::TinyDnsServer dns;
  Config config = DefaultConfig();
  config.ServerHost = " vpn.example.test ";
  config.DnsProxyConfig.Enabled = true;
  config.DnsProxyConfig.Listen = "0.0.0.0:" + std::to_string(dns.port());
  EXPECT_FALSE(probeResumeDNS(Background(), &config));
  EXPECT_GE(dns.questions(), 2) << "both address families through the proxy's local address";

  const int before = dns.questions();
  config.ServerHost = "192.0.2.7";
  EXPECT_FALSE(probeResumeDNS(Background(), &config));
  EXPECT_EQ(dns.questions(), before) << "an address needs no lookup";
  EXPECT_FALSE(probeResumeDNS(Background(), nullptr));
}

// Without the proxy the name check asks the name servers the Mac resolves
// with now (here its global DNS), never this machine's resolv.conf.
TEST(ResumeProbe, WithoutTheProxyTheNameCheckAsksTheHostsNameServers) {
  Error nsErr = testing::runInPrivateNetns([] {
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    fakes::TinyDnsServer dns(fakes::openLoopbackSocket(SOCK_DGRAM, {.port = 53}), {192, 0, 2, 9});
    ASSERT_EQ(dns.port(), 53);
    auto mac = simulatedMac("wifi-dhcp");
    ASSERT_FALSE(mac->update([](machost::State& st) {
      st.globalDNS = {"127.0.0.1"};
      return true;
    }));
    Config config = DefaultConfig();
    config.ServerHost = "vpn.example.test";
    config.DnsProxyConfig.Enabled = false;
    Error err = probeResumeDNS(Background(), &config, fakes::hostOver(mac));
    EXPECT_FALSE(err) << err.message();
    EXPECT_GE(dns.questions(), 2) << "both address families, from the host's own name server";

    ASSERT_FALSE(mac->update([](machost::State& st) {
      st.globalDNS.clear();
      st.findService("Wi-Fi")->dns = {"127.0.0.1"};
      return true;
    }));
    const int before = dns.questions();
    EXPECT_FALSE(probeResumeDNS(Background(), &config, fakes::hostOver(mac)));
    EXPECT_GT(dns.questions(), before) << "the primary service's DNS";

    // A name server of the Mac that refuses: the failure names it.
    ASSERT_FALSE(mac->update([](machost::State& st) {
      st.findService("Wi-Fi")->dns = {"127.0.0.2"};
      return true;
    }));
    err = probeResumeDNS(Background(), &config, fakes::hostOver(mac));
    EXPECT_TRUE(errorIs(err, errResumeNameCheck)) << err.message();
    EXPECT_EQ(resumeNameCheckOf(err), (GUINameCheck{"vpn.example.test", {"127.0.0.2:53"}, "system"}));
    EXPECT_EQ(err.message().rfind("vpn.example.test was asked of the name server 127.0.0.2:53: ", 0), 0u)
        << err.message();

    // Two of them: the words say so, and both are named.
    ASSERT_FALSE(mac->update([](machost::State& st) {
      st.findService("Wi-Fi")->dns = {"127.0.0.2", "127.0.0.3"};
      return true;
    }));
    err = probeResumeDNS(Background(), &config, fakes::hostOver(mac));
    EXPECT_EQ(resumeNameCheckOf(err),
              (GUINameCheck{"vpn.example.test", {"127.0.0.2:53", "127.0.0.3:53"}, "system"}));
    EXPECT_EQ(err.message().rfind("vpn.example.test was asked of the name servers 127.0.0.2:53, 127.0.0.3:53: ", 0),
              0u)
        << err.message();
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

// Whatever the name server did, the name check's failure reads in the
// Chinese window in Chinese, known by what it is, and in English in the
// lookup's own words.
TEST(ResumeProbe, TheNameChecksFailureReadsInEachLanguageWhateverTheNameServerDid) {
  using Answer = fakes::FailingDnsServer::Answer;
  const std::string closed = "127.0.0.1:" + std::to_string(fakes::freeLoopbackPort(SOCK_DGRAM));
  fakes::TinyDnsServer silent(silentUdp(), std::vector<std::array<uint8_t, 4>>{});
  fakes::FailingDnsServer serverFailure(Answer::ServerFailure), refused(Answer::Refused),
      notImplemented(Answer::NotImplemented), noSuchName(Answer::NoSuchName);
  struct Row {
    std::string server;
    std::string chinese;
  };
  const Row rows[] = {
      {closed, "名称服务器拒绝了对 vpn.wake.test 的查询（端口不可达）"},
      {silent.addr(), "名称服务器没有及时回答对 vpn.wake.test 的查询"},
      {serverFailure.addr(), "名称服务器未能完成对 vpn.wake.test 的查询（服务器故障）"},
      {refused.addr(), "名称服务器拒绝回答对 vpn.wake.test 的查询"},
      {notImplemented.addr(), "名称服务器不支持对 vpn.wake.test 的查询"},
      {noSuchName.addr(), "名称服务器回答没有 vpn.wake.test 这个名称"},
  };
  HostPtr host = fakes::hostOver(simulatedMac("wifi-dhcp"));
  Config config = DefaultConfig();
  config.ServerHost = "vpn.wake.test";
  config.DnsProxyConfig.Enabled = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    config.DnsProxyConfig.Listen = row.server;
    Error err = probeResumeDNS(Background(), &config, host);
    ASSERT_TRUE(errorIs(err, errResumeNameCheck)) << err.message();
    NameQuery same;
    same.servers = {row.server};
    same.timeout = kWakeNameCheckLimit;
    auto lookup = host->names().lookup(Background(), "vpn.wake.test", same);
    ASSERT_FALSE(lookup);
    EXPECT_EQ(err.message(),
              "vpn.wake.test was asked of the local DNS proxy at " + row.server + ": " + lookup.error().message());
    EXPECT_EQ(errorTextIn(err, "en"), err.message());
    EXPECT_EQ(errorTextIn(err, "zh"), "查询 vpn.wake.test（本机 DNS 代理 " + row.server + "）: " + row.chinese);
  }
}

// A session connected to the scripted server; its name check goes to `dns`.
class WakeCheck : public ::testing::Test {
 protected:
  void connect(const std::string& dnsListen, fakes::Misbehaviour how = fakes::Misbehaviour::None) {
    behaviour = std::make_unique<fakes::ScriptedSstpCallServer>(how);
    server = std::make_unique<fakes::SstpTestServer>(behaviour->script());
    config = DefaultConfig();
    server->pointAt(config);
    config.Username = "alice";
    config.Password = "s3cret-pass";
    config.Timeout = 10;
    config.DnsProxyConfig.Enabled = true;
    config.DnsProxyConfig.Listen = dnsListen;
    session = NewHarborlineFromConfig(
        config, SessionDeps{.host = fakes::hostOver(simulatedMac("wifi-dhcp")),
                            .networkSetup = fakes::noNetworkSetup(),
                            .systemResolver = fakes::systemResolverBy([](const std::string&) -> Result<std::vector<std::string>> {
                              return std::vector<std::string>{"127.0.0.1"};
                            }),
                            .fallbackNameServers = std::vector<std::string>{}});
    auto results = session->prepareNetworkConfigurationResult();
    ASSERT_FALSE(session->Connect());
    ASSERT_FALSE(session->waitForReconnectNetworkReady(results));
    ASSERT_TRUE(session->IsConnected());
    // The dial found the server under the name its certificate carries,
    // "localhost", in the hosts file; the checks below are given a name
    // that only the DNS proxy can answer.
    config.ServerHost = "vpn.wake.test";
  }
  void TearDown() override {
    if (session) (void)session->Disconnect();
  }

  std::unique_ptr<fakes::ScriptedSstpCallServer> behaviour;
  std::unique_ptr<fakes::SstpTestServer> server;
  Config config;
  std::shared_ptr<Harborline> session;
};

TEST_F(WakeCheck, PassesWithTheEchoAndTheNameAndKeepsTheConnection) {
  fakes::TinyDnsServer dns;
  connect(dns.addr());
  EXPECT_FALSE(waitForResumePhysicalLink(*session, Background())) << "the simulated Wi-Fi has an address and router";
  const auto start = std::chrono::steady_clock::now();
  Error err = probeNetworkAfterResume(*session, Background());
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_GE(dns.questions(), 1);
  EXPECT_TRUE(session->getConnForIO().has_value()) << "a passed check keeps the connection";
  // A second check on the same connection passes again.
  EXPECT_FALSE(probeNetworkAfterResume(*session, Background()));
}

// A name server that answers A at once and never answers AAAA: the address
// found is the name check's success, every time, however the check's
// limits fall against the silent question.
TEST_F(WakeCheck, PassesWhenTheNameServerNeverAnswersAAAA) {
  fakes::TinyDnsServer onlyA = fakes::answeringOnly(fakes::kTypeA, {192, 0, 2, 9});
  connect(onlyA.addr());
  for (int i = 0; i < 8; ++i) {
    Error err = probeNetworkAfterResume(*session, Background());
    ASSERT_FALSE(err) << "check " << i << ": " << err.message();
  }
  EXPECT_GE(onlyA.questions(), 16) << "both families, each time";
  EXPECT_TRUE(session->getConnForIO().has_value());
}

// A server named in the hosts file (the demo's "localhost") is found there,
// as by every lookup of the Mac: nobody is asked, and the check passes.
TEST_F(WakeCheck, AServerNamedInTheHostsFileNeedsNoNameServer) {
  fakes::TinyDnsServer silent(fakes::openLoopbackSocket(SOCK_DGRAM), std::vector<std::array<uint8_t, 4>>{});
  connect(silent.addr());
  config.ServerHost = "localhost";
  Error err = probeNetworkAfterResume(*session, Background());
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(silent.questions(), 0);
  EXPECT_TRUE(session->getConnForIO().has_value());
}

TEST_F(WakeCheck, PassesOnAServerThatAnswersOnlyTheLcpEcho) {
  fakes::TinyDnsServer dns;
  connect(dns.addr(), fakes::Misbehaviour::NoSstpEchoAnswer);
  Error err = probeNetworkAfterResume(*session, Background());
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(session->getConnForIO().has_value());
}

// The name server refused: the failure is the name check's, and says
// which name it asked of which server (the card's words come from that),
// not a refusal by the VPN server.
TEST_F(WakeCheck, AFailedNameCheckClosesTheConnection) {
  const uint16_t port = fakes::freeLoopbackPort(SOCK_DGRAM);
  // Nothing listens there any more: the query is refused at once.
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  connect(proxy);
  Error err = probeNetworkAfterResume(*session, Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("wake DNS: vpn.wake.test was asked of the local DNS proxy at " + proxy +
                                    ": lookup vpn.wake.test: ",
                                0),
            0u)
      << err.message();
  EXPECT_EQ(guiErrorCode(err), "wake_dns") << "a name server refused, not the VPN server";
  EXPECT_EQ(resumeNameCheckOf(err), (GUINameCheck{"vpn.wake.test", {proxy}, "dns_proxy"}));
  // The Chinese window reads it in Chinese all through, the lookup's
  // refusal included; the English text is the lookup's own.
  EXPECT_EQ(errorTextIn(err, "zh"), "唤醒后的名称检查失败: 查询 vpn.wake.test（本机 DNS 代理 " + proxy +
                                        "）: 名称服务器拒绝了对 vpn.wake.test 的查询（端口不可达）");
  EXPECT_EQ(err.message(), "wake DNS: vpn.wake.test was asked of the local DNS proxy at " + proxy +
                               ": lookup vpn.wake.test: read udp: connection refused");
  Error again = probeNetworkAfterResume(*session, Background());
  EXPECT_TRUE(errorIs(again, ErrNetClosed)) << "the checked connection's I/O was closed: " << again.message();
}

// A silent name server, once the echo has come back, is the check's
// failure with the name and the server, whether its lookup's own limit ends
// first (the 2 s check) or the check's limit passes while the lookup is
// still due (a check limited to 1.2 s, shorter than the lookup's 1.5 s, as
// a loaded machine may find it).
TEST_F(WakeCheck, ASilentNameServerIsNamedWhenTheEchoCameBack) {
  const auto silent = silentUdp();
  const std::string proxy = "127.0.0.1:" + std::to_string(silent.port);
  for (const Duration limit : {kWakeCheckLimit, Duration(1200ms)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    connect(proxy);
    Error err = probeNetworkAfterResume(*session, Background(), limit);
    EXPECT_EQ(err.message(), "wake DNS: vpn.wake.test was asked of the local DNS proxy at " + proxy +
                                 ": lookup vpn.wake.test: i/o timeout");
    EXPECT_EQ(guiErrorCode(err), "wake_dns");
    EXPECT_EQ(guiNameCheck("wake_dns", err), (GUINameCheck{"vpn.wake.test", {proxy}, "dns_proxy"}));
    EXPECT_FALSE(errorIs(err, ErrDeadlineExceeded)) << "the check's own deadline does not stand in for the name server";
    Error again = probeNetworkAfterResume(*session, Background());
    EXPECT_TRUE(errorIs(again, ErrNetClosed)) << "the connection that failed was closed: " << again.message();
    (void)session->Disconnect();
    session.reset();  // before its configuration is made anew
  }
}

// Through a tunnel that carries nothing the name server is silent too: the
// check ends at its 2 s with the deadline, not blaming the name server.
TEST_F(WakeCheck, IsBoundedByTwoSecondsAndEndsWithTheLifecycle) {
  const auto silent = silentUdp();
  connect("127.0.0.1:" + std::to_string(silent.port), fakes::Misbehaviour::SilentAfterSetup);
  auto start = std::chrono::steady_clock::now();
  Error err = probeNetworkAfterResume(*session, Background());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(errorIs(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(guiErrorCode(err), "timeout") << err.message();
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
  Error again = probeNetworkAfterResume(*session, Background());
  EXPECT_TRUE(errorIs(again, ErrNetClosed)) << "the connection that failed was closed: " << again.message();
}

TEST_F(WakeCheck, ADisconnectDuringTheCheckEndsItAtOnce) {
  const auto silent = silentUdp();
  connect("127.0.0.1:" + std::to_string(silent.port));
  Error err;
  std::thread check([&] { err = probeNetworkAfterResume(*session, Background()); });
  // The check's name query reaches the silent server once the check runs.
  pollfd asked{silent.fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&asked, 1, 10000), 1) << "the check never asked its name";
  const auto start = std::chrono::steady_clock::now();
  session->cancelConnectLifecycle();
  check.join();
  EXPECT_TRUE(errorIs(err, ErrContextCanceled)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace tessaro
