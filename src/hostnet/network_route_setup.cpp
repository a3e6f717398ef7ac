// Route set-up entry points and the probes of the host's routing table:
// whether routes are installed at all, whether the default route still leads
// into the tunnel, the physical default gateway, and the server address.
#include <sys/socket.h>

#include <arpa/inet.h>

#include <cerrno>

#include "hostnet/ip_text.h"
#include "hostnet/network.h"
#include "hostnet/tool_text.h"
#include "platform/mac_tools.h"
#include "runtime/format.h"
#include "runtime/ipv4.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

// A dotted IPv4 address from its plain or IPv4-mapped IPv6 text.
std::optional<std::string> dottedIPv4(const std::string& text) {
  // Plain dotted text is tried first. An IPv4-mapped form, written with the "::ffff:" prefix,
  // carries the IPv4 address in its last four bytes, hence the offset 12 below. Other IPv6 text
  // and names such as "link#5" give nullopt, which lets callers use this as a filter on table
  // fields.
  if (auto a = IPv4Addr::parse(text)) return a->toString();
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

bool tunnelDevice(std::string_view name) {
  return name.starts_with("utun") || name.starts_with("tun") || name.starts_with("tap");
}

// Given to the resolver as its limit and also compared with the measured time afterwards.
constexpr Duration kServerResolveLimit = std::chrono::seconds(10);

}  // namespace

Error NetworkManager::SetupRoutes() {
  if (config && installsManagedRoutes(config->ExcludeRoutes)) {
    // The same mutex guards set-up, the route check and rebuildManagedRoutes, so two of them never
    // change the routes and their journal at once.
    std::lock_guard serial(routeRebuildMu_);
    return setupManagedDarwinRoutes();
  }
  logKey(LevelDebug, "skipping_set_default_route");
  return {};
}

// Applies to a full tunnel only. A default route that still leads into the tunnel ends the check;
// otherwise all owned routes are recovered and installed again.
Error NetworkManager::CheckAndRestoreRoutes() {
  if (!config || !config->SetDefaultRoute) return {};
  // Taken before the table is read, so a set-up or rebuild in progress is not mistaken for a lost
  // route.
  std::lock_guard serial(routeRebuildMu_);
  logKey(LevelDebug, "checking_default_route_reset");
  auto status = checkDefaultRouteStatusMacOS();
  if (!status) {
    // A table that could not be read says nothing about the route, so the error is returned and no
    // rebuild is started.
    const Error& err = status.error();
    logKey(LevelWarn, "route_check_failed_header");
    logKey(LevelWarn, "route_check_default_status_failed", err);
    logKey(LevelDebug, "possible_reasons");
    logKey(LevelDebug, "reason_system_command_failed", err);
    logKey(LevelDebug, "reason_network_interface_state", err);
    logKey(LevelDebug, "reason_insufficient_permissions");
    logKey(LevelDebug, "suggest_check_system_network");
    logKey(LevelDebug, "alert_separator");
    return err;
  }
  if (*status) {
    logKey(LevelDebug, "vpn_route_ok");
    return {};
  }
  logKey(LevelWarn, "route_monitor_alert_header");
  logKey(LevelWarn, "default_route_reset_detected");
  for (const char* key : {"possible_reasons", "reason_wakeup_from_sleep", "reason_network_interface_change",
                          "reason_system_network_manager_intervene", "reason_other_vpn_conflict",
                          "auto_restoring_vpn_routes", "alert_separator"})
    logKey(LevelDebug, key);
  // The Locked variant is required here: rebuildManagedRoutes would take the mutex this method
  // already holds.
  if (Error err = rebuildManagedRoutesLocked()) {
    logKey(LevelError, "route_check_failed_header");
    logKey(LevelError, "restore_network_config_failed", err);
    logKey(LevelError, "suggest_manual_check_network");
    logText(LevelError, "%s", "*** *** *** *** *** ***");
    return err;
  }
  logKey(LevelDebug, "route_recovery_completed");
  return {};
}

// One default route into the tunnel is enough for true, even beside others, since the physical
// network may keep its own default row.
Result<bool> NetworkManager::checkDefaultRouteStatusMacOS() {
  CommandOutput r = runDirectCommand(mactools::kNetstat, {"-rn", "-f", "inet"});
  if (r.err) return Fail(Error::WithCauses(text("network.get_route_table_failed_fmt", r.err), {r.err}));
  bool sawTunnel = false;
  bool sawOther = false;
  for (const auto& line : text::lines(r.output)) {
    auto f = text::fields(line);
    if (f.size() < 2 || (f[0] != "default" && f[0] != "0.0.0.0")) continue;
    const std::string& destination = f[0];
    const std::string& gateway = f[1];
    // The interface column depends on the table's layout: a row of six or more fields has it
    // sixth, a row of four or five has it fourth. "default", a gateway, "UGScg", "en0" therefore
    // gives "en0". Shorter rows give an empty name.
    std::string iface = f.size() >= 6 ? f[5] : f.size() >= 4 ? f[3] : "";
    logKey(LevelDebug, "found_default_route", destination, gateway, iface);
    // The empty checks matter: a short row has an empty interface name, which would equal an unset
    // tunName and pass for the tunnel.
    bool tunnel = (config && !config->RemoteIP.empty() && gateway == config->RemoteIP) ||
                  (!tunName.empty() && iface == tunName) || gateway.starts_with("utun") || iface.starts_with("utun");
    if (tunnel) {
      sawTunnel = true;
      logKey(LevelDebug, "detected_vpn_default_route", destination, gateway, iface);
    } else {
      sawOther = true;
      logKey(LevelDebug, "detected_other_default_route", destination, gateway, iface);
    }
  }
  if (sawTunnel) {
    logKey(LevelDebug, "vpn_default_route_ok");
    return true;
  }
  // Also reached when the table holds no default route at all; the hint about sleep or a network
  // change is logged only if another one was seen.
  logKey(LevelWarn, "default_route_anomaly_header");
  logKey(LevelWarn, "only_non_vpn_default_route");
  if (sawOther) logKey(LevelWarn, "happens_after_sleep_or_network_change");
  logKey(LevelWarn, "vpn_traffic_may_not_route");
  logKey(LevelWarn, "alert_separator");
  return false;
}

