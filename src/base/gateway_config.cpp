/*
 * Fills in defaults for the gateway section of the configuration and checks it statically; a check
 * stops at its first failure and returns it as an error. GatewayConfig::validate works on a
 * normalized copy, runs the pairing, probe, name and grant checks for a disabled section too, and
 * then the mode, interface and prefix checks for an enabled one. The grant checks must precede the
 * search for a containing prefix, which dereferences the parsed address.
 * validateGatewayIdentityFields stands apart, reading the client's registration fields instead.
 * The records passed in are never changed.
 */
#include "base/gateway_config.h"

#include <re2/re2.h>

#include <set>
#include <tuple>

#include "base/config.h"
#include "base/control_url.h"
#include "base/config_text.h"
#include "base/lan_pair_config.h"
#include "runtime/format.h"

namespace tessaro {

namespace {


// Limits the product of published CIDRs and allowed sources, not either list alone.
constexpr size_t kMaxGatewayPairs = 64;
constexpr size_t kMaxServiceGrants = 64;
constexpr size_t kMaxVisitorKeys = 64;

// The two modes in which validate accepts service grants.
bool serviceMode(const std::string& mode) { return mode == "nat_services" || mode == "paired_services"; }

// Number of code points of valid UTF-8, or -1.
int codePoints(std::string_view s) {
  int count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length. A continuation byte in lead position,
    // such as 0x80, matches no pattern and gives 0, which ends the count with -1.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    }
    i += len;
  }
  return count;
}

}  // namespace

GatewayConfig GatewayConfig::normalized() const {
  GatewayConfig out = *this;  // value members: the copy shares nothing
  if (out.id.empty()) out.id = "default";
  if (out.mode.empty()) out.mode = "nat";
  // Needs the id default filled in first: with both fields empty the path ends in default.json,
  // not in a bare .json.
  if (out.state_file.empty()) out.state_file = "/var/run/harborline-gateway/" + out.id + ".json";
  return out;
}

bool gatewayNameValid(std::string_view id) {
  if (id.empty() || id.size() > 15) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The first character is held to a stricter set than the rest, so names such as ".." or "-x" are
  // refused.
  if (!alnum(id[0])) return false;
  for (char c : id) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool advancedInterfaceNameValid(std::string_view name) {
  // The length is counted in code points apart from the expression, which
  // keeps RE2's program small (a bounded repetition of the Unicode classes
  // would expand 255 times).
  static const RE2 pattern(R"(^[\p{L}\p{N}][\p{L}\p{N}_. (){}-]*$)");
  int count = codePoints(name);
  // The lower bound catches both the empty name (0) and malformed UTF-8 (-1).
  if (count < 1 || count > 256) return false;
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern);
}

bool gatewayServiceUnicast(std::string_view address) {
  auto addr = IPv4Addr::parse(address);
  if (!addr || !addr->isGlobalUnicast()) return false;
  uint32_t first = addr->value >> 24;
  return first >= 1 && first <= 223;
}

Error validateGatewayServiceGrants(const std::vector<GatewayServiceGrant>& grants) {
  if (grants.size() > kMaxServiceGrants) {
    return Error::New(Sprintf("gateway accepts at most %d service grants", kMaxServiceGrants));
  }
  std::set<std::tuple<uint32_t, int64_t, std::string>> seen;
  for (size_t i = 0; i < grants.size(); ++i) {
    const GatewayServiceGrant& g = grants[i];
    // Messages count grants from 1.
    const size_t n = i + 1;
    if (!gatewayServiceUnicast(g.address)) {
      return Error::New(Sprintf("gateway service grant %d requires one unicast IPv4 address", n));
    }
    if (g.port < 1 || g.port > 65535) return Error::New(Sprintf("gateway service grant %d requires a port from 1 to 65535", n));
    if (g.protocol != "tcp" && g.protocol != "udp") {
      return Error::New(Sprintf("gateway service grant %d requires tcp or udp", n));
    }
    // Dereferencing relies on gatewayServiceUnicast having parsed the same string above. The
    // protocol is part of the key, so tcp and udp on one address and port are two distinct grants.
    if (!seen.emplace(IPv4Addr::parse(g.address)->value, g.port, g.protocol).second) {
      return Error::New(Sprintf("gateway service grant %d duplicates an earlier grant", n));
    }
  }
  return {};
}

