/*
 * Checks how Validate() judges a configuration record: which message it gives, in which order its
 * checks run, and what it may change. One test starts from a record that breaks all 17 steps and
 * repairs them one by one, so the message moves along the fixed order. The parameterised cases go
 * the other way and apply one small change function to a record that passes. The last tests cover
 * the interface name, which Validate() rewrites in place, and the one-line summary.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/config.h"

namespace tessaro {
namespace {

const char* const kGatewayKey = "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=";  // the Ed25519 base point

// Sets the two fields whose empty defaults Validate() refuses, the host and the user name. The
// password stays empty and the record still passes.
Config validConfig() {
  Config c = DefaultConfig();
  c.ServerHost = "vpn.example.test";
  c.Username = "alice";
  return c;
}

// Passes once SetDefaultRoute is false as well; with the default of true, the gateway combination
// is refused. Without a control_url it needs no device identity.
GatewayConfig enabledGateway() {
  GatewayConfig g;
  g.enabled = true;
  g.mode = "nat";
  g.lan_interface = "en1";
  g.published_cidrs = {"192.168.50.0/24"};
  g.allowed_sources = {"10.8.0.0/24"};
  return g;
}

LANPairVisitorConfig enabledVisitor() {
  LANPairVisitorConfig v;
  v.enabled = true;
  v.gateway_endpoint = "10.8.0.5:7443";
  v.gateway_public_key = kGatewayKey;
  v.forwards = {{"tcp", 8080, "192.168.50.10:80"}};
  return v;
}

// One step of the fixed order: `fix` repairs what makes this step fail.
struct Step {
  std::string name;
  std::string error;
  std::function<void(Config&)> fix;
  friend void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }
};

// A record that fails every one of the 17 steps at once.
Config failingEveryStep() {
  Config c = DefaultConfig();
  c.PhysicalInterface = "utun3";
  c.ServerHost = "";
  c.ServerPort = 0;
  c.Username = "";
  c.KeepAlive = -1;
  c.Timeout = -1;
  c.RetryCount = -1;
  c.WorkerThreads = 0;
  c.RouteMetric = -1;
  c.MTU = 100;
  c.Gateway = enabledGateway();
  // Grants do not go with the mode "nat" that enabledGateway() sets, so the section fails on its
  // own before its combination with other settings is looked at.
  c.Gateway.service_grants = {{"192.168.50.10", "tcp", 80}};
  c.LANPairVisitor = enabledVisitor();
  c.LANPairVisitor->gateway_endpoint = "127.0.0.1:7443";
  // Conflicts with the visitor, the gateway and route sync alike. The first two are repaired by
  // dropping or disabling their section, so this flag is still set when the RouteSyncUserspace
  // step needs it.
  c.UserspaceRouting = true;
  c.RouteSync.enabled = true;
  c.DnsProxyConfig.DefaultGroup = "block";
  return c;
}

// The order of the entries is the expected order of the checks. Several repairs land exactly on a
// limit, such as 0 for KeepAlive, 32 for WorkerThreads and 576 for MTU, and so show that the limit
// itself is accepted. A repair must not cure a later entry, or that entry's message would not
// appear in its turn.
const std::vector<Step> kSteps = {
    {"PhysicalInterface", "select a physical network interface, not utun3", [](Config& c) { c.PhysicalInterface = "en0"; }},
    {"ServerHost", "服务器地址不能为空", [](Config& c) { c.ServerHost = "vpn.example.test"; }},
    {"ServerPort", "服务器端口必须在 1-65535 范围内", [](Config& c) { c.ServerPort = 443; }},
    {"Username", "用户名不能为空", [](Config& c) { c.Username = "alice"; }},
    {"KeepAlive", "保活间隔不能为负数", [](Config& c) { c.KeepAlive = 0; }},
    {"Timeout", "超时时间不能为负数", [](Config& c) { c.Timeout = 0; }},
    {"RetryCount", "重试次数不能为负数", [](Config& c) { c.RetryCount = 0; }},
    {"WorkerThreads", "工作线程数量必须大于 0", [](Config& c) { c.WorkerThreads = 32; }},
    {"RouteMetric", "route_metric must be between 0 and 65535", [](Config& c) { c.RouteMetric = 0; }},
    {"Mtu", "mtu must be between 576 and 65535", [](Config& c) { c.MTU = 576; }},
    {"GatewaySection", "gateway.service_grants requires nat_services or paired_services mode",
     [](Config& c) { c.Gateway.service_grants.clear(); }},
    {"VisitorSection", "gateway_endpoint: pairing requires a canonical unicast IPv4 address and port",
     [](Config& c) { c.LANPairVisitor->gateway_endpoint = "10.8.0.5:7443"; }},
    {"VisitorCombination",
     "LAN pairing visitor requires verified SSTP and kernel TUN with default routing, route sync and local gateway "
     "disabled",
     [](Config& c) { c.LANPairVisitor.reset(); }},
    {"GatewayCombination", "gateway requires set_default_route=false and userspace_routing=false",
     [](Config& c) { c.Gateway.enabled = false; }},
    {"RouteSyncUserspace", "route sync requires userspace_routing=false", [](Config& c) { c.UserspaceRouting = false; }},
    {"RouteSyncSection", "route_sync.state_file must be a clean absolute path",
     [](Config& c) { c.RouteSync.enabled = false; }},
    {"DnsProxyPolicy", "dns_proxy.default_group must be cn-local, local, cn, remote, global or auto",
     [](Config& c) { c.DnsProxyConfig.DefaultGroup = "auto"; }},
};

TEST(ConfigValidate, ReportsTheSeventeenStepsInTheirFixedOrder) {
  Config c = failingEveryStep();
  for (const Step& step : kSteps) {
    // The copy is needed because Validate() can write to the record it checks. PhysicalInterface
    // is already in its normal form at each step, so no difference is expected.
    const Config before = c;
    // Just the first failure is reported. With MTU still 100 after the RouteMetric repair, for
    // example, the message must be the mtu one although the gateway section is wrong too.
    EXPECT_EQ(c.Validate().message(), step.error) << "step " << step.name;
    EXPECT_EQ(configToJson(c), configToJson(before)) << "a failing step changed the record: " << step.name;
    step.fix(c);
  }
  EXPECT_TRUE(c.Validate().ok()) << c.Validate().message();
}

struct Case {
  std::string name;
  std::function<void(Config&)> change;
  std::string error;  // "" passes
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ConfigValidateCases : public testing::TestWithParam<Case> {};

TEST_P(ConfigValidateCases, GivesTheFirstFailureOrPasses) {
  Config c = validConfig();
  GetParam().change(c);
  EXPECT_EQ(c.Validate().message(), GetParam().error);
}

const char* const kDevice = "00112233445566778899aabbccddeeff";

// Builds the user name from the same constant as the device ID, since gateway reports ask for
// credentials that match the device.
void registered(Config& c) {
  c.DeviceID = kDevice;
  c.AccountID = "acct-1";
  c.Username = std::string("device_") + kDevice;
  c.Password = "device-secret";
}

// Limits are probed on both sides, as with ports 65535 and 65536. WorkerThreads has a message for
// each side: 33 is named in the text as too many, while -4 gets the same message as 0.
// EmptyHostReportedBeforeBadMtu breaks two fields to show that the earlier check wins.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ConfigValidateCases,
    testing::ValuesIn(std::vector<Case>{
        {"DefaultsWithHostAndUserPass", [](Config&) {}, ""},
        {"Port0", [](Config& c) { c.ServerPort = 0; }, "服务器端口必须在 1-65535 范围内"},
        {"Port1", [](Config& c) { c.ServerPort = 1; }, ""},
        {"Port65535", [](Config& c) { c.ServerPort = 65535; }, ""},
        {"Port65536", [](Config& c) { c.ServerPort = 65536; }, "服务器端口必须在 1-65535 范围内"},
        {"ZeroDurationsPass", [](Config& c) { c.KeepAlive = c.Timeout = c.RetryCount = c.StatsInterval = 0; }, ""},
        {"WorkerThreads33", [](Config& c) { c.WorkerThreads = 33; }, "工作线程数量不应超过 32，当前值: 33"},
        {"WorkerThreads32", [](Config& c) { c.WorkerThreads = 32; }, ""},
        {"WorkerThreadsNegative", [](Config& c) { c.WorkerThreads = -4; }, "工作线程数量必须大于 0"},
        {"RouteMetric0", [](Config& c) { c.RouteMetric = 0; }, ""},
        {"RouteMetric65535", [](Config& c) { c.RouteMetric = 65535; }, ""},
        {"RouteMetric65536", [](Config& c) { c.RouteMetric = 65536; }, "route_metric must be between 0 and 65535"},
        {"Mtu575", [](Config& c) { c.MTU = 575; }, "mtu must be between 576 and 65535"},
        {"Mtu65535", [](Config& c) { c.MTU = 65535; }, ""},
        {"Mtu65536", [](Config& c) { c.MTU = 65536; }, "mtu must be between 576 and 65535"},
        {"EmptyHostReportedBeforeBadMtu", [](Config& c) { c.ServerHost = ""; c.MTU = 100; }, "服务器地址不能为空"},
        {"InvalidInterfaceName", [](Config& c) { c.PhysicalInterface = "en0;rm"; }, "invalid physical interface name"},
        {"LoopbackInterface", [](Config& c) { c.PhysicalInterface = "lo0"; }, "select a physical network interface, not lo0"},
        {"VisitorWithDefaultRouteEvenWithoutGateway", [](Config& c) { c.LANPairVisitor = enabledVisitor(); },
         "LAN pairing visitor requires verified SSTP and kernel TUN with default routing, route sync and local gateway "
         "disabled"},
        {"VisitorWithKernelRoutingPasses",
         [](Config& c) {
           c.LANPairVisitor = enabledVisitor();
           c.SetDefaultRoute = false;
         },
         ""},
        {"VisitorWithoutCertificateCheck",
         [](Config& c) {
           c.LANPairVisitor = enabledVisitor();
           // Default routing would be refused with the same message, so it is switched off to
           // leave the certificate setting as the sole cause.
           c.SetDefaultRoute = false;
           c.VerifyCert = false;
         },
         "LAN pairing visitor requires verified SSTP and kernel TUN with default routing, route sync and local gateway "
         "disabled"},
        {"DisabledVisitorWithBadContentsPasses",
         [](Config& c) {
           c.LANPairVisitor = LANPairVisitorConfig{};
           // The section exists but is not enabled, so its contents are not judged.
           c.LANPairVisitor->gateway_endpoint = "nonsense";
         },
         ""},
        {"GatewayWithoutDefaultRoutePasses",
         [](Config& c) {
           c.Gateway = enabledGateway();
           c.SetDefaultRoute = false;
         },
         ""},
        {"GatewayWithControlUrlNeedsRegisteredIdentity",
         [](Config& c) {
           c.Gateway = enabledGateway();
           c.Gateway.control_url = "https://control.example.test";
           c.SetDefaultRoute = false;
         },
         "gateway reports require a registered device ID, account ID and matching device credentials"},
        {"GatewayWithControlUrlAndIdentityNeedsVerifiedCertificate",
         [](Config& c) {
           c.Gateway = enabledGateway();
           c.Gateway.control_url = "https://control.example.test";
           c.SetDefaultRoute = false;
           // A valid identity gets the record past the previous case's error, so the certificate
           // check is reached.
           registered(c);
           c.VerifyCert = false;
         },
         "gateway reports require verify_cert=true"},
        {"RegisteredGatewayPasses",
         [](Config& c) {
           c.Gateway = enabledGateway();
           c.Gateway.control_url = "https://control.example.test";
           c.SetDefaultRoute = false;
           registered(c);
         },
         ""},
        {"RouteSyncOnMacosRefusesFullTunnel",
         [](Config& c) {
           // SetDefaultRoute keeps its default of true, and that is what makes this a full tunnel;
           // the next case differs just in turning it off.
           registered(c);
           c.RouteSync = {true, "https://control.example.test", ""};
         },
         "route sync full-tunnel policy is supported only on Windows"},
        {"RouteSyncPasses",
         [](Config& c) {
           registered(c);
           c.RouteSync = {true, "https://control.example.test", ""};
           c.SetDefaultRoute = false;
         },
         ""},
        {"BadDnsPolicyRegexp",
         [](Config& c) { c.DnsProxyConfig.Policies = {{"", "", "(", "", "global"}}; },
         "DNS policy 1: invalid regexp \"(\": error parsing regexp: missing ): ("},
    }),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ConfigValidate, StoresTheNormalisedPhysicalInterfaceAndNothingElse) {
  Config c = validConfig();
  // Blanks are trimmed and letter case is ignored, and the word auto is stored as an empty name.
  c.PhysicalInterface = "  AUTO ";
  EXPECT_TRUE(c.Validate().ok());
  EXPECT_EQ(c.PhysicalInterface, "");

  c.PhysicalInterface = " {6B29FC40-CA47-1067-B31D-00DD010662DA} ";
  // A second bad value, which must neither be reported, since the interface check comes first, nor
  // be corrected.
  c.MTU = 1;
  EXPECT_EQ(c.Validate().message(), "invalid physical interface name");  // a GUID starting with a digit
  // The cleaned-up name is stored even though the check then fails.
  EXPECT_EQ(c.PhysicalInterface, "6b29fc40-ca47-1067-b31d-00dd010662da");
  EXPECT_EQ(c.MTU, 1);
}

TEST(ConfigValidate, PhysicalInterfaceNormalisation) {
  EXPECT_EQ(normalizePhysicalInterface(" en0 "), "en0");
  EXPECT_EQ(normalizePhysicalInterface("Auto"), "");
  EXPECT_EQ(normalizePhysicalInterface("{ABCDEF01-2345-6789-ABCD-EF0123456789}"), "abcdef01-2345-6789-abcd-ef0123456789");
  // Braces come off around a well-formed GUID; this other text in braces is kept as it is.
  EXPECT_EQ(normalizePhysicalInterface("{not-a-guid}"), "{not-a-guid}");
}

TEST(ConfigString, GivesTheChineseSummaryWithTheDefaultPort) {
  EXPECT_EQ(validConfig().String(), "SSTP Config: vpn.example.test:443 (用户: alice)");
}

}  // namespace
}  // namespace tessaro
