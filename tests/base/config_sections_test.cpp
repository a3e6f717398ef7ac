/*
 * Checks how configuration sections and control-API addresses are validated, normalised and
 * reported, with exact message text as the contract. Most section tests are table driven: a
 * fixture builds a record that passes, the case's change function alters it, and the validator's
 * message is compared with the expected one, empty meaning accepted. Several records break two
 * rules at once, so they also pin which check runs first, and reordering checks in a validator can
 * fail them. The plain tests cover normalised defaults, key and endpoint parsing, DNS policy rules
 * and URL path handling. Each test builds its own records, and what they share is constants and
 * small builders.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/control_url.h"

namespace tessaro {
namespace {

// A fixed key that parseLANPairPublicKey must accept. The pairing cases use it where a key must
// not be the cause of a failure, and several refused keys below are small changes to its spelling.
const char* const kBasePoint = "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=";

// Gives a new random key on each call, so the acceptance test does not rest on one constant. The
// 32 raw bytes become 44 base64 characters with padding: eleven groups of four, the last one
// padded.
std::string freshPublicKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  uint8_t raw[32];
  // The call reads len as the buffer's capacity and then writes the key's length to it, so it has
  // to be set beforehand.
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &len);
  // The raw bytes have already been copied into the local array, so the key object can be released
  // before they are encoded.
  EVP_PKEY_free(key);
  // EVP_EncodeBlock writes 44 characters and a terminating NUL, 45 bytes in all, which 64 holds.
  // The returned string ends at that NUL.
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, raw, 32);
  return reinterpret_cast<char*>(out);
}

// ---- gateway section ----

struct GatewayCase {
  std::string name;
  // Runs on the enabledNat() record, so a case states just its difference. A case that needs a
  // disabled section assigns a whole new GatewayConfig instead.
  std::function<void(GatewayConfig&)> change;
  // The complete message, compared for equality. An empty string means the section must be
  // accepted.
  std::string error;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name on failure
  // instead of a dump of the object's bytes.
  friend void PrintTo(const GatewayCase& c, std::ostream* os) { *os << c.name; }
};

// The record that passes, as EnabledNatPasses confirms. Its source and published ranges are
// disjoint because an overlap between them is itself an error, which would hide the one a case is
// after.
GatewayConfig enabledNat() {
  GatewayConfig g;
  g.enabled = true;
  g.mode = "nat";
  g.lan_interface = "en1";
  g.published_cidrs = {"192.168.50.0/24"};
  g.allowed_sources = {"10.8.0.0/24"};
  return g;
}

std::vector<std::string> prefixes(int count, int secondOctet) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("10." + std::to_string(secondOctet) + "." + std::to_string(i) + ".0/24");
  return out;
}

class GatewaySection : public testing::TestWithParam<GatewayCase> {};

// validate() is called on the section as the case left it, without a prior normalized(). An id or
// state_file that was not filled in must therefore not count as an error.
TEST_P(GatewaySection, ValidatesTheNormalisedSection) {
  GatewayConfig g = enabledNat();
  GetParam().change(g);
  EXPECT_EQ(g.validate().message(), GetParam().error);
}

// The last argument turns each case's name into part of the test's name, so names have to be
// unique and made of letters, digits or underscores. Two rules are easy to miss: a disabled
// section may carry an unknown mode but not service grants, and a probe's key must match a
// published CIDR character for character, so one trailing space is refused.
INSTANTIATE_TEST_SUITE_P(
    Checks, GatewaySection,
    testing::ValuesIn(std::vector<GatewayCase>{
        {"EnabledNatPasses", [](GatewayConfig&) {}, ""},
        {"EmptyDisabledSectionPasses", [](GatewayConfig& g) { g = GatewayConfig{}; }, ""},
        {"DisabledUnknownModePasses", [](GatewayConfig& g) { g = GatewayConfig{}; g.mode = "bridge"; }, ""},
        {"GrantsOutsideServiceMode",
         [](GatewayConfig& g) { g = GatewayConfig{}; g.service_grants = {{"192.168.50.10", "tcp", 80}}; },
         "gateway.service_grants requires nat_services or paired_services mode"},
        {"PairingOutsidePairedMode", [](GatewayConfig& g) { g.pairing = GatewayPairingConfig{7443, {}}; },
         "gateway.pairing requires gateway.mode=paired_services"},
        {"PairedWithoutPort", [](GatewayConfig& g) { g.mode = "paired_services"; },
         "paired gateway requires a local listener port from 1 to 65535"},
        {"PairedWithForwarding",
         [](GatewayConfig& g) {
           g.mode = "paired_services";
           // A valid port keeps the listener check quiet. control_url is still empty, so the
           // expected message also shows that the forwarding check comes before the control_url
           // check.
           g.pairing = GatewayPairingConfig{7443, {}};
           g.manage_forwarding = true;
         },
         "paired gateway requires manage_forwarding=false"},
        {"PairedEnabledWithoutControlUrl",
         [](GatewayConfig& g) {
           g.mode = "paired_services";
           // With the port given and forwarding left alone, the empty control_url is what gets
           // reported, even though the key list is empty as well.
           g.pairing = GatewayPairingConfig{7443, {}};
         },
         "paired gateway requires a managed gateway control_url"},
        {"PairedTooManyKeys",
         [](GatewayConfig& g) {
           g.mode = "paired_services";
           g.control_url = "https://control.example.test";
           // 65 is one above the limit. The copies are identical, so the expected message also
           // requires the count to be checked before duplicates are looked for.
           g.pairing = GatewayPairingConfig{7443, std::vector<std::string>(65, kBasePoint)};
         },
         "paired gateway supports up to 64 visitor public keys"},
        {"PairedBadKey",
         [](GatewayConfig& g) {
           g.mode = "paired_services";
           g.control_url = "https://control.example.test";
           // Positions in messages count from 1, so the bad entry at index 1 is reported as key 2.
           // Four base64 characters carry 3 bytes, far short of the 32 a key needs.
           g.pairing = GatewayPairingConfig{7443, {kBasePoint, "AAAA"}};
         },
         "visitor public key 2: pairing requires a standard base64 Ed25519 public key"},
        {"PairedDuplicateKey",
         [](GatewayConfig& g) {
           g.mode = "paired_services";
           g.control_url = "https://control.example.test";
           // Both entries are valid by themselves, and the error falls on the later one.
           g.pairing = GatewayPairingConfig{7443, {kBasePoint, kBasePoint}};
         },
         "visitor public key 2 duplicates an earlier key"},
        {"PlainHttpControlUrl", [](GatewayConfig& g) { g.control_url = "http://192.0.2.10"; },
         "gateway.control_url must be a secure control API base URL"},
        {"ProbeKeyDiffersBySpacing", [](GatewayConfig& g) { g.health_probes = {{"192.168.50.0/24 ", "192.168.50.1:80"}}; },
         "gateway.health_probes must reference a configured published CIDR"},
        {"ProbeOutsideItsCidr", [](GatewayConfig& g) { g.health_probes = {{"192.168.50.0/24", "192.168.51.1:80"}}; },
         "gateway health probe must be a literal unicast IPv4:port within its published CIDR"},
        {"ProbeWithLeadingZeroPort", [](GatewayConfig& g) { g.health_probes = {{"192.168.50.0/24", "192.168.50.1:080"}}; },
         "gateway health probe must be a literal unicast IPv4:port within its published CIDR"},
        {"ProbeInside", [](GatewayConfig& g) { g.health_probes = {{"192.168.50.0/24", "192.168.50.1:80"}}; }, ""},
        {"IdOf15", [](GatewayConfig& g) { g.id = "abcdefghijklmno"; }, ""},
        {"IdOf16", [](GatewayConfig& g) { g.id = "abcdefghijklmnop"; },
         "gateway.id must be a short name and state_file must be a clean absolute path"},
        {"IdWithLeadingHyphen", [](GatewayConfig& g) { g.id = "-gw"; },
         "gateway.id must be a short name and state_file must be a clean absolute path"},
        {"StateFileWithDotDot", [](GatewayConfig& g) { g.state_file = "/var/run/x/../g.json"; },
         "gateway.id must be a short name and state_file must be a clean absolute path"},
        {"RelativeStateFile", [](GatewayConfig& g) { g.state_file = "g.json"; },
         "gateway.id must be a short name and state_file must be a clean absolute path"},
        {"GrantOutsidePublished",
         [](GatewayConfig& g) {
           g.mode = "nat_services";
           g.service_grants = {{"192.168.60.10", "tcp", 80}};
         },
         "gateway service address 192.168.60.10 is outside published LAN prefixes"},
        {"GrantWithBadProtocol",
         [](GatewayConfig& g) {
           g.mode = "nat_services";
           // Protocol names are matched case-sensitively, so "TCP" is refused rather than folded
           // to "tcp".
           g.service_grants = {{"192.168.50.10", "TCP", 80}};
         },
         "gateway service grant 1 requires tcp or udp"},
        {"DuplicateGrant",
         [](GatewayConfig& g) {
           g.mode = "nat_services";
           // Address, protocol and port all agree here, and the second grant is the one reported.
           g.service_grants = {{"192.168.50.10", "tcp", 80}, {"192.168.50.10", "tcp", 80}};
         },
         "gateway service grant 2 duplicates an earlier grant"},
        {"GrantOnLoopback",
         [](GatewayConfig& g) {
           g.mode = "nat_services";
           // Loopback also lies outside the published range, so the message shows that the kind of
           // address is judged before its membership in a prefix.
           g.service_grants = {{"127.0.0.1", "tcp", 80}};
         },
         "gateway service grant 1 requires one unicast IPv4 address"},
        {"GrantPort0",
         [](GatewayConfig& g) {
           g.mode = "nat_services";
           // The address and protocol are valid, which leaves port 0 as the one error.
           g.service_grants = {{"192.168.50.10", "udp", 0}};
         },
         "gateway service grant 1 requires a port from 1 to 65535"},
        {"UnknownModeWhenEnabled", [](GatewayConfig& g) { g.mode = "bridge"; },
         "gateway.mode must be nat, nat_services or paired_services"},
        {"MissingLanInterface", [](GatewayConfig& g) { g.lan_interface = ""; },
         "gateway.lan_interface is required and must be an interface name"},
        {"UnicodeLanInterface", [](GatewayConfig& g) { g.lan_interface = "以太网 (2)"; }, ""},
        {"LanInterfaceWithSlash", [](GatewayConfig& g) { g.lan_interface = "en1/x"; },
         "gateway.lan_interface is required and must be an interface name"},
        {"EightByEightPairs",
         [](GatewayConfig& g) {
           // The limit applies to the product of the two lists: 8 x 8 = 64 is exactly at it and
           // passes. Second octets 1 and 2 keep the lists from overlapping each other.
           g.published_cidrs = prefixes(8, 1);
           g.allowed_sources = prefixes(8, 2);
         },
         ""},
        {"FiveByThirteenPairs",
         [](GatewayConfig& g) {
           // 5 x 13 = 65 is one pair too many, although this has the same shape as the accepted 8
           // x 8 case and both lists are short.
           g.published_cidrs = prefixes(5, 1);
           g.allowed_sources = prefixes(13, 2);
         },
         "gateway requires published_cidrs and allowed_sources (at most 64 source/destination pairs)"},
        {"NoAllowedSources", [](GatewayConfig& g) { g.allowed_sources.clear(); },
         "gateway requires published_cidrs and allowed_sources (at most 64 source/destination pairs)"},
        {"OverlappingPublished", [](GatewayConfig& g) { g.published_cidrs = {"10.0.0.0/8", "10.1.0.0/16"}; },
         "overlapping gateway CIDRs: 10.1.0.0/16 and 10.0.0.0/8"},
        {"NonCanonicalSource", [](GatewayConfig& g) { g.allowed_sources = {"10.8.0.1/24"}; },
         "gateway requires canonical unicast IPv4 CIDRs, got \"10.8.0.1/24\""},
        {"SourceOverlapsPublished", [](GatewayConfig& g) { g.allowed_sources = {"192.168.50.128/25"}; },
         "VPN source 192.168.50.128/25 overlaps published LAN 192.168.50.0/24"},
    }),
    [](const testing::TestParamInfo<GatewayCase>& info) { return info.param.name; });

// This is registered as plain GatewaySection, while the table's tests appear under
// Checks/GatewaySection, so the shared suite name does not clash.
TEST(GatewaySection, NormalisedCopyFillsDefaultsAndSharesNothing) {
  GatewayConfig g;
  // "k" is no valid key. normalized() has to copy it without complaint, since judging keys is the
  // validator's work.
  g.pairing = GatewayPairingConfig{7443, {"k"}};
  GatewayConfig n = g.normalized();
  EXPECT_EQ(n.id, "default");
  EXPECT_EQ(n.mode, "nat");
  EXPECT_EQ(n.state_file, "/var/run/harborline-gateway/default.json");
  // Changing the copy's key list must leave the original at one entry. A shallow copy that shared
  // the pairing object would make the next check see two.
  n.pairing->visitor_public_keys.push_back("other");
  EXPECT_EQ(g.pairing->visitor_public_keys.size(), 1u);
  // The path is derived from the id on each call. Had the first normalized() written its result
  // back into g, the old default.json path would still be there and the next check would fail.
  g.id = "gw1";
  EXPECT_EQ(g.normalized().state_file, "/var/run/harborline-gateway/gw1.json");
}

// ---- LAN pairing values ----

TEST(LANPairPublicKey, AcceptsCanonicalKeysOfLargeOrderOnly) {
  EXPECT_TRUE(parseLANPairPublicKey(kBasePoint));
  EXPECT_TRUE(parseLANPairPublicKey(freshPublicKey()));
  // The refusals fall into two groups: strings that are not the one standard base64 spelling of 32
  // bytes, and well-spelled keys whose point is not acceptable. Both must give the same message,
  // so a caller cannot tell them apart by its text.
  const std::vector<std::string> refused = {
      "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY",    // 43 characters, no padding
      "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZ=",   // spare low bits set
      "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZm\nmY=",  // a line break
      "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZ-Y=",   // URL-safe alphabet
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",   // all zero: small order
      "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",   // the identity point
      "7P///////////////////////////////////////38=",   // y = p - 1: order 2
      "7f///////////////////////////////////////38=",   // y = p: not reduced
      "",
  };
  for (const std::string& key : refused) {
    auto r = parseLANPairPublicKey(key);
    // A fatal check, because the next line reads error(), which needs a result that failed.
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), "pairing requires a standard base64 Ed25519 public key") << key;
  }
}

TEST(LANPairEndpoint, AcceptsOnlyTheCanonicalUnicastForm) {
  // Private ranges are accepted, and 65535 is the highest port. The refused list has 65536 as its
  // counterpart.
  for (const char* ok : {"10.1.2.3:80", "192.168.1.10:22", "10.1.2.3:65535"}) EXPECT_TRUE(parseLANPairEndpoint(ok)) << ok;
  // Canonical means one spelling per address: a leading zero in an octet or port, a blank, or an
  // IPv4-mapped IPv6 form is refused even where a lenient parser would reach the same endpoint.
  // The other entries are well spelled but name an address range or port that is not allowed, or
  // leave the port out.
  for (const char* bad : {"10.1.2.3:080", "010.1.2.3:80", "127.0.0.1:80", "169.254.1.1:80", "0.1.2.3:80", "224.0.0.1:80",
                          "255.255.255.255:80", "10.1.2.3:0", "[::ffff:10.1.2.3]:80", "10.1.2.3", "10.1.2.3:65536",
                          " 10.1.2.3:80"}) {
    auto r = parseLANPairEndpoint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "pairing requires a canonical unicast IPv4 address and port") << bad;
  }
}

struct VisitorCase {
  std::string name;
  // Applied to a valid, enabled visitor section with one tcp forward on local port 8080.
  std::function<void(LANPairVisitorConfig&)> change;
  std::string error;
  friend void PrintTo(const VisitorCase& c, std::ostream* os) { *os << c.name; }
};

class VisitorSection : public testing::TestWithParam<VisitorCase> {};

TEST_P(VisitorSection, Validates) {
  // The values are positional: enabled, endpoint, key, then forwards of protocol, local port and
  // target. Reordering the struct's members would shift them.
  LANPairVisitorConfig v{true, "10.8.0.5:7443", kBasePoint, {{"tcp", 8080, "192.168.50.10:80"}}};
  GetParam().change(v);
  // The section is passed by pointer because a null pointer stands for a section that is not
  // there, as AbsentSectionIsValid checks.
  EXPECT_EQ(validateLANPairVisitorConfig(&v).message(), GetParam().error);
}

// A forward is identified by protocol and local port together. tcp 8080 beside udp 8080 passes,
// while a second tcp 8080 is a duplicate even though its target differs.
INSTANTIATE_TEST_SUITE_P(
    Checks, VisitorSection,
    testing::ValuesIn(std::vector<VisitorCase>{
        {"Valid", [](LANPairVisitorConfig&) {}, ""},
        {"TcpAndUdpOnOnePort", [](LANPairVisitorConfig& v) { v.forwards.push_back({"udp", 8080, "192.168.50.10:53"}); }, ""},
        {"BadEndpoint", [](LANPairVisitorConfig& v) { v.gateway_endpoint = "10.8.0.5:07443"; },
         "gateway_endpoint: pairing requires a canonical unicast IPv4 address and port"},
        {"BadKey", [](LANPairVisitorConfig& v) { v.gateway_public_key = "x"; },
         "gateway_public_key: pairing requires a standard base64 Ed25519 public key"},
        {"NoForwards", [](LANPairVisitorConfig& v) { v.forwards.clear(); }, "paired visitor requires 1 to 64 local forwards"},
        {"SixtyFiveForwards",
         [](LANPairVisitorConfig& v) {
           v.forwards.clear();
           // Ports 1 to 65 are all valid and distinct, so the count of 65 is the single thing
           // wrong. The baseline's forward is cleared first, or there would be 66.
           for (uint16_t p = 1; p <= 65; ++p) v.forwards.push_back({"tcp", p, "192.168.50.10:80"});
         },
         "paired visitor requires 1 to 64 local forwards"},
        {"UpperCaseProtocol", [](LANPairVisitorConfig& v) { v.forwards[0].protocol = "TCP"; },
         "local forward 1 requires tcp or udp and a local port from 1 to 65535"},
        {"Port0", [](LANPairVisitorConfig& v) { v.forwards[0].local_port = 0; },
         "local forward 1 requires tcp or udp and a local port from 1 to 65535"},
        {"BadTarget", [](LANPairVisitorConfig& v) { v.forwards[0].target = "localhost:80"; },
         "local forward 1 target: pairing requires a canonical unicast IPv4 address and port"},
        {"DuplicateForward", [](LANPairVisitorConfig& v) { v.forwards.push_back({"tcp", 8080, "192.168.50.11:80"}); },
         "local forward 2 duplicates an earlier protocol and local port"},
        {"DisabledWithBadContents",
         [](LANPairVisitorConfig& v) {
           // Once the section is disabled its contents are not judged: neither the malformed
           // endpoint nor the empty forward list gives an error.
           v.enabled = false;
           v.gateway_endpoint = "x";
           v.forwards.clear();
         },
         ""},
    }),
    [](const testing::TestParamInfo<VisitorCase>& info) { return info.param.name; });

TEST(VisitorSection, AbsentSectionIsValid) { EXPECT_TRUE(validateLANPairVisitorConfig(nullptr).ok()); }

// ---- route synchronisation section ----

struct RouteSyncCase {
  std::string name;
  // Takes the whole Config rather than the section, because route sync also depends on
  // credentials, certificate checking, the gateway and the default route.
  std::function<void(Config&)> change;
  std::string error;
  friend void PrintTo(const RouteSyncCase& c, std::ostream* os) { *os << c.name; }
};

class RouteSyncSection : public testing::TestWithParam<RouteSyncCase> {};

TEST_P(RouteSyncSection, ValidatesAgainstTheWholeRecord) {
  Config c = DefaultConfig();
  c.DeviceID = "00112233445566778899aabbccddeeff";
  c.AccountID = "acct-1";
  // The username must be "device_" followed by the DeviceID, so a case that alters one has to
  // consider the other.
  c.Username = "device_00112233445566778899aabbccddeeff";
  c.Password = "secret";
  // Set explicitly because the full-tunnel policy is refused for the "darwin" platform used below.
  c.SetDefaultRoute = false;
  // The empty state_file is to be derived from DeviceID. That is why EnabledWithoutDeviceId
  // expects the state_file message and not the credentials one: with no id there is no path to
  // derive.
  c.RouteSync = {true, "https://control.example.test/base", ""};
  GetParam().change(c);
  // The platform is an argument, so the outcome does not depend on the system the tests run on.
  EXPECT_EQ(validateRouteSyncConfigForPlatform(c, "darwin").message(), GetParam().error);
}

// One message covers every credential failure in the table, so a case that expects it must break a
// single condition or the real cause stays unknown.
const std::string kCredentials = "route sync requires registered device/account credentials and verify_cert=true";

// A relative state_file is refused even when the section is disabled, while an empty one passes
// there without any DeviceID.
INSTANTIATE_TEST_SUITE_P(
    Checks, RouteSyncSection,
    testing::ValuesIn(std::vector<RouteSyncCase>{
        {"Valid", [](Config&) {}, ""},
        {"DisabledEmptySection", [](Config& c) { c.RouteSync = {}; c.DeviceID = ""; }, ""},
        {"DisabledRelativeStateFile", [](Config& c) { c.RouteSync = {false, "", "relative/path"}; },
         "route_sync.state_file must be a clean absolute path"},
        {"EnabledWithoutDeviceId", [](Config& c) { c.DeviceID = ""; }, "route_sync.state_file must be a clean absolute path"},
        {"UncleanStateFile", [](Config& c) { c.RouteSync.state_file = "/var/run//routes.json"; },
         "route_sync.state_file must be a clean absolute path"},
        {"WrongUsername", [](Config& c) { c.Username = "alice"; }, kCredentials},
        {"UpperCaseDeviceId",
         [](Config& c) {
           c.DeviceID = "00112233445566778899AABBCCDDEEFF";
           // The username is rebuilt from the upper-case id so that the two still agree. The
           // refusal can then come just from the case of the hex digits.
           c.Username = "device_" + c.DeviceID;
         },
         kCredentials},
        {"AccountIdWithTrailingSpace", [](Config& c) { c.AccountID = "acct-1 "; }, kCredentials},
        {"AccountIdWithNoBreakSpace", [](Config& c) { c.AccountID = "\u00a0acct"; }, kCredentials},
        {"AccountIdWithC1Control", [](Config& c) { c.AccountID = "acct\u0085x"; }, kCredentials},
        {"AccountIdOf129Bytes", [](Config& c) { c.AccountID = std::string(129, 'a'); }, kCredentials},
        {"EmptyPassword", [](Config& c) { c.Password = ""; }, kCredentials},
        {"NoCertificateCheck", [](Config& c) { c.VerifyCert = false; }, kCredentials},
        {"HttpOnLoopback", [](Config& c) { c.RouteSync.control_url = "http://127.0.0.1:8080"; },
         "route_sync.control_url must be an HTTPS control API base URL"},
        {"NoControlUrl", [](Config& c) { c.RouteSync.control_url = ""; },
         "route_sync.control_url must be an HTTPS control API base URL"},
        {"GatewayCheckedBeforeFullTunnel",
         [](Config& c) {
           // Both settings conflict with route sync on this platform. The message must name the
           // gateway, which fixes the order of the two checks.
           c.Gateway.enabled = true;
           c.SetDefaultRoute = true;
         },
         "route sync requires gateway.enabled=false"},
        {"FullTunnel", [](Config& c) { c.SetDefaultRoute = true; }, "route sync full-tunnel policy is supported only on Windows"},
    }),
    [](const testing::TestParamInfo<RouteSyncCase>& info) { return info.param.name; });

TEST(RouteSyncSection, FullTunnelIsAcceptedForWindowsAndStateFileFollowsTheDevice) {
  Config c = DefaultConfig();
  c.DeviceID = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(c.RouteSync.normalized(c.DeviceID).state_file,
            "/var/run/harborline-routes/00112233445566778899aabbccddeeff.json");
  // Without a device id the path stays empty instead of becoming a file with no name in front of
  // ".json".
  EXPECT_EQ(c.RouteSync.normalized("").state_file, "");
  c.AccountID = "acct-1";
  c.Username = "device_" + c.DeviceID;
  c.Password = "secret";
  c.RouteSync = {true, "https://control.example.test", ""};
  EXPECT_TRUE(validateRouteSyncConfigForPlatform(c, "windows").ok());
}

// ---- DNS proxy section ----

TEST(DnsProxySection, PolicyValidation) {
  DnsProxyConfig d = DefaultDnsProxyConfig();
  EXPECT_TRUE(validateDNSProxyPolicyConfig(d).ok());
  // Surrounding blanks and letter case are ignored in a group name, unlike in the protocol names
  // of the gateway and visitor sections.
  d.DefaultGroup = "  AUTO ";
  EXPECT_TRUE(validateDNSProxyPolicyConfig(d).ok());
  d.DefaultGroup = "block";
  EXPECT_EQ(validateDNSProxyPolicyConfig(d).message(),
            "dns_proxy.default_group must be cn-local, local, cn, remote, global or auto");
  // Restores a valid group, so that its error cannot mask the cache size results that follow.
  d.DefaultGroup = "cn-local";

  // The cache reserves its table at the proxy's start: a size no memory
  // holds is refused here, before any route changes.
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{4096}, kMaxDNSCacheSize}) {
    d.CacheSize = size;
    EXPECT_TRUE(validateDNSProxyPolicyConfig(d).ok()) << size;
  }
  d.CacheSize = kMaxDNSCacheSize + 1;
  EXPECT_EQ(validateDNSProxyPolicyConfig(d).message(), "dns_proxy.cache_size 100001 is too large: at most 100000 answers");
  // This is 2 to the power 40, whose low 32 bits are all zero. Cut down to 32 bits it would read
  // as 0, which is an accepted size, so the check has to use the full 64-bit value.
  d.CacheSize = 1099511627776;
  EXPECT_EQ(validateDNSProxyPolicyConfig(d).message(),
            "dns_proxy.cache_size 1099511627776 is too large: at most 100000 answers");
  d.CacheSize = 4096;

  d.CnUpstreams[0].ServerName = "dns.example.test";
  EXPECT_TRUE(validateDNSProxyPolicyConfig(d).ok()) << "cn_upstreams is not the effective list";
  // With the local list empty the cn list becomes the effective one, and the ServerName set above,
  // ignored until now, is refused.
  d.LocalUpstreams.clear();
  EXPECT_EQ(validateDNSProxyPolicyConfig(d).message(), "mobile DNS endpoint overrides require portable SDK configuration");
  d = DefaultDnsProxyConfig();
  // A bootstrap address counts as an endpoint override just as a server name does, here on the
  // second remote upstream.
  d.RemoteUpstreams[1].BootstrapAddress = "1.1.1.1";
  EXPECT_EQ(validateDNSProxyPolicyConfig(d).message(), "mobile DNS endpoint overrides require portable SDK configuration");

  d = DefaultDnsProxyConfig();
  // Entries 2 and 3 are both bad, the first in its full domain and the second in its regular
  // expression. Checking goes in order and stops at the first error, so policy 2 is reported.
  d.Policies = {{"example.test", "", "", "", "cn"}, {"", "bad_name.test", "", "", ""}, {"", "", "[", "", ""}};
  EXPECT_EQ(validateDNSProxyPolicyConfig(d).message(), "DNS policy 2: invalid full domain: invalid character in DNS domain");
  // Entry 2 now has a bad domain and a bad regular expression at once. The domain message must
  // win.
  d.Policies[1] = {"", ".lead.test", "(", "", ""};
  EXPECT_EQ(validateDNSProxyPolicyConfig(d).message(), "DNS policy 2: invalid full domain: invalid DNS domain label");
  // An entry with every field empty passes, which lets the check reach the third one.
  d.Policies[1] = {"", "", "", "", ""};
  // rfind with position 0 tests for a prefix. The remainder is the reason for the regular
  // expression's failure, whose wording is not pinned.
  EXPECT_EQ(validateDNSProxyPolicyConfig(d).message().rfind("DNS policy 3: invalid regexp \"[\": ", 0), 0u);
}

struct OwnAddressCase {
  const char* name;
  std::string listen;
  std::string addr;  // of the first domestic upstream
  std::string proto;
  bool refused;
};

class DnsProxyOwnAddress : public ::testing::TestWithParam<OwnAddressCase> {};

// An upstream the proxy's own listeners answer (UDP and TCP alike) would
// have the proxy ask itself every question until each times out.
TEST_P(DnsProxyOwnAddress, AnUpstreamTheProxyAnswersItselfIsRefused) {
  const OwnAddressCase& c = GetParam();
  DnsProxyConfig d = DefaultDnsProxyConfig();
  // The own-address check applies to an enabled proxy, so without this the refused cases would
  // pass.
  d.Enabled = true;
  d.Listen = c.listen;
  // Replaces the entry at index 0, which the message reports as entry 1.
  d.LocalUpstreams[0] = dnspolicy::UpstreamConfig{"", "", c.addr, c.proto, 5, ""};
  const Error err = validateDNSProxyPolicyConfig(d);
  if (!c.refused) {
    EXPECT_FALSE(err) << err.message();
    return;
  }
  // Both addresses are quoted as they were written, not in the form used for the comparison. In
  // the Blanks case the message keeps the blanks.
  EXPECT_EQ(err.message(), "dns_proxy.local_upstreams entry 1: " + c.addr + " is the proxy's own listen address " +
                               "(dns_proxy.listen " + c.listen + "): the proxy would ask itself");
}

INSTANTIATE_TEST_SUITE_P(
    DnsProxySection, DnsProxyOwnAddress,
    ::testing::Values(OwnAddressCase{"SameAddress", "127.0.0.1:53", "127.0.0.1:53", "udp", true},
                      OwnAddressCase{"WithoutItsPort", "127.0.0.1:53", "127.0.0.1", "udp", true},
                      OwnAddressCase{"OverTCP", "127.0.0.1:53", "127.0.0.1:53", "tcp", true},
                      OwnAddressCase{"OverTLS", "127.0.0.1:853", "127.0.0.1:853", "dot", true},
                      OwnAddressCase{"ByName", "127.0.0.1:53", "localhost:53", "udp", true},
                      OwnAddressCase{"AListenOnEveryAddress", "0.0.0.0:53", "127.0.0.1:53", "udp", true},
                      OwnAddressCase{"AListenWithoutAHost", ":53", "127.0.0.1:53", "udp", true},
                      OwnAddressCase{"AnIPv6ListenOnEveryAddress", "[::]:53", "127.0.0.1:53", "tcp", true},
                      OwnAddressCase{"TheIPv6Loopback", "[::1]:53", "[::1]:53", "udp", true},
                      OwnAddressCase{"TheUnspecifiedAddress", "127.0.0.1:53", "0.0.0.0:53", "udp", true},
                      OwnAddressCase{"AnotherPort", "127.0.0.1:53", "127.0.0.1:5353", "udp", false},
                      OwnAddressCase{"AnotherLoopbackAddress", "127.0.0.1:53", "127.0.0.2:53", "udp", false},
                      OwnAddressCase{"TheOtherFamily", "127.0.0.1:53", "[::1]:53", "udp", false},
                      OwnAddressCase{"AnIPv4ListenOnEveryAddress", "0.0.0.0:53", "[::1]:53", "udp", false},
                      OwnAddressCase{"AServerElsewhere", "0.0.0.0:53", "223.5.5.5:53", "udp", false},
                      OwnAddressCase{"APortChosenAtTheStart", "127.0.0.1:0", "127.0.0.1:0", "udp", false},
                      OwnAddressCase{"AnHTTPSURL", "127.0.0.1:53", "https://127.0.0.1:53/dns-query", "doh", false},
                      // Other spellings of the proxy's own address, as the
                      // dialer and the listener read them.
                      OwnAddressCase{"AMappedIPv4Upstream", "127.0.0.1:25353", "[::ffff:127.0.0.1]:25353", "udp", true},
                      OwnAddressCase{"AMappedIPv4Listen", "[::ffff:127.0.0.1]:53", "127.0.0.1:53", "udp", true},
                      OwnAddressCase{"AMappedIPv4WithoutItsPort", "127.0.0.1:53", "::ffff:127.0.0.1", "udp", true},
                      OwnAddressCase{"AShortForm", "127.0.0.1:53", "127.1:53", "udp", true},
                      OwnAddressCase{"ANumericForm", "127.0.0.1:53", "2130706433:53", "tcp", true},
                      OwnAddressCase{"AShortFormListen", "127.1:53", "127.0.0.1:53", "udp", true},
                      OwnAddressCase{"AServiceName", "127.0.0.1:53", "localhost:domain", "udp", true},
                      OwnAddressCase{"AServiceNameListen", "127.0.0.1:domain", "127.0.0.1:53", "tcp", true},
                      OwnAddressCase{"TheDoTServiceName", "127.0.0.1:853", "127.1:domain-s", "dot", true},
                      OwnAddressCase{"Blanks", "127.0.0.1:53", " 127.0.0.1 : 53 ", "udp", true},
                      OwnAddressCase{"NoHost", "127.0.0.1:53", ":53", "udp", true},
                      // DNS over HTTPS goes to a web server, not to the
                      // proxy's DNS listeners, whatever its address.
                      OwnAddressCase{"DoHAtTheProxysAddress", "127.0.0.1:53", "127.0.0.1:53", "doh", false},
                      OwnAddressCase{"DoHWordedHTTPS", "127.0.0.1:53", "127.0.0.1:53", "https", false},
                      OwnAddressCase{"AMappedOtherAddress", "127.0.0.1:53", "[::ffff:127.0.0.2]:53", "udp", false},
                      OwnAddressCase{"AShortFormElsewhere", "127.0.0.1:53", "127.2:53", "udp", false},
                      OwnAddressCase{"AnotherServiceName", "127.0.0.1:53", "127.0.0.1:domain-s", "tcp", false},
                      OwnAddressCase{"NoHostDialsTheFirstLoopback", "127.0.0.2:53", ":53", "udp", false}),
    [](const testing::TestParamInfo<OwnAddressCase>& info) { return info.param.name; });

// The field named is the list the proxy uses; a disabled proxy asks nothing.
TEST(DnsProxySection, AnUpstreamAtTheProxysOwnAddressIsNamedByTheListInUse) {
  DnsProxyConfig d = DefaultDnsProxyConfig();
  d.Enabled = true;
  // Emptying the remote list makes the global list the effective one, and the message has to name
  // that list.
  d.RemoteUpstreams.clear();
  // Appended after the two default global entries, hence entry 3 in the message.
  d.GlobalUpstreams.push_back(dnspolicy::UpstreamConfig{"", "", "127.0.0.1:53", "tcp", 5, ""});
  EXPECT_EQ(validateDNSProxyPolicyConfig(d).message(),
            "dns_proxy.global_upstreams entry 3: 127.0.0.1:53 is the proxy's own listen address (dns_proxy.listen "
            "127.0.0.1:53): the proxy would ask itself");
  d.Enabled = false;
  EXPECT_FALSE(validateDNSProxyPolicyConfig(d));
}

TEST(DnsProxySection, DomainNormalisation) {
  EXPECT_EQ(dnspolicy::normalizeDNSPolicyDomain("Example.TEST.", false).value(), "example.test");
  // With true a leading dot is accepted and removed. With false it leaves an empty first label, as
  // the ".lead.test" policy above shows.
  EXPECT_EQ(dnspolicy::normalizeDNSPolicyDomain(".a.b", true).value(), "a.b");
  EXPECT_EQ(dnspolicy::normalizeDNSPolicyDomain("1.2.3.4", false).error().message(), "invalid DNS domain");
  EXPECT_EQ(dnspolicy::normalizeDNSPolicyDomain("::1", false).error().message(), "invalid DNS domain");
  // A single label of 254 characters breaks both the total length and the label limit. The general
  // message shows that total length is checked first.
  EXPECT_EQ(dnspolicy::normalizeDNSPolicyDomain(std::string(254, 'a'), false).error().message(), "invalid DNS domain");
  EXPECT_EQ(dnspolicy::normalizeDNSPolicyDomain("-a.b", false).error().message(), "invalid DNS domain label");
  // A DNS label may have at most 63 characters, so 64 is the first length refused.
  EXPECT_EQ(dnspolicy::normalizeDNSPolicyDomain(std::string(64, 'a') + ".b", false).error().message(),
            "invalid DNS domain label");
  EXPECT_EQ(dnspolicy::normalizeDNSPolicyDomain("a_b.c", false).error().message(), "invalid character in DNS domain");
}

// ---- control-API base addresses ----

TEST(ControlUrl, DerivesRequestAddressesBelowTheBasePath) {
  EXPECT_EQ(enrollmentEndpoint("https://192.0.2.1")->toString(), "https://192.0.2.1/api/v1/devices/enroll");
  EXPECT_EQ(enrollmentEndpoint("https://h.test:8443/base")->toString(), "https://h.test:8443/base/api/v1/devices/enroll");
  // The ".." drops the last segment of the report address, so "routes" lands beside it under
  // /api/v1/devices while the base path stays in place.
  EXPECT_EQ(gatewayReportEndpoint("https://h.test:8443/base")->joinPath({"..", "routes"}).toString(),
            "https://h.test:8443/base/api/v1/devices/routes");
  // Dot segments are resolved before the API path is added: /a/../b/ becomes /b, and its trailing
  // slash does not lead to a double one.
  EXPECT_EQ(enrollmentEndpoint("https://h.test/a/../b/")->path, "/b/api/v1/devices/enroll");
  EXPECT_EQ(enrollmentEndpoint("HTTPS://h.test/tenant-a/")->toString(), "https://h.test/tenant-a/api/v1/devices/enroll");
  for (const char* ok : {"http://127.0.0.2", "http://[::1]:8080", "http://LOCALHOST:1"}) {
    EXPECT_TRUE(enrollmentEndpoint(ok)) << ok;
  }
  const std::string base = "control-url must be an HTTP(S) base URL without user information, query or fragment";
  // The localhost.example.test entry shows that the whole host name is compared, not its
  // beginning. An empty user part ("@") or an empty query ("?") is refused like a filled one, so
  // the mere presence of the delimiter counts.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://192.0.2.10", "unencrypted HTTP enrollment is allowed only for localhost or a literal loopback address"},
      {"http://localhost.example.test", "unencrypted HTTP enrollment is allowed only for localhost or a literal loopback address"},
      {"ftp://h.test", "control-url requires HTTPS (HTTP is allowed only on loopback)"},
      {"h.test:8443", base},
      {"h.test", base},
      {"https://@h.test", base},
      {"https://user:pw@h.test", base},
      {"https://h.test/?", base},
      {"https://h.test/#frag", base},
      {"https://:8443", base},
      {"https://h.test:80a", base},
      {"https://", base},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(enrollmentEndpoint(url).error().message(), error) << url;
}

TEST(ControlUrl, CleanPath) {
  // Empty and "." segments are dropped and ".." removes the segment before it, here c, which
  // leaves /a/b.
  EXPECT_EQ(cleanPath("/a//b/./c/.."), "/a/b");
  // A rooted path cannot climb above its root, so the leading ".." vanishes.
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath("/"), "/");
  // In a relative path the first ".." cancels a, and the second has nothing left to cancel and is
  // kept.
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(cleanPath(""), ".");
}

}  // namespace
}  // namespace tessaro
