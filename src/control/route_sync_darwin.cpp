// The operating-system side of the route manager on macOS: route commands,
// the netstat inventory, exact lookups, ownership proof and the preflight.
#include <charconv>
#include <map>
#include <set>

#include "control/route_sync_manager.h"
#include "platform/mac_tools.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

using text::fields;
using text::lines;

// Turns "<UP,DONE,STATIC>" into UP, DONE and STATIC. "<>" gives an empty list, while an empty item
// between two commas is kept, so the callers' lists of allowed flags refuse it.
std::vector<std::string> flagList(std::string_view flags) {
  while (!flags.empty() && (flags.front() == '<' || flags.front() == '>')) flags.remove_prefix(1);
  while (!flags.empty() && (flags.back() == '<' || flags.back() == '>')) flags.remove_suffix(1);
  std::vector<std::string> out;
  if (flags.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = flags.find(',', start);
    out.emplace_back(flags.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool overlaps(const IPv4Prefix& a, const IPv4Prefix& b) { return a.overlaps(b); }

}  // namespace

std::pair<std::string, std::string> routeSyncDarwinTarget(const std::string& prefix) {
  auto p = IPv4Prefix::parse(prefix);
  if (p && p->bits == 32) return {"-host", p->addr.toString()};
  return {"-net", prefix};
}

Result<IPv4Prefix> routeSyncDarwinPrefix(std::string_view text) {
  if (text == "default") return IPv4Prefix{IPv4Addr{}, 0};
  std::string_view address = text;
  std::string length;
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    address = text.substr(0, slash);
    length = std::string(text.substr(slash + 1));
  }
  // Cuts an interface scope, so "169.254%en0" is read as 169.254.
  size_t percent = address.find('%');
  if (percent != std::string_view::npos) address = address.substr(0, percent);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = address.find('.', start);
    parts.emplace_back(address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Without a slash the number of octets written gives the length: "10.1" has two, hence /16. This
  // must come before the padding, after which every address would count as /32.
  if (slash == std::string_view::npos) length = std::to_string(8 * parts.size());
  while (parts.size() < 4) parts.push_back("0");
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "." : "") + parts[i];
  auto prefix = IPv4Prefix::parse(joined + "/" + length);
  if (!prefix) return Fail(Errorf("invalid Darwin IPv4 route %q", std::string(text)));
  return prefix->masked();
}

// Text before the header row is skipped. One bad row fails the whole inventory, so callers do not
// decide on a partial table. The rows carry no metric, which is why ownership on macOS needs the
// exact lookup.
Result<std::vector<routeSyncOSRoute>> parseRouteSyncDarwinRoutes(std::string_view output) {
  std::vector<routeSyncOSRoute> out;
  bool header = false;
  for (const std::string& line : lines(output)) {
    auto f = fields(line);
    if (f.empty()) continue;
    if (f[0] == "Destination") {
      // The columns are read by position below, so a different order must stop the parse instead
      // of filling the wrong fields.
      if (f.size() < 4 || f[1] != "Gateway" || f[2] != "Flags" || f[3] != "Netif") {
        return Fail(Error::New("unknown Darwin route table header"));
      }
      header = true;
      continue;
    }
    if (!header) continue;
    if (f.size() < 4) return Fail(Error::New("truncated Darwin route row"));
    auto prefix = routeSyncDarwinPrefix(f[0]);
    if (!prefix) return Fail(prefix.error());
    routeSyncOSRoute r;
    r.Exists = true;
    r.Prefix = *prefix;
    r.Gateway = f[1];
    r.Flags = f[2];
    r.Device = f[3];
    out.push_back(std::move(r));
  }
  if (!header) return Fail(Error::New("Darwin IPv4 route table header is missing"));
  return out;
}

// Reads two layouts from one output: "key: value" lines for the route itself, and a small table in
// which the metric stands under the heading "hopcount". The result is accepted only if it
// describes prefixText.
Result<routeSyncOSRoute> parseRouteSyncDarwinExact(std::string_view output, const std::string& prefixText) {
  std::map<std::string, std::string> values;
  auto all = lines(output);
  for (std::string_view line : all) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Splits at the first colon, so later colons stay in the value. If a key appears twice, the
    // last one wins.
    values[text::trimSpace(line.substr(0, colon))] = text::trimSpace(line.substr(colon + 1));
  }
  auto destination = routeSyncDarwinPrefix(values["destination"]);
  if (!destination) return Fail(destination.error());
  IPv4Prefix prefix = *destination;
  auto mask = values.find("mask");
  if (mask != values.end() && !mask->second.empty()) {
    auto m = IPv4Addr::parse(mask->second);
    if (!m) return Fail(Error::New("invalid Darwin route mask"));
    uint32_t v = m->value;
    int bits = 0;
    while (bits < 32 && (v & (0x80000000u >> bits))) ++bits;
    if (bits < 32 && (v << bits) != 0) return Fail(Error::New("noncontiguous Darwin route mask"));
    prefix = IPv4Prefix{destination->addr, bits}.masked();
  }
  // The system answers a lookup with the best match, which may be a wider route such as the
  // default one. Comparing the prefix keeps that from being taken for the requested route.
  if (prefix.toString() != prefixText || values["interface"].empty()) {
    return Fail(Error::New("Darwin route lookup did not return the exact target"));
  }
  // Three outcomes are kept apart: no heading seen, a heading with an unreadable value, and a
  // number.
  std::optional<Result<uint32_t>> metric;
  // The value stands on the line after the heading, so the last line is not tried as a heading.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    auto head = fields(all[i]);
    auto j = std::find(head.begin(), head.end(), "hopcount");
    if (j == head.end()) continue;
    auto next = fields(all[i + 1]);
    size_t index = static_cast<size_t>(j - head.begin());
    if (index >= next.size()) {
      metric = Result<uint32_t>(Fail(Error::New("missing Darwin route metric")));
      continue;
    }
    std::string value = next[index];
    // A trailing L is dropped, so "1200L" is read as 1200.
    if (!value.empty() && value.back() == 'L') value.pop_back();
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
    // The whole text must be consumed: "12x" fails, and so does a number too large for 32 bits.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      metric = Result<uint32_t>(Fail(Errorf("strconv.ParseUint: parsing %q: invalid syntax", value)));
    } else {
      metric = n;
    }
  }
  if (!metric) return Fail(Error::New("Darwin route ownership metric is missing"));
  if (!*metric) return Fail(metric->error());
  routeSyncOSRoute r;
  r.Exists = true;
  r.Prefix = prefix;
  r.Device = values["interface"];
  r.Gateway = values["gateway"];
  r.Flags = values["flags"];
  r.Metric = **metric;
  return r;
}