// The netstat table is consulted only when the route command ran but showed no IPv4 gateway. If
// the route command itself fails, its error is returned at once.
Result<std::string> NetworkManager::getDefaultGateway() {
  CommandOutput r = runDirectCommand(mactools::kRoute, {"-n", "get", "default"});
  if (r.err) return Fail(r.err);
  for (const auto& line : text::lines(r.output)) {
    if (line.find("gateway:") == std::string::npos) continue;
    auto f = text::fields(line);
    if (f.size() < 2) continue;
    // A gateway that is not an IPv4 address, such as a link name, is passed over and the search
    // goes on.
    if (auto addr = dottedIPv4(f.back())) return *addr;
  }
  CommandOutput ns = runDirectCommand(mactools::kNetstat, {"-rn", "-f", "inet"});
  if (ns.err) {
    logKey(LevelDebug, "network.netstat_fallback_failed", ns.err);
    return Fail(Error::New(text("network.no_default_gateway_found")));
  }
  for (const auto& line : text::lines(ns.output)) {
    if (!tooltext::trim(line).starts_with("default")) continue;
    auto f = text::fields(line);
    // Takes the first IPv4 address after the destination. A default row that names only a link has
    // none, so the next default row is tried.
    for (size_t i = 1; i < f.size(); ++i)
      if (auto addr = dottedIPv4(f[i])) return *addr;
  }
  return Fail(Error::New(text("network.no_default_gateway_found")));
}

// Combines two separate queries, gateway and interface, and succeeds only when the default route
// leaves by a device that is not a tunnel. Otherwise the tunnel's peer could be taken for the
// physical router.
Result<NetworkManager::PhysicalGateway> NetworkManager::getPhysicalDefaultGateway() {
  auto gateway = getDefaultGateway();
  if (!gateway) return Fail(gateway.error());
  if (tooltext::trim(*gateway).empty()) return Fail(Error::New("default gateway is empty"));
  auto iface = getDefaultRouteInterface();
  if (!iface) return Fail(iface.error());
  if (iface->empty()) return Fail(Error::New("default route interface is empty"));
  if (tunnelDevice(*iface)) return Fail(Errorf("default route still points to vpn interface %s", *iface));
  return PhysicalGateway{*gateway, *iface};
}

Result<std::string> NetworkManager::waitForPhysicalDefaultGateway(Duration timeout, Duration poll) {
  // Zero or negative arguments fall back to 15 seconds and 500 milliseconds; a zero poll would
  // otherwise probe without a pause.
  if (timeout <= Duration::zero()) timeout = std::chrono::seconds(15);
  if (poll <= Duration::zero()) poll = std::chrono::milliseconds(500);
  logKey(LevelDebug, "network.waiting_for_network_ready", timeout);
  MonoTime deadline = now() + timeout;
  for (;;) {
    auto found = getPhysicalDefaultGateway();
    if (found) {
      if (found->interfaceName.empty()) logKey(LevelDebug, "network.network_ready_gateway", found->gateway);
      else logKey(LevelDebug, "network.network_ready_gateway_interface", found->gateway, found->interfaceName);
      return found->gateway;
    }
    // Tested after the probe, so there is at least one, and the caller gets the latest probe's
    // error as the reason. The call may outlast the timeout by a pause and a probe.
    if (now() > deadline) return Fail(found.error());
    pause(poll);
  }
}

Result<std::string> NetworkManager::resolveServerIP() {
  const std::string host = config ? config->ServerHost : std::string();
  if (parsesAsIP(host)) return host;
  // Set-up stores the address it used here, so a rebuild keeps the same server and needs no name
  // lookup while the routes are down.
  if (parsesAsIP(resolvedServerIP)) {
    logKey(LevelDebug, "network.reuse_resolved_ip", resolvedServerIP);
    return resolvedServerIP;
  }
  MonoTime start = now();
  Result<std::vector<std::string>> answer = serverResolver_->resolve(host, kServerResolveLimit);
  // An answer that arrives after the full 10 seconds is treated as a timeout too, even if it holds
  // addresses.
  if ((!answer && answer.error().errnum() == ETIMEDOUT) || now() - start >= kServerResolveLimit) {
    return Fail(Error::New(text("network.server_route_resolve_timeout", host, kServerResolveLimit)));
  }
  if (!answer) return Fail(Error::WithCauses(text("network.resolve_domain_failed", host, answer.error()), {answer.error()}));
  if (answer->empty()) return Fail(Error::New(text("network.domain_no_ip", host)));
  // IPv4 is preferred wherever it stands in the answer; with an IPv6 address first and an IPv4 one
  // second, the second is returned. Only an answer without IPv4 gives its first entry.
  for (const auto& a : *answer)
    if (IPv4Addr::parse(a)) return a;
  return answer->front();
}

}  // namespace tessaro
