/*
 * Loads and checks the record of routes this client owns on Windows, and adds, deletes and lists
 * routes through PowerShell. Loading decodes nested JSON from the journal down to each route, then
 * checks the whole state, so a caller gets either a checked journal or an error. The backend turns
 * a request into a script, which the manager runs; a listing comes back as JSON and is parsed into
 * owned routes. The manager also builds the journal object, handing it the path, the shared
 * backend and a timing callback.
 */
#include "hostnet/network_windows_journal.h"

#include <cerrno>
#include <set>

#include "base/process_state.h"
#include "hostnet/network.h"
#include "hostnet/tool_text.h"
#include "runtime/format.h"
#include "runtime/json.h"

namespace tessaro {

namespace {

// The field reads return nothing that is used here; finish() gives their joint outcome, so it has
// to come last.
Error decodeSpec(const Json& j, windowsRouteSpec& out) {
  StrictObject obj(j, "windowsRouteSpec");
  obj.optionalField("Destination", out.Destination);
  obj.optionalField("Netmask", out.Netmask);
  obj.optionalField("Gateway", out.Gateway);
  obj.optionalField("InterfaceIndex", out.InterfaceIndex);
  obj.optionalField("Metric", out.Metric);
  return obj.finish();
}

// The route is held as raw JSON until the outer object has passed, then decoded on its own. A null
// one leaves Spec at its defaults, and it is checkWindowsRouteJournal that later puts the route
// through validate().
Error decodeOwnedRoute(const Json& j, windowsOwnedRoute& out) {
  Json spec;
  StrictObject obj(j, "windowsOwnedRoute");
  obj.optionalField("route", spec);
  obj.optionalField("interface_guid", out.InterfaceGUID);
  obj.optionalField("protocol", out.Protocol);
  obj.optionalField("policy_store", out.PolicyStore);
  if (auto err = obj.finish()) return err;
  if (spec.is_null()) return {};
  return decodeSpec(spec, out.Spec);
}

Error decodeIntent(const Json& j, windowsRouteIntent& out) {
  Json route;
  StrictObject obj(j, "windowsRouteIntent");
  obj.optionalField("kind", out.Kind);
  obj.optionalField("route", route);
  obj.optionalField("status", out.Status);
  if (auto err = obj.finish()) return err;
  if (route.is_null()) return {};
  return decodeOwnedRoute(route, out.Route);
}

Error decodeJournal(const Json& j, windowsRouteJournalState& out) {
  Json entries;
  StrictObject obj(j, "windowsRouteJournalState");
  obj.optionalField("version", out.Version);
  obj.optionalField("boot_id", out.BootID);
  obj.optionalField("entries", entries);
  if (auto err = obj.finish()) return err;
  // Null entries count as an empty journal; any other value that is not an array is an error.
  if (entries.is_null()) return {};
  if (!entries.is_array()) {
    return Error::New("json: cannot unmarshal " + std::string(entries.type_name()) +
                      " into Go struct field windowsRouteJournalState.entries");
  }
  // Intents are appended in file order. On a bad one the earlier intents stay in out, which does
  // no harm in load() because it drops the state on error.
  for (const Json& e : entries) {
    windowsRouteIntent intent;
    if (auto err = decodeIntent(e, intent)) return err;
    out.Entries.push_back(std::move(intent));
  }
  return {};
}

}  // namespace

Error checkWindowsRouteJournal(const windowsRouteJournalState& state) {
  if (state.Version != 1) return Errorf("unsupported Windows route journal version %d", state.Version);
  // The limit counts bytes and is inclusive: 256 passes, 257 fails. An empty identity is accepted.
  if (state.BootID.size() > kMaxWindowsRouteJournalBootID) {
    return Error::New("invalid Windows route journal boot identity");
  }
  std::set<std::string> keys;
  for (const auto& entry : state.Entries) {
    if (entry.Kind != "server" && entry.Kind != "exclude" && entry.Kind != "protection" && entry.Kind != "vpn") {
      return Errorf("invalid Windows route intent kind %q", entry.Kind);
    }
    if (auto err = entry.Route.validate()) return err;
    if (!entry.Status.empty() && entry.Status != "pending" && entry.Status != "created") {
      return Error::New("invalid Windows route intent status");
    }
    // The key is built from the route alone, so two entries for one route clash even when their
    // kind or status differs. insert().second is false when the key is already in the set.
    if (!keys.insert(windowsOwnedRouteKey(entry.Route)).second) {
      return Error::New("duplicate Windows route journal key");
    }
  }
  return {};
}

Result<windowsRouteJournalState> windowsRouteJournal::load() const {
  windowsRouteJournalState state;
  Error err = readNetworkState(path, [&](const Json& j) { return decodeJournal(j, state); });
  if (err) {
    // Only a missing file means an empty journal. Other read or decode errors are passed on, so a
    // damaged journal is not mistaken for one that owns no routes.
    if (err.errnum() == ENOENT) return windowsRouteJournalState{};
    return Fail(err);
  }
  if (auto bad = checkWindowsRouteJournal(state)) return Fail(bad);
  return state;
}

Result<std::string> windowsRouteJournal::currentBoot(const ContextPtr& ctx) const {
  // A cast across to an unrelated interface, which works only if the concrete backend derives from
  // both. It gives null for a null backend too, and also for windowsPowerShellRouteBackend, which
  // has no boot capability.
  auto* boot = dynamic_cast<windowsOwnedRouteBootBackend*>(backend.get());
  if (!boot) return std::string();
  return boot->BootID(ctx);
}

// ---- PowerShell backend

Error windowsPowerShellRouteBackend::Add(const windowsOwnedRoute& route) {
  // Validation and the prefix come before the script text is built, so a rejected route never
  // starts PowerShell.
  if (auto err = route.validate()) return err;
  auto prefix = windowsRoutePrefix(route.Spec);
  if (!prefix) return prefix.error();
  auto out = nm_->windowsPowerShell(windowsRouteAddScript(route, *prefix));
  return out ? Error{} : out.error();
}

Error windowsPowerShellRouteBackend::Delete(const windowsOwnedRoute& route) {
  // The same order as in Add: a route that fails validation is not put into a delete script.
  if (auto err = route.validate()) return err;
  auto prefix = windowsRoutePrefix(route.Spec);
  if (!prefix) return prefix.error();
  auto out = nm_->windowsPowerShell(windowsRouteDeleteScript(route, *prefix));
  return out ? Error{} : out.error();
}

Result<std::vector<windowsOwnedRoute>> windowsPowerShellRouteBackend::List() {
  auto out = nm_->windowsPowerShell(windowsRouteListScript());
  if (!out) return Fail(out.error());
  return parseWindowsRouteTable(*out);
}

Result<std::vector<windowsOwnedRoute>> parseWindowsRouteTable(const std::string& output) {
  auto parsed = parseJsonAnswer(output, "Windows route table", JsonLimits{});
  if (!parsed) return Fail(Errorf("parse Windows route table: %w", parsed.error()));
  if (!parsed->is_array()) {
    return Fail(Errorf("parse Windows route table: %w",
                       Error::New("json: cannot unmarshal " + std::string(parsed->type_name()) +
                                  " into Go value of type []windowsRouteRecord")));
  }
  std::vector<windowsOwnedRoute> routes;
  for (const Json& rec : *parsed) {
    std::string prefix, gateway, guid, protocol;
    int index = 0, metric = 0;
    // Records carry more than these keys on some systems; only these matter.
    Json known = Json::object();
    if (rec.is_object()) {
      for (const char* k : {"Prefix", "Gateway", "InterfaceIndex", "Metric", "InterfaceGUID", "Protocol"}) {
        if (rec.contains(k)) known[k] = rec[k];
      }
    } else {
      // A record that is not an object is passed on unchanged, leaving the verdict to
      // StrictObject.
      known = rec;
    }
    StrictObject obj(known, "windowsRouteRecord");
    obj.optionalField("Prefix", prefix);
    obj.optionalField("Gateway", gateway);
    obj.optionalField("InterfaceIndex", index);
    obj.optionalField("Metric", metric);
    obj.optionalField("InterfaceGUID", guid);
    obj.optionalField("Protocol", protocol);
    if (auto err = obj.finish()) return Fail(Errorf("parse Windows route table: %w", err));
    // One record that cannot become a route spec fails the whole listing; no partial table is
    // returned.
    auto spec = newWindowsRouteSpec(prefix, gateway, index, metric);
    if (!spec) return Fail(spec.error());
    // The store is not read from the record but set here to "ActiveStore" for every listed route.
    routes.push_back(windowsOwnedRoute{*spec, normalizeWindowsInterfaceGUID(guid), protocol, "ActiveStore"});
  }
  return routes;
}

// ---- manager side

windowsRouteJournal NetworkManager::windowsJournal() {
  windowsRouteJournal j;
  j.path = windowsJournalPath_.empty() ? networkStatePath(kWindowsRouteJournalFile) : windowsJournalPath_;
  j.backend = windowsRoutes_;
  // The callback holds a bare pointer to this manager, so the journal must not be used for timing
  // after the manager is gone.
  j.timing = [this](std::string_view stage, MonoTime start) { logNetworkSetupTiming(stage, start); };
  return j;
}

Result<std::string> NetworkManager::windowsPowerShell(const std::string& script) {
  // The prelude and the script are joined into one argument, so both run in the same PowerShell
  // process.
  CommandOutput out = runDNSCommand(
      "", "powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", std::string(kWindowsPowerShellPrelude) + script});
  // The error carries the trimmed output for diagnosis. On success the output is returned
  // untrimmed, so callers that need a bare value trim it themselves.
  if (out.err) return Fail(Errorf("Windows network command: %w; output: %s", out.err, tooltext::trim(out.output)));
  return std::move(out.output);
}

Result<std::string> NetworkManager::windowsAdapterGUID(int interfaceIndex) {
  // Zero and negative indexes are refused before a process is started.
  if (interfaceIndex <= 0) return Fail(Error::New("invalid Windows adapter index"));
  auto out = windowsPowerShell(windowsAdapterGUIDScript(interfaceIndex));
  if (!out) return Fail(out.error());
  // The order matters: trim off the line end, normalize, and only then test the form.
  std::string guid = normalizeWindowsInterfaceGUID(tooltext::trim(*out));
  if (!validWindowsInterfaceGUID(guid)) return Fail(Error::New("Windows adapter GUID is invalid"));
  return guid;
}

}  // namespace tessaro
