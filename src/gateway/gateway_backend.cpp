// The gateway's host side: PF anchor rules on macOS, iptables chains on
// Linux, and the return routes for the allowed sources. Every object carries
// the journal's owner; nothing without it is changed or removed.
#include <algorithm>
#include <cctype>

#include "gateway/gateway_manager.h"
#include "gateway/gateway_windows.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

using text::lines;
using text::trimSpace;

std::string pfSet(const std::vector<std::string>& entries) {
  std::string out = "{ ";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
  return out + " }";
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string> iptables(const std::string& table, const std::string& op, const std::string& chain,
                                  const std::vector<std::string>& rule = {}) {
  // With -w 5 iptables waits up to five seconds for the lock on its tables instead of failing at
  // once when another process holds it.
  std::vector<std::string> args{"-w", "5", "-t", table, op};
  if (!chain.empty()) args.push_back(chain);
  args.insert(args.end(), rule.begin(), rule.end());
  return args;
}


}  // namespace

// The anchor lies below com.apple/ so that the wildcard hooks of the main ruleset, which
// preflightBackend() looks for, evaluate it without a change to that ruleset.
std::string gatewayAnchor(const std::string& owner) { return "com.apple/harborline-" + owner; }
// Serves as PF tag, PF label and prefix of the iptables chain names. iptables takes chain names of
// up to 28 characters, so with the 6 here and the 2 of "_F" or "_N" an owner may have at most 20.
std::string gatewayTag(const std::string& owner) { return "SSTPG_" + owner; }
std::string gatewayComment(const std::string& owner) { return "sstp-gateway:" + owner; }

