// route and netstat over the model's routing table.
#include <cstdio>

#include "platform/mac_host_sim.h"
#include "platform/mac_sim_ipv4.h"
#include "platform/mac_sim_rtable.h"

namespace tessaro::machost {

namespace {

// route's flag words, in the order it prints them.
std::string flagsWords(const std::string& letters) {
  auto has = [&](char c) { return letters.find(c) != std::string::npos; };
  std::vector<const char*> words;
  if (has('U')) words.push_back("UP");
  if (has('G')) words.push_back("GATEWAY");
  if (has('H')) words.push_back("HOST");
  // DONE has no letter and is added unconditionally, between HOST and STATIC: the letters "UGS"
  // become <UP,GATEWAY,DONE,STATIC>.
  words.push_back("DONE");
  if (has('S')) words.push_back("STATIC");
  if (has('1')) words.push_back("PROTO1");
  if (has('2')) words.push_back("PROTO2");
  if (has('C')) words.push_back("CLONING");
  if (has('c')) words.push_back("PRCLONING");
  if (has('W')) words.push_back("WASCLONED");
  if (has('I')) words.push_back("IFSCOPE");
  if (has('i')) words.push_back("IFREF");
  if (has('g')) words.push_back("GLOBAL");
  std::string out;
  for (const char* w : words) out += (out.empty() ? "" : ",") + std::string(w);
  return "<" + out + ">";
}

// Text that fills or exceeds the column is not cut but gets one space, so neighbouring columns
// stay separable: at width 19, an 18-character text yields 19 characters and a 19-character one
// yields 20.
std::string pad(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// Translates the error codes changeRoute collects from kernelAdd and kernelDelete or sets itself;
// a code not listed falls back to "Invalid argument".
const char* darwinErrorText(int err) {
  switch (err) {
    case kDarwinEEXIST: return "File exists";
    case kDarwinESRCH: return "not in table";
    case kDarwinENETUNREACH: return "Network is unreachable";
    case kDarwinENXIO: return "Device not configured";
    default: return "Invalid argument";
  }
}

// route add|delete [-net|-host] destination [gateway] [modifiers], the
// modifiers anywhere after the command as the BSD tool takes them.
ToolOutput changeRoute(State& st, const std::vector<std::string>& a) {
  // runRoute passes only "add" or "delete" here, which is why the code below can treat everything
  // that is not "add" as a delete.
  const std::string& cmd = a[0];
  const ToolOutput usage = ToolOutput::fail(64, "usage: route [-dnqtv] command [[modifiers] args]\n");
  // The route tool marks every route it adds static unless told otherwise.
  bool forceHost = false, forceNet = false, viaInterface = false, isStatic = true, proto1 = false, proto2 = false;
  bool lockNext = false, lockRest = false, hopcountLocked = false;
  std::string ifscope, ifp;
  std::optional<uint32_t> hopcount;
  std::vector<std::string> positional;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    // Takes the following word as an option's value. It advances the loop's own index through the
    // reference capture, so the value is not read again as an option or operand; with no word left
    // it returns false and the caller answers with the usage text.
    auto value = [&](std::string& out) {
      if (i + 1 >= a.size()) return false;
      out = a[++i];
      return true;
    };
    if (w == "-host") forceHost = true;
    else if (w == "-net") forceNet = true;
    else if (w == "-interface") viaInterface = true;
    else if (w == "-static") isStatic = true;
    else if (w == "-nostatic") isStatic = false;
    else if (w == "-proto1") proto1 = true;
    else if (w == "-proto2") proto2 = true;
    // "-lock" locks the metric that follows it, "-lockrest" every later one.
    else if (w == "-lock") lockNext = true;
    else if (w == "-lockrest") lockRest = true;
    else if (w == "-ifscope") { if (!value(ifscope)) return usage; }
    else if (w == "-ifp") { if (!value(ifp)) return usage; }
    else if (w == "-hopcount") {
      std::string v;
      if (!value(v)) return usage;
      // stoul stops at the first non-digit, so the used count rejects "12x", and it accepts a
      // minus sign by wrapping around, so that is refused separately. The throw shares the handler
      // with stoul's own exceptions for empty, non-numeric or overflowing text.
      try {
        size_t used = 0;
        unsigned long n = std::stoul(v, &used, 10);
        if (used != v.size() || n > 0xFFFFFFFFul || v[0] == '-') throw 0;
        hopcount = static_cast<uint32_t>(n);
      } catch (...) {
        return ToolOutput::fail(1, "route: bad value: " + v + "\n");
      }
      // The lock words act on metrics to their right: "-lock -hopcount 5" locks, "-hopcount 5
      // -lock" does not. A single lock is used up here, while lockRest stays set.
      hopcountLocked = lockNext || lockRest;
      lockNext = false;
    } else if (w.starts_with("-")) {
      return ToolOutput::fail(64, "route: " + w.substr(1) + ": unknown keyword\n" + usage.err);
    } else {
      positional.push_back(w);
    }
  }
  // A delete may leave out the gateway, an add may not.
  if (positional.empty() || positional.size() > 2 || (cmd == "add" && positional.size() < 2)) return usage;

  KernelRoute r;
  std::string dest = positional[0];
  if (dest == "default") {
    r.bits = 0;
  } else {
    size_t slash = dest.find('/');
    auto addr = parseQuad(dest.substr(0, slash));
    if (!addr) return ToolOutput::fail(1, "route: bad address: " + dest + "\n");
    r.dest = *addr;
    // A bare address starts as a full 32-bit prefix, which a written length then replaces.
    r.bits = 32;
    if (slash != std::string::npos) {
      auto len = dest.substr(slash + 1);
      // Limiting the length to two digits before stoi keeps it from throwing; the comparison then
      // rejects 33 to 99.
      if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(len) > 32)
        return ToolOutput::fail(1, "route: bad address: " + dest + "\n");
      r.bits = std::stoi(len);
    }
    r.dest &= bitsMask(r.bits);
  }
  bool host = forceHost || (!forceNet && r.bits == 32 && dest.find('/') == std::string::npos);
  if (host) {
    r.bits = 32;
    r.flags |= kRTF_HOST;
  }
  std::string gatewayShown;
  if (positional.size() == 2) {
    gatewayShown = positional[1];
    // With -interface the second operand is an interface name, and the route records that
    // interface and its index as a link gateway. Otherwise it must be a dotted quad and the route
    // gets the gateway flag.
    if (viaInterface) {
      const Interface* ifc = st.findInterface(positional[1]);
      if (!ifc) return ToolOutput::fail(1, "route: bad address: " + positional[1] + "\n");
      r.interface = ifc->name;
      r.gatewayLink = ifc->index;
    } else {
      auto gw = parseQuad(positional[1]);
      if (!gw) return ToolOutput::fail(1, "route: bad address: " + positional[1] + "\n");
      r.hasGatewayAddr = true;
      r.gateway = *gw;
      r.flags |= kRTF_GATEWAY;
    }
  }
  // Both names are checked before use, which is what allows the unchecked dereference of
  // findInterface(ifscope) below.
  for (const std::string* name : {&ifscope, &ifp}) {
    if (!name->empty() && !st.findInterface(*name)) return ToolOutput::fail(1, "route: bad address: " + *name + "\n");
  }
  if (!ifscope.empty()) {
    r.flags |= kRTF_IFSCOPE;
    r.index = st.findInterface(ifscope)->index;
    // The scope names the outgoing interface only if -interface has not done so; -ifp comes
    // afterwards and overrides either.
    if (r.interface.empty()) r.interface = ifscope;
  }
  if (!ifp.empty()) r.interface = ifp;
  if (isStatic) r.flags |= kRTF_STATIC;
  if (proto1) r.flags |= kRTF_PROTO1;
  if (proto2) r.flags |= kRTF_PROTO2;
  if (hopcount) r.hopcount = *hopcount;
  // Meaningful only together with a hopcount value, so a lock word without a metric has no effect.
  r.hopcountLocked = hopcount && hopcountLocked;

