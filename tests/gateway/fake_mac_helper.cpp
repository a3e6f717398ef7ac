/*
 * Answers sysctl, pfctl and route command lines from in-memory maps, so a gateway can be driven
 * without touching the real system. run() writes each call down, shows it to the watcher and
 * checks it against the planned failures before the model sees it, so a planned failure changes no
 * modelled state. Later commands read back what earlier ones stored: loaded anchors, added routes,
 * written sysctl values. Anything outside the modelled argument shapes fails with status 64.
 */
#include "gateway/fake_mac_helper.h"

#include <sstream>

#include "runtime/ipv4.h"

namespace tessaro::testmac {

namespace {

CommandResult ok(std::string out) {
  CommandResult r;
  r.output = std::move(out);
  r.exitCode = 0;
  return r;
}

// Sets ErrCommandExit as a cause, so a caller can recognise a non-zero exit from the error as well
// as from the status.
CommandResult fail(int status, std::string out) {
  CommandResult r;
  r.output = std::move(out);
  r.exitCode = status;
  r.err = Error::WithCauses("exit status " + std::to_string(status), {ErrCommandExit});
  return r;
}

// Rule lines of a loaded anchor as pfctl -s prints them: comments dropped,
// nat rules under "nat", filter rules under "rules".
std::string show(const std::string& rules, bool nat) {
  std::istringstream in(rules);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Whatever does not start with "nat " counts as a filter rule, so a line lands in exactly one
    // of the two listings.
    bool isNat = line.rfind("nat ", 0) == 0;
    if (isNat == nat) out += line + "\n";
  }
  return out;
}

// 10.8.0.0 -> 10.8, as route prints network destinations.
std::string shortNet(std::string addr) {
  while (addr.size() > 2 && addr.ends_with(".0")) addr.resize(addr.size() - 2);
  return addr;
}

}  // namespace

std::vector<std::string> FakeMac::calls() {
  std::lock_guard lk(mu);
  return calls_;
}

// Entries pile up and stay in force for later calls; when several match a line, the one added
// first supplies the output.
void FakeMac::failWhen(std::function<bool(const std::string&)> match, std::string output) {
  std::lock_guard lk(mu);
  failures_.emplace_back(std::move(match), std::move(output));
}

void FakeMac::watch(std::function<void(const std::string&)> watcher) {
  std::lock_guard lk(mu);
  watcher_ = std::move(watcher);
}

machost::State macWithTunnel() {
  auto st = machost::seedScenario("wifi-dhcp");
  addInterface(*st, "utun4", 17, "10.8.0.2", "255.255.255.255", true);
  st->sysctl["net.inet.ip.forwarding"] = "1";
  return *st;
}

void addInterface(machost::State& state, const std::string& name, unsigned index, const std::string& address,
                  const std::string& netmask, bool pointToPoint) {
  machost::Interface i;
  i.name = name;
  i.index = index;
  i.pointToPoint = pointToPoint;
  i.addresses = {{address, netmask, pointToPoint ? address : ""}};
  state.interfaces.push_back(i);
}

CommandResult FakeMac::run(const CommandSpec& spec) {
  std::lock_guard lk(mu);
  std::string line = spec.program;
  for (const auto& a : spec.args) line += " " + a;
  if (spec.stdinData && !spec.stdinData->empty()) line += " <<< " + *spec.stdinData;
  calls_.push_back(line);
  if (watcher_) watcher_(line);
  for (const auto& [match, output] : failures_) {
    if (match(line)) return fail(1, output);
  }
  const auto& a = spec.args;
  const std::string input = spec.stdinData.value_or("");
  if (spec.program == "sysctl" && a.size() == 2) {
    if (a[0] == "-n" && sysctl.count(a[1])) return ok(sysctl[a[1]] + "\n");
    size_t eq = a[1].find('=');
    // Only a key already in the map can be written: net.inet.ip.forwarding=0 splits at index 22
    // and stores "0", while an unknown key falls through to the status 64 failure.
    if (a[0] == "-w" && eq != std::string::npos && sysctl.count(a[1].substr(0, eq))) {
      sysctl[a[1].substr(0, eq)] = a[1].substr(eq + 1);
      return ok(a[1] + "\n");
    }
  }
  if (spec.program == "pfctl") {
    if (a == std::vector<std::string>{"-s", "info"}) {
      return ok(std::string("Status: ") + (pfEnabled ? "Enabled" : "Disabled") + " for 0 days 01:02:03\n");
    }
    if (a == std::vector<std::string>{"-s", "nat"}) return ok(hooks ? "nat-anchor \"com.apple/*\" all\n" : "");
    if (a == std::vector<std::string>{"-s", "rules"}) {
      return ok(hooks ? "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n" : "");
    }
    // Listing an unknown anchor succeeds with no output, but the lookup also adds it with empty
    // text, so the map is no longer empty afterwards.
    if (a.size() == 4 && a[0] == "-a" && a[2] == "-s") return ok(show(anchors[a[1]], a[3] == "nat"));
    // With -n the input is accepted without being parsed or stored, so the loaded rules stay as
    // they were.
    if (a.size() == 5 && a[0] == "-a" && a[2] == "-n" && a[3] == "-f" && a[4] == "-") return ok("");
    if (a.size() == 4 && a[0] == "-a" && a[2] == "-f" && a[3] == "-") {
      anchors[a[1]] = input;
      return ok("");
    }
  }
  if (spec.program == "route" && a.size() >= 4 && a[0] == "-n" && a[2] == "-net") {
    const std::string& prefix = a[3];
    if (a[1] == "get") {
      auto it = routes.find(prefix);
      if (it == routes.end()) return fail(1, "route: writing to routing socket: not in table\n");
      auto p = IPv4Prefix::parse(prefix);
      std::string out = "   route to: " + p->addr.toString() + "\ndestination: " + shortNet(p->addr.toString()) +
                        "\n       mask: " + IPv4Addr{p->mask()}.toString() + "\n  interface: " +
                        it->second.interface + "\n      flags: <UP,DONE,STATIC" +
                        (it->second.proto1 ? ",PROTO1" : "") + ">\n";
      return ok(out);
    }
    if (a.size() == 7 && a[4] == "-interface" && a[6] == "-proto1") {
      if (a[1] == "add") {
        if (routes.count(prefix)) return fail(1, "route: writing to routing socket: File exists\n");
        routes[prefix] = NetRoute{a[5], true};
        return ok("add net " + prefix + ": gateway " + a[5] + "\n");
      }
      if (a[1] == "delete") {
        // The prefix alone decides; the interface in the arguments is not compared.
        if (!routes.erase(prefix)) return fail(1, "route: writing to routing socket: not in table\n");
        return ok("delete net " + prefix + "\n");
      }
    }
  }
  return fail(64, "unexpected command: " + line + "\n");
}

}  // namespace tessaro::testmac