// Derives a metric from 50000 to 79999 from the owner's first six characters, read as hex digits.
// For "a1b2c3" that is 10597059, the remainder by 30000 is 7059 and the metric 57059.
// inspectGatewayRoute() computes it again to recognise the route, so the formula must not change
// while a gateway's routes exist. Two owners can share a metric.
int gatewayRouteMetric(const std::string& owner) {
  uint32_t v = 0;
  for (size_t i = 0; i < 6 && i < owner.size(); ++i) {
    char c = owner[i];
    v = v * 16 + static_cast<uint32_t>(c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0');
  }
  return 50000 + static_cast<int>(v % 30000);
}

// Builds the anchor's whole ruleset as text. PF wants translation rules before filter rules, so
// the nat lines come first. Each rule carries the tag, as tag or as label, because
// checkDarwinAnchor() takes a rule without it for a foreign one.
std::string darwinGatewayRules(const GatewayState& s) {
  const GatewayConfig& c = s.Spec.config;
  const std::string& lan = c.lan_interface;
  const std::string& tun = s.Spec.tun;
  const std::string tag = gatewayTag(s.Owner);
  const std::string label = "\"" + tag + "\"";
  const std::string sources = pfSet(c.allowed_sources);
  std::string out = "# " + gatewayComment(s.Owner) + "\n";
  if (c.mode == "nat_services") {
    for (const auto& g : c.service_grants) {
      // The nat rule matches tagged packets, and the tag is given by the pass rule on the tunnel
      // below, so LAN traffic that did not come through the tunnel is not translated. The
      // parentheses around the interface make PF follow changes of its address.
      out += Sprintf("nat on %s inet proto %s from %s to %s port = %d tagged %s -> (%s)\n", lan, g.protocol, sources,
                     g.address, g.port, tag, lan);
    }
    for (const auto& g : c.service_grants) {
      out += Sprintf("pass in quick on %s inet proto %s from %s to %s port = %d tag %s keep state (if-bound) label ",
                     tun, g.protocol, sources, g.address, g.port, tag) + label + "\n";
    }
    // With quick the first match decides, so this catches what no grant above let in; placed
    // before the grants it would block them too.
    out += Sprintf("block in quick on %s inet all label ", tun) + label + "\n";
    for (const auto& g : c.service_grants) {
      // The source is "any" because PF translates before it filters on the way out: the packet
      // already has the LAN address here, and the tag is what ties it to the tunnel.
      out += Sprintf("pass out quick on %s inet proto %s from any to %s port = %d tagged %s keep state (if-bound) label ",
                     lan, g.protocol, g.address, g.port, tag) + label + "\n";
    }
    // Stops a tagged packet that would leave by another interface, or to a service without a
    // grant.
    out += Sprintf("block out quick inet tagged %s label ", tag) + label + "\n";
    return out;
  }
  const std::string published = pfSet(c.published_cidrs);
  out += Sprintf("nat on %s inet from %s to %s tagged %s -> (%s)\n", lan, sources, published, tag, lan);
  out += Sprintf("pass in quick on %s inet from %s to %s tag %s keep state (if-bound) label ", tun, sources, published,
                 tag) + label + "\n";
  // Blocks the tunnel's other sources towards the published networks. Tunnel traffic to other
  // destinations is not matched here and is left to the rules that follow elsewhere.
  out += Sprintf("block in quick on %s inet from any to %s label ", tun, published) + label + "\n";
  out += Sprintf("pass out quick on %s inet tagged %s keep state (if-bound) label ", lan, tag) + label + "\n";
  return out;
}

// Makes two filter rules and one nat rule for each pair of source and published network, then one
// closing DROP. Two sources and three networks give 13 filter rules and 6 nat rules.
LinuxGatewayRules linuxGatewayRules(const GatewayState& s) {
  const GatewayConfig& c = s.Spec.config;
  const std::string comment = gatewayComment(s.Owner);
  LinuxGatewayRules out;
  for (const auto& src : c.allowed_sources) {
    for (const auto& dst : c.published_cidrs) {
      out.filter.push_back({"-i", s.Spec.tun, "-o", c.lan_interface, "-s", src, "-d", dst, "-m", "conntrack",
                            "--ctstate", "NEW,ESTABLISHED", "-m", "comment", "--comment", comment, "-j", "ACCEPT"});
      // The way back accepts no NEW state, so hosts on the published side can answer but not open
      // connections into the tunnel.
      out.filter.push_back({"-i", c.lan_interface, "-o", s.Spec.tun, "-s", dst, "-d", src, "-m", "conntrack",
                            "--ctstate", "ESTABLISHED,RELATED", "-m", "comment", "--comment", comment, "-j", "ACCEPT"});
      // Names no interface, since the jump into this chain already limits it to packets leaving by
      // the LAN interface.
      out.nat.push_back({"-s", src, "-d", dst, "-m", "comment", "--comment", comment, "-j", "MASQUERADE"});
    }
  }
  // Must stay last: it drops whatever reached the chain and matched no pair above.
  out.filter.push_back({"-m", "comment", "--comment", comment, "-j", "DROP"});
  return out;
}

// Ties the gateway's own chains into the built-in ones. FORWARD gets a jump for each direction of
// the tunnel, so the closing DROP covers both. Install, check and delete pass these same
// arguments, and iptables finds a rule to delete by exact match, so they must come out the same
// for the same state.
std::vector<LinuxGatewayJump> linuxGatewayJumps(const GatewayState& s) {
  const std::string comment = gatewayComment(s.Owner);
  const std::string tag = gatewayTag(s.Owner);
  return {
      {"filter", "FORWARD", {"-i", s.Spec.tun, "-m", "comment", "--comment", comment, "-j", tag + "_F"}},
      {"filter", "FORWARD", {"-o", s.Spec.tun, "-m", "comment", "--comment", comment, "-j", tag + "_F"}},
      {"nat", "POSTROUTING", {"-o", s.Spec.config.lan_interface, "-m", "comment", "--comment", comment, "-j", tag + "_N"}},
  };
}

GatewayCommand gatewayRouteCommand(const GatewayState& s, const std::string& prefix, bool remove) {
  if (s.Spec.platform == "windows") {
    CommandSpec c = routeSyncWindowsMutation(windowsGatewayRouteState(s), prefix, remove);
    return {c.program, c.args, c.stdinData.value_or("")};
  }
  const std::string op = remove ? "delete" : "add";
  if (s.Spec.platform == "linux") {
    // Protocol and metric mark the route as this gateway's; given on delete as well, they keep
    // another route for the same prefix from being taken instead.
    return {"ip", {"-4", "route", op, prefix, "dev", s.Spec.tun, "proto", "static", "metric",
                   std::to_string(gatewayRouteMetric(s.Owner))}, ""};
  }
  // The proto1 flag is the ownership mark on macOS; parseDarwinGatewayRoute() looks for it as
  // PROTO1.
  return {"route", {"-n", op, "-net", prefix, "-interface", s.Spec.tun, "-proto1"}, ""};
}

// Tells "the object is not there" from a real failure, by exit status 1 together with a known
// phrase in the output. Callers read true as nothing to remove or nothing in the way, so a phrase
// that is too broad would hide errors.
bool gatewayMissing(const GatewayOutput& r) {
  if (!r.err || r.exitStatus != 1) return false;
  std::string lower = r.output;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* text : {"no chain/target/match", "does a matching rule exist", "bad rule", "does not exist",
                           "not in table", "no route to host", "not found"}) {
    if (lower.find(text) != std::string::npos) return true;
  }
  return false;
}