  const std::string kind = host ? "host" : "net";
  const std::string shownDest = r.bits == 0 ? "default" : quadText(r.dest);
  const std::string said = cmd + " " + kind + " " + shownDest + (gatewayShown.empty() ? "" : ": gateway " + gatewayShown);
  int err = 0;
  if (cmd == "add") {
    // Needed only when neither -ifscope nor -ifp settled the interface. If no interface reaches
    // the gateway, err is set and the add below is skipped.
    if (r.interface.empty() && r.hasGatewayAddr) {
      // The kernel picks the interface on whose link the gateway lies.
      if (const Interface* ifc = gatewayInterface(st, ownRoutes(st), r.gateway)) r.interface = ifc->name;
      else err = kDarwinENETUNREACH;
    }
    if (!err) err = kernelAdd(st, r);
  } else {
    // The key is made of destination, length and scope; a gateway given with the delete is parsed
    // and echoed but does not select the route. Unscoped routes use index 0.
    err = kernelDelete(st, RouteKey{r.dest, r.bits, r.scoped(), r.scoped() ? r.index : 0});
  }
  if (err) {
    std::string text = darwinErrorText(err);
    // The failure carries two texts, the socket error and the command's own line with the reason
    // appended.
    return ToolOutput::fail(1, "route: writing to routing socket: " + text + "\n", said + ": " + text + "\n");
  }
  ToolOutput out = ToolOutput::ok(said + "\n");
  out.changed = true;
  return out;
}

// route get [-net|-host] destination [-ifscope interface]: the route the
// kernel would use, printed as the tool prints it. A prefix ("-net" or a
// length) asks for exactly that route; an address for the route to it.
ToolOutput getRoute(const State& st, const std::vector<std::string>& a) {
  const ToolOutput usage = ToolOutput::fail(64, "usage: route [-dnqtv] command [[modifiers] args]\n");
  bool forceHost = false, forceNet = false;
  std::string ifscope;
  std::vector<std::string> positional;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-host") forceHost = true;
    else if (a[i] == "-net") forceNet = true;
    else if (a[i] == "-ifscope") {
      if (i + 1 >= a.size()) return usage;
      ifscope = a[++i];
    } else if (a[i].starts_with("-")) {
      return ToolOutput::fail(64, "route: " + a[i].substr(1) + ": unknown keyword\n" + usage.err);
    } else {
      positional.push_back(a[i]);
    }
  }
  if (positional.size() != 1) return usage;
  const std::string& dest = positional[0];
  uint32_t addr = 0;
  // Stays empty for a plain address, which asks for the route leading to it; a value asks for a
  // route of exactly that length.
  std::optional<int> bits;
  if (dest == "default" || dest == "0.0.0.0") {
    bits = 0;
  } else {
    size_t slash = dest.find('/');
    auto quad = parseQuad(dest.substr(0, slash));
    if (!quad) return ToolOutput::fail(1, "route: bad address: " + dest + "\n");
    addr = *quad;
    if (slash != std::string::npos) {
      auto len = dest.substr(slash + 1);
      // The same bounds as in changeRoute: one or two digits, at most 32, checked before stoi so
      // it cannot throw.
      if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(len) > 32)
        return ToolOutput::fail(1, "route: bad address: " + dest + "\n");
      bits = std::stoi(len);
    } else if (forceNet) {
      bits = 32;  // a network without a length names the address itself
      while (*bits > 0 && (addr & ~bitsMask(*bits)) == 0 && *bits > 8) *bits -= 8;
    } else if (forceHost) {
      bits = 32;
    }
  }
  // Index 0 accompanies an unscoped lookup; whether a scope was requested is passed to kernelGet
  // separately.
  unsigned index = 0;
  if (!ifscope.empty()) {
    const Interface* ifc = st.findInterface(ifscope);
    if (!ifc) return ToolOutput::fail(1, "route: bad address: " + ifscope + "\n");
    index = ifc->index;
  }
  auto r = kernelGet(st, addr & (bits ? bitsMask(*bits) : 0xFFFFFFFFu), bits, !ifscope.empty(), index);
  // If no exact 32-bit route exists, the query is repeated without a length, so asking for a host
  // still yields the route that would carry its traffic.
  if (!r && bits && *bits == 32) r = kernelGet(st, addr, std::nullopt, !ifscope.empty(), index);
  if (!r) return ToolOutput::fail(1, "route: writing to routing socket: not in table\n");
  // Can be null if the route names an interface the model does not hold; the MTU printed below is
  // then 1500.
  const Interface* ifc = st.findInterface(r->interface);
  const bool isDefault = r->bits == 0;
  // Shows the operand without its length, whereas the destination line below shows the matched
  // route, which may be a wider network.
  std::string out = "   route to: " + (isDefault ? std::string("default") : dest.substr(0, dest.find('/'))) + "\n";
  out += "destination: " + (isDefault ? std::string("default") : quadText(r->dest)) + "\n";
  // A host route has no mask line. Other routes print theirs in dotted form, so a length of 24
  // gives 255.255.255.0.
  if (isDefault) out += "       mask: default\n";
  else if (!r->host()) out += "       mask: " + quadText(bitsMask(r->bits)) + "\n";
  // Routes through an interface link have no gateway address and omit this line.
  if (r->hasGatewayAddr) out += "    gateway: " + quadText(r->gateway) + "\n";
  out += "  interface: " + r->interface + "\n";
  out += "      flags: " + flagsWords(flagLetters(r->flags)) + "\n";
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  // A locked metric carries an "L" right after its value.
  char hop[32];
  // Both formats are ten characters wide for ordinary values, one giving up a column to the "L",
  // so the figures stay under their headings.
  if (r->hopcountLocked) std::snprintf(hop, sizeof hop, " %8uL", r->hopcount);
  else std::snprintf(hop, sizeof hop, " %9u", r->hopcount);
  char line[160];
  std::snprintf(line, sizeof line, "%8d %9d %9d %9d %9d%s %9d %9d \n", 0, 0, 0, 0, 0, hop, ifc ? ifc->mtu : 1500, 0);
  out += line;
  return ToolOutput::ok(out);
}

}  // namespace

