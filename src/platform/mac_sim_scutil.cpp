// scutil: the resolver dump (--dns), the network information (--nwi) and the
// interactive commands read from standard input over the dynamic store keys
// the model knows.
#include <sstream>

#include "platform/mac_host_sim.h"

namespace tessaro::machost {

namespace {

constexpr const char* kGlobalDNS = "State:/Network/Global/DNS";
constexpr const char* kGlobalIPv4 = "State:/Network/Global/IPv4";

// Appends one resolver block to out. An empty ifName drops the if_index line, so ifIndex counts
// only together with a name. The scoped argument changes nothing but the flags line.
void printResolver(std::string& out, int number, const Resolver& r, const std::string& ifName, unsigned ifIndex,
                   bool scoped) {
  out += "resolver #" + std::to_string(number) + "\n";
  for (size_t i = 0; i < r.searchDomains.size(); ++i)
    out += "  search domain[" + std::to_string(i) + "] : " + r.searchDomains[i] + "\n";
  if (!r.domain.empty()) out += "  domain   : " + r.domain + "\n";
  for (size_t i = 0; i < r.nameservers.size(); ++i)
    out += "  nameserver[" + std::to_string(i) + "] : " + r.nameservers[i] + "\n";
  if (!ifName.empty()) out += "  if_index : " + std::to_string(ifIndex) + " (" + ifName + ")\n";
  if (!r.options.empty()) out += "  options  : " + r.options + "\n";
  if (r.options == "mdns") out += "  timeout  : 5\n";
  out += std::string("  flags    : ") + (scoped ? "Scoped, " : "") + "Request A records\n";
  // Reachability is not probed: a resolver with no nameservers reads as not reachable, one with at
  // least one as directly reachable.
  if (r.nameservers.empty()) out += "  reach    : 0x00000000 (Not Reachable)\n";
  else out += "  reach    : 0x00020002 (Reachable,Directly Reachable Address)\n";
  // Order 0 stands for no order, and its line is left out.
  if (r.order) out += "  order    : " + std::to_string(r.order) + "\n";
  out += "\n";
}

// Prints two lists, the general resolvers and then one scoped resolver for each connected service
// that has DNS servers. Numbering starts again at 1 in the second list.
ToolOutput dnsDump(const State& st) {
  std::string out = "DNS configuration\n\n";
  int n = 0;
  const NetworkService* primary = st.primaryService();
  for (const auto& r : st.resolvers()) {
    std::string ifName;
    unsigned ifIndex = 0;
    // The primary service's interface is named only for a resolver without a domain, and only
    // while no global DNS list is set. Otherwise ifName stays empty and the block has no if_index
    // line.
    if (r.domain.empty() && primary && st.globalDNS.empty()) {
      ifName = primary->device;
      if (const Interface* i = st.findInterface(ifName)) ifIndex = i->index;
    }
    printResolver(out, ++n, r, ifName, ifIndex, false);
  }
  out += "DNS configuration (for scoped queries)\n\n";
  n = 0;
  for (const auto& s : st.services) {
    if (!st.serviceConnected(s)) continue;
    auto dns = st.effectiveDNS(s);
    // Skipped before n is raised, so the printed numbers have no gaps.
    if (dns.empty()) continue;
    Resolver r;
    r.nameservers = dns;
    const Interface* i = st.findInterface(s.device);
    printResolver(out, ++n, r, s.device, i ? i->index : 0, true);
  }
  return ToolOutput::ok(out);
}

ToolOutput nwiDump(const State& st) {
  std::string out = "Network information\n\nIPv4 network interface information\n";
  std::vector<std::string> names;
  const NetworkService* primary = st.primaryService();
  // The primary service comes first, then the other connected ones in the order of st.services.
  // The test below compares addresses, so it relies on primaryService pointing into st.services to
  // keep the primary from being listed twice.
  std::vector<const NetworkService*> order;
  if (primary) order.push_back(primary);
  for (const auto& s : st.services)
    if (&s != primary && st.serviceConnected(s)) order.push_back(&s);
  for (const auto* s : order) {
    auto addrs = st.ipv4Of(s->device);
    bool dns = !st.effectiveDNS(*s).empty();
    out += "     " + s->device + " : flags      : " + (dns ? "0x5 (IPv4,DNS)" : "0x1 (IPv4)") + "\n";
    out += "           address    : " + addrs[0].address + "\n";
    out += "           reach      : 0x00000002 (Reachable)\n";
    names.push_back(s->device);
  }
  if (order.empty()) out += "   No IPv4 states found\n";
  // The choice is wrapped in std::string because two C string pointers cannot be joined with +.
  out += "\n   REACH : flags " + std::string(order.empty() ? "0x00000000 (Not Reachable)" : "0x00000002 (Reachable)") +
         "\n\nIPv6 network interface information\n   No IPv6 states found\n\n"
         "   REACH : flags 0x00000000 (Not Reachable)\n\nNetwork interfaces:";
  for (const auto& n : names) out += " " + n;
  out += "\n";
  return ToolOutput::ok(out);
}

// Formats one array entry of a dictionary, numbering values from 0. The caller prints the braces
// of the dictionary around it.
std::string showArray(const std::string& key, const std::vector<std::string>& values) {
  std::string out = "  " + key + " : <array> {\n";
  for (size_t i = 0; i < values.size(); ++i) out += "    " + std::to_string(i) + " : " + values[i] + "\n";
  return out + "  }\n";
}

// The interactive session: one command per line, as `scutil` reads them.
ToolOutput interactive(State& st, const std::string& input) {
  ToolOutput result = ToolOutput::ok();
  std::istringstream lines(input);
  std::string line;
  // The d.* commands edit only this pending dictionary; the state changes when set stores it. It
  // lasts for one call, so d.add and set must come in the same input.
  std::vector<std::string> pendingServers;  // d.add ServerAddresses
  bool pendingDict = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // From here on w[0] exists; any further word needs its own size check.
    if (w.empty()) continue;
    const std::string& cmd = w[0];
    // Commands after this line of the input are not run.
    if (cmd == "quit" || cmd == "q" || cmd == "exit") break;
    if (cmd == "open" || cmd == "close") continue;
    if (cmd == "d.init") {
      pendingDict = true;
      pendingServers.clear();
    } else if (cmd == "d.add" && w.size() >= 2) {
      if (!pendingDict) pendingDict = true;
      if (w[1] == "ServerAddresses") {
        // Skips the optional * that marks an array. In "d.add ServerAddresses * A B" first is 3,
        // without the * it is 2, and both store A and B. The assignment replaces earlier servers
        // rather than adding to them.
        size_t first = (w.size() > 2 && w[2] == "*") ? 3 : 2;
        pendingServers.assign(w.begin() + static_cast<long>(first), w.end());
      }
    } else if (cmd == "show" || cmd == "get") {
      if (w.size() < 2) continue;
      // An empty global list counts as an absent key, here as in list and remove. For this key,
      // get prints nothing and loads the servers into the pending dictionary, so a later set can
      // write them back.
      if (w[1] == kGlobalDNS && !st.globalDNS.empty()) {
        if (cmd == "show") result.out += "<dictionary> {\n" + showArray("ServerAddresses", st.globalDNS) + "}\n";
        else pendingServers = st.globalDNS, pendingDict = true;
      } else if (w[1] == kGlobalIPv4 && st.primaryService()) {
        const NetworkService* p = st.primaryService();
        if (cmd == "show")
          result.out += "<dictionary> {\n  PrimaryInterface : " + p->device + "\n  PrimaryService : " + p->id +
                        "\n  Router : " + st.routerOf(*p) + "\n}\n";
      } else {
        result.out += "  No such key\n";
      }
    } else if (cmd == "list") {
      // The global keys appear only while they have a value, so the subKey numbers shift: with
      // both present the first service is subKey 2, with neither it is subKey 0.
      std::vector<std::string> keys;
      if (!st.globalDNS.empty()) keys.push_back(kGlobalDNS);
      if (st.primaryService()) keys.push_back(kGlobalIPv4);
      for (const auto& s : st.services) keys.push_back("Setup:/Network/Service/" + s.id);
      for (size_t i = 0; i < keys.size(); ++i) result.out += "  subKey [" + std::to_string(i) + "] = " + keys[i] + "\n";
    } else if (cmd == "remove" && w.size() >= 2) {
      // Privilege is tested before the key, so an unprivileged caller gets the same refusal for a
      // key that does not exist.
      if (!st.privileged) {
        result.out += "  remove: Permission denied\n";
      } else if (w[1] == kGlobalDNS && !st.globalDNS.empty()) {
        st.globalDNS.clear();
        // The changed mark is raised only where st was really written; refused or failed commands
        // leave it alone.
        result.changed = true;
      } else {
        result.out += "  No such key\n";
      }
    } else if (cmd == "set" && w.size() >= 2) {
      if (!st.privileged) {
        result.out += "  set: Permission denied\n";
      } else if (w[1] == kGlobalDNS && pendingDict) {
        // The servers are copied, so the pending dictionary survives and can be set again. If it
        // holds no servers, the global list becomes empty and the key reads as absent.
        st.globalDNS = pendingServers;
        result.changed = true;
      } else {
        result.out += "  set: Invalid argument\n";
      }
    } else {
      // Also reached by d.add, remove and set without an argument, since their branches require a
      // second word.
      result.out += "Unknown command: " + cmd + "\n";
    }
  }
  // Failed commands show only as text in the output; the session itself still ends as ok.
  return result;
}

}  // namespace

// The two dump options must stand alone: "--dns --nwi" together gets the usage error. Standard
// input is used only when there are no arguments, and only that path can modify st.
ToolOutput runScutil(State& st, const std::vector<std::string>& args, const std::string& input) {
  if (args.size() == 1 && args[0] == "--dns") return dnsDump(st);
  if (args.size() == 1 && args[0] == "--nwi") return nwiDump(st);
  if (args.empty()) return interactive(st, input);
  return ToolOutput::fail(1, "usage: scutil\n");
}

}  // namespace tessaro::machost