// Brings rules to one form for comparison: comments and blank lines go, and runs of white space
// shrink to one space, so "pass  in   quick" becomes "pass in quick". The result has no newline at
// its end.
std::string gatewayPFCanonical(const std::string& rules) {
  std::string out;
  for (const auto& raw : lines(rules)) {
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string squeezed;
    bool space = false;
    for (char c : line) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        space = true;
        continue;
      }
      // A pending space is written only before a further character.
      if (space) squeezed.push_back(' ');
      space = false;
      squeezed.push_back(c);
    }
    if (!out.empty()) out.push_back('\n');
    out += squeezed;
  }
  return out;
}

bool gatewayPFHasRules(const std::string& rules, const std::string& kind, const std::string& owner) {
  const std::string canon = gatewayPFCanonical(rules);
  if (canon.find(gatewayTag(owner)) == std::string::npos) return false;
  if (kind == "nat") return canon.find("nat on ") != std::string::npos;
  // The smallest ruleset darwinGatewayRules() builds for one grant or for published networks has
  // two pass rules, in on the tunnel and out on the LAN, besides its block rules. Fewer means that
  // part of it is gone.
  size_t passes = 0;
  for (size_t at = canon.find("pass "); at != std::string::npos; at = canon.find("pass ", at + 1)) ++passes;
  return passes >= 2 && canon.find("block ") != std::string::npos;
}

// Reads the "key: value" lines of a route query. The system answers with the best match, which may
// be a wider route, so the result counts as found only when its network and length equal the
// prefix asked for.
GatewayManager::RouteInspection parseDarwinGatewayRoute(const std::string& output, const std::string& prefix,
                                                        const std::string& tun) {
  std::map<std::string, std::string> kv;
  for (const auto& line : lines(output)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    kv[trimSpace(line.substr(0, colon))] = trimSpace(line.substr(colon + 1));
  }
  GatewayManager::RouteInspection none;
  std::string dest = kv["destination"];
  if (dest == "default") return none;
  if (!dest.empty()) {
    int parts = static_cast<int>(std::count(dest.begin(), dest.end(), '.')) + 1;
    for (; parts < 4; ++parts) dest += ".0";
  }
  auto addr = IPv4Addr::parse(dest);
  if (!addr) return none;
  int bits = 32;
  if (auto it = kv.find("mask"); it != kv.end()) {
    if (IPv4Addr::parse(it->second)) {
      auto counted = netmaskBits(it->second);
      bits = counted ? *counted : 0;
    }
  }
  auto want = IPv4Prefix::parse(prefix);
  IPv4Prefix got = IPv4Prefix{*addr, bits}.masked();
  if (!want || got != *want) return none;
  GatewayManager::RouteInspection found{true, kv["interface"], false};
  found.owned = found.device == tun && kv["flags"].find("PROTO1") != std::string::npos;
  return found;
}

