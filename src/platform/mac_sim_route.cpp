// route and netstat over the model's routing table.
#include <cstdio>

#include "platform/mac_host_sim.h"

namespace tessaro::machost {

namespace {

// route's flag words, in the order it prints them.
std::string flagsWords(const std::string& letters) {
  auto has = [&](char c) { return letters.find(c) != std::string::npos; };
  std::vector<const char*> words;
  if (has('U')) words.push_back("UP");
  if (has('G')) words.push_back("GATEWAY");
  if (has('H')) words.push_back("HOST");
  words.push_back("DONE");
  if (has('S')) words.push_back("STATIC");
  if (has('c') || has('C')) words.push_back("PRCLONING");
  if (has('I')) words.push_back("IFSCOPE");
  if (has('g')) words.push_back("GLOBAL");
  std::string out;
  for (const char* w : words) out += (out.empty() ? "" : ",") + std::string(w);
  return "<" + out + ">";
}

std::string pad(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

ToolOutput runRoute(State& st, const std::vector<std::string>& args) {
  std::vector<std::string> a = args;
  if (!a.empty() && a[0] == "-n") a.erase(a.begin());
  if (a.size() == 2 && a[0] == "get" && (a[1] == "default" || a[1] == "0.0.0.0")) {
    auto r = st.defaultRoute();
    if (!r) return ToolOutput::fail(1, "route: writing to routing socket: not in table\n");
    const Interface* ifc = st.findInterface(r->interface);
    std::string out = "   route to: default\ndestination: default\n       mask: default\n";
    if (!r->gateway.starts_with("link#")) out += "    gateway: " + r->gateway + "\n";
    out += "  interface: " + r->interface + "\n";
    out += "      flags: " + flagsWords(r->flags) + "\n";
    out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
    char line[128];
    std::snprintf(line, sizeof line, "%8d %9d %9d %9d %9d %9d %9d %9d \n", 0, 0, 0, 0, 0, 0, ifc ? ifc->mtu : 1500, 0);
    out += line;
    return ToolOutput::ok(out);
  }
  if (!a.empty() && (a[0] == "add" || a[0] == "delete" || a[0] == "change")) {
    if (!st.privileged) return ToolOutput::fail(1, "route: must be root to alter routing table\n");
  }
  return ToolOutput::fail(64, "usage: route [-dnqtv] command [[modifiers] args]\n");
}

ToolOutput runNetstat(State& st, const std::vector<std::string>& args) {
  bool inetOnly = false;
  bool routes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-rn" || args[i] == "-nr") routes = true;
    else if (args[i] == "-r" || args[i] == "-n") routes = routes || args[i] == "-r";
    else if (args[i] == "-f" && i + 1 < args.size() && args[i + 1] == "inet") inetOnly = true, ++i;
    else return ToolOutput::fail(64, "netstat: illegal option -- " + args[i] + "\n");
  }
  if (!routes) return ToolOutput::fail(64, "usage: netstat [-AaLlnW] [-f address_family | -p protocol]\n");
  std::string out = "Routing tables\n\nInternet:\n";
  out += pad("Destination", 19) + pad("Gateway", 19) + pad("Flags", 19) + "  Netif Expire\n";
  for (const auto& r : st.routes()) {
    char netif[16];
    std::snprintf(netif, sizeof netif, "%7s", r.interface.c_str());
    out += pad(r.destination, 19) + pad(r.gateway, 19) + pad(r.flags, 19) + netif + "       \n";
  }
  if (!inetOnly) {
    out += "\nInternet6:\n";
    out += pad("Destination", 40) + pad("Gateway", 40) + "Flags         Netif Expire\n";
    out += pad("::1", 40) + pad("::1", 40) + "UHL             lo0\n";
  }
  return ToolOutput::ok(out);
}

}  // namespace tessaro::machost
