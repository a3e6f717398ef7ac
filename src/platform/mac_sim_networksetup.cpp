// networksetup: the service order, per-service IPv4/DNS/IPv6 settings and
// the Wi-Fi association, printed as macOS prints them.
#include <arpa/inet.h>

#include "platform/mac_host_sim.h"

namespace tessaro::machost {

namespace {

// Dispatches one networksetup command to a handler that reads or edits the NetworkService entries
// of the shared State. The getters take the state as const, while the setters look up the service,
// then require st.privileged, and only then write. Services are found by name, except that the
// Wi-Fi query starts from a device. Failures travel as ordinary output text with a non-zero
// status, so callers must look at the status and not at the error stream.
const char kAsteriskHeader[] = "An asterisk (*) denotes that a network service is disabled.\n";

ToolOutput invalidParameters(const std::string& text) {
  // networksetup prints its complaints on standard output.
  return ToolOutput{text + "** Error: The parameters were not valid.\n", "", 4, false};
}

// Builds on invalidParameters, so an unknown service also ends with status 4 and the generic error
// line after its own message.
ToolOutput unknownService(const std::string& name) {
  return invalidParameters(name + " is not a recognized network service.\n");
}

// Status 14 sets a missing privilege apart from the status 4 of bad parameters.
ToolOutput needsAdmin() { return ToolOutput{"** Error: Command requires admin privileges.\n", "", 14, false}; }

// Sixteen bytes hold an IPv6 address, the larger of the two forms, so one buffer serves both
// attempts.
bool isIPAddress(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

ToolOutput listOrder(const State& st) {
  std::string out = kAsteriskHeader;
  int n = 0;
  for (const auto& s : st.services) {
    // A disabled service prints "*" and does not advance the counter: enabled, disabled, enabled
    // gives (1), (*), (2).
    std::string number = s.enabled ? std::to_string(++n) : "*";
    out += "(" + number + ") " + s.name + "\n";
    out += "(Hardware Port: " + s.hardwarePort + ", Device: " + s.device + ")\n\n";
  }
  return ToolOutput::ok(out);
}

ToolOutput listAll(const State& st) {
  std::string out = kAsteriskHeader;
  for (const auto& s : st.services) out += (s.enabled ? "" : "*") + s.name + "\n";
  return ToolOutput::ok(out);
}

ToolOutput getInfo(const State& st, const std::string& name) {
  const NetworkService* s = st.findService(name);
  if (!s) return unknownService(name);
  std::string out;
  if (s->ipv4Mode == "manual") out += "Manual Configuration\n";
  else if (s->ipv4Mode == "dhcp") out += "DHCP Configuration\n";
  else out += "IPv4 is turned off.\n";
  auto addrs = st.ipv4Of(s->device);
  // Manual mode prints the settings stored in the service, whereas DHCP prints what the interface
  // currently holds. A DHCP service without an address leaves these three lines out.
  if (s->ipv4Mode == "manual") {
    out += "IP address: " + s->address + "\n";
    out += "Subnet mask: " + s->mask + "\n";
    out += "Router: " + s->router + "\n";
  } else if (s->ipv4Mode == "dhcp" && !addrs.empty()) {
    out += "IP address: " + addrs[0].address + "\n";
    out += "Subnet mask: " + addrs[0].netmask + "\n";
    out += "Router: " + st.routerOf(*s) + "\n";
  }
  if (s->ipv4Mode == "dhcp") out += "Client ID: \n";
  // Any mode other than the three named here reads as "Automatic", which covers the "automatic"
  // that setV6 stores.
  std::string v6 = s->ipv6Mode == "off"         ? "Off"
                   : s->ipv6Mode == "manual"    ? "Manual"
                   : s->ipv6Mode == "linklocal" ? "Link-local only"
                                                : "Automatic";
  out += "IPv6: " + v6 + "\n";
  out += "IPv6 IP address: none\nIPv6 Router: none\n";
  // The interface may be missing from the model or have no hardware address; the line is then left
  // out and the call still succeeds.
  const Interface* ifc = st.findInterface(s->device);
  if (ifc && !ifc->ether.empty()) out += (ifc->wireless ? "Wi-Fi ID: " : "Ethernet Address: ") + ifc->ether + "\n";
  return ToolOutput::ok(out);
}

ToolOutput getAirport(const State& st, const std::string& device) {
  const Interface* ifc = st.findInterface(device);
  if (!ifc || !ifc->wireless)
    return ToolOutput{device + " is not a Wi-Fi interface.\n** Error: Error obtaining wireless information.\n", "", 4,
                      false};
  const NetworkService* s = st.serviceForDevice(device);
  // Not being associated is a normal answer with a success status, unlike the status 4 for a
  // device that is not wireless.
  if (!s || !ifc->up || !ifc->active || s->wifiNetwork.empty())
    return ToolOutput::ok("You are not associated with an AirPort network.\n");
  return ToolOutput::ok("Current Wi-Fi Network: " + s->wifiNetwork + "\n");
}

ToolOutput getDNS(const State& st, const std::string& name) {
  const NetworkService* s = st.findService(name);
  if (!s) return unknownService(name);
  // An empty list is reported as a sentence, so a caller parsing one address per line must expect
  // it.
  if (s->dns.empty()) return ToolOutput::ok("There aren't any DNS Servers set on " + name + ".\n");
  std::string out;
  for (const auto& d : s->dns) out += d + "\n";
  return ToolOutput::ok(out);
}

ToolOutput setDNS(State& st, const std::vector<std::string>& args) {
  if (args.size() < 3) return invalidParameters("");
  NetworkService* s = st.findService(args[1]);
  if (!s) return unknownService(args[1]);
  if (!st.privileged) return needsAdmin();
  // args[0] is the command and args[1] the service, so the servers begin at index 2.
  std::vector<std::string> servers(args.begin() + 2, args.end());
  // The word "empty" clears the list only when it stands alone; next to an address it fails the
  // check below.
  if (servers.size() == 1 && servers[0] == "empty") servers.clear();
  for (const auto& d : servers)
    if (!isIPAddress(d)) return invalidParameters(d + " is not a valid IP address. \n");
  // Assigned after every entry has passed, so one bad address leaves the old list intact.
  s->dns = servers;
  ToolOutput out = ToolOutput::ok();
  out.changed = true;
  return out;
}

// The dispatcher supplies the mode, so the command line holds just the command and the service.
// The changed flag is set even if the mode was the same before.
ToolOutput setV6(State& st, const std::vector<std::string>& args, const std::string& mode) {
  if (args.size() != 2) return invalidParameters("");
  NetworkService* s = st.findService(args[1]);
  if (!s) return unknownService(args[1]);
  if (!st.privileged) return needsAdmin();
  s->ipv6Mode = mode;
  ToolOutput out = ToolOutput::ok();
  out.changed = true;
  return out;
}

}  // namespace

ToolOutput runNetworksetup(State& st, const std::vector<std::string>& args) {
  if (args.empty()) return ToolOutput::ok("networksetup Help Information\n");
  const std::string& cmd = args[0];
  // Counts operands after the command word. A known getter with the wrong number falls through to
  // the invalid-parameters reply at the end, while the setters check their own counts.
  auto arity = [&](size_t n) { return args.size() == n + 1; };
  if (cmd == "-listnetworkserviceorder" && arity(0)) return listOrder(st);
  if (cmd == "-listallnetworkservices" && arity(0)) return listAll(st);
  if (cmd == "-getinfo" && arity(1)) return getInfo(st, args[1]);
  if (cmd == "-getairportnetwork" && arity(1)) return getAirport(st, args[1]);
  if (cmd == "-getdnsservers" && arity(1)) return getDNS(st, args[1]);
  if (cmd == "-setdnsservers") return setDNS(st, args);
  if (cmd == "-setv6off") return setV6(st, args, "off");
  if (cmd == "-setv6automatic") return setV6(st, args, "automatic");
  return invalidParameters("");
}

}  // namespace tessaro::machost