// Looks up the route for exactly this prefix and tells whether it carries the gateway's marks. No
// route is a normal result with found false; an error means that the state could not be learned,
// and callers must not take it for absence.
Result<GatewayManager::RouteInspection> GatewayManager::inspectGatewayRoute(const std::string& prefix) {
  const GatewaySpec& spec = state_->Spec;
  if (spec.platform == "windows") return windowsInspectGatewayRoute(prefix);
  if (spec.platform == "linux") {
    GatewayOutput r = command("ip", {"-j", "-4", "route", "show", "exact", prefix});
    if (r.err) return Fail(r.err);
    auto doc = parseJsonAnswer(r.output, "ip route", JsonLimits{});
    if (!doc || !doc->is_array()) {
      return Fail(Errorf("decode route: %w", doc ? Error::New("json: cannot unmarshal into route list") : doc.error()));
    }
    if (doc->empty()) return RouteInspection{};
    // With several routes for one prefix it is unclear which one to judge, so none is picked.
    if (doc->size() > 1) return Fail(Errorf("ambiguous routes for %s", prefix));
    const Json& e = (*doc)[0];
    if (!e.is_object()) return Fail(Errorf("decode route: %w", Error::New("json: cannot unmarshal into route")));
    RouteInspection out{true, e.value("dev", std::string()), false};
    // The protocol may come as a name or as a number, so both are turned into text and compared as
    // "static" or "4".
    std::string protocol = e.contains("protocol") ? (e["protocol"].is_string() ? e["protocol"].get<std::string>()
                                                                               : e["protocol"].dump())
                                                  : "";
    bool metricMatches = e.contains("metric") && e["metric"].is_number_integer() &&
                         e["metric"].get<int64_t>() == gatewayRouteMetric(state_->Owner);
    // All three marks must agree; a static route on the tunnel with another metric belongs to
    // someone else.
    out.owned = out.device == spec.tun && metricMatches && (protocol == "static" || protocol == "4");
    return out;
  }
  GatewayOutput r = command("route", {"-n", "get", "-net", prefix});
  if (r.err) {
    if (gatewayMissing(r)) return RouteInspection{};
    return Fail(r.err);
  }
  return parseDarwinGatewayRoute(r.output, prefix, spec.tun);
}

// Looks for rules in the anchor that the gateway must not touch. Before a start any rule counts,
// as the anchor has to be empty; before removal just those without the owner's tag do.
Error GatewayManager::checkDarwinAnchor(bool emptyRequired) {
  const std::string anchor = gatewayAnchor(state_->Owner);
  const std::string tag = gatewayTag(state_->Owner);
  static const char* kRuleStarts[] = {"nat ",    "no nat ",     "rdr ",        "binat ",      "pass ",
                                      "block ",  "anchor ",     "nat-anchor ", "rdr-anchor ", "scrub "};
  for (const char* kind : {"nat", "rules"}) {
    GatewayOutput r = command("pfctl", {"-a", anchor, "-s", kind});
    if (r.err) return r.err;
    for (const auto& raw : lines(r.output)) {
      std::string line = trimSpace(raw);
      // Lines that begin like no PF rule, such as notices, are passed over.
      bool rule = std::any_of(std::begin(kRuleStarts), std::end(kRuleStarts),
                              [&](const char* p) { return startsWith(line, p); });
      if (rule && (emptyRequired || line.find(tag) == std::string::npos)) {
        return Error::New("foreign rules found in gateway PF anchor; leaving it for inspection");
      }
    }
  }
  return {};
}

Error GatewayManager::preflightBackend() {
  const GatewaySpec& spec = state_->Spec;
  if (spec.platform == "windows") return windowsPreflightBackend();
  if (spec.platform == "linux") {
    for (const char* table : {"filter", "nat"}) {
      // Shows that iptables works on the table before a failed listing below is read as "no such
      // chain".
      if (auto r = command("iptables", {"-w", "5", "-t", table, "-S"}); r.err) return r.err;
    }
    const std::string tag = gatewayTag(state_->Owner);
    for (auto [table, chain] : {std::pair{"filter", tag + "_F"}, std::pair{"nat", tag + "_N"}}) {
      GatewayOutput r = command("iptables", iptables(table, "-S", chain));
      // Success is the bad case here: the listing worked, so a chain of that name exists already.
      if (!r.err) return Error::New("gateway chain already exists; refusing to overwrite it");
      if (!gatewayMissing(r)) return r.err;
    }
    return {};
  }
  GatewayOutput info = command("pfctl", {"-s", "info"});
  if (info.err) return info.err;
  if (info.output.find("Status: Enabled") == std::string::npos) {
    return Error::New("PF is disabled; enable the existing system PF configuration before starting this gateway");
  }
  // Without these hooks PF would load the anchor but not evaluate it, and the gateway would run
  // without its rules.
  for (auto [kind, hook] : {std::pair{"nat", "nat-anchor \"com.apple/*\""}, std::pair{"rules", "anchor \"com.apple/*\""}}) {
    GatewayOutput r = command("pfctl", {"-s", kind});
    if (r.err) return r.err;
    if (r.output.find(hook) == std::string::npos) return Errorf("PF main ruleset is missing %s; gateway will not replace the main ruleset", std::string(hook));
  }
  if (auto err = checkDarwinAnchor(true)) return err;
  // With -n pfctl parses the rules without loading them, so a syntax error shows before anything
  // on the host has changed.
  return input("pfctl", darwinGatewayRules(*state_), {"-a", gatewayAnchor(state_->Owner), "-n", "-f", "-"}).err;
}

