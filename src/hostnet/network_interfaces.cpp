// Local interface detection: the networks of the host's own LAN interfaces,
// which a full tunnel keeps reachable outside the tunnel.
#include <bit>
#include <cctype>
#include <charconv>

#include "hostnet/network.h"
#include "platform/mac_tools.h"
#include "runtime/ipv4.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

std::vector<std::string> splitDots(const std::string& ip) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = ip.find('.', start);
    // Empty pieces are kept, so "10..1" gives three parts; a count of four says nothing about what
    // the parts hold.
    parts.push_back(ip.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// ifconfig's "0xffffff00".
std::optional<uint32_t> parseHexMask(const std::string& text) {
  // Ten characters are the prefix and eight hex digits; parsing starts at offset 2 because
  // from_chars accepts no 0x.
  if (text.size() != 10 || !(text.starts_with("0x") || text.starts_with("0X"))) return std::nullopt;
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string NetworkManager::calculateNetworkFromNetmask(const std::string& ip, const std::string& netmask) {
  // Any contiguous mask gives the address's true network: a /22 or /25 LAN
  // must be protected as a whole, not as the /24 around the address.
  auto mask = parseHexMask(netmask);
  auto addr = IPv4Addr::parse(ip);
  if (mask && addr) {
    int bits = std::popcount(*mask);
    // The bit count is turned back into a mask to test for gaps: 0xffffff00 has 24 bits and
    // matches, while 0xff00ff00 has 16 bits and gives 0xffff0000, which does not. Zero bits are
    // set apart because shifting a 32-bit value by 32 is undefined.
    uint32_t expected = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    if (expected == *mask) return IPv4Prefix{*addr, bits}.masked().toString();
  }
  // An unreadable or gapped mask falls back to the /24 around the address, made from its text.
  auto parts = splitDots(ip);
  if (parts.size() == 4) return parts[0] + "." + parts[1] + "." + parts[2] + ".0/24";
  return ip + "/24";
}

std::vector<LocalInterface> NetworkManager::parseInterfacesMacOS(const std::string& output) const {
  std::vector<LocalInterface> result;
  std::optional<LocalInterface> current;
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line(output.data() + start, (nl == std::string::npos ? output.size() : nl) - start);
    start = nl == std::string::npos ? output.size() + 1 : nl + 1;
    // A line that starts in the first column and carries flags opens a new interface and closes
    // the one before; the last one is closed after the loop. Interfaces without an IPv4 address
    // are returned too, with IP empty, and isValidLocalInterface drops them.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line.find(": flags=") != std::string_view::npos) {
      if (current && !current->Name.empty()) result.push_back(*current);
      current = LocalInterface{};
      current->Name = std::string(line.substr(0, line.find(':')));
      continue;
    }
    std::string t = text::trimSpace(line);
    if (!t.starts_with("inet ")) continue;
    auto f = text::fields(t);
    // The loopback address is skipped by exact match, so that an address
    // such as 10.127.0.10 that merely contains it is still read.
    if (f.size() < 4 || f[1] == "127.0.0.1" || f[2] != "netmask") continue;
    if (!current) continue;
    current->IP = f[1];
    current->Network = calculateNetworkFromNetmask(f[1], f[3]);
  }
  if (current && !current->Name.empty()) result.push_back(*current);
  return result;
}

bool NetworkManager::isValidLocalInterface(const LocalInterface& iface) const {
  for (std::string_view prefix : {"lo", "tun", "tap", "docker", "br-"})
    if (iface.Name.starts_with(prefix)) return false;
  // A name like utun4 does not begin with "tun", so the prefixes above let it pass and the
  // manager's own tunnel is recognised here by name. Equal lengths keep the index within both
  // names.
  if (!tunName.empty() && iface.Name.size() == tunName.size()) {
    bool same = true;
    for (size_t i = 0; i < tunName.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(iface.Name[i])) ==
                         std::tolower(static_cast<unsigned char>(tunName[i]));
    if (same) return false;
  }
  if (iface.IP.empty() || iface.Network.empty()) return false;
  if (iface.IP.starts_with("169.254.")) return false;
  return true;
}

Error NetworkManager::detectLocalInterfaces() {
  logKey(LevelDebug, "network.detect_local_interfaces");
  // Cleared before the command runs, so a failure leaves both lists empty instead of keeping
  // networks from an earlier detection.
  localInterfaces.clear();
  detectedNetworks.clear();
  CommandOutput r = runDirectCommand(mactools::kIfconfig, {});
  if (r.err) return r.err;
  for (const auto& iface : parseInterfacesMacOS(r.output)) {
    if (!isValidLocalInterface(iface)) continue;
    localInterfaces.push_back(iface);
    detectedNetworks.push_back(iface.Network);
    logKey(LevelDebug, "network.local_network_detected", iface.Network, iface.Name, iface.IP);
  }
  return {};
}

}  // namespace tessaro
