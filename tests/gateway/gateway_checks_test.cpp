/*
 * Tests the decisions made before and while a gateway runs: whether its spec is valid, whether the
 * live interfaces suit it, whether a service target is a usable LAN host, and whether a packet may
 * pass. The tests start from natSpec, a valid spec, and mostly change one thing at a time, so the
 * resulting message or verdict can be traced to that change. Interfaces and packets are built in
 * memory, so the real network is not consulted. Where a case breaks several rules at once, the
 * expected message fixes the order of the checks.
 */
#include "gateway/gateway_checks.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cctype>
#include <functional>

#include "gateway/packet_helper.h"

namespace tessaro {
namespace {

// The values fit together and must stay that way: the VPN IP lies outside the published prefix,
// the tunnel and LAN names differ, and the sources do not overlap the LAN. The interface constants
// further down repeat the same names and addresses.
GatewaySpec natSpec() {
  GatewaySpec s;
  s.config.enabled = true;
  s.config.mode = "nat";
  s.config.lan_interface = "en0";
  s.config.published_cidrs = {"192.168.1.0/24"};
  s.config.allowed_sources = {"10.8.0.0/24"};
  s.platform = "darwin";
  s.tun = "utun4";
  s.vpn_ip = "10.8.0.2";
  return s;
}

struct SpecCase {
  const char* name;
  // Edits a fresh natSpec() for each case, so cases cannot affect one another.
  std::function<void(GatewaySpec&)> change;
  const char* error;  // "" accepts
};

class GatewaySpecValidate : public testing::TestWithParam<SpecCase> {};

TEST_P(GatewaySpecValidate, GivesTheFirstFailingCheck) {
  GatewaySpec spec = natSpec();
  GetParam().change(spec);
  // The whole message is compared, and a spec without errors gives an empty one, so a valid row
  // also fails if an unrelated check complains.
  EXPECT_EQ(spec.validate().message(), GetParam().error);
}

const SpecCase kSpecCases[] = {
    {"Valid", [](GatewaySpec&) {}, ""},
    {"ConfigErrorFirst", [](GatewaySpec& s) { s.config.published_cidrs = {"192.168.1.1/24"};
                                              s.platform = "plan9"; },
     "gateway requires canonical unicast IPv4 CIDRs, got \"192.168.1.1/24\""},
    {"Disabled", [](GatewaySpec& s) { s.config.enabled = false; }, "gateway is disabled"},
    {"UnknownPlatform", [](GatewaySpec& s) { s.platform = "Darwin"; }, "unsupported gateway platform"},
    {"ServiceModeOnLinux", [](GatewaySpec& s) { s.platform = "linux"; s.config.mode = "nat_services"; },
     "service-restricted gateways require macOS or Windows"},
    {"WindowsNatTwoSources", [](GatewaySpec& s) { s.platform = "windows";
                                                  // A second source is refused for Windows in "nat"
                                                  // mode; the next row shows the same pair of sources
                                                  // accepted in "paired_services" mode.
                                                  s.config.allowed_sources.push_back("10.9.0.0/24"); },
     "Windows WinNAT requires exactly one allowed_sources prefix"},
    {"WindowsPairedTwoSourcesPassesThatCheck",
     [](GatewaySpec& s) {
       s.platform = "windows";
       s.config.mode = "paired_services";
       // The row expects no error at all, so the pairing settings and control URL that go with
       // this mode are filled in too.
       s.config.pairing = GatewayPairingConfig{.port = 7000, .visitor_public_keys = {}};
       s.config.control_url = "https://control.example.com";
       s.config.allowed_sources.push_back("10.9.0.0/24");
     },
     ""},
    {"TunEqualsLan", [](GatewaySpec& s) { s.tun = "en0"; }, "gateway requires distinct VPN and LAN interfaces"},
    {"TunEmpty", [](GatewaySpec& s) { s.tun = ""; }, "gateway requires distinct VPN and LAN interfaces"},
    {"VpnIPLoopback", [](GatewaySpec& s) { s.vpn_ip = "127.0.0.1"; }, "invalid negotiated gateway VPN IP \"127.0.0.1\""},
    {"VpnIPGarbage", [](GatewaySpec& s) { s.vpn_ip = "10.8.0.2 "; }, "invalid negotiated gateway VPN IP \"10.8.0.2 \""},
    {"VpnIPInsidePublished", [](GatewaySpec& s) { s.vpn_ip = "192.168.1.7"; },
     "VPN IP overlaps published LAN 192.168.1.0/24"},
};

INSTANTIATE_TEST_SUITE_P(Cases, GatewaySpecValidate, testing::ValuesIn(kSpecCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GatewaySpecJson, RoundTripsWithTheJournalKeys) {
  GatewaySpec spec = natSpec();
  spec.config.health_probes = {{"192.168.1.0/24", "192.168.1.5:80"}};
  Json j = gatewaySpecToJson(spec);
  EXPECT_EQ(j["platform"], "darwin");
  EXPECT_EQ(j["config"]["lan_interface"], "en0");
  // An empty list is left out of the JSON instead of being written as an empty array, and decoding
  // still restores an equal spec.
  EXPECT_FALSE(j["config"].contains("service_grants"));
  GatewaySpec back;
  ASSERT_FALSE(decodeGatewaySpec(j, back));
  EXPECT_EQ(back, spec);
  // An unknown key makes decoding fail, so a journal holding something this code does not
  // understand is refused, not partly read.
  j["extra"] = 1;
  EXPECT_TRUE(decodeGatewaySpec(j, back));
}

// Interfaces as the host lists them; addresses come from the lister.
struct Iface {
  std::string name;
  unsigned flags;
  std::vector<std::string> addrs;
};

Error checkInterfaces(const GatewaySpec& spec, const std::vector<Iface>& list) {
  std::vector<NetworkInterface> ifs;
  // The ipv4 field stays empty and each index is 1, so validation has to get addresses from the
  // callback, which looks them up by name.
  for (const auto& i : list) ifs.push_back(NetworkInterface{.name = i.name, .index = 1, .flags = i.flags, .ipv4 = {}, .device = {}});
  return validateGatewayInterfaces(spec, ifs, [&](const NetworkInterface& ni) -> Result<std::vector<std::string>> {
    for (const auto& i : list) {
      if (i.name == ni.name) return i.addrs;
    }
    // Reached just for a name absent from the list; the failure then surfaces as the validation
    // result.
    return Fail(Error::New("no such interface"));
  });
}

constexpr unsigned kUp = IFF_UP;
const Iface kLo{"lo0", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8", "::1/128"}};
const Iface kLan{"en0", kUp, {"192.168.1.10/24"}};
const Iface kTun{"utun4", kUp, {"10.8.0.2/32"}};

struct IfaceCase {
  const char* name;
  std::function<void(GatewaySpec&)> change;
  // The complete host for the case: an interface left out here does not exist for the check.
  std::vector<Iface> interfaces;
  const char* error;
};

class GatewayInterfaces : public testing::TestWithParam<IfaceCase> {};

TEST_P(GatewayInterfaces, CheckTheLiveInterfaces) {
  GatewaySpec spec = natSpec();
  GetParam().change(spec);
  EXPECT_EQ(checkInterfaces(spec, GetParam().interfaces).message(), GetParam().error);
}

const auto kNoChange = [](GatewaySpec&) {};
const auto kServices = [](GatewaySpec& s) {
  s.config.mode = "nat_services";
  s.config.service_grants = {{"192.168.1.20", "tcp", 80}};
};

const IfaceCase kIfaceCases[] = {
    {"AllPresent", kNoChange, {kLo, kLan, kTun}, ""},
    {"LanDown", kNoChange, {kLo, {"en0", 0, {"192.168.1.10/24"}}, kTun},
     "gateway requires an active LAN interface and VPN interface with negotiated IP 10.8.0.2"},
    {"TunHasOtherAddress", kNoChange, {kLan, {"utun4", kUp, {"10.8.0.3/32"}}},
     "gateway requires an active LAN interface and VPN interface with negotiated IP 10.8.0.2"},
    {"PublishedWiderThanLan", [](GatewaySpec& s) { s.config.published_cidrs = {"192.168.0.0/23"}; },
     {kLan, kTun}, "published LAN 192.168.0.0/23 is not directly attached to en0"},
    {"SourceOverlapsDownEthernet", kNoChange, {kLan, kTun, {"en5", 0, {"10.8.0.77/16"}}},
     "VPN source 10.8.0.0/24 conflicts with local interface en5 (10.8.0.77/16)"},
    {"SourceOverlapsOnlyLoopbackAndTun", kNoChange,
     {{"lo0", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8", "10.8.0.9/32"}}, kLan, {"utun4", kUp, {"10.8.0.2/24"}}}, ""},
    {"SourceOverlapsTheLanItself", [](GatewaySpec& s) { s.config.allowed_sources = {"192.168.0.0/16"};
                                                        s.config.published_cidrs = {"172.16.0.0/24"}; },
     {kLan, kTun}, "VPN source 192.168.0.0/16 conflicts with local interface en0 (192.168.1.10/24)"},
    {"NonIPv4EntriesSkipped", kNoChange, {kLo, {"en0", kUp, {"fe80::1/64", "junk", "192.168.1.10/24"}}, kTun}, ""},
    {"ServiceTargetIsOwnAddress",
     [](GatewaySpec& s) { kServices(s); s.config.service_grants[0].address = "192.168.1.10"; },
     {kLan, kTun}, "gateway service target 192.168.1.10 must be a remote unicast host on en0"},
    {"ServiceTargetOnLan", kServices, {kLan, kTun}, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, GatewayInterfaces, testing::ValuesIn(kIfaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GatewayInterfaces, ListerErrorIsReturned) {
  GatewaySpec spec = natSpec();
  std::vector<NetworkInterface> ifs{{.name = "en0", .index = 1, .flags = kUp, .ipv4 = {}, .device = {}}};
  // The callback's error comes back unchanged, so an interface whose addresses cannot be read
  // stops the check and is not passed over.
  Error err = validateGatewayInterfaces(spec, ifs, [](const NetworkInterface&) -> Result<std::vector<std::string>> {
    return Fail(Error::New("listing failed"));
  });
  EXPECT_EQ(err.message(), "listing failed");
}

TEST(GatewayInterfaces, InspectionRefusesAnotherPlatform) {
  // Listing fails with its own text, which turns the message into a probe: a platform error means
  // the lister was not reached, "must not list" means the platform check passed.
  struct NoLister : InterfaceLister {
    Result<std::vector<NetworkInterface>> list() override { return Fail(Error::New("must not list")); }
  } lister;
  GatewaySpec spec = natSpec();
  spec.platform = "linux";
  EXPECT_EQ(inspectGatewayInterfaces(spec, kGatewayPlatform, lister).message(), "cannot apply linux gateway rules on darwin");
  EXPECT_EQ(inspectGatewayInterfaces(spec, "windows", lister).message(), "cannot apply linux gateway rules on windows");
  // Once the spec and the host platform agree, inspection goes on to the lister.
  EXPECT_EQ(inspectGatewayInterfaces(spec, "linux", lister).message(), "must not list");
  spec.platform = "darwin";
  EXPECT_EQ(inspectGatewayInterfaces(spec, kGatewayPlatform, lister).message(), "must not list");
}

struct LanHostCase {
  const char* address;
  const char* network;
  bool want;
};

class GatewayLANHost : public testing::TestWithParam<LanHostCase> {};

TEST_P(GatewayLANHost, ExcludesOwnNetworkAndBroadcastAddresses) {
  auto addr = IPv4Addr::parse(GetParam().address);
  auto net = IPv4Prefix::parse(GetParam().network);
  ASSERT_TRUE(addr && net);
  // Stands for this machine's own LAN address, which is no valid service target because the host
  // must be a remote one.
  std::vector<IPv4Addr> local{*IPv4Addr::parse("192.168.1.10")};
  EXPECT_EQ(gatewayServiceIsLANHost(*addr, {*net}, local), GetParam().want);
}

const LanHostCase kLanHostCases[] = {
    {"192.168.1.20", "192.168.1.0/24", true},  {"192.168.1.10", "192.168.1.0/24", false},
    {"192.168.1.0", "192.168.1.0/24", false},  {"192.168.1.255", "192.168.1.0/24", false},
    {"10.0.0.0", "10.0.0.0/31", true},         {"10.0.0.1", "10.0.0.0/31", true},
    {"10.0.0.5", "10.0.0.5/32", true},         {"172.16.0.1", "192.168.1.0/24", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, GatewayLANHost, testing::ValuesIn(kLanHostCases), [](const auto& info) {
  std::string name = std::string(info.param.address) + "_in_" + info.param.network;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

struct PacketCase {
  const char* name;
  const char* mode;
  // Whether forwarding to the LAN is open yet; traffic to the VPN IP itself does not wait for it
  // in "nat" mode.
  bool ready;
  std::vector<uint8_t> packet;
  bool want;
};

class GatewayPacketHeader : public testing::TestWithParam<PacketCase> {};

TEST_P(GatewayPacketHeader, AdmitsOnlyWellFormedPacketsBetweenTheConfiguredPrefixes) {
  GatewaySpec spec = natSpec();
  spec.config.mode = GetParam().mode;
  EXPECT_EQ(gatewayPacketAllowed(spec, GetParam().ready, GetParam().packet), GetParam().want);
}

// Takes its packet by value, so the shared constant stays intact. The IP total length is not
// updated, which leaves one byte it does not account for.
std::vector<uint8_t> withExtraByte(std::vector<uint8_t> p) {
  p.push_back(0);
  return p;
}
std::vector<uint8_t> withHeaderWords(std::vector<uint8_t> p, uint8_t words) {
  // The high half of the first byte is the IP version, the low half the header length in 32-bit
  // words. Four words make 16 bytes, below the IPv4 minimum of 20.
  p[0] = static_cast<uint8_t>(0x40 | words);
  return p;
}

const auto kToLan = testpkt::tcp("10.8.0.5", 40000, "192.168.1.20", 80);
const auto kToVpn = testpkt::tcp("10.8.0.5", 40000, "10.8.0.2", 80);

// A packet to the LAN needs readiness, an allowed source and a published destination together;
// each of the first rows removes one of these. The mode matters too: the packet to the VPN IP
// passes in "nat" but not in "nat_services", and "paired_services" refuses even the good LAN
// packet. The truncated row keeps 19 bytes, one short of a minimal header, and 0x65 changes the
// version to 6 while keeping the five-word length.
const PacketCase kPacketCases[] = {
    {"ReadyToPublished", "nat", true, kToLan, true},
    {"NotReadyToPublished", "nat", false, kToLan, false},
    {"FromOutsideSources", "nat", true, testpkt::tcp("10.9.0.5", 1, "192.168.1.20", 80), false},
    {"ToUnpublished", "nat", true, testpkt::tcp("10.8.0.5", 1, "192.168.2.20", 80), false},
    {"ToVpnBeforeReady", "nat", false, kToVpn, true},
    {"ToVpnInServiceMode", "nat_services", true, kToVpn, false},
    {"PairedModeNothing", "paired_services", true, kToLan, false},
    {"OneByteBeyondTotalLength", "nat", true, withExtraByte(kToLan), false},
    {"HeaderLength16", "nat", true, withHeaderWords(kToLan, 4), false},
    {"Truncated", "nat", true, std::vector<uint8_t>(kToLan.begin(), kToLan.begin() + 19), false},
    {"Version6", "nat", true, [] { auto p = kToLan; p[0] = 0x65; return p; }(), false},
};

INSTANTIATE_TEST_SUITE_P(Cases, GatewayPacketHeader, testing::ValuesIn(kPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro
