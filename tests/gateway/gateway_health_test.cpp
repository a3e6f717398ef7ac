/*
 * Checks that Health notices changes made to a running gateway from outside. The PF tests start a
 * manager on a simulated Mac, alter the simulator's state and compare Health's message. The
 * iptables tests run real tools in a network namespace and bypass Start: they adopt a hand-written
 * state, install the backend and mark the manager ready, in that order. The remaining tests call
 * the rule-line parser, the LAN source choice and the TCP probe directly.
 */
#include "gateway/gateway_health.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/test_dir_helper.h"
#include "base/unique_fd.h"
#include "fakes/test_host.h"
#include "gateway/fake_mac_helper.h"
#include "gateway/netns_helper.h"
#include "platform/mac_host_interfaces.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

// ---------------------------------------------------------------- PF on the simulated Mac

class DarwinHealth : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the gateway needs root";
    GatewayConfig c;
    c.enabled = true;
    c.id = "home";
    c.mode = "nat";
    c.lan_interface = "en0";
    c.published_cidrs = {"192.168.1.0/24"};
    c.allowed_sources = {"10.8.0.0/24"};
    c.control_url = "https://control.example.com";  // a managed gateway records its PF baseline
    c.state_file = dir.path() + "/home.json";
    m = std::make_unique<GatewayManager>(
        c, GatewayManagerDeps{.host = fakes::hostOver(mac), .forwardingLockPath = dir.path() + "/forwarding.lock"});
    Error started = m->Start("utun4", "10.8.0.2");
    ASSERT_FALSE(started) << started.message();
    // The anchor name is derived from the Owner in the started gateway's state, so it cannot be
    // known before Start; the tests use it as the key into pfAnchors.
    anchor = m->stateLocked() ? gatewayAnchor(m->stateLocked()->Owner) : "";
  }
  void TearDown() override {
    // m is null when SetUp skipped, because googletest still calls TearDown then. Stop has to
    // succeed even after a test has left two rules swapped.
    if (m) {
      EXPECT_FALSE(m->Stop());
    }
  }

  // Rewrites the anchor as a list of lines inside one simulator update. The split drops the
  // newlines and the join puts one after each line: "a\nb" becomes the lines a and b and is stored
  // as "a\nb\n", which splits into the same two lines next time.
  void editAnchor(const std::function<void(std::vector<std::string>&)>& edit) {
    ASSERT_FALSE(mac->update([&](machost::State& st) {
      std::vector<std::string> lines;
      std::string text = st.pfAnchors[anchor];
      for (size_t b = 0, e; b < text.size(); b = e + 1) {
        e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        lines.push_back(text.substr(b, e - b));
      }
      edit(lines);
      text.clear();
      for (const auto& l : lines) text += l + "\n";
      st.pfAnchors[anchor] = text;
      return true;
    }));
  }

  // Members are destroyed in reverse order, so the manager goes before the simulator and before
  // the directory that holds its journal and lock.
  TempDir dir;
  std::shared_ptr<MacHostSimulator> mac = std::make_shared<MacHostSimulator>(testmac::macWithTunnel());
  std::unique_ptr<GatewayManager> m;
  std::string anchor;
};

TEST_F(DarwinHealth, HealthyUntilTheRulesChangeBehindItsBack) {
  ASSERT_FALSE(m->Health(Background()));
  // Comments, blank lines and spacing do not matter.
  editAnchor([](auto& lines) {
    lines.insert(lines.begin(), "# a comment");
    lines.push_back("");
    for (auto& l : lines)
      if (l.starts_with("pass ")) l = "pass   " + l.substr(5);
  });
  EXPECT_FALSE(m->Health(Background()));

  // Two filter rules swap places: every rule is still there.
  editAnchor([](auto& lines) {
    // Indexes of filter rules alone, so translation rules stay in place. PF evaluates filter rules
    // in order, so the same rules in another order can decide differently, and comparing them as a
    // set would miss it.
    std::vector<size_t> filter;
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with("pass ") || lines[i].starts_with("block ")) filter.push_back(i);
    ASSERT_GE(filter.size(), 2u);
    std::swap(lines[filter[0]], lines[filter[1]]);
  });
  EXPECT_EQ(m->Health(Background()).message(), "PF gateway rules differ from the installed rule set");
}

