/*
 * Renders a simulated Mac's state as text for a person to read, and chooses the default path of
 * the state file. The two jobs are separate: the path is only computed, not opened, and the report
 * works from a state its caller already holds. The report grows in one string, section by section,
 * taking addresses, routes and resolvers from the state's methods and the rest from its fields.
 */
#include <cstdlib>

#include "platform/mac_host_sim.h"

namespace tessaro {

// An override set to an empty string counts as unset, and so does an empty HOME, which would
// otherwise put the state under "/.local".
std::string defaultMacHostStatePath() {
  if (const char* env = std::getenv("TESSARO_MACHOST_STATE"); env && *env) return env;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/root") + "/.local/state/tessaro/simulated-mac.json";
}

namespace {

// The separator depends on the text so far, not on position: "a" and "b" give "a b", but a leading
// empty string leaves no separator behind it.
std::string join(const std::vector<std::string>& v, const char* sep = " ") {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

}  // namespace

std::string describeMacHostState(const machost::State& st) {
  std::string out = "Network services (in service order):\n";
  for (const auto& s : st.services) {
    out += "  " + std::string(s.enabled ? "" : "*") + s.name + " [" + (s.device.empty() ? "-" : s.device) + "]";
    out += " ipv4=" + s.ipv4Mode;
    if (s.ipv4Mode == "manual") out += " " + s.address + "/" + s.mask + " router " + s.router;
    // A lease is shown only when it is both bound and filled in.
    if (s.ipv4Mode == "dhcp")
      out += s.leaseBound && !s.lease.empty() ? " lease " + s.lease.address + " router " + s.lease.router
                                              : " (no lease)";
    out += " dns=" + (s.dns.empty() ? std::string("dhcp") : join(s.dns, ","));
    out += " ipv6=" + s.ipv6Mode;
    if (!s.wifiNetwork.empty()) out += " wifi=\"" + s.wifiNetwork + "\"";
    out += "\n";
  }
  out += "Interfaces:\n";
  for (const auto& i : st.interfaces) {
    out += "  " + i.name + " #" + std::to_string(i.index) + (i.up ? " up" : " down");
    // Unplugged wins over active; an interface without an Ethernet address gets no link word.
    if (!i.ether.empty()) out += i.unplugged ? " inactive (unplugged)" : i.active ? " active" : " inactive";
    for (const auto& a : st.ipv4Of(i.name)) out += " " + a.address + "/" + a.netmask + (a.peer.empty() ? "" : "->" + a.peer);
    if (i.followsDefaultRoute) {
      out += " (follows the default route: " + (i.realDevice.empty() ? std::string("none") : "device " + i.realDevice) + ")";
    } else if (!i.realDevice.empty()) {
      out += " (device " + i.realDevice + ")";
    }
    out += "\n";
  }
  out += "Routes:\n";
  for (const auto& r : st.routes())
    out += "  " + r.destination + " via " + r.gateway + " " + r.flags + " " + r.interface +
           (r.hopcount ? " hopcount " + std::to_string(r.hopcount) : "") + "\n";
  out += "Global DNS override: " + (st.globalDNS.empty() ? std::string("none") : join(st.globalDNS)) + "\n";
  out += "Resolvers:\n";
  for (const auto& r : st.resolvers())
    out += "  " + (r.domain.empty() ? std::string("(default)") : r.domain) + ": " +
           (r.nameservers.empty() ? r.options : join(r.nameservers)) + "\n";
  out += "sysctl:\n";
  for (const auto& [k, v] : st.sysctl) out += "  " + k + " = " + v + "\n";
  out += "Counters: dns cache flushes " + std::to_string(st.counters.dnsCacheFlushes) + ", responder reloads " +
         std::to_string(st.counters.responderReloads) + ", DHCP renewals " + std::to_string(st.counters.dhcpRenewals) +
         "\n";
  // The std::string is needed: two plain literals cannot be added.
  out += std::string("sudo needs a password: ") + (st.sudoNeedsPassword ? "yes" : "no") +
         ", client runs as root: " + (st.runningAsRoot ? "yes" : "no") + "\n";
  out += "Recorded changes: " + std::to_string(st.calls.size()) + "\n";
  return out;
}

}  // namespace tessaro
