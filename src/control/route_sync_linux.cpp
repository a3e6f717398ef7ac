// The operating-system side of the route manager on Linux, through the ip
// tool's JSON output. Routes carry protocol 242 and the session's marker as
// their metric.
#include <set>

#include "control/route_sync_manager.h"
#include "runtime/format.h"
#include "runtime/json.h"

namespace tessaro {

namespace {

constexpr const char* kIp = "ip";

// Absent or null: ""; a string: itself; a number: its decimal text.
std::string anyText(const Json& object, const char* key) {
  // With -N the ip tool may give the same attribute as a number or a string. Both 242 and "242"
  // come out as 242 here, so later comparisons need only one spelling.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  return it->dump();
}

}  // namespace

// One malformed entry fails the whole table, so a caller gets a full inventory or an error, not a
// partial list. An entry that is well formed but carries unfamiliar attributes is kept and marked
// Complex.
Result<std::vector<routeSyncOSRoute>> parseRouteSyncLinuxRoutes(std::string_view output) {
  const char* const kInvalid = "invalid IPv4 OS route table";
  const Error invalid = Error::New(kInvalid);
  auto parsed = parseJsonAnswer(output, "ip route", kRouteSyncOSOutputLimits);
  if (!parsed) return Fail(answerError(kInvalid, parsed.error()));
  const Json& doc = *parsed;
  if (!doc.is_array()) return Fail(invalid);
  static const std::set<std::string> plain{"dst", "dev", "gateway", "protocol", "metric", "table", "type", "scope", "prefsrc", "flags"};
  std::vector<routeSyncOSRoute> out;
  for (const Json& o : doc) {
    if (!o.is_object()) return Fail(invalid);
    routeSyncOSRoute r;
    r.Exists = true;
    // These four must be text, since anyText would otherwise turn an object or number into a
    // string. Protocol, table, scope and type are left out because numeric output may give them as
    // numbers.
    for (const char* key : {"dst", "dev", "gateway", "prefsrc"}) {
      auto it = o.find(key);
      if (it != o.end() && !it->is_null() && !it->is_string()) return Fail(invalid);
    }
    auto metric = o.find("metric");
    // An absent or null metric stays 0. A negative or fractional number fails the unsigned test,
    // and 4294967295 is the largest value accepted, so the narrowing below cannot lose bits.
    if (metric != o.end() && !metric->is_null()) {
      if (!metric->is_number_unsigned() || metric->get<uint64_t>() > UINT32_MAX) return Fail(invalid);
      r.Metric = metric->get<uint32_t>();
    }
    auto flags = o.find("flags");
    if (flags != o.end() && !flags->is_null()) {
      if (!flags->is_array()) return Fail(invalid);
      for (const Json& f : *flags) {
        if (!f.is_string()) return Fail(invalid);
      }
      if (!flags->empty()) r.Complex = true;
    }
    // A multipath route, for example, carries "nexthops", which is not in the plain set, and so
    // becomes Complex instead of being read as an ordinary route.
    for (const auto& [key, value] : o.items()) {
      if (!plain.count(key)) r.Complex = true;
    }
    auto type = o.find("type");
    if (type != o.end() && type->is_null()) r.Complex = true;
    std::string dst = anyText(o, "dst");
    std::string text = dst == "default" ? "0.0.0.0/0" : dst;
    if (text.find('/') == std::string::npos) text += "/32";
    auto prefix = IPv4Prefix::parse(text);
    if (!prefix) return Fail(Errorf("cannot parse OS route %q", dst));
    r.Prefix = prefix->masked();
    r.Device = anyText(o, "dev");
    r.Gateway = anyText(o, "gateway");
    r.Protocol = anyText(o, "protocol");
    r.Table = anyText(o, "table");
    r.Scope = anyText(o, "scope");
    r.PreferredSource = anyText(o, "prefsrc");
    r.Type = anyText(o, "type");
    // Numeric route types are mapped back to names, because linuxOwned accepts only an empty type
    // or "unicast".
    if (r.Type == "1") r.Type = "unicast";
    if (r.Type == "2") r.Type = "local";
    out.push_back(std::move(r));
  }
  return out;
}

Error validateRouteSyncLinuxRules(std::string_view output) {
  const char* const kUnknown = "custom or unknown policy routing is not supported by route synchronization";
  auto parsed = parseJsonAnswer(output, "ip rule", kRouteSyncOSOutputLimits);
  if (!parsed) return answerError(kUnknown, parsed.error());
  const Json& doc = *parsed;
  // The exact count matters together with the duplicate check below: three rules, each with one of
  // three permitted priorities and none repeated, mean that every default rule is present once.
  if (!doc.is_array() || doc.size() != 3) return Error::New(kUnknown);
  const Error custom = Error::New("custom policy routing is not supported by route synchronization");
  std::set<int64_t> seen;
  for (const Json& rule : doc) {
    if (!rule.is_object()) return Error::New("invalid policy routing rule");
    auto priority = rule.find("priority");
    auto src = rule.find("src");
    auto table = rule.find("table");
    if (priority == rule.end() || !priority->is_number_integer() || src == rule.end() || !src->is_string() ||
        table == rule.end()) {
      return Error::New("invalid policy routing rule");
    }
    int64_t p = priority->get<int64_t>();
    std::string t = anyText(rule, "table");
    if (t == "255") t = "local";
    if (t == "254") t = "main";
    if (t == "253") t = "default";
    // Priority and table must agree: 0 with local, 32766 with main, 32767 with default. A second
    // rule at priority 0 fails the insert into seen, even if it names the right table.
    const char* expected = p == 0 ? "local" : p == 32766 ? "main" : p == 32767 ? "default" : nullptr;
    if (!expected || t != expected || !seen.insert(p).second) return custom;
    std::string s = src->get<std::string>();
    if (s != "all" && s != "0.0.0.0/0") return custom;
    // Selectors such as fwmark or iif would make a rule apply to some traffic only, so an unlisted
    // attribute refuses the host's rules.
    for (const auto& [key, value] : rule.items()) {
      if (key != "src" && key != "table" && key != "priority" && key != "protocol") {
        return Errorf("unsupported policy routing attribute %s", key);
      }
    }
    if (rule.contains("protocol")) {
      std::string proto = anyText(rule, "protocol");
      if (proto != "2" && proto != "kernel") return Error::New("non-kernel policy routing is not supported");
    }
  }
  return {};
}

CommandSpec RouteSyncManager::linuxRouteCommand(const std::string& prefix, bool remove) const {
  const std::string tun = state_ ? state_->tun : "";
  const std::string metric = state_ ? std::to_string(state_->metric) : "0";
  return CommandSpec{kIp, {"-4", "route", remove ? "delete" : "add", prefix, "dev", tun, "proto", "242", "metric", metric},
                     std::nullopt, std::nullopt, true};
}

Result<std::vector<routeSyncOSRoute>> RouteSyncManager::linuxRoutes(const ContextPtr& ctx) {
  auto out = runCommand(ctx, CommandSpec{kIp, {"-N", "-j", "-4", "route", "show", "table", "all"}, std::nullopt, std::nullopt, true});
  if (!out) return Fail(out.error());
  return parseRouteSyncLinuxRoutes(*out);
}

// An empty list is an answer, not a failure: the returned route has Exists false, which remove
// takes as already gone. Two routes to one prefix, say in different tables or with different
// metrics, are refused because neither can be singled out.
Result<routeSyncOSRoute> RouteSyncManager::linuxExact(const ContextPtr& ctx, const std::string& prefix) {
  auto out = runCommand(ctx, CommandSpec{kIp, {"-N", "-j", "-4", "route", "show", "table", "all", "exact", prefix},
                                         std::nullopt, std::nullopt, true});
  if (!out) return Fail(out.error());
  auto list = parseRouteSyncLinuxRoutes(*out);
  if (!list) return Fail(list.error());
  if (list->empty()) return routeSyncOSRoute{};
  if (list->size() == 1 && (*list)[0].Prefix.toString() == prefix) return (*list)[0];
  return Fail(Errorf("ambiguous exact OS route for %s", prefix));
}

// Scope and table are accepted by name or number, as 253 is link and 254 is main. A gateway or
// preferred source rules a route out, since linuxRouteCommand sets neither.
bool RouteSyncManager::linuxOwned(const routeSyncOSRoute& r) const {
  return r.Protocol == "242" && r.Gateway.empty() && (r.Scope == "link" || r.Scope == "253") &&
         r.PreferredSource.empty() && (r.Table.empty() || r.Table == "main" || r.Table == "254") &&
         (r.Type.empty() || r.Type == "unicast");
}

}  // namespace tessaro
