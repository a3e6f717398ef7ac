/*
 * Turns the journal's route records into JSON text and back, checks them, and matches them against
 * live routes. Text read by load() goes first through WrittenJournal, which accepts only the exact
 * form encodeRouteJournal writes; other text is decoded through a JSON tree. Both ways fill the
 * same routeJournalState, and load() applies its ownership checks afterwards, whichever one ran.
 * The writer, the direct reader and the ToJson functions share one member order and one set of
 * omission rules, so they have to change together. Routes are matched by prefix and scoping, plus
 * the interface index for scoped routes.
 */
#include "hostnet/route_journal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/process_state.h"
#include "runtime/format.h"
#include "runtime/ipv4.h"

namespace tessaro {

Result<std::string> routePrefix(std::string_view target) {
  if (target == "default") return std::string(kDefaultRoutePrefix);
  if (target.find('/') == std::string_view::npos) {
    if (auto addr = IPv4Addr::parse(target)) return addr->toString() + "/32";
  } else if (auto prefix = IPv4Prefix::parse(target)) {
    return prefix->masked().toString();
  }
  return Fail(Errorf("invalid IPv4 route %q", std::string(target)));
}

Error validateOwnedRoute(const ownedRoute& route) {
  auto canonical = routePrefix(route.Prefix);
  if (!canonical || *canonical != route.Prefix) return Errorf("invalid recorded route prefix %q", route.Prefix);
  // The name is later handed to the route tool as an argument.
  const std::string& name = route.Interface;
  // A leading "-" could be taken for an option by the route tool, and blanks would blur where the
  // argument ends. An index of 0 or below is reported under this same message.
  if (name.empty() || route.Index <= 0 || name.find_first_of(" /\\\t\r\n") != std::string::npos ||
      name.starts_with("-")) {
    return Errorf("invalid recorded route interface %q", name);
  }
  if (!route.Gateway.empty() && !IPv4Addr::parse(route.Gateway)) {
    return Errorf("invalid recorded gateway %q", route.Gateway);
  }
  return {};
}

std::string routeGatewayText(const std::string& gateway) { return gateway.empty() ? "(no gateway)" : gateway; }

bool sameRouteIdentity(const ownedRoute& a, const ownedRoute& b) {
  return a.Prefix == b.Prefix && a.Scoped == b.Scoped && a.Gateway == b.Gateway && a.Interface == b.Interface &&
         a.Index == b.Index;
}

// Gateway and interface are not compared, so the route found may differ from `want` in both;
// sameRouteIdentity makes the full comparison. A second match is an error, because picking the
// first would make the result depend on listing order.
Result<std::optional<ownedRoute>> routeAt(const std::vector<ownedRoute>& routes, const ownedRoute& want) {
  std::optional<ownedRoute> found;
  for (const auto& r : routes) {
    if (r.Prefix != want.Prefix || r.Scoped != want.Scoped) continue;
    if (want.Scoped && r.Index != want.Index) continue;
    if (found) return Fail(Errorf("ambiguous routes for %s; refusing to modify them", want.Prefix));
    found = r;
  }
  return found;
}

routeTableKey routeKeyOf(const ownedRoute& route) {
  return routeTableKey{route.Prefix, route.Scoped, route.Scoped ? route.Index : 0};
}

routeTableIndex::routeTableIndex(const std::vector<ownedRoute>& live) {
  // Routes with equal keys are all kept; overwriting would hide the ambiguity that lookup() must
  // report.
  for (const auto& r : live) byKey_[routeKeyOf(r)].push_back(r);
}

Result<std::optional<ownedRoute>> routeTableIndex::lookup(const ownedRoute& want) const {
  auto it = byKey_.find(routeKeyOf(want));
  if (it == byKey_.end()) return std::optional<ownedRoute>{};
  // The routes under one key all match `want` already, so routeAt returns the only one or refuses
  // several.
  return routeAt(it->second, want);
}

Json ownedRouteToJson(const ownedRoute& r) {
  Json j = Json::object();
  j["prefix"] = r.Prefix;
  if (!r.Gateway.empty()) j["gateway"] = r.Gateway;
  j["interface"] = r.Interface;
  j["interface_index"] = r.Index;
  if (r.Scoped) j["scoped"] = true;
  if (r.Marker != 0) j["marker"] = r.Marker;
  if (r.Tagged) j["tagged"] = true;
  return j;
}

Json routeIntentToJson(const routeIntent& intent) {
  Json j = Json::object();
  j["route"] = ownedRouteToJson(intent.Route);
  j["kind"] = intent.Kind;
  if (intent.Previous) j["previous"] = ownedRouteToJson(*intent.Previous);
  return j;
}

Json routeJournalStateToJson(const routeJournalState& state) {
  Json j = Json::object();
  j["version"] = state.Version;
  j["marker"] = state.Marker;
  Json entries = Json::array();
  for (const auto& e : state.Entries) entries.push_back(routeIntentToJson(e));
  j["entries"] = std::move(entries);
  return j;
}

namespace {

// A text the compact encoder writes between its quotes as it stands, as
// every prefix, gateway and kind is.
bool plainText(const std::string& text) {
  // Bytes from 0x80 up fail too, so non-ASCII text goes to the JSON encoder when written and to
  // the JSON reader when read. Empty text passes.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
}

void appendText(std::string& out, const std::string& text) {
  if (!plainText(text)) {
    // The encoder supplies its own quotes, hence the return before the quotes below are added.
    out += encodeJsonCompact(Json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Must give the same bytes as encoding ownedRouteToJson, and the order WrittenJournal::route
// expects. An empty gateway, a zero marker and false flags are left out.
void appendOwnedRoute(std::string& out, const ownedRoute& r) {
  out += "{\"prefix\":";
  appendText(out, r.Prefix);
  if (!r.Gateway.empty()) {
    out += ",\"gateway\":";
    appendText(out, r.Gateway);
  }
  out += ",\"interface\":";
  appendText(out, r.Interface);
  out += ",\"interface_index\":" + std::to_string(r.Index);
  if (r.Scoped) out += ",\"scoped\":true";
  if (r.Marker != 0) out += ",\"marker\":" + std::to_string(r.Marker);
  if (r.Tagged) out += ",\"tagged\":true";
  out += '}';
}

// The journal as encodeRouteJournal writes it, every text as it stands,
// read without a JSON tree; anything else is left to the JSON reader.
class WrittenJournal {
 public:
  explicit WrittenJournal(std::string_view text) : t_(text) {}

  // An empty result means only that the text has another form, not that the journal is bad. The
  // closing "]}" is tried first, so an empty list ends at once; from the second entry on, a comma
  // is required.
  std::optional<routeJournalState> read() {
    routeJournalState state;
    if (!lit("{\"version\":") || !number(state.Version) || !lit(",\"marker\":") || !number(state.Marker) ||
        !lit(",\"entries\":["))
      return std::nullopt;
    while (!lit("]}")) {
      if (!state.Entries.empty() && !lit(",")) return std::nullopt;
      routeIntent e;
      if (!lit("{\"route\":") || !route(e.Route) || !lit(",\"kind\":") || !text(e.Kind)) return std::nullopt;
      if (lit(",\"previous\":")) {
        e.Previous.emplace();
        if (!route(*e.Previous)) return std::nullopt;
      }
      if (!lit("}")) return std::nullopt;
      state.Entries.push_back(std::move(e));
    }
    // Even a trailing newline sends the text to the JSON reader.
    if (at_ != t_.size()) return std::nullopt;
    return state;
  }

 private:
  // The position moves only on a match, which lets callers probe for an optional member and carry
  // on when it is absent.
  bool lit(std::string_view s) {
    if (t_.substr(at_, s.size()) != s) return false;
    at_ += s.size();
    return true;
  }
  bool text(std::string& out) {
    if (!lit("\"")) return false;
    const size_t end = t_.find('"', at_);
    if (end == std::string_view::npos) return false;
    out.assign(t_.substr(at_, end - at_));
    if (!plainText(out)) return false;
    at_ = end + 1;
    return true;
  }
  // Digits as JSON writes a number that is not negative, within `Int`.
  template <typename Int>
  bool number(Int& out) {
    const char* begin = t_.data() + at_;
    const char* end = t_.data() + t_.size();
    // Refuses "-1" and "07", which from_chars would take for a signed type; a lone "0" is
    // accepted.
    if (begin == end || *begin < '0' || *begin > '9' || (*begin == '0' && end - begin > 1 && begin[1] >= '0' &&
                                                          begin[1] <= '9'))
      return false;
    auto [stop, ec] = std::from_chars(begin, end, out);
    // A value too large for `Int`, such as 4294967296 for the 32-bit marker, is refused, and so
    // are "12.5" and "1e3", where from_chars stops after the leading digits.
    if (ec != std::errc() || (stop != end && (*stop == '.' || *stop == 'e' || *stop == 'E'))) return false;
    at_ += static_cast<size_t>(stop - begin);
    return true;
  }
  bool route(ownedRoute& r) {
    if (!lit("{\"prefix\":") || !text(r.Prefix)) return false;
    if (lit(",\"gateway\":") && !text(r.Gateway)) return false;
    if (!lit(",\"interface\":") || !text(r.Interface) || !lit(",\"interface_index\":") || !number(r.Index))
      return false;
    // Absent optional members keep their zero values. Members in another order fail at the closing
    // brace, which leaves the text to the JSON reader.
    r.Scoped = lit(",\"scoped\":true");
    if (lit(",\"marker\":") && !number(r.Marker)) return false;
    r.Tagged = lit(",\"tagged\":true");
    return lit("}");
  }

  std::string_view t_;
  size_t at_ = 0;
};

}  // namespace

// With version 1, marker 7 and no entries this gives {"version":1,"marker":7,"entries":[]}.
std::string encodeRouteJournal(const routeJournalState& state) {
  std::string out = "{\"version\":" + std::to_string(state.Version) + ",\"marker\":" + std::to_string(state.Marker) +
                    ",\"entries\":[";
  for (size_t i = 0; i < state.Entries.size(); ++i) {
    const routeIntent& e = state.Entries[i];
    out += i == 0 ? "{\"route\":" : ",{\"route\":";
    appendOwnedRoute(out, e.Route);
    out += ",\"kind\":";
    appendText(out, e.Kind);
    if (e.Previous) {
      out += ",\"previous\":";
      appendOwnedRoute(out, *e.Previous);
    }
    out += '}';
  }
  return out + "]}";
}

namespace {

// Members are optional as in the file's original decoder: a missing member
// keeps its zero value, which validation then refuses where it matters.
Result<ownedRoute> ownedRouteFromJson(const Json& json, std::string_view what) {
  ownedRoute r;
  StrictObject obj(json, what);
  obj.optionalField("prefix", r.Prefix);
  obj.optionalField("gateway", r.Gateway);
  obj.optionalField("interface", r.Interface);
  obj.optionalField("interface_index", r.Index);
  obj.optionalField("scoped", r.Scoped);
  obj.optionalField("marker", r.Marker);
  obj.optionalField("tagged", r.Tagged);
  // Results of the field calls are not checked one by one, so a decoding error surfaces here,
  // after the last of them.
  if (Error err = obj.finish()) return Fail(err);
  return r;
}

Result<routeIntent> routeIntentFromJson(const Json& json) {
  routeIntent intent;
  // Held as raw JSON so that a missing or null member can be told from an object: Route then stays
  // zero, which load() refuses, and Previous stays unset.
  Json route, previous;
  StrictObject obj(json, "route intent");
  obj.optionalField("route", route);
  obj.optionalField("kind", intent.Kind);
  obj.optionalField("previous", previous);
  if (Error err = obj.finish()) return Fail(err);
  if (!route.is_null()) {
    auto r = ownedRouteFromJson(route, "owned route");
    if (!r) return Fail(r.error());
    intent.Route = *r;
  }
  if (!previous.is_null()) {
    auto p = ownedRouteFromJson(previous, "owned route");
    if (!p) return Fail(p.error());
    intent.Previous = *p;
  }
  return intent;
}

// A new kind has to be added here, or load() refuses every journal that holds it.
bool isRouteKind(std::string_view kind) {
  return kind == kRouteKindVPN || kind == kRouteKindServer || kind == kRouteKindExclude ||
         kind == kRouteKindProtection;
}

}  // namespace

Result<routeJournalState> routeJournalStateFromJson(const Json& json) {
  routeJournalState state;
  // The struct defaults to version 1; zeroing it makes a journal without a version fail load()'s
  // check.
  state.Version = 0;
  Json entries;
  StrictObject obj(json, "route journal");
  obj.optionalField("version", state.Version);
  obj.optionalField("marker", state.Marker);
  obj.optionalField("entries", entries);
  if (Error err = obj.finish()) return Fail(err);
  if (!entries.is_null()) {
    if (!entries.is_array()) return Fail(Error::New("json: cannot unmarshal " + std::string(entries.type_name()) +
                                                    " into field entries of type []routeIntent"));
    for (const auto& e : entries) {
      auto intent = routeIntentFromJson(e);
      if (!intent) return Fail(intent.error());
      state.Entries.push_back(std::move(*intent));
    }
  }
  return state;
}

std::mutex& routeJournalMu() {
  static std::mutex mu;
  return mu;
}

Result<routeJournalState> routeJournal::load() const {
  routeJournalState state;
  Error err = readNetworkState(
      path,
      [&](std::string_view text) -> std::optional<Error> {
        auto written = WrittenJournal(text).read();
        if (!written) return std::nullopt;
        state = std::move(*written);
        return Error();
      },
      [&](const Json& json) -> Error {
        auto decoded = routeJournalStateFromJson(json);
        if (!decoded) return decoded.error();
        state = std::move(*decoded);
        return {};
      });
  if (err) {
    // Returned ahead of the checks below, which would refuse its zero marker.
    if (err.errnum() == ENOENT) return routeJournalState{};
    return Fail(err);
  }
  if (state.Version != 1 || state.Marker == 0) return Fail(Errorf("invalid route journal: %s", path));
  std::unordered_set<std::string> seen;
  for (const auto& entry : state.Entries) {
    if (Error verr = validateOwnedRoute(entry.Route)) return Fail(verr);
    if (!entry.Route.Tagged || entry.Route.Marker != state.Marker || entry.Route.Scoped) {
      return Fail(Error::New("invalid route ownership record"));
    }
    // The prefix alone identifies an entry, since scoped entries were refused above and the prefix
    // is known to be canonical.
    if (!seen.insert(entry.Route.Prefix).second)
      return Fail(Errorf("duplicate route journal entry: %s", entry.Route.Prefix));
    if (!isRouteKind(entry.Kind)) return Fail(Error::New("invalid route kind"));
    if (entry.Previous) {
      const ownedRoute& prev = *entry.Previous;
      if (Error perr = validateOwnedRoute(prev)) return Fail(perr);
      // Both routes are unscoped here, so the replaced route may sit on another interface index
      // and still share the key. A tagged one is refused, as it would not be a foreign route.
      if (routeKeyOf(prev) != routeKeyOf(entry.Route) || prev.Tagged || entry.Kind != kRouteKindVPN) {
        return Fail(Error::New("invalid replaced route record"));
      }
    }
  }
  return state;
}

// Tells whether a live route at the intent's key can stand in its place; never so for the VPN
// kind. On the same interface it must have the same index, no gateway and no tag, and not be the
// default route. On another interface the connectedRoute callback decides, and without one the
// answer is no.
bool routeJournal::preservesConnectedRoute(const ownedRoute& live, const routeIntent& intent) const {
  if (intent.Kind != kRouteKindExclude && intent.Kind != kRouteKindServer && intent.Kind != kRouteKindProtection) {
    return false;
  }
  if (routeKeyOf(live) != routeKeyOf(intent.Route)) return false;
  const ownedRoute& want = intent.Route;
  if (live.Interface == want.Interface) {
    return live.Index == want.Index && live.Gateway.empty() && !live.Tagged && live.Prefix != kDefaultRoutePrefix;
  }
  return connectedRoute && connectedRoute(live);
}

void routeJournal::reportTiming(std::string_view stage, MonoTime start) const {
  if (timing) timing(stage, start);
}

}  // namespace tessaro
