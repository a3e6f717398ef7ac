// dscacheutil, killall, sysctl and ping.
#include <arpa/inet.h>

#include "platform/mac_host_sim.h"
#include "platform/mac_sim_ipv4.h"

namespace tessaro::machost {

// Each function here plays one command-line tool against the shared State and returns its text and
// exit status as a ToolOutput. Cache flushes, responder reloads and sysctl writes need
// st.privileged and set the changed flag when they succeed. The first two leave their trace as
// counters, while sysctl works on the st.sysctl map. Ping sends no packets: it derives
// reachability from the loopback range and the connected services.
ToolOutput runDscacheutil(State& st, const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-flushcache") {
    if (!st.privileged) return ToolOutput::fail(1, "Unable to flush the cache: must be run as root\n");
    st.counters.dnsCacheFlushes++;
    ToolOutput out = ToolOutput::ok();
    out.changed = true;
    return out;
  }
  return ToolOutput::fail(1, "Usage: dscacheutil -h\n");
}

// Accepts one exact command line; other signals or process names end in the no-match failure with
// the counter untouched.
ToolOutput runKillall(State& st, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "-HUP" && args[1] == "mDNSResponder") {
    if (!st.privileged) return ToolOutput::fail(1, "No matching processes belonging to you were found\n");
    st.counters.responderReloads++;
    ToolOutput out = ToolOutput::ok();
    out.changed = true;
    return out;
  }
  return ToolOutput::fail(1, "No matching processes were found\n");
}

// Arguments are sorted first and names handled afterwards, so options may stand anywhere. A bad
// name sets status 1 without stopping the loop, so one call can return values and errors together.
ToolOutput runSysctl(State& st, const std::vector<std::string>& args) {
  bool write = false;
  bool valueOnly = false;
  std::vector<std::string> names;
  for (const auto& a : args) {
    if (a == "-w") write = true;
    else if (a == "-n") valueOnly = true;
    else if (a.starts_with("-")) return ToolOutput::fail(64, "usage: sysctl [-bdehiNnoqx] name[=value] ...\n");
    else names.push_back(a);
  }
  if (names.empty()) return ToolOutput::fail(64, "usage: sysctl [-bdehiNnoqx] name[=value] ...\n");
  ToolOutput result = ToolOutput::ok();
  for (const auto& n : names) {
    size_t eq = n.find('=');
    if (eq != std::string::npos) write = true;
    // For a plain read eq is npos and substr yields the whole word; for "a.b=5" it yields "a.b".
    std::string name = n.substr(0, eq);
    auto it = st.sysctl.find(name);
    // A state saved before the boot time was modelled still has a boot time.
    if (it == st.sysctl.end() && name == "kern.boottime") it = st.sysctl.emplace(name, kDefaultBootTime).first;
    if (it == st.sysctl.end()) {
      result.err += "sysctl: unknown oid '" + name + "'\n";
      result.status = 1;
      continue;
    }
    if (eq == std::string::npos) {
      result.out += (valueOnly ? "" : name + ": ") + it->second + "\n";
      continue;
    }
    // This check comes after the read branch, so the boot time can be printed, while a write fails
    // even for a privileged caller.
    if (name == "kern.boottime") {
      result.err += "sysctl: oid '" + name + "' is read only\n";
      result.status = 1;
      continue;
    }
    if (!write || !st.privileged) {
      result.err += "sysctl: " + name + "=" + n.substr(eq + 1) + ": Operation not permitted\n";
      result.status = 1;
      continue;
    }
    // Copied before the overwrite because the output shows both values, such as "a.b: 0 -> 5".
    std::string old = it->second;
    it->second = n.substr(eq + 1);
    result.out += name + ": " + old + " -> " + it->second + "\n";
    result.changed = true;
  }
  return result;
}

ToolOutput runPing(State& st, const std::vector<std::string>& args) {
  // Options with a value: -c count, -t timeout, -W wait, -i interval, -b interface, -S source.
  int count = 1;
  std::string host;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-t" || a == "-W" || a == "-i" || a == "-b" || a == "-S" || a == "-s") {
      if (i + 1 >= args.size()) return ToolOutput::fail(64, "ping: option requires an argument -- " + a.substr(1) + "\n");
      // atoi yields 0 for text that is no number, so the clamp to 1 guarantees at least one probe
      // and one result line.
      if (a == "-c") count = std::max(1, std::atoi(args[i + 1].c_str()));
      ++i;
    } else if (a == "-n" || a == "-q") {
    } else if (a.starts_with("-")) {
      return ToolOutput::fail(64, "ping: invalid option -- " + a.substr(1) + "\n");
    } else {
      // With several operands the last one wins.
      host = a;
    }
  }
  // Names are not looked up: anything but a dotted quad, a missing host included, ends with status
  // 68.
  auto addr = parseQuad(host);
  if (!addr) return ToolOutput::fail(68, "ping: cannot resolve " + host + ": Unknown host\n");
  // Reachable: loopback, the host's own addresses and its routers.
  bool reachable = (*addr >> 24) == 127;
  for (const auto& s : st.services) {
    if (!st.serviceConnected(s)) continue;
    // Routers and own addresses are compared as text with what the caller typed; only the loopback
    // test uses the parsed number.
    if (st.routerOf(s) == host) reachable = true;
    for (const auto& a : st.ipv4Of(s.device))
      if (a.address == host) reachable = true;
  }
  std::string out = "PING " + host + " (" + host + "): 56 data bytes\n";
  for (int i = 0; i < count; ++i) {
    if (reachable) out += "64 bytes from " + host + ": icmp_seq=" + std::to_string(i) + " ttl=64 time=1.204 ms\n";
    else out += "Request timeout for icmp_seq " + std::to_string(i) + "\n";
  }
  out += "\n--- " + host + " ping statistics ---\n";
  out += std::to_string(count) + " packets transmitted, " + std::to_string(reachable ? count : 0) +
         " packets received, " + (reachable ? "0.0" : "100.0") + "% packet loss\n";
  if (reachable) out += "round-trip min/avg/max/stddev = 1.204/1.204/1.204/0.000 ms\n";
  // An unreachable host still gets the full report, with status 2 to tell it from a parse or
  // resolve failure.
  return reachable ? ToolOutput::ok(out) : ToolOutput{out, "", 2, false};
}

}  // namespace tessaro::machost