Error GatewayManager::installBackend() {
  const GatewaySpec& spec = state_->Spec;
  if (spec.platform == "windows") return windowsInstallBackend();
  if (spec.platform == "linux") {
    const std::string tag = gatewayTag(state_->Owner);
    LinuxGatewayRules rules = linuxGatewayRules(*state_);
    for (auto [table, chain, list] : {std::tuple{"filter", tag + "_F", &rules.filter},
                                      std::tuple{"nat", tag + "_N", &rules.nat}}) {
      // Creating the chain fails when it exists, so rules are not appended to one that somebody
      // else made.
      if (auto r = command("iptables", iptables(table, "-N", chain)); r.err) return r.err;
      for (const auto& rule : *list) {
        if (auto r = command("iptables", iptables(table, "-A", chain, rule)); r.err) return r.err;
      }
    }
    if (auto err = installGatewayRoutes()) return err;
    // The jumps come last: by then the chains are complete up to their DROP, and no packet passes
    // through a half-filled one.
    for (const auto& jump : linuxGatewayJumps(*state_)) {
      // Position 1 puts the jump ahead of the host's own rules, which might otherwise accept or
      // drop the packet first. The rules end up in reverse order of insertion, which does not
      // matter, as both FORWARD jumps lead to the same chain.
      std::vector<std::string> rule{"1"};
      rule.insert(rule.end(), jump.rule.begin(), jump.rule.end());
      if (auto r = command("iptables", iptables(jump.table, "-I", jump.chain, rule)); r.err) return r.err;
    }
    return {};
  }
  if (auto err = installGatewayRoutes()) return err;
  return input("pfctl", darwinGatewayRules(*state_), {"-a", gatewayAnchor(state_->Owner), "-f", "-"}).err;
}

// Undoes installBackend() in reverse: jumps or anchor rules first, routes last. Objects that are
// already gone are skipped, so it can be run again after a partial failure.
Error GatewayManager::removeBackend() {
  const GatewaySpec& spec = state_->Spec;
  if (spec.platform == "windows") return windowsRemoveBackend();
  if (spec.platform == "linux") {
    std::vector<Error> errs;
    for (const auto& jump : linuxGatewayJumps(*state_)) {
      GatewayOutput check = command("iptables", iptables(jump.table, "-C", jump.chain, jump.rule));
      if (check.err) {
        if (!gatewayMissing(check)) errs.push_back(check.err);
        continue;
      }
      if (auto del = command("iptables", iptables(jump.table, "-D", jump.chain, jump.rule)); del.err) {
        errs.push_back(del.err);
      }
    }
    // Goes no further while a jump may remain: iptables refuses to delete a chain that is still
    // referenced, and flushing it would take away the DROP that tunnel traffic still meets.
    if (!errs.empty()) return Error::Join(errs);
    const std::string tag = gatewayTag(state_->Owner);
    const std::string comment = gatewayComment(state_->Owner);
    for (auto [table, chain] : {std::pair{"filter", tag + "_F"}, std::pair{"nat", tag + "_N"}}) {
      GatewayOutput list = command("iptables", iptables(table, "-S", chain));
      if (list.err) {
        if (!gatewayMissing(list)) errs.push_back(list.err);
        continue;
      }
      bool foreign = false;
      for (const auto& line : lines(list.output)) {
        // The listing also holds the line that declares the chain, so just the appended rules are
        // tested for the owner's comment.
        if (startsWith(line, "-A ") && line.find(comment) == std::string::npos) foreign = true;
      }
      if (foreign) {
        errs.push_back(Errorf("foreign rules found in gateway chain %s; leaving it for inspection", chain));
        continue;
      }
      // A chain must be empty before it can be deleted.
      if (auto flush = command("iptables", iptables(table, "-F", chain)); flush.err) {
        errs.push_back(flush.err);
        continue;
      }
      if (auto del = command("iptables", iptables(table, "-X", chain)); del.err) errs.push_back(del.err);
    }
    if (!errs.empty()) return Error::Join(errs);
    return removeGatewayRoutes();
  }
  // Has to come before the next step, which replaces everything in the anchor with an empty
  // ruleset, foreign rules included.
  if (auto err = checkDarwinAnchor(false)) return err;
  if (auto r = input("pfctl", "", {"-a", gatewayAnchor(state_->Owner), "-f", "-"}); r.err) return r.err;
  return removeGatewayRoutes();
}

