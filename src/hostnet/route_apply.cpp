// Apply and Recover: the only two ways the client changes the host's routes.
// The journal file is written before any route changes; nothing is changed
// that the live table does not show exactly as expected; every change is
// read back; the file shrinks only after what it recorded has been undone
// and verified.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <set>

#include "base/process_state.h"
#include "hostnet/route_journal.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

Error noBackend() { return Error::New("route backend unavailable"); }

// Both tests are needed: the marker value means nothing on a route that is not tagged.
bool ownedBy(const ownedRoute& live, uint32_t marker) { return live.Tagged && live.Marker == marker; }

// Runs an opener's close function when the operation returns.
struct CloseOnReturn {
  routeCloseFunc close;
  ~CloseOnReturn() {
    // Runs on early error returns too. A close error is dropped because the operation's result is
    // already settled, and an empty function is skipped.
    if (close) (void)close();
  }
};

}  // namespace

Result<uint32_t> routeJournal::newMarker() const {
  uint8_t b[4] = {};
  // When set, randomBytes replaces the system source entirely, but the masking below still applies
  // to its bytes.
  if (randomBytes) {
    if (Error err = randomBytes(b, sizeof b)) return Fail(err);
  } else {
    size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop retries on EINTR
    // and continues at b + got until all four are filled.
    while (got < sizeof b) {
      ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "getrandom"));
      }
      got += static_cast<size_t>(n);
    }
  }
  // The first byte is the most significant. Bytes FF FF FF FF end as 0x7FFFFFFF and four zero
  // bytes as 0x40000000, so 0 stays free to mean "no marker chosen yet".
  uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  // Bit 30 set, bit 31 clear: never 0 and never above the signed 32-bit range.
  return (v & 0x3FFFFFFFu) | 0x40000000u;
}

// Sorts each planned route into skip, add, replace or refuse, using only the journal state and the
// live table. It changes neither, and a single refusal discards the whole plan.
Result<std::vector<routeIntent>> routeJournal::plannedChanges(const routeJournalState& state,
                                                             const std::vector<routeIntent>& plan,
                                                             const routeTableIndex& live) const {
  std::map<routeTableKey, ownedRoute> recorded;
  for (const auto& e : state.Entries) recorded.emplace(routeKeyOf(e.Route), e.Route);

  std::vector<routeIntent> changes;
  changes.reserve(plan.size());
  std::set<std::string> seenPrefixes;
  for (const auto& planned : plan) {
    // Previous starts empty whatever the caller passed: only a route seen in the live table may be
    // recorded as the one to give back.
    routeIntent copy{planned.Route, planned.Kind, std::nullopt};
    copy.Route.Scoped = false;
    if (Error err = validateOwnedRoute(copy.Route)) return Fail(err);
    // The first route planned for a prefix wins; later ones are ignored even if their gateway or
    // kind differs.
    if (!seenPrefixes.insert(copy.Route.Prefix).second) continue;
    copy.Route.Tagged = true;
    copy.Route.Marker = state.Marker;
    auto found = live.lookup(copy.Route);
    if (!found) return Fail(found.error());
    const std::optional<ownedRoute>& L = *found;

    auto rec = recorded.find(routeKeyOf(copy.Route));
    if (rec != recorded.end()) {
      const ownedRoute& r = rec->second;
      // The recorded entry is what Recover needs to undo the old route, so a new gateway or
      // interface is refused until that entry has been recovered.
      if (r.Gateway != copy.Route.Gateway || r.Interface != copy.Route.Interface || r.Index != copy.Route.Index) {
        return Fail(Errorf("route %s requires cleanup before changing its gateway/interface", copy.Route.Prefix));
      }
      // Recorded, live and carrying our marker: already applied, which makes a repeated Apply
      // harmless. A recorded route that is missing or no longer ours falls to the error below and
      // needs Recover first.
      if (L && sameRouteIdentity(*L, r) && ownedBy(*L, state.Marker) && ownedBy(r, state.Marker)) continue;
      return Fail(Errorf("route %s has unresolved recovery state", copy.Route.Prefix));
    }
    if (!L) {
      changes.push_back(copy);
      continue;
    }
    // Routes skipped here and in the next two tests never enter the journal, so Recover will not
    // delete a route that was there before.
    if (preservesConnectedRoute(*L, copy)) continue;
    if (sameRouteIdentity(*L, copy.Route) && !L->Tagged) continue;
    // A protection route yields to an untagged route already holding the prefix, even through
    // another gateway.
    if (copy.Kind == kRouteKindProtection && !L->Tagged) continue;
    if (copy.Kind == kRouteKindVPN && !L->Tagged && !L->Interface.starts_with("utun")) {
      copy.Previous = *L;
      changes.push_back(copy);
      continue;
    }
    return Fail(Errorf("unowned route conflict: %s via %s on %s; inspect it before connecting", L->Prefix,
                       routeGatewayText(L->Gateway), L->Interface));
  }
  return changes;
}