// On macOS, add and delete carry the same interface, protocol flags and metric. These are the
// marks that owned() later looks for, so a change here has to be matched there. Without a state
// the interface is empty and the metric 0.
CommandSpec RouteSyncManager::routeCommand(const std::string& prefix, bool remove) const {
  if (platform_ == "linux") return linuxRouteCommand(prefix, remove);
  if (platform_ == "windows") return routeSyncWindowsMutation(state_ ? *state_ : routeSyncState{}, prefix, remove);
  auto [flag, target] = routeSyncDarwinTarget(prefix);
  const std::string tun = state_ ? state_->tun : "";
  const std::string metric = state_ ? std::to_string(state_->metric) : "0";
  return CommandSpec{mactools::kRoute,
                     {"-n", remove ? "delete" : "add", flag, target, "-interface", tun, "-proto1", "-proto2", "-lock",
                      "-hopcount", metric},
                     std::nullopt, std::nullopt, true};
}

// Fails rather than returning an empty list, so an empty result means that the table was read and
// held no routes.
Result<std::vector<routeSyncOSRoute>> RouteSyncManager::routes(const ContextPtr& ctx) {
  if (ctx->isDone()) return Fail(ctx->err());
  if (platform_ == "linux") return linuxRoutes(ctx);
  if (platform_ == "windows") {
    auto out = runCommand(ctx, routeSyncWindowsInventoryCommand());
    if (!out) return Fail(out.error());
    return parseRouteSyncWindowsRoutes(*out);
  }
  if (platform_ != "darwin") return Fail(Errorf("route synchronization backend for %s is not built", platform_));
  auto out = runCommand(ctx, CommandSpec{mactools::kNetstat, {"-rn", "-f", "inet"}, std::nullopt, std::nullopt, true});
  if (!out) return Fail(out.error());
  return parseRouteSyncDarwinRoutes(*out);
}