Result<GatewayProbeTarget> validateGatewayProbeTarget(std::string_view cidr, std::string_view target) {
  const Error invalid = Error::New("gateway health probe must be a literal unicast IPv4:port within its published CIDR");
  auto prefixes = gatewayPrefixes({std::string(cidr)});
  if (!prefixes || prefixes->size() != 1) return Fail(invalid);
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return Fail(invalid);
  auto addr = IPv4Addr::parse(target.substr(0, colon));
  auto port = configtext::parsePort(target.substr(colon + 1));
  if (!addr || !addr->isGlobalUnicast() || !port || *port < 1) return Fail(invalid);
  if (!prefixes->front().contains(*addr)) return Fail(invalid);
  // Rebuilding the text and comparing it admits only the canonical spelling: a port written 080
  // could at best come back as 80 and fail to match.
  if (addr->toString() + ":" + std::to_string(*port) != target) return Fail(invalid);
  return GatewayProbeTarget{*addr, static_cast<uint16_t>(*port)};
}

Error GatewayConfig::validatePairing() const {
  if (mode != "paired_services") {
    // A pairing section left over from another mode is an error, not ignored.
    if (pairing) return Error::New("gateway.pairing requires gateway.mode=paired_services");
    return {};
  }
  // The field is a uint16_t, so zero is the only value outside the range.
  if (!pairing || pairing->port == 0) return Error::New("paired gateway requires a local listener port from 1 to 65535");
  if (manage_forwarding) return Error::New("paired gateway requires manage_forwarding=false");
  // A disabled section may leave control_url empty, so pairing can be configured before the
  // gateway is switched on.
  if (enabled && control_url.empty()) return Error::New("paired gateway requires a managed gateway control_url");
  const auto& keys = pairing->visitor_public_keys;
  if (keys.size() > kMaxVisitorKeys) {
    return Error::New(Sprintf("paired gateway supports up to %d visitor public keys", kMaxVisitorKeys));
  }
  // The views point into the key list, which stays unmodified while the set lives. Duplicates are
  // found by comparing the key texts.
  std::set<std::string_view> seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (auto parsed = parseLANPairPublicKey(keys[i]); !parsed) {
      return Errorf("visitor public key %d: %w", i + 1, parsed.error());
    }
    if (!seen.insert(keys[i]).second) {
      return Error::New(Sprintf("visitor public key %d duplicates an earlier key", i + 1));
    }
  }
  return {};
}