// Reports only a journal that would grow too large. Load, list and planning failures return no
// error here because Apply meets and reports them itself. With alone set, the plan is measured
// against an empty journal.
Error routeJournal::CheckPlanSize(const std::vector<routeIntent>& plan, bool alone) const {
  routeJournalState state;
  if (!alone) {
    auto loaded = load();
    if (!loaded) return {};
    state = std::move(*loaded);
  }
  if (!backend) return {};
  // Every marker newMarker chooses is written with ten digits: any of them
  // stands for the one Apply will choose.
  if (state.Marker == 0) state.Marker = 0x40000000u;
  auto live = backend->List();
  if (!live) return {};
  auto changes = plannedChanges(state, plan, routeTableIndex(*live));
  if (!changes || changes->empty()) return {};
  state.Entries.insert(state.Entries.end(), std::make_move_iterator(changes->begin()),
                       std::make_move_iterator(changes->end()));
  return routeJournalSizeRefusal(state, translator);
}

Error routeJournal::Apply(const std::vector<routeIntent>& plan) {
  // Held from load to final check, and shared with Recover and withJournalLocked, so none of them
  // sees a journal or route table halfway through an apply.
  std::lock_guard hold(routeJournalMu());
  MonoTime start = std::chrono::steady_clock::now();
  auto loaded = load();
  if (!loaded) return loaded.error();
  routeJournalState state = std::move(*loaded);
  if (!backend) return noBackend();
  // An existing marker is reused: the journal holds one marker for all its entries, and a new one
  // would disown the routes added earlier.
  if (state.Marker == 0) {
    auto marker = newMarker();
    if (!marker) return marker.error();
    state.Marker = *marker;
  }
  auto live = backend->List();
  if (!live) return live.error();
  auto planned = plannedChanges(state, plan, routeTableIndex(*live));
  if (!planned) return planned.error();
  const std::vector<routeIntent>& changes = *planned;
  reportTiming("route_apply_preflight", start);
  // With nothing to change, no session is opened and the journal file is not rewritten.
  if (changes.empty()) return {};

  // Changes go through inUse, which may be the opened session's backend; the table is still read
  // through backend.
  routeBackendPtr inUse = backend;
  CloseOnReturn closer;
  if (auto* opener = dynamic_cast<routeApplyOpener*>(backend.get())) {
    auto session = opener->OpenApply();
    if (!session) return session.error();
    if (session->backend) inUse = session->backend;
    closer.close = session->close;
  }

  start = std::chrono::steady_clock::now();
  for (const auto& c : changes) state.Entries.push_back(c);
  // The one write before the routes change holds every entry the journal
  // gets in this apply with its final marker, tag and previous route: the
  // journal never grows past what is measured here.
  if (Error err = routeJournalSizeRefusal(state, translator)) return err;
  // Written first so that a crash at a later point leaves a record. Entries whose route was never
  // added do no harm: Recover finds the prefix empty or held by a route without our marker.
  if (Error err = writeNetworkStateText(path, encodeRouteJournal(state))) {
    return Errorf("save route intentions before changing networking: %w", err);
  }
  reportTiming("route_journal_pending", start);

  start = std::chrono::steady_clock::now();
  auto* batch = dynamic_cast<routeBatchAdd*>(inUse.get());
  for (size_t i = 0; i < changes.size();) {
    if (batch && !changes[i].Previous) {
      // A run of plain additions (the direct routes) goes at once.
      std::vector<ownedRoute> run;
      // The run ends at the first replacement. For additions A and B, replacement C and addition
      // D, A and B go together, C alone, then D as a run of one.
      for (size_t j = i; j < changes.size() && !changes[j].Previous; ++j) run.push_back(changes[j].Route);
      // AddEach reports the index of the route it failed on; the clamp keeps the error text inside
      // the run, which has at least one element here.
      size_t refused = 0;
      if (Error err = batch->AddEach(run, refused))
        return Errorf("add managed route %s: %w", run[std::min(refused, run.size() - 1)].Prefix, err);
      i += run.size();
      continue;
    }
    const auto& c = changes[i++];
    if (c.Previous) {
      // The table may have changed since the preflight, so the route is deleted only if it is
      // still the untagged one saved in Previous. Otherwise the journal would promise to restore
      // something else.
      auto now = backend->List();
      if (!now) return now.error();
      auto at = routeAt(*now, *c.Previous);
      if (!at) return at.error();
      if (!*at || !sameRouteIdentity(**at, *c.Previous) || (*at)->Tagged) {
        return Errorf("route changed before replacement: %s", c.Route.Prefix);
      }
      // The old route must go before the new one takes the prefix. If the Add then fails, the old
      // route is gone, but the journal already holds it for Recover.
      if (Error err = inUse->Delete(**at)) return err;
    }
    if (Error err = inUse->Add(c.Route)) return Errorf("add managed route %s: %w", c.Route.Prefix, err);
  }
  reportTiming("route_native_add", start);

  start = std::chrono::steady_clock::now();
  // A fresh read of the table decides success, not the results of the adds. A failure here undoes
  // nothing; the journal keeps the entries for Recover.
  auto after = backend->List();
  if (!after) return after.error();
  routeTableIndex verify(*after);
  for (const auto& c : changes) {
    auto got = verify.lookup(c.Route);
    if (!got) return got.error();
    if (!*got || !sameRouteIdentity(**got, c.Route) || !ownedBy(**got, state.Marker)) {
      return Errorf("route verification failed: %s", c.Route.Prefix);
    }
  }
  reportTiming("route_apply_verify", start);
  return {};
}