// Makes sure that replies to the allowed sources go into the tunnel, and journals each route as it
// goes. A route on another interface ends the start with an error, and the routes added before it
// stay in the journal for removal.
Error GatewayManager::installGatewayRoutes() {
  const bool windows = state_->Spec.platform == "windows";
  for (const auto& prefix : state_->Spec.config.allowed_sources) {
    auto route = inspectGatewayRoute(prefix);
    if (!route) return route.error();
    if (route->found) {
      if (route->device != state_->Spec.tun) {
        return Errorf("return route %s belongs to %s, not the VPN interface", prefix, route->device);
      }
      // A route that was there before the gateway is used but marked as borrowed, so that
      // removeGatewayRoutes() leaves it in place.
      state_->Routes[prefix] = "borrowed";
      if (auto err = saveLocked()) return err;
      continue;
    }
    // Saved before the route is added: if the process dies in between, the journal still names the
    // prefix, and removal checks the host to see whether the route was made.
    state_->Routes[prefix] = "pending";
    if (auto err = saveLocked()) return err;
    if (auto r = run(gatewayRouteCommand(*state_, prefix, false)); r.err) return r.err;
    if (windows) {
      // The route script succeeding does not prove the route is there
      // with the journal's identity; the routing table is read back.
      auto added = inspectGatewayRoute(prefix);
      if (!added || !added->found || !added->owned) {
        return Error::Join({added ? Error() : added.error(),
                            Errorf("Windows gateway return route %s installation could not be verified", prefix)});
      }
    }
    state_->Routes[prefix] = "created";
    if (auto err = saveLocked()) return err;
  }
  return {};
}

Error GatewayManager::removeGatewayRoutes() {
  const bool windows = state_->Spec.platform == "windows";
  // Errors are collected instead of returned at once, so one route that fails does not keep the
  // others from being removed.
  std::vector<Error> errs;
  for (const auto& [prefix, routeState] : state_->Routes) {  // ascending text order
    if (routeState == "borrowed") continue;
    auto route = inspectGatewayRoute(prefix);
    if (!route) {
      errs.push_back(route.error());
      continue;
    }
    if (windows && route->found && !route->owned) {
      errs.push_back(Errorf("Windows gateway return route %s ownership changed; retaining route and journal", prefix));
      continue;
    }
    // Covers a pending route that was never added, and one that has since been replaced by
    // somebody else's; neither is deleted.
    if (!route->found || !route->owned) continue;
    if (auto r = run(gatewayRouteCommand(*state_, prefix, true)); r.err) {
      errs.push_back(r.err);
      continue;
    }
    if (windows) {
      // Reads the table again, since a script that succeeds does not prove that the route is gone.
      auto left = inspectGatewayRoute(prefix);
      if (!left || left->found) {
        errs.push_back(Error::Join({left ? Error() : left.error(),
                                    Errorf("Windows gateway return route %s removal could not be verified; retaining journal",
                                           prefix)}));
      }
    }
  }
  return Error::Join(errs);
}

}  // namespace tessaro