// A missing route is not an error: the result then has Exists unset, which owned() turns down. On
// macOS the inventory is read first to settle whether the prefix exists once, and only then is the
// full record with its metric fetched.
Result<routeSyncOSRoute> RouteSyncManager::exact(const ContextPtr& ctx, const std::string& prefix) {
  if (ctx->isDone()) return Fail(ctx->err());
  if (platform_ == "linux") return linuxExact(ctx, prefix);
  if (platform_ == "windows") {
    auto inventory = routes(ctx);
    if (!inventory) return Fail(inventory.error());
    return routeSyncWindowsExactFromInventory(*inventory, prefix);
  }
  auto inventory = routes(ctx);
  if (!inventory) return Fail(inventory.error());
  int matches = 0;
  for (const routeSyncOSRoute& r : *inventory) matches += r.Prefix.toString() == prefix;
  if (matches == 0) return routeSyncOSRoute{};
  // A lookup describes a single route, so with two rows for the same prefix, for instance on two
  // interfaces, it could describe the wrong one.
  if (matches > 1) return Fail(Errorf("ambiguous scoped OS route for %s", prefix));
  auto [flag, target] = routeSyncDarwinTarget(prefix);
  auto out = runCommand(ctx, CommandSpec{mactools::kRoute, {"-n", "get", flag, target}, std::nullopt, std::nullopt, true});
  if (!out) return Fail(out.error());
  return parseRouteSyncDarwinExact(*out, prefix);
}

// Ownership is proven from the live route alone: device and metric must equal those of the state,
// and the platform's own marks must be present. Without a state nothing is owned.
bool RouteSyncManager::owned(const routeSyncOSRoute& route) const {
  if (!state_ || !route.Exists || route.Device != state_->tun || route.Metric != state_->metric || route.Complex) {
    return false;
  }
  if (platform_ == "linux") return linuxOwned(route);
  if (platform_ == "windows") {
    return route.IfIndex == state_->if_index && route.Gateway == "0.0.0.0" && route.Protocol == "NetMgmt" &&
           route.Table == "ActiveStore";
  }
  if (platform_ != "darwin") return false;
  // The flag names here are those of the exact lookup. Letters from the inventory, such as "USc",
  // would form one unknown item and be refused, so on macOS pass the result of exact().
  auto flags = flagList(route.Flags);
  if (flags.empty()) return false;
  for (const std::string& f : flags) {
    // One flag outside this list is enough to disown the route, and HOST is accepted only on a
    // /32.
    bool allowed = f == "UP" || f == "DONE" || (f == "HOST" && route.Prefix.bits == 32) || f == "PROTO1" ||
                   f == "PROTO2" || f == "STATIC" || f == "CLONING" || f == "PRCLONING";
    if (!allowed) return false;
  }
  return has(flags, "UP") && has(flags, "STATIC") && has(flags, "PROTO1") && has(flags, "PROTO2");
}

// Recognises the host route the system keeps for the tunnel's own address inside a wider prefix p,
// so that preflight does not take it for a conflict. It reads the state without testing it, so a
// state must be loaded. Flags are compared in the inventory's letter form.
bool RouteSyncManager::kernelEndpoint(const IPv4Prefix& p, const routeSyncOSRoute& r) const {
  if (r.Prefix.bits != 32 || p.bits >= 32 || !p.contains(r.Prefix.addr) || r.Complex) return false;
  if (platform_ == "linux") {
    return r.Device == state_->tun && r.Gateway.empty() &&
           (r.PreferredSource.empty() || r.PreferredSource == state_->vpn_ip) &&
           (r.Protocol == "kernel" || r.Protocol == "2") && (r.Type.empty() || r.Type == "unicast" || r.Type == "local");
  }
  if (platform_ == "windows") {
    return r.Device == state_->tun && r.IfIndex == state_->if_index && r.Gateway == "0.0.0.0" && r.Protocol == "Local" &&
           r.Table == "ActiveStore" && r.Prefix.addr.toString() == state_->vpn_ip;
  }
  if (platform_ != "darwin") return false;
  // On macOS the endpoint may appear on the loopback device, with the VPN address as both
  // destination and gateway, or on the tunnel itself as tested below.
  if (r.Device == "lo0" && r.Prefix.addr.toString() == state_->vpn_ip && r.Flags == "UHS" && r.Gateway == state_->vpn_ip) {
    return true;
  }
  return r.Device == state_->tun && r.Flags == "UH" && (r.Gateway == state_->vpn_ip || r.Gateway.starts_with("link#"));
}