// An empty kinds list selects all entries. Failures on single routes are collected so the others
// are still tried, but any failure leaves the whole journal in place. Running it again is fine: a
// route already withdrawn is simply not found, and a restored predecessor counts as a foreign
// occupant.
Error routeJournal::Recover(const std::vector<std::string>& kinds) {
  std::lock_guard hold(routeJournalMu());
  auto loaded = load();
  if (!loaded) return loaded.error();
  routeJournalState state = std::move(*loaded);
  // A journal without entries is removed before the backend is required, so this works without
  // one.
  if (state.Entries.empty()) return removeNetworkState(path);
  if (!backend) return noBackend();

  routeBackendPtr inUse = backend;
  bool opened = false;
  CloseOnReturn closer;
  if (auto* opener = dynamic_cast<routeRecoveryOpener*>(backend.get())) {
    auto session = opener->OpenRecovery();
    if (!session) return session.error();
    if (session->backend) {
      inUse = session->backend;
      // Set only when the session brought its own backend; that is what calls for the full
      // readback at the end.
      opened = true;
    }
    closer.close = session->close;
  }

  auto selected = [&](const routeIntent& e) {
    if (kinds.empty()) return true;
    for (const auto& k : kinds)
      if (k == e.Kind) return true;
    return false;
  };

  // A lookup either answers (route or none), reports a non-fatal ambiguity,
  // or fails fatally, which ends Recover with the journal untouched.
  struct Lookup {
    std::optional<ownedRoute> route;
    Error ambiguity;
    Error fatal;
  };
  // Prefers a query for the single route where the backend offers one, otherwise lists the table
  // and picks from it. Only the second way can report an ambiguity.
  auto lookup = [&](const ownedRoute& r) -> Lookup {
    if (auto* exact = dynamic_cast<exactRouteLookup*>(inUse.get())) {
      auto got = exact->Lookup(r);
      if (!got) return {std::nullopt, {}, got.error()};
      return {*got, {}, {}};
    }
    auto all = inUse->List();
    if (!all) return {std::nullopt, {}, all.error()};
    auto at = routeAt(*all, r);
    if (!at) return {std::nullopt, at.error(), {}};
    return {*at, {}, {}};
  };

  std::vector<Error> errors;
  std::vector<ownedRoute> restored;
  // Runs from newest to oldest, so later changes are undone before the ones they were made on top
  // of.
  for (auto it = state.Entries.rbegin(); it != state.Entries.rend(); ++it) {
    const routeIntent& entry = *it;
    if (!selected(entry)) continue;
    Lookup found = lookup(entry.Route);
    if (found.fatal) return found.fatal;
    if (found.ambiguity) {
      errors.push_back(found.ambiguity);
      continue;
    }
    std::optional<ownedRoute> occupant = found.route;
    if (occupant && ownedBy(*occupant, state.Marker)) {
      // Our marker on a route with a different identity means it was altered after the apply. It
      // is left in place and reported rather than deleted.
      if (!sameRouteIdentity(*occupant, entry.Route)) {
        errors.push_back(Errorf("owned route identity changed: %s", entry.Route.Prefix));
        continue;
      }
      if (Error err = inUse->Delete(*occupant)) {
        errors.push_back(err);
        continue;
      }
      // A successful Delete is not taken as proof. If another route now holds the prefix, it
      // becomes the occupant and blocks the restore of Previous.
      Lookup again = lookup(entry.Route);
      if (again.fatal) return again.fatal;
      if (again.ambiguity) {
        errors.push_back(again.ambiguity);
        continue;
      }
      if (again.route && ownedBy(*again.route, state.Marker)) {
        errors.push_back(Errorf("owned route remains after delete: %s", entry.Route.Prefix));
        continue;
      }
      occupant = again.route;
    }
    // Whatever holds the prefix now is not ours: leave it and its
    // predecessor alone.
    if (occupant || !entry.Previous) continue;

    ownedRoute previous = *entry.Previous;
    // For the default route the hook may replace the recorded predecessor; the add, the check and
    // the final readback then all use the rebuilt route. Without the hook the recorded one is
    // added unchanged.
    if (previous.Prefix == kDefaultRoutePrefix && restoreDefault) {
      auto rebuilt = restoreDefault(previous);
      if (!rebuilt) {
        errors.push_back(rebuilt.error());
        continue;
      }
      previous = *rebuilt;
    }
    if (Error err = inUse->Add(previous)) {
      errors.push_back(Errorf("restore previous route %s: %w", previous.Prefix, err));
      continue;
    }
    Lookup check = lookup(previous);
    if (check.fatal) return check.fatal;
    if (check.ambiguity) {
      errors.push_back(check.ambiguity);
      continue;
    }
    if (!check.route || !sameRouteIdentity(*check.route, previous)) {
      errors.push_back(Errorf("restored route verification failed: %s", previous.Prefix));
      continue;
    }
    restored.push_back(previous);
  }

  if (opened) {
    auto all = inUse->List();
    if (!all) {
      errors.push_back(Errorf("final route recovery readback: %w", all.error()));
    } else {
      // Grouped by prefix so each check looks at a few routes instead of the whole table. Scoped
      // routes are left out because managed routes are unscoped.
      std::map<std::string, std::vector<ownedRoute>> unscoped;
      for (const auto& r : *all)
        if (!r.Scoped) unscoped[r.Prefix].push_back(r);
      for (const auto& entry : state.Entries) {
        if (!selected(entry)) continue;
        auto at = routeAt(unscoped[entry.Route.Prefix], entry.Route);
        if (!at) {
          errors.push_back(at.error());
        } else if (*at && ownedBy(**at, state.Marker)) {
          errors.push_back(Errorf("owned route remains in final readback: %s", entry.Route.Prefix));
        }
      }
      // A restored route was verified right after its add, but later steps of the loop may have
      // disturbed it, so it is compared once more.
      for (const auto& r : restored) {
        auto at = routeAt(unscoped[r.Prefix], r);
        if (!at) {
          errors.push_back(at.error());
        } else if (!*at || !sameRouteIdentity(**at, r)) {
          errors.push_back(Errorf("restored route changed before final readback: %s", r.Prefix));
        }
      }
    }
  }

  if (!errors.empty()) return Error::Join(std::move(errors));

  // Entries of other kinds stay. Recovering only "vpn" from vpn, server and vpn leaves the server
  // entry, under the same marker, so it can still be recognised later.
  std::vector<routeIntent> remaining;
  for (const auto& e : state.Entries)
    if (!selected(e)) remaining.push_back(e);
  // Removing the file, not writing an empty one, is what tells journalPresent, and through it
  // ClearBaseline, that no owned route is left on record.
  if (remaining.empty()) return removeNetworkState(path);
  state.Entries = std::move(remaining);
  return writeNetworkStateText(path, encodeRouteJournal(state));
}

}  // namespace tessaro
