// The network set-up after PPP: the tun device and the relay, then the host
// (baseline, domestic DNS upstreams, owned routes, the local DNS proxy and
// the service DNS), ending in "connected" and the route monitor. Every step
// that can outlive the connection it serves checks first that the
// connection is still the live one.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "dns/dns_proxy.h"
#include "dns/dns_shared.h"
#include "dns/ip_country.h"
#include "hostnet/network_timing.h"
#include "hostnet/route_monitor.h"
#include "runtime/host_port.h"
#include "runtime/ipv4.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/data_relay.h"
#include "tunnel/dataplane/utun.h"
#include "tunnel/ppp_session.h"
#include "tunnel/route_plan_check.h"

namespace tessaro {

namespace {

// Turns a finished PPP negotiation into a working host network in one fixed sequence. The steps
// pass their results through the session's config: negotiated addresses, the chosen DNS list and
// the domestic upstreams are written there and read by later steps, so their order matters.
// Between slow steps ensureNetworkSetupActive compares the engine being served with the session's
// current one, and an early return leaves what was already published in the session. The
// host-routed path and the advanced and userspace paths meet again in finishNetworkConfiguration,
// which reports "connected".
MonoTime realNow() { return std::chrono::steady_clock::now(); }

// Applies when the configuration gives no positive MTU; a configured value is used instead, capped
// at kRelayMaxPacket.
constexpr int kDefaultSetupMTU = 1400;

// The address the peer negotiated wins; the configured text is only the fallback for a peer that
// left its address unsaid. Since the set-up writes the result back to config, a later set-up can
// fall back on the address an earlier one stored. Unparsable or blank text gives no address.
std::optional<IPv4Addr> effectivePPPRemoteIP(const PPPManager* ppp, const Config* config) {
  if (ppp) {
    if (auto remote = ppp->GetRemoteIP()) return remote;
  }
  if (!config) return std::nullopt;
  std::string text = config->RemoteIP;
  // For blank text this erases everything. The next line then gets npos + 1, which wraps to 0 and
  // is a valid position in an empty string, so nothing throws.
  text.erase(0, text.find_first_not_of(" \t\r\n"));
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  auto parsed = IPv4Addr::parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool isLoopbackText(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Closes a device that failed before it was published. A device that does
// not close is handed to the session so that the teardown closes it later.
Error closeUnpublishedTun(Harborline& s, const std::shared_ptr<TunInterface>& tun, Error cause) {
  if (!tun) return cause;
  if (Error err = tun->Close()) {
    std::unique_lock lock(s.mutex);
    // A device the session already holds is not replaced.
    if (!s.tunInterface) s.tunInterface = tun;
    return Error::Join({cause, Errorf("close setup TUN: %w", err)});
  }
  return cause;
}

}  // namespace

void Harborline::logNetworkSetupTiming(std::string_view stage, MonoTime start) {
  // A stage name that isNetworkSetupTimingStage does not know is dropped silently, so a new stage
  // has to be made known there as well.
  if (!isNetworkSetupTimingStage(stage)) return;
  logTrace(LevelInfo, "NET", kNetworkSetupTimingFormat, std::string(stage), timingElapsedMs(realNow() - start));
}

// Comparing the engine pointers catches a reconnect: the session may be connected again, but with
// another engine, and the old set-up must then stop. The answer is true only for the moment it is
// given, which is why callers ask again around each slow step.
Error Harborline::ensureNetworkSetupActive(const PppEnginePtr& ppp) {
  if (!ppp || ppp->isStopped() || !IsConnected() || getPPPManager() != ppp) return errConnectionClosing;
  return {};
}

// Returns a shared copy taken under the lock, so the proxy stays alive for the caller even if the
// session drops it meanwhile.
std::shared_ptr<DnsProxy> Harborline::getDNSProxy() const {
  std::shared_lock lock(mutex);
  return dnsProxy;
}

Error Harborline::validateDNSProxySystemDNS(const DnsProxy* proxy) const {
  if (!proxy) return {};
  const std::string port = proxy->GetListenPort();
  const std::string host = proxy->GetListenAddr();
  if (port == "53" || !isLoopbackText(host)) return {};
  return Errorf("dns proxy bound to loopback %s on non-standard port %s", host, port);
}

namespace {

class SessionNetworkSetup : public NetworkSetup {
 public:
  Error configure(Harborline& session, const PppEnginePtr& ppp) override {
    return session.setupNetworkConfiguration(ppp);
  }
};

}  // namespace

std::shared_ptr<NetworkSetup> hostNetworkSetup() { return std::make_shared<SessionNetworkSetup>(); }

// Until the device is published, a failed liveness check closes it here. After that an error
// return undoes nothing: device, relay, routes and proxy stay with the session for the caller's
// teardown.
Error Harborline::setupNetworkConfiguration(const PppEnginePtr& ppp) {
  const MonoTime total = realNow();
  // The destructor logs the total on every way out, failed set-ups included.
  struct TotalTiming {
    Harborline& s;
    MonoTime start;
    ~TotalTiming() { s.logNetworkSetupTiming("network_setup_total", start); }
  } totalTiming{*this, total};

  setCoreState("configuring_network", "Configuring VPN network");
  logKey(LevelInfo, "NET", "configuring_vpn_network");
  if (Error e = ensureNetworkSetupActive(ppp)) return e;
  if (!config) return Error::New("network set-up requires a configuration");

  PPPManager* manager = pppManagerOf(ppp);
  if (!manager) return Error::New("network set-up requires the PPP engine's negotiated addresses");
  const std::optional<IPv4Addr> local = manager->GetLocalIP();
  const std::optional<IPv4Addr> remote = effectivePPPRemoteIP(manager, config);
  // Later steps read these as text from config, the DNS proxy's bind address among them. An
  // address that was not negotiated leaves the earlier text in place.
  if (local) config->LocalIP = local->toString();
  if (remote) config->RemoteIP = remote->toString();

  // Taken once per session, because config->DNS is overwritten just below and again by the DNS
  // proxy. Without the saved copy a second set-up would mistake the last VPN servers, or the
  // proxy's own address, for the user's list.
  if (!configuredDNSCaptured) {
    configuredDNS = config->DNS;
    configuredDNSCaptured = true;
  }
  std::vector<std::string> negotiated;
  for (const auto& a : manager->GetDNSServers()) negotiated.push_back(a.toString());
  VPNDNSSelection selection = selectVPNDNSServers(configuredDNS, config->OverrideServerDNS, negotiated);
  config->DNS = selection.servers;
  logWithLevel(LevelDebug, "NET", "VPN DNS source=%s servers=%v", selection.source, selection.servers);

  // The device: created, configured, then published to the data path.
  std::string name = config->TunInterface;
  // macOS tunnel devices are named utun with a number, so the generic "tun0" is treated like no
  // name at all. Later steps use tun->GetName(), not this text.
  if (name.empty() || name == "tun0") name = "utun";
  std::shared_ptr<TunInterface> tun;
  {
    const MonoTime t = realNow();
    // The log callback holds the session by plain pointer, so the device must not log after the
    // session is gone.
    tun = std::make_shared<TunInterface>(
        name, 1450, [this](const std::string& line) { logWithLevel(LevelDebug, "TUN", "%s", line); },
        TunInterfaceDeps{.host = host});
    Error err = tun->Create();
    // Logged before the error is looked at, so a failed creation leaves a timing too. The
    // advanced, DNS and cache-flush steps below do the same.
    logNetworkSetupTiming("tun_create", t);
    if (err) return trError("create_tun_interface_failed", {err}, err);
  }
  // Nobody else knows the device yet, so an early return has to close it here or it would be left
  // behind.
  if (Error e = ensureNetworkSetupActive(ppp)) return closeUnpublishedTun(*this, tun, e);
  {
    const MonoTime t = realNow();
    int mtu = config->MTU > 0 ? static_cast<int>(config->MTU) : kDefaultSetupMTU;
    // The relay drops a longer packet: with a larger MTU the host would send
    // packets that never reach the tunnel.
    if (mtu > static_cast<int>(kRelayMaxPacket)) {
      logEnglishKey(LevelWarn, "NET", "client.mtu_above_relay_packet", mtu, kRelayMaxPacket, kRelayMaxPacket);
      mtu = static_cast<int>(kRelayMaxPacket);
    }
    // A failure here is only logged and the set-up goes on with the device as it is.
    if (Error err = tun->configureNativeTun(local, remote, mtu))
      logKey(LevelWarn, "NET", "network.tun_interface_config_failed", err);
    logNetworkSetupTiming("tun_configure", t);
  }
  if (Error e = ensureNetworkSetupActive(ppp)) return closeUnpublishedTun(*this, tun, e);
  // From here on the early returns no longer close the device.
  publishConfiguredTUN(ppp, tun);
  logEnglishKey(LevelDebug, "NET", "client.tun_interface_addresses", tun->GetName(), config->LocalIP, config->RemoteIP);
  // The VPN's name servers are its service's, scoped to the tunnel's
  // interface: the Mac asks them through it whatever the routes say (a
  // split tunnel has no route to them). They go with the interface.
  host->names().scope(tun->GetName(), selection.servers);

  auto relay = NewDataRelay(tun, *this, false, [this](const std::string& line) {
    logWithLevel(LevelDebug, "TUN", "%s", line);
  });
  if (Error err = relay->Start()) return trError("data_relay_start_failed", {err}, err);
  {
    std::unique_lock lock(mutex);
    // Stored before the next liveness check, so that an early return there leaves the running
    // relay where the session can find and stop it. A relay that failed to start is never stored.
    dataRelay = relay;
  }
  if (Error e = ensureNetworkSetupActive(ppp)) return e;

  // Without host-managed routes the baseline, route, proxy and service DNS steps are all skipped,
  // and the set-up goes straight to its common end.
  if (!sessionManagesHostRoutes(*config)) {
    if (advancedModeEnabled(*config)) {
      // The advanced managers own the routes now; the host's own routes and
      // DNS are left as they are.
      const MonoTime t = realNow();
      Error err = startAdvancedNetwork(ppp);
      logNetworkSetupTiming("advanced_activate", t);
      if (err) return err;
    } else {
      logWithLevel(LevelWarn, "NET", "%s", std::string("client.userspace_routing_enabled_skip_system_routes"));
    }
    return finishNetworkConfiguration(ppp, tun);
  }
  if (Error e = ensureNetworkSetupActive(ppp)) return e;
  {
    const MonoTime t = realNow();
    // Has to come before the first route or DNS change: a later capture would record the session's
    // own changes as the state to restore. Failing here ends the set-up while the host's routes
    // and service DNS are still untouched.
    if (Error err = hostNetwork->captureBaseline())
      return Errorf("save network recovery evidence before setup: %w", err);
    logNetworkSetupTiming("baseline_capture", t);
  }
  // The route recovery reads this name too, to probe the interface and bring it up.
  networkManager->tunName = tun->GetName();
  logEnglishKey(LevelDebug, "NET", "client.network_manager_tun_name", tun->GetName());
  // The server route leads to the address this connection reached; a new
  // lookup of the name could fail (a server found only through the
  // fallback name servers) or answer another address.
  if (!resolvedServerIP.empty()) networkManager->resolvedServerIP = resolvedServerIP;

  {
    const MonoTime t = realNow();
    // Runs before SetupDNS, while the system's DNS list can still be the physical network's own.
    // Its upstreams also decide the direct routes added below.
    refreshDNSProxyLocalUpstreamsForOS("darwin");
    if (!config->PhysicalInterface.empty()) {
      // With an interface chosen by the user, a missing profile or a failed binding ends the
      // set-up. With a detected interface the same trouble only costs the pinning and is logged.
      auto profile = detectCurrentPhysicalProfile();
      if (!profile) return profile.error();
      if (Error err = networkManager->bindSelectedPhysicalDNS(*profile)) return err;
    } else if (config->DnsProxyConfig.Enabled) {
      pinDomesticUpstreamNamesToDetectedInterface();
    }
    logNetworkSetupTiming("dns_upstreams", t);
  }
  // Must be in ExcludeRoutes before SetupRoutes runs, or queries to the domestic servers could be
  // drawn into the tunnel. The address is logged first because the push moves it away.
  for (auto& ip : domesticUpstreamDirectRoutes(*config)) {
    logEnglishKey(LevelDebug, "NET", "client.cn_dns_upstream_pre_added", ip);
    config->ExcludeRoutes.push_back(std::move(ip));
  }

  {
    std::unique_lock lock(mutex);
    // Set before the first route changes, so that a SetupRoutes failing half-way leaves the
    // session already marked as configured.
    networkConfigured = true;
  }
  if (Error err = networkManager->SetupRoutes()) return trError("setup_routes_failed", {err}, err);
  if (Error e = ensureNetworkSetupActive(ppp)) return e;

  if (config->DnsProxyConfig.Enabled) {
    const MonoTime t = realNow();
    // Precedes SetupDNS so that config->DNS names the proxy, and the proxy already listens, when
    // the service DNS is changed.
    if (Error err = startDNSProxyForSetup()) return err;
    if (Error e = ensureNetworkSetupActive(ppp)) return e;
    logNetworkSetupTiming("dns_proxy_start", t);
  }

  if (Error e = ensureNetworkSetupActive(ppp)) return e;
  {
    const MonoTime t = realNow();
    Error err = networkManager->SetupDNS();
    logNetworkSetupTiming("dns_setup", t);
    if (err) return trError("setup_dns_failed", {err}, err);
  }

  if (Error e = ensureNetworkSetupActive(ppp)) return e;
  {
    logDebugKey("NET", "clearing_dns_cache");
    const MonoTime t = realNow();
    // Answers cached before the change came from the old servers. A failed flush is only warned
    // about, since they expire by themselves.
    Error err = flushDNSCache();
    logNetworkSetupTiming("dns_cache_flush", t);
    if (err) logKey(LevelWarn, "NET", "client.clear_dns_cache_failed", err);
    else logDebugKey("NET", "dns_cache_clear_completed");
  }
  return finishNetworkConfiguration(ppp, tun);
}

// Starts the local DNS proxy (or re-binds the one an earlier set-up of this
// session left registered) and points `dns` at it. A proxy that cannot start
// is not fatal: the host keeps the VPN's DNS servers.
Error Harborline::startDNSProxyForSetup() {
  if (auto existing = getDNSProxy(); existing && !existing->servesDomesticPathOf(config->DnsProxyConfig)) {
    // The physical network changed under the reconnect (a new address or
    // new name servers): the domestic upstreams of the kept proxy would
    // bind an address that is gone or ask servers of another network.
    logEnglishKey(LevelInfo, "NET", "client.dns_proxy_network_changed");
    existing->Stop();
    std::unique_lock lock(mutex);
    // Stop ran without the lock, so the field may hold another proxy by now; the comparison keeps
    // a newer one from being dropped.
    if (dnsProxy == existing) dnsProxy.reset();
  }
  // Asked again because the block above may have just dropped the proxy; in that case a new one is
  // built below.
  if (auto existing = getDNSProxy()) {
    logEnglishKey(LevelInfo, "NET", "client.dns_proxy_reusing");
    if (!config->LocalIP.empty()) {
      // The kept proxy still sends from the previous connection's tunnel address. Both the proxy
      // and the "global" group of its pool need the new one; with no local address the old binding
      // stays.
      existing->UpdateVPNBindAddr(config->LocalIP);
      if (auto pool = existing->pool()) pool->UpdateGroupBindAddr("global", config->LocalIP);
      logEnglishKey(LevelDebug, "NET", "client.dns_proxy_bind_address_updated", config->LocalIP);
    }
    if (Error err = validateDNSProxySystemDNS(existing.get())) {
      existing->Stop();
      std::unique_lock lock(mutex);
      if (dnsProxy == existing) dnsProxy.reset();
      return err;
    }
    config->DNS = {existing->GetListenAddr()};
    return {};
  }

  logEnglishKey(LevelInfo, "NET", "client.dns_proxy_starting");
  auto logLine = [this](const std::string& line) {
    // The one message worth a warning is recognised by its text, so rewording it in the proxy
    // would lower it to debug.
    const int level = line.find("load remote policies failed") != std::string::npos ? LevelWarn : LevelDebug;
    logWithLevel(level, "NET", "[DNS] %s", line);
  };
  // The CA file and the host are added to a copy, which leaves the session's own proxy
  // configuration unchanged.
  DnsProxyConfig proxyConfig = config->DnsProxyConfig;
  proxyConfig.caCertFile = config->CACertFile;
  proxyConfig.host = host;
  auto proxy = std::make_shared<DnsProxy>(proxyConfig, logLine, config->LocalIP, clock);
  // Per-query lines are formatted only when the session logs at debug.
  proxy->SetQueryLogEnabled([this] { return currentLevel() >= LevelDebug; });
  // The country table is optional: without it the proxy starts with no country lookup.
  if (auto lookup = openCountryTable(defaultCountryTablePath())) {
    proxy->SetCountryLookup(*lookup);
  } else {
    logEnglishKey(LevelDebug, "NET", "client.ip_country_table_unavailable", lookup.error());
  }
  // The background context ties the proxy to no single connection, which lets the next set-up of
  // this session reuse it. On failure Stop clears away a partial start, and success is returned
  // with config->DNS still holding the VPN servers chosen earlier.
  if (Error err = proxy->StartContext(Background())) {
    logEnglishKey(LevelWarn, "NET", "client.dns_proxy_start_failed_direct", err);
    proxy->Stop();
    return {};
  }
  {
    std::unique_lock lock(mutex);
    dnsProxy = proxy;
  }
  // Unlike a failed start, this ends the set-up: the proxy runs, but at an address the system
  // could not use. It was already stored, so it is taken out again.
  if (Error err = validateDNSProxySystemDNS(proxy.get())) {
    proxy->Stop();
    std::unique_lock lock(mutex);
    if (dnsProxy == proxy) dnsProxy.reset();
    return err;
  }
  // Hides the session's host member from here on; proxyConfig.host was taken from that member
  // above.
  const std::string host = proxy->GetListenAddr();
  config->DNS = {host};
  // The check above refused loopback with another port, so the warning branch is reached only for
  // a proxy on a non-loopback address.
  if (proxy->GetListenPort() == "53") {
    logEnglishKey(LevelInfo, "NET", "client.dns_proxy_started", host, host);
  } else {
    logEnglishKey(LevelWarn, "NET", "client.dns_proxy_non_standard_port", host, proxy->GetListenPort(), host);
  }
  return {};
}

Error Harborline::finishNetworkConfiguration(const PppEnginePtr& ppp, const std::shared_ptr<TunInterface>& tun) {
  if (Error e = ensureNetworkSetupActive(ppp)) return e;
  logWithLevel(LevelDebug, "NET", "VPN connected: tun=%s local=%s remote=%s dns=%v",
               tun ? tun->GetName() : std::string("(nil)"), config ? config->LocalIP : "",
               config ? config->RemoteIP : "", config ? config->DNS : std::vector<std::string>{});
  const bool hostManaged = config && sessionManagesHostRoutes(*config);
  {
    std::unique_lock lock(mutex);
    // The host-managed path set this before SetupRoutes. The advanced and userspace paths leave
    // the flag alone.
    if (!networkConfigured && hostManaged) networkConfigured = true;
  }
  logDebugKey("NET", "network_configuration_completed");
  setCoreState("connected", "VPN network ready");
  // Started last, once the routes are in place, and only where this session put a default route
  // into the system's table.
  if (config && config->EnableRouteMonitor && config->SetDefaultRoute && !config->UserspaceRouting) startRouteMonitor();
  return {};
}

// Can be called repeatedly: the test and the store happen under one lock, so two callers cannot
// create two monitors. Start and the logging run after the lock is released.
void Harborline::startRouteMonitor() {
  std::shared_ptr<RouteMonitor> monitor;
  {
    std::unique_lock lock(mutex);
    if (routeMonitor) {
      lock.unlock();
      logDebugKey("NET", "route_monitor.already_exists");
      return;
    }
    // The monitor gets plain pointers to the session's host network and translator, so it must be
    // stopped before the session goes away.
    monitor = std::make_shared<RouteMonitor>(config, networkManager, hostNetwork.get(), logger, &translator, clock);
    routeMonitor = monitor;
  }
  monitor->Start();
  logKey(LevelInfo, "NET", "route_monitor.started");
}

// ---- the DNS proxy's domestic upstreams

void Harborline::refreshDNSProxyLocalUpstreamsForOS(const std::string& platform) {
  if (!config || !config->DnsProxyConfig.Enabled || !networkManager) return;
  DnsProxyConfig& proxy = config->DnsProxyConfig;
  // Cleared ahead of every later return, so servers of an earlier network never linger.
  proxy.physicalNameServers.clear();
  // The physical network's servers stand in only for a user who named no
  // domestic upstream (the built-in list names none); named ones are asked
  // as they are.
  const auto configured = networkManager->configuredDomesticUpstreams(proxy);
  if (!configured.empty()) {
    std::vector<std::string> addresses;
    for (const auto& u : configured) addresses.push_back(u.Addr);
    logEnglishKey(LevelInfo, "NET", "client.dns_local_upstreams_configured", addresses);
    // Their names are asked of one of them given by address; with none,
    // of the physical network's name servers (the Mac's DNS is the proxy
    // itself while it serves).
    if (!upstreamNameServers(configured).empty()) return;
  }
  // Two cases get here: no configured upstream, where the servers found become the upstreams, and
  // upstreams given only by name, where the servers are used to look up those names. The test of
  // `configured` further down separates them.
  auto profile = detectCurrentPhysicalProfile();
  const bool manual = (platform == "darwin" || platform == "windows") && !config->PhysicalInterface.empty();
  std::vector<std::string> servers;
  Error readErr;
  // For a chosen interface the servers come from its own profile, because the system's current
  // list may belong to another interface.
  if (manual) {
    if (profile) servers = networkManager->selectedPhysicalDNSServers(*profile);
    else readErr = profile.error();
  } else {
    auto live = networkManager->GetCurrentSystemDNS();
    if (live) servers = *live;
    else readErr = live.error();
  }
  // Renewing the lease is tried only when the read worked but found nothing, and only for a
  // detected interface. A failed read goes straight to the cache or fallback.
  if (!readErr && servers.empty() && !manual) {
    if (!profile) {
      logEnglishKey(LevelDebug, "NET", "client.dhcp_dns_reacquire_skipped", profile.error());
    } else if (profile->DNSMode == "dhcp" && !profile->ServiceName.empty()) {
      logKey(LevelInfo, "NET", "network.service_using_dhcp_dns_renew", profile->ServiceName);
      if (Error err = networkManager->renewDHCPForService(profile->ServiceName)) {
        logKey(LevelWarn, "NET", "network.service_dhcp_dns_renew_failed", profile->ServiceName, err);
      } else {
        logKey(LevelInfo, "NET", "network.dhcp_dns_reacquired", profile->ServiceName);
        // New servers can take a moment to appear after a renewal. The list is read at once and
        // then every 500 ms, about eleven reads in all if each is quick.
        const MonoTime deadline = realNow() + std::chrono::seconds(5);
        for (;;) {
          if (connectionLifecycleCancelled()) {
            readErr = ErrContextCanceled;
            break;
          }
          auto live = networkManager->GetCurrentSystemDNS();
          if (live && !live->empty()) {
            servers = *live;
            break;
          }
          if (realNow() >= deadline) {
            // A read that worked but stayed empty is no error, so the choice below sees an empty
            // list with no readErr.
            if (!live) readErr = live.error();
            break;
          }
          // A sleep cut short means cancellation. It is recorded in readErr and ends only the
          // loop, so the choice below still runs.
          if (!sleepForReconnect(std::chrono::milliseconds(500))) {
            readErr = ErrContextCanceled;
            break;
          }
        }
      }
    }
  }
  // An empty profile stands in for a missing one; the error passed along with it tells the two
  // apart.
  PhysicalNetworkProfile p = profile ? *profile : PhysicalNetworkProfile{};
  auto chosen = networkManager->cacheOrFallbackSystemDNSForProfile(servers, readErr, p,
                                                                    profile ? Error{} : profile.error());
  if (!configured.empty()) {
    for (const std::string& server : chosen.servers) {
      auto ip = IPv4Addr::parse(server);
      // Only address literals can be asked directly, and a loopback server may be the proxy
      // itself, which would send the question in a circle.
      if (!isIPLiteral(server) || (ip && ip->isLoopback()) || server == "::1") continue;
      if (std::find(proxy.physicalNameServers.begin(), proxy.physicalNameServers.end(), server) ==
          proxy.physicalNameServers.end())
        proxy.physicalNameServers.push_back(server);
    }
    logWithLevel(LevelDebug, "NET", "DNS local upstream names asked of the physical network's name servers: %v",
                 proxy.physicalNameServers);
    return;
  }
  if (chosen.err) {
    // Drops upstreams derived on an earlier network, whose servers may be unreachable from this
    // one.
    networkManager->clearDerivedDNSUpstreams(proxy);
    logKey(LevelWarn, "NET", "client.current_system_dns_failed", chosen.err);
    return;
  }
  if (chosen.servers.empty()) {
    networkManager->clearDerivedDNSUpstreams(proxy);
    logKey(LevelWarn, "NET", "client.current_system_dns_no_usable_servers");
    return;
  }
  std::vector<dnspolicy::UpstreamConfig> upstreams;
  std::vector<std::string> seen;
  for (size_t i = 0; i < chosen.servers.size(); ++i) {
    const std::string& server = chosen.servers[i];
    in_addr v4{};
    in6_addr v6{};
    std::string addr;
    if (::inet_pton(AF_INET, server.c_str(), &v4) == 1) {
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      addr = server + ":53";
    } else if (::inet_pton(AF_INET6, server.c_str(), &v6) == 1) {
      if (IN6_IS_ADDR_LOOPBACK(&v6)) continue;
      // IPv6 needs brackets to keep the port apart: 2001:db8::1 becomes [2001:db8::1]:53.
      addr = "[" + server + "]:53";
    } else {
      continue;
    }
    // The first occurrence wins, and with it the higher weight.
    if (std::find(seen.begin(), seen.end(), addr) != seen.end()) continue;
    seen.push_back(addr);
    dnspolicy::UpstreamConfig u;
    u.Addr = addr;
    u.Proto = "udp";
    // Earlier servers weigh more: index 0 gets 20, index 1 gets 19, and from index 19 on the
    // weight stays at 1. Skipped entries still use up an index, so a server listed after one
    // loopback entry starts at 19.
    u.Weight = std::max<int64_t>(20 - static_cast<int64_t>(i), 1);
    upstreams.push_back(u);
  }
  if (upstreams.empty()) {
    logKey(LevelWarn, "NET", "client.current_system_dns_no_usable_upstreams", chosen.servers);
    return;
  }
  networkManager->setDerivedDNSUpstreams(proxy, upstreams);
  logKey(LevelInfo, "NET", "client.dns_local_upstreams_refreshed",
         tr(chosen.source == "cached" ? "client.dns_source_cached" : "client.dns_source_live"), chosen.servers);
}

// Used only when no interface was chosen and the proxy is enabled. Success is logged only if at
// least one upstream is really pinned.
void Harborline::pinDomesticUpstreamNamesToDetectedInterface() {
  DnsProxyConfig& proxy = config->DnsProxyConfig;
  auto profile = detectCurrentPhysicalProfile();
  Error err = profile ? networkManager->bindDetectedPhysicalDNS(*profile) : profile.error();
  const auto& upstreams = proxy.EffectiveLocalUpstreams();
  if (err) {
    // Both values go together, so that a binding from an earlier network cannot outlive a failed
    // detection.
    proxy.detectedPhysicalBindAddr.clear();
    proxy.detectedPhysicalDialControl = nullptr;
    // Not fatal: the route set-up that follows needs the same interface
    // and says why when it is gone.
    if (std::any_of(upstreams.begin(), upstreams.end(), upstreamGivenByName))
      logWithLevel(LevelWarn, "NET", "DNS local upstreams given by name are not pinned to the physical interface: %v",
                   err);
  } else if (std::any_of(upstreams.begin(), upstreams.end(),
                         [&](const auto& u) { return pinnedToDetectedInterface(proxy, u); })) {
    logWithLevel(LevelDebug, "NET", "DNS local upstreams given by name leave through %s from %s",
                 profile->InterfaceName, proxy.detectedPhysicalBindAddr);
  }
}

}  // namespace tessaro