// Accepts the broadcast host route that belongs to a prefix this manager created. Everything is
// decided from the inventory passed in, without another command.
bool RouteSyncManager::windowsKernelBroadcast(const IPv4Prefix& p, const std::vector<routeSyncOSRoute>& inventory,
                                              const routeSyncOSRoute& r) const {
  if (platform_ != "windows") return false;
  // A /31 or /32 has no broadcast address, and a length of 0 would shift by 32 bits further down,
  // which is undefined.
  if (!p.isCanonical() || p.bits < 1 || p.bits > 30) return false;
  if (!r.Exists || r.Prefix.bits != 32 || r.Complex || r.Device != state_->tun || r.IfIndex != state_->if_index ||
      r.Table != "ActiveStore" || r.Protocol != "Local" || r.Gateway != "0.0.0.0") {
    return false;
  }
  auto entry = state_->routes.find(p.toString());
  if (entry == state_->routes.end() || entry->second != kRouteEntryCreated) return false;
  uint32_t broadcast = p.addr.value | ~(0xFFFFFFFFu << (32 - p.bits));
  if (r.Prefix.addr.value != broadcast) return false;
  int rows = 0;
  const routeSyncOSRoute* parent = nullptr;
  for (const routeSyncOSRoute& row : inventory) {
    if (row.Prefix == p) {
      ++rows;
      parent = &row;
    }
  }
  // The count is tested first because parent is still null when no row matched. Two rows for p
  // leave open which one the broadcast belongs to.
  return rows == 1 && owned(*parent);
}

// Recognises a host route the kernel cloned from one of our network routes. The tests on the
// inventory row come first, as they need no command; then the parent and the clone are looked up.
// False leaves the row a conflict, while an error ends the preflight.
Result<bool> RouteSyncManager::darwinKernelClone(const ContextPtr& ctx, const IPv4Prefix& p,
                                                 const std::vector<routeSyncOSRoute>& inventory,
                                                 const routeSyncOSRoute& r) {
  if (platform_ != "darwin") return false;
  if (p.bits >= 32 || r.Prefix.bits != 32 || !p.contains(r.Prefix.addr) || r.Device != state_->tun) return false;
  auto letters = [](const std::string& flags, char c) { return flags.find(c) != std::string::npos; };
  // In the inventory's letters W marks a cloned route, H a host route and S a static one. A static
  // host route was added by someone and is no clone.
  if (!letters(r.Flags, 'W') || !letters(r.Flags, 'H') || letters(r.Flags, 'S')) return false;
  auto entry = state_->routes.find(p.toString());
  if (entry == state_->routes.end() || entry->second != kRouteEntryCreated) return false;
  int same = 0;
  for (const routeSyncOSRoute& row : inventory) {
    // Counts r itself too, so exactly one is expected. A scoped and an unscoped row for the same
    // address are counted separately.
    same += row.Prefix == r.Prefix && row.Device == r.Device && letters(row.Flags, 'I') == letters(r.Flags, 'I');
  }
  if (same != 1) return Fail(Error::New("ambiguous Darwin kernel clone"));
  auto parent = exact(ctx, p.toString());
  if (!parent) return Fail(parent.error());
  // The clone is only as good as its parent, which must be live, owned and marked as cloning.
  if (!owned(*parent) || parent->Flags.find("CLONING") == std::string::npos) return false;
  bool scoped = letters(r.Flags, 'I');
  std::vector<std::string> args{"-n", "get", "-host", r.Prefix.addr.toString()};
  // A scoped row needs a scoped lookup, otherwise the answer could describe its unscoped twin.
  if (scoped) {
    args.push_back("-ifscope");
    args.push_back(state_->tun);
  }
  auto out = runCommand(ctx, CommandSpec{mactools::kRoute, args, std::nullopt, std::nullopt, true});
  if (!out) return Fail(out.error());
  auto clone = parseRouteSyncDarwinExact(*out, r.Prefix.toString());
  if (!clone) return Fail(clone.error());
  // The clone has to show the tunnel and the metric of our route; a host route with another metric
  // is treated as foreign.
  if (clone->Device != state_->tun || clone->Metric != state_->metric) return false;
  auto flags = flagList(clone->Flags);
  for (const std::string& f : flags) {
    // STATIC is absent on purpose here: unlike the parent, a clone must not carry it.
    static const std::set<std::string> allowed{"UP", "DONE", "HOST", "IFREF", "PROTO1", "PROTO2", "IFSCOPE", "WASCLONED"};
    if (!allowed.count(f)) return false;
  }
  for (const char* needed : {"UP", "HOST", "WASCLONED", "PROTO1", "PROTO2"}) {
    if (!has(flags, needed)) return false;
  }
  // The lookup must agree with the inventory row about the scope, or the two describe different
  // routes.
  return has(flags, "IFSCOPE") == scoped;
}