TEST_F(DarwinHealth, ReportsEachMissingPiece) {
  struct Case {
    const char* name;
    std::function<void(machost::State&)> change;
    const char* message;
  } cases[] = {
      {"RuleRemoved", [this](machost::State& st) {
         // Removes the first block rule with its newline: with the rule at 10 and the newline at
         // 30, 30 - 10 + 1 = 21 characters go.
         std::string& text = st.pfAnchors[anchor];
         size_t at = text.find("block ");
         text.erase(at, text.find('\n', at) - at + 1);
       }, "PF gateway rules differ from the installed rule set"},
      {"AnchorFlushed", [this](machost::State& st) { st.pfAnchors.erase(anchor); },
       "PF gateway rules differ from the installed rule set"},
      {"PFDisabled", [](machost::State& st) { st.pfEnabled = false; }, "PF is not enabled"},
      {"ForwardingOff", [](machost::State& st) { st.sysctl["net.inet.ip.forwarding"] = "0"; },
       "IPv4 forwarding is not ready"},
      {"TunnelAddressGone", [](machost::State& st) { st.findInterface("utun4")->addresses.clear(); },
       "gateway interfaces no longer match the active configuration"},
      {"ReturnRouteGone", [](machost::State& st) {
         st.extraRoutes.eraseIf([](const machost::Route& r) { return r.destination.starts_with("10.8"); });
       }, "gateway return route is unavailable"},
  };
  ASSERT_FALSE(m->Health(Background()));
  // Taken after Start, so restoring it brings back the installed gateway, not a bare Mac, and each
  // case sees its own damage alone.
  auto saved = mac->state();
  ASSERT_TRUE(saved);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(mac->update([&](machost::State& st) {
      c.change(st);
      return true;
    }));
    EXPECT_EQ(m->Health(Background()).message(), c.message);
    ASSERT_FALSE(mac->setState(*saved));
    EXPECT_FALSE(m->Health(Background()));
  }
  // A cancelled caller gets its own error, and a stopped gateway is not ready.
  auto [ctx, cancel] = WithCancel(Background());
  // The loop left the host healthy, so the error checked next can come from the cancelled context
  // alone.
  cancel();
  EXPECT_TRUE(errorIs(m->Health(ctx), ErrContextCanceled));
}

TEST(GatewayHealthState, NotReadyBeforeStart) {
  GatewayConfig c;
  c.enabled = true;
  GatewayManager m(c, {.host = fakes::hostOver(std::make_shared<MacHostSimulator>(machost::State{}))});
  EXPECT_EQ(m.Health(Background()).message(), "gateway is not ready");
}

// ---------------------------------------------------------------- iptables in a namespace

class LinuxHealth : public testing::Test {
 protected:
  void SetUp() override {
    if (!testns::available()) GTEST_SKIP() << "needs root and ip netns";
    ns = std::make_unique<testns::Netns>("tgw-health");
    ASSERT_TRUE(ns->ok());
    // A veth end has carrier only while its peer is up too, so both peers are raised although they
    // carry no address.
    ASSERT_TRUE(ns->sh("ip link add gwlan type veth peer name gwlanp && ip link add gwtun type veth peer name gwtunp && "
                       "ip addr add 192.168.50.1/24 dev gwlan && ip addr add 10.8.0.2/32 dev gwtun && "
                       "ip link set gwlan up && ip link set gwlanp up && ip link set gwtun up && ip link set gwtunp up && "
                       "sysctl -qw net.ipv4.ip_forward=1"));
    GatewayConfig c;
    c.enabled = true;
    c.id = "lab";
    c.mode = "nat";
    c.lan_interface = "gwlan";
    c.published_cidrs = {"192.168.50.0/24"};
    c.allowed_sources = {"10.8.0.0/24", "10.9.0.0/24"};
    c.state_file = dir.path() + "/lab.json";
    // A Linux gateway: the tools run in the namespace, whose devices the
    // host's interface table lists.
    machost::State devices;
    testmac::addInterface(devices, "gwlan", 2, "192.168.50.1", "255.255.255.0");
    testmac::addInterface(devices, "gwtun", 3, "10.8.0.2", "255.255.255.255", true);
    m = std::make_unique<GatewayManager>(
        c, GatewayManagerDeps{.host = fakes::hostWithTools(std::make_shared<testns::NetnsCommandRunner>(ns->name()),
                                                           std::make_shared<MacHostSimulator>(devices)),
                              .platform = "linux",
                              .privileged = true});
    // Stands in for the state Start would have recorded. The fixed Owner makes the chain names
    // predictable (SSTPG_, Owner, then _F or _N), and it has to be adopted before installBackend
    // creates those chains.
    GatewayState s;
    s.Owner = "0123456789abcdef";
    s.Spec = GatewaySpec{c.normalized(), "linux", "gwtun", "10.8.0.2"};
    s.Phase = "active";
    s.ForwardingBefore = "1";
    m->adoptStateLocked(s);
    ASSERT_FALSE(m->installBackend());
    // Comes after the install has succeeded: a manager that is not ready answers "gateway is not
    // ready" instead of a finding about the rules.
    m->setReadyLocked(true);
    chainF = "SSTPG_0123456789abcdef_F";
    chainN = "SSTPG_0123456789abcdef_N";
  }