Error GatewayConfig::validate() const {
  const GatewayConfig c = normalized();
  if (!serviceMode(c.mode) && !c.service_grants.empty()) {
    return Error::New("gateway.service_grants requires nat_services or paired_services mode");
  }
  if (auto err = c.validatePairing()) return err;
  if (!c.control_url.empty() && !gatewayReportEndpoint(c.control_url)) {
    return Error::New("gateway.control_url must be a secure control API base URL");
  }
  if (c.mode != "paired_services") {
    for (const auto& [cidr, target] : c.health_probes) {
      bool published = false;
      // The probe's key must equal a configured CIDR as text; another spelling of the same network
      // does not match.
      for (const std::string& p : c.published_cidrs) published = published || p == cidr;
      if (!published) return Error::New("gateway.health_probes must reference a configured published CIDR");
      if (auto probe = validateGatewayProbeTarget(cidr, target); !probe) return probe.error();
    }
  }
  // A state file path that cleanPath would rewrite is refused, not corrected.
  if (!gatewayNameValid(c.id) || !c.state_file.starts_with("/") || cleanPath(c.state_file) != c.state_file) {
    return Error::New("gateway.id must be a short name and state_file must be a clean absolute path");
  }
  if (serviceMode(c.mode) && !c.service_grants.empty()) {
    if (auto err = validateGatewayServiceGrants(c.service_grants)) return err;
    auto published = gatewayPrefixes(c.published_cidrs);
    if (!published) return published.error();
    for (const GatewayServiceGrant& g : c.service_grants) {
      // The dereference holds because validateGatewayServiceGrants has already parsed each
      // address.
      IPv4Addr addr = *IPv4Addr::parse(g.address);
      bool inside = false;
      for (const IPv4Prefix& p : *published) inside = inside || p.contains(addr);
      if (!inside) {
        return Error::New(Sprintf("gateway service address %s is outside published LAN prefixes", addr.toString()));
      }
    }
  }
  // Everything below applies only to an enabled section, so a disabled one may still lack an
  // interface, CIDRs and sources.
  if (!c.enabled) return {};
  if (c.mode != "nat" && !serviceMode(c.mode)) {
    return Error::New("gateway.mode must be nat, nat_services or paired_services");
  }
  if (!advancedInterfaceNameValid(c.lan_interface)) {
    return Error::New("gateway.lan_interface is required and must be an interface name");
  }
  // The emptiness tests come first because an empty list would make the product 0 and pass the
  // limit. Eight CIDRs with eight sources make 64 and pass; eight with nine make 72 and fail.
  if (c.published_cidrs.empty() || c.allowed_sources.empty() ||
      c.published_cidrs.size() * c.allowed_sources.size() > kMaxGatewayPairs) {
    return Error::New("gateway requires published_cidrs and allowed_sources (at most 64 source/destination pairs)");
  }
  auto published = gatewayPrefixes(c.published_cidrs);
  if (!published) return published.error();
  auto sources = gatewayPrefixes(c.allowed_sources);
  if (!sources) return sources.error();
  // Compares every published prefix with every source, so no address can count as both a VPN
  // source and a LAN destination.
  for (const IPv4Prefix& p : *published) {
    for (const IPv4Prefix& s : *sources) {
      if (p.overlaps(s)) {
        return Error::New(Sprintf("VPN source %s overlaps published LAN %s", s.toString(), p.toString()));
      }
    }
  }
  return {};
}

namespace {

bool lowerHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Decodes the code point at s[i] (U+FFFD for an invalid sequence) and its length.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A length of 1 for an invalid sequence lets the caller move on by one byte, so its loop always
  // ends.
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload bits: for C3 A9 it is 0x1F, leaving 3, and 3 shifted by
  // six bits plus 0x29 gives U+00E9.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len};
}

bool unicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool accountIDValid(std::string_view s) {
  // The limit is in bytes, so non-ASCII account IDs hold fewer than 128 characters.
  if (s.empty() || s.size() > 128) return false;
  size_t i = 0;
  uint32_t first = 0, last = 0;
  while (i < s.size()) {
    auto [r, len] = decodeRune(s, i);
    // Refuses control characters at any position: below 32, and 127 to 159.
    if (r < 32 || (r >= 127 && r <= 159)) return false;
    if (i == 0) first = r;
    last = r;
    i += len;
  }
  // Only the ends are tested, so inner spaces are allowed. A single character serves as both first
  // and last.
  return !unicodeSpace(first) && !unicodeSpace(last);
}

}  // namespace

Error validateGatewayIdentityFields(const Config* config) {
  if (!config) return Error::New("registered client configuration is required");
  const Config& c = *config;
  // The username must be derived from the device ID, which ties the credentials to the device
  // being reported.
  if (!lowerHex32(c.DeviceID) || !accountIDValid(c.AccountID) || c.Username != "device_" + c.DeviceID ||
      c.Password.empty()) {
    return Error::New("gateway reports require a registered device ID, account ID and matching device credentials");
  }
  if (!c.VerifyCert) return Error::New("gateway reports require verify_cert=true");
  return {};
}

}  // namespace tessaro