// Checks all prefixes before routes are changed and returns the first conflict. Addresses come
// first, then, on Linux, the policy rules, and last the route table, which is read once and
// compared with every prefix.
Error RouteSyncManager::preflight(const ContextPtr& ctx, const std::vector<IPv4Prefix>& prefixes) {
  if (Error err = sameInterface(ctx)) return err;
  auto nics = interfaces();
  if (!nics) return nics.error();
  for (const IPv4Prefix& p : prefixes) {
    for (const std::string& text : protected_) {
      std::string v4 = text;
      if (v4.starts_with("::ffff:")) v4 = v4.substr(7);
      auto addr = IPv4Addr::parse(v4);
      if (addr && p.contains(*addr)) {
        return Errorf("route %s would intercept protected VPN/control address %s", p.toString(), v4);
      }
    }
    for (const routeSyncInterface& nic : *nics) {
      if (nic.Name == state_->tun) continue;
      for (const std::string& a : nic.Addresses) {
        auto local = IPv4Prefix::parse(a);
        if (!local) continue;  // IPv6
        if (overlaps(p, local->masked())) return Errorf("route %s overlaps local network %s on %s", p.toString(), a, nic.Name);
      }
    }
  }
  if (platform_ == "linux") {
    auto rules = runCommand(ctx, CommandSpec{"ip", {"-N", "-j", "-4", "rule", "show"}, std::nullopt, std::nullopt, true});
    if (!rules) return rules.error();
    if (Error err = validateRouteSyncLinuxRules(*rules)) return err;
  }
  auto inventory = routes(ctx);
  if (!inventory) return inventory.error();
  for (const IPv4Prefix& p : prefixes) {
    const std::string key = p.toString();
    auto entry = state_->routes.find(key);
    bool created = entry != state_->routes.end() && entry->second == kRouteEntryCreated;
    for (const routeSyncOSRoute& r : *inventory) {
      // The default route overlaps every prefix and would otherwise block them all.
      if (r.Prefix.bits == 0 || !overlaps(r.Prefix, p)) continue;
      // An equal route is tolerated only if the journal says created and the live route proves to
      // be ours. Otherwise it runs on to the conflict below, since the kernel exceptions cover
      // only host routes inside a wider prefix.
      if (r.Prefix == p && created) {
        auto live = platform_ == "windows" ? routeSyncWindowsExactFromInventory(*inventory, key) : exact(ctx, key);
        if (!live) return live.error();
        if (owned(*live)) continue;
      }
      if (kernelEndpoint(p, r) || windowsKernelBroadcast(p, *inventory, r)) continue;
      // Tried last because on macOS it may run further commands.
      auto clone = darwinKernelClone(ctx, p, *inventory, r);
      if (!clone) return clone.error();
      if (*clone) continue;
      return Errorf("route %s conflicts with existing OS route %s on %s", key, r.Prefix.toString(), r.Device);
    }
    // The loop above sees only routes that exist. This second look catches a route the journal
    // calls created but the system no longer has.
    if (created) {
      auto live = platform_ == "windows" ? routeSyncWindowsExactFromInventory(*inventory, key) : exact(ctx, key);
      if (!live) return live.error();
      if (!owned(*live)) return Errorf("owned route %s disappeared or changed; refusing to replace it", key);
    }
  }
  return {};
}

}  // namespace tessaro