// Works on a copy so that a leading -n can be dropped and the command word ends up at index 0.
// Lookups are dispatched before the privilege check and take the state as const.
ToolOutput runRoute(State& st, const std::vector<std::string>& args) {
  std::vector<std::string> a = args;
  if (!a.empty() && a[0] == "-n") a.erase(a.begin());
  if (!a.empty() && a[0] == "get") return getRoute(st, a);
  if (!a.empty() && (a[0] == "add" || a[0] == "delete" || a[0] == "change")) {
    if (!st.privileged) return ToolOutput::fail(1, "route: must be root to alter routing table\n");
    if (a[0] != "change") return changeRoute(st, a);
  }
  return ToolOutput::fail(64, "usage: route [-dnqtv] command [[modifiers] args]\n");
}

// Builds the listing from tableRows and needs a request for routes, given as -rn, -nr or a
// separate -r. A lone -n is accepted but ends in the usage text.
ToolOutput runNetstat(State& st, const std::vector<std::string>& args) {
  bool inetOnly = false;
  bool routes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-rn" || args[i] == "-nr") routes = true;
    else if (args[i] == "-r" || args[i] == "-n") routes = routes || args[i] == "-r";
    else if (args[i] == "-f" && i + 1 < args.size() && args[i + 1] == "inet") inetOnly = true, ++i;
    else return ToolOutput::fail(64, "netstat: illegal option -- " + args[i] + "\n");
  }
  // Checked after all the arguments have been parsed, so an illegal option is reported ahead of a
  // missing route request.
  if (!routes) return ToolOutput::fail(64, "usage: netstat [-AaLlnW] [-f address_family | -p protocol]\n");
  std::string out = "Routing tables\n\nInternet:\n";
  out += pad("Destination", 19) + pad("Gateway", 19) + pad("Flags", 19) + "  Netif Expire\n";
  for (const auto& r : tableRows(st)) {
    char netif[16];
    // Right-aligns the name in seven columns; snprintf cuts anything beyond 15 characters to fit
    // the buffer.
    std::snprintf(netif, sizeof netif, "%7s", r.interface.c_str());
    out += pad(r.destination, 19) + pad(r.gateway, 19) + pad(r.flags, 19) + netif + "       \n";
  }
  // The IPv6 section is fixed text with a single loopback row, independent of the model's routes;
  // "-f inet" leaves it out.
  if (!inetOnly) {
    out += "\nInternet6:\n";
    out += pad("Destination", 40) + pad("Gateway", 40) + "Flags         Netif Expire\n";
    out += pad("::1", 40) + pad("::1", 40) + "UHL             lo0\n";
  }
  return ToolOutput::ok(out);
}

}  // namespace tessaro::machost
