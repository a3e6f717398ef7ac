// The dry run behind the window's repair action: what a repair would do
// about owned routes, DNS and the default route, as lines of text, with
// nothing changed.
#include "base/process_state.h"
#include "hostnet/ip_text.h"
#include "hostnet/network_recovery.h"
#include "runtime/format.h"

namespace tessaro {

// Follows the order of repairResidualState (journal, legacy conflicts, DNS, default route) but
// only reads. Without a client or manager the result is empty and carries no error.
NetworkRecoveryManager::PreviewResult NetworkRecoveryManager::PreviewResidualRepair() {
  PreviewResult out;
  NetworkManager* nm = manager();
  if (!client || !nm) return out;
  // Lines gathered before the failure stay in the result, so the caller gets both the partial plan
  // and the reason it stopped.
  auto fail = [&](Error err) {
    out.err = std::move(err);
    return out;
  };

  auto journal = loadRouteJournal();
  if (!journal && errorIs(journal.error(), ErrUnreadableNetworkState)) {
    // The repair keeps such a journal aside and goes on without it.
    out.lines.push_back(Sprintf("Keep the unreadable owned-route journal aside (%v); the routes it recorded cannot be "
                                "restored",
                                journal.error()));
    // An empty journal stands in for the unreadable one, so the remaining checks still run. Other
    // load errors end the preview on the next line.
    journal = std::vector<RecoveryRouteEntry>{};
  }
  if (!journal) return fail(journal.error());
  for (const auto& e : *journal)
    out.lines.push_back(
        Sprintf("Check owned %s route %s via %s on %s; delete only if its recorded marker and interface still match",
                e.Kind, e.Route.Prefix, e.Route.Gateway, e.Route.Interface));
  if (Error err = checkLegacyRouteConflicts()) return fail(err);

  // A failed DNS read becomes a line of text rather than an error, and the default route is still
  // examined.
  NetworkManager::SourcedDNS dns = nm->GetCurrentSystemDNSWithSource();
  if (dns.err) {
    out.lines.push_back(text("client.repair_network_dry_run_dns_unknown", dns.err));
  } else if (dns.servers.empty()) {
    out.lines.push_back(text("client.repair_network_dry_run_dns_empty"));
  } else {
    std::string source = dns.source.empty() ? text("client.dns_source_live") : dns.source;
    out.lines.push_back(text("client.repair_network_dry_run_dns_current", source, dns.servers));
  }
  out.lines.push_back(text("client.repair_network_dry_run_dns_cleanup_darwin"));

  auto device = client->getStartupDefaultRouteInterface();
  // A default route outside utun passes only if both its gateway and its interface match the
  // detected physical network. A default on en0 through another router than the detected one ends
  // in an error, not in "healthy".
  if (device && !device->empty() && !device->starts_with("utun")) {
    PhysicalGateway gw = client->detectStartupPhysicalGateway();
    if (gw.router.empty() || gw.interfaceName.empty())
      return fail(Error::New("physical gateway unavailable; cannot verify default route"));
    if (Error err = verifyPhysicalDefaultRoute(gw.router, gw.interfaceName)) return fail(err);
    out.lines.push_back(text("client.repair_network_dry_run_route_healthy", *device));
    return out;
  }
  // A utun default route with no journal has no evidence of ownership, so the preview refuses.
  // With a journal present it goes on to the repair line.
  if (device && device->starts_with("utun") && !routeJournalPresent())
    return fail(Errorf("unowned VPN default route on %s; automatic deletion is unsafe", *device));
  if (!device) out.lines.push_back(text("client.repair_network_dry_run_route_status_unknown", device.error()));
  // Reached when the lookup failed, when there is no default device, or when a utun default has a
  // journal. Each case needs a physical gateway to name in the repair line.
  PhysicalGateway gw = client->detectStartupPhysicalGateway();
  if (gw.router.empty()) return fail(Error::New(text("client.startup_no_gateway_detected")));
  out.lines.push_back(text("client.repair_network_dry_run_route_repair", gw.router, gw.interfaceName));
  return out;
}

}  // namespace tessaro