  std::unique_ptr<testns::Netns> ns;
  TempDir dir;
  std::unique_ptr<GatewayManager> m;
  std::string chainF, chainN;
};

TEST_F(LinuxHealth, RulesRemovedOrReorderedBehindItsBackAreReported) {
  ASSERT_FALSE(m->Health(Background()));
  // Deleting or adding a rule changes a chain's length and gives the incomplete message; replacing
  // one keeps the length, so the rule is reported as missing. HookDeleted removes rule 1 of
  // FORWARD, which relies on the hook being first in a fresh namespace.
  struct Case {
    const char* name;
    // Shell command run in the namespace. DropNoLongerLast takes the last rule of the filter
    // chain, turns -A into -I with position 1 and so inserts a copy at the front, then deletes the
    // last rule, whose number is the count of -A lines. With 5 rules there are 6 after the insert,
    // number 6 goes and 5 remain: the length is right, the order is not.
    std::string tamper;
    const char* message;
  } cases[] = {
      {"FilterRuleDeleted", "iptables -w 5 -D " + chainF + " 1", "gateway firewall rule set is incomplete or contains unexpected rules"},
      {"ExtraNatRule", "iptables -w 5 -t nat -A " + chainN + " -j RETURN",
       "gateway firewall rule set is incomplete or contains unexpected rules"},
      {"RuleReplaced", "iptables -w 5 -R " + chainF + " 1 -j ACCEPT", "gateway firewall rule is missing"},
      {"DropNoLongerLast", "iptables -w 5 -S " + chainF + " | tail -n1 | sed s/^-A/-I/ | sed \"s/" + chainF + "/" + chainF +
           " 1/\" | xargs iptables -w 5 && iptables -w 5 -D " + chainF + " $(iptables -w 5 -S " + chainF + " | grep -c ^-A)",
       "gateway filter does not end with its drop rule"},
      {"HookPushedDown", "iptables -w 5 -I FORWARD 1 -j ACCEPT && iptables -w 5 -I FORWARD 1 -j ACCEPT",
       "gateway firewall hook no longer has the installed priority"},
      {"NatHookSecond", "iptables -w 5 -t nat -I POSTROUTING 1 -j RETURN",
       "gateway firewall hook no longer has the installed priority"},
      {"HookDeleted", "iptables -w 5 -D FORWARD 1", "gateway firewall hook is missing"},
      {"ReturnRouteDeleted", "ip route del 10.9.0.0/24", "gateway return route is unavailable"},
      {"ReturnRouteElsewhere", "ip route del 10.9.0.0/24 && ip route add 10.9.0.0/24 dev gwlan",
       "gateway return route is unavailable"},
      {"ForwardingOff", "sysctl -qw net.ipv4.ip_forward=0", "IPv4 forwarding is not ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a freshly installed gateway.
    TearDown();
    // The fixture has no TearDown of its own; the renewal happens here, where SetUp replaces the
    // namespace and the manager. The directory and state file path stay the same.
    SetUp();
    ASSERT_FALSE(m->Health(Background()));
    ASSERT_TRUE(ns->sh(c.tamper)) << c.tamper;
    EXPECT_EQ(m->Health(Background()).message(), c.message);
  }
}

TEST(IptablesRuleLines, KeepsAppendLinesWithoutQuotes) {
  // One of the four lines survives. The chain creation, the policy and the bare "-A X", which has
  // no rule after the chain name, are dropped; the surviving line loses its leading "-A X" and the
  // quotes around the comment.
  auto lines = iptablesRuleLines("-N X\n-A X -s 10.0.0.0/8 -m comment --comment \"sstp-gateway:ab\" -j ACCEPT\n-A X\n-P FORWARD ACCEPT\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (std::vector<std::string>{"-s", "10.0.0.0/8", "-m", "comment", "--comment", "sstp-gateway:ab", "-j", "ACCEPT"}));
}

// ---------------------------------------------------------------- LAN source and probe

TEST(GatewayLANSource, PicksTheLanAddressOfTheTargetsNetwork) {
  std::vector<NetworkInterface> ifs = {
      {.name = "lo", .index = 1, .flags = IFF_UP | IFF_LOOPBACK, .ipv4 = {}, .device = {}},
      {.name = "en0", .index = 4, .flags = IFF_UP, .ipv4 = {}, .device = {}},
  };
  std::map<std::string, std::vector<std::string>> addrs{{"lo", {"127.0.0.1/8"}}, {"en0", {"10.1.0.5/16", "192.168.1.20/24"}}};
  auto query = [&](const NetworkInterface& i) { return Result<std::vector<std::string>>(addrs[i.name]); };
  auto src = selectGatewayLANSource("en0", *IPv4Addr::parse("192.168.1.30"), ifs, query);
  ASSERT_TRUE(src);
  EXPECT_EQ(*src, (std::array<uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_EQ(selectGatewayLANSource("en0", *IPv4Addr::parse("192.168.1.20"), ifs, query).error().message(),
            "health target is a local interface address, not a LAN host");
  EXPECT_EQ(selectGatewayLANSource("en0", *IPv4Addr::parse("127.0.0.1"), ifs, query).error().message(),
            "health target is a local interface address, not a LAN host");
  ifs[1].flags = 0;  // the LAN interface is down
  // The query still returns a matching network, so this refusal comes from the missing IFF_UP.
  EXPECT_EQ(selectGatewayLANSource("en0", *IPv4Addr::parse("192.168.1.30"), ifs, query).error().message(),
            "health target is not a distinct host on the configured LAN");
  auto failing = [](const NetworkInterface&) { return Result<std::vector<std::string>>(Fail(Error::New("x"))); };
  EXPECT_EQ(selectGatewayLANSource("en0", *IPv4Addr::parse("192.168.1.30"), ifs, failing).error().message(),
            "cannot inspect local addresses before probing LAN");
}

// The real probe in a namespace: a LAN host with one open and one closed port.
TEST(GatewayLANProbe, ReachesAnOpenPortAndReportsAClosedOne) {
  if (!testns::available()) GTEST_SKIP() << "needs root and ip netns";
  testns::Netns lan("tgw-probe");
  ASSERT_TRUE(lan.ok());
  // The LAN host is an extra address on lo in the same namespace, so the kernel itself answers for
  // it.
  ASSERT_TRUE(lan.sh("ip link add gwlan type veth peer name gwlanp && ip addr add 192.168.60.1/24 dev gwlan && "
                     "ip addr add 192.168.60.9/32 dev lo && ip link set gwlan up && ip link set gwlanp up"));
  class Lister : public InterfaceLister {
   public:
    Result<std::vector<NetworkInterface>> list() override {
      return std::vector<NetworkInterface>{
          {.name = "gwlan", .index = 2, .flags = IFF_UP, .ipv4 = {{*IPv4Addr::parse("192.168.60.1"), 24}}, .device = {}}};
    }
  } lister;
  // Enter the namespace on a thread of our own for the probe's socket.
  Error open, closed;
  // setns moves just the calling thread, so the test's own thread keeps its namespace. Results
  // leave through open and closed, which are read after join.
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + lan.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      open = closed = Error::New("setns failed");
      return;
    }
    ::close(fd);
    // The LAN host: a listener on 192.168.60.9:8080; 8081 stays closed.
    UniqueFd host(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(IPv4Addr::parse("192.168.60.9")->value);
    if (::bind(host.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(host.get(), 4) != 0) {
      open = closed = Error::New("listen failed");
      return;
    }
    // No accept is needed: after listen the kernel completes the handshake from the backlog.
    open = probeGatewayLAN(Background(), lister, "gwlan", "192.168.60.0/24", "192.168.60.9:8080");
    closed = probeGatewayLAN(Background(), lister, "gwlan", "192.168.60.0/24", "192.168.60.9:8081");
  });
  t.join();
  EXPECT_FALSE(open) << open.message();
  EXPECT_EQ(closed.message(), "gateway LAN TCP probe failed");
  // The leading zero of 080 is refused. This call runs outside the namespace, so the answer has to
  // come from checking the address, not from connecting.
  EXPECT_EQ(probeGatewayLAN(Background(), lister, "gwlan", "192.168.60.0/24", "192.168.60.9:080").message(),
            "gateway health probe must be a literal unicast IPv4:port within its published CIDR");
}

}  // namespace
}  // namespace tessaro
