// The dry run behind the window's repair action: what a repair would do
// about owned routes, DNS and the default route, as lines of text, with
// nothing changed.
#include "base/process_state.h"
#include "hostnet/ip_text.h"
#include "hostnet/network_recovery.h"
#include "runtime/format.h"

namespace tessaro {

NetworkRecoveryManager::PreviewResult NetworkRecoveryManager::PreviewResidualRepair() {
  PreviewResult out;
  NetworkManager* nm = manager();
  if (!client || !nm) return out;
  auto fail = [&](Error err) {
    out.err = std::move(err);
    return out;
  };
  // A line in the session's language; `addFixed`, one whose text stays
  // English there, the window still getting it in each of its languages.
  auto add = [&](std::string_view key, const auto&... args) {
    out.lines.push_back(text(key, args...));
    out.texts.push_back(bilingualText(key, args...));
  };
  auto addFixed = [&](std::string_view key, const auto&... args) {
    out.texts.push_back(bilingualText(key, args...));
    out.lines.push_back(out.texts.back().English);
  };

  auto journal = loadRouteJournal();
  if (!journal && errorIs(journal.error(), ErrUnreadableNetworkState)) {
    // The repair keeps such a journal aside and goes on without it.
    addFixed("network.repair_preview_unreadable_journal", journal.error());
    journal = std::vector<RecoveryRouteEntry>{};
  }
  if (!journal) return fail(journal.error());
  for (const auto& e : *journal)
    addFixed("network.repair_preview_check_owned_route", e.Kind, e.Route.Prefix, e.Route.Gateway, e.Route.Interface);
  if (Error err = checkLegacyRouteConflicts()) return fail(err);

  NetworkManager::SourcedDNS dns = nm->GetCurrentSystemDNSWithSource();
  if (dns.err) {
    add("client.repair_network_dry_run_dns_unknown", dns.err);
  } else if (dns.servers.empty()) {
    add("client.repair_network_dry_run_dns_empty");
  } else {
    if (dns.source.empty()) {
      out.lines.push_back(text("client.repair_network_dry_run_dns_current", text("client.dns_source_live"), dns.servers));
      out.texts.push_back(bilingualTextWith([&](const Translator& t) {
        return t.Translate("client.repair_network_dry_run_dns_current", t.Translate("client.dns_source_live"),
                           dns.servers);
      }));
    } else {
      add("client.repair_network_dry_run_dns_current", dns.source, dns.servers);
    }
  }
  add("client.repair_network_dry_run_dns_cleanup_darwin");

  auto device = client->getStartupDefaultRouteInterface();
  if (device && !device->empty() && !device->starts_with("utun")) {
    PhysicalGateway gw = client->detectStartupPhysicalGateway();
    if (gw.router.empty() || gw.interfaceName.empty())
      return fail(Error::New("physical gateway unavailable; cannot verify default route"));
    if (Error err = verifyPhysicalDefaultRoute(gw.router, gw.interfaceName)) return fail(err);
    add("client.repair_network_dry_run_route_healthy", *device);
    return out;
  }
  if (device && device->starts_with("utun") && !routeJournalPresent())
    return fail(Errorf("unowned VPN default route on %s; automatic deletion is unsafe", *device));
  if (!device) add("client.repair_network_dry_run_route_status_unknown", device.error());
  PhysicalGateway gw = client->detectStartupPhysicalGateway();
  if (gw.router.empty()) {
    // An error that keeps its key, so that the window shows it in its language.
    const Translator* t = client->recoveryTranslator();
    return fail(t ? t->errorf("client.startup_no_gateway_detected", {})
                  : Error::New(text("client.startup_no_gateway_detected")));
  }
  add("client.repair_network_dry_run_route_repair", gw.router, gw.interfaceName);
  return out;
}

}  // namespace tessaro
