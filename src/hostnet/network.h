// The host network manager of one VPN session: every change the client makes
// to the host's DNS and services, and every probe of the physical network,
// goes through it. Everything it works with is given when it is built
// (NetworkManagerDeps); the rest is the state of one session.
//
// All system tools run through the host's tools (on this platform the
// simulated macOS host), by absolute path, never through a shell.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/i18n.h"
#include "base/log.h"
#include "hostnet/connected_routes.h"
#include "hostnet/physical_profile.h"
#include "hostnet/recovery_routes.h"
#include "hostnet/route_journal.h"
#include "hostnet/server_resolver.h"
#include "platform/command_runner.h"
#include "platform/host.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"
#include "runtime/time.h"

namespace tessaro {

struct OwnedDNSOverride;  // hostnet/dns_ownership.h
// Windows owned routes and the advanced full tunnel (windows_*.h).
class windowsOwnedRouteBackend;
class windowsRouteJournal;
struct advancedFullTunnelPolicy;
struct advancedLiveRoute;
// Whether a live route is an owned split-default route covering the target.
using advancedManagedRouteProof = std::function<bool(const advancedLiveRoute& live, const IPv4Prefix& target)>;

// What a command printed together with how it ended (Go's `out, err`).
struct CommandOutput {
  std::string output;
  Error err;
};

// A host interface whose network stays reachable outside the tunnel.
struct LocalInterface {
  int InterfaceIndex = 0;     // not filled on macOS
  std::string InterfaceGUID;  // not filled on macOS
  std::string Name;
  std::string IP;
  std::string Network;  // CIDR text
  std::string Gateway;  // not filled on macOS
};

// Every system command of the manager has this limit, counted from the
// moment the command is built.
inline constexpr std::chrono::seconds kNetworkCommandTimeout{20};

// A command bound to its limit when built, not when started.
class BoundedCommand {
 public:
  BoundedCommand(std::string program, std::vector<std::string> args);
  // Runs it with what is left of the limit (at least 1 ms, so an expired
  // command is still started and killed rather than silently skipped).
  CommandResult run(CommandRunner& runner, bool mergeOutput, std::optional<std::string> input = std::nullopt) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  MonoTime deadline_;
};

BoundedCommand boundedNetworkCommand(std::string program, std::vector<std::string> args);

class NetworkManager;
// The manager's own journal and route table as recovery sees them; what a
// manager built without NetworkManagerDeps::recoveryRoutes uses. Borrows `nm`.
std::shared_ptr<RecoveryRoutes> newJournalRecoveryRoutes(NetworkManager& nm);

// What a NetworkManager works with, fixed when it is built. Every member
// may be left empty: an empty interface is the production one, an empty
// path the default file in the state directory.
struct NetworkManagerDeps {
  // The host whose tools, interface table and route table the manager
  // uses; the process's host when null (taken on first use).
  HostPtr host{};
  // Borrowed from the session for the manager's lifetime; may be null.
  Config* config = nullptr;
  LoggerPtr logger{};                      // null: lines go nowhere
  const Translator* translator = nullptr;  // null: messages are the bare keys
  // The waits (DHCP renewal, retries, readiness polls), the wall time of
  // the DNS cache and of the recorded baseline; systemClock() when null.
  std::shared_ptr<Clock> clock{};
  // The route table behind the owned-route journal, called from route
  // set-up, recovery and the repair (under the journal lock when they
  // change it); the host's routing socket when null.
  routeBackendPtr routes{};
  // Resolves the server name for its route; the host's one lookup when null.
  std::shared_ptr<ServerAddressResolver> serverResolver{};
  // The owned-route journal as recovery sees it; the manager's own journal
  // over `routes` when null.
  std::shared_ptr<RecoveryRoutes> recoveryRoutes{};
  // The Windows owned-route table; PowerShell through the host's tools when null.
  std::shared_ptr<windowsOwnedRouteBackend> windowsRoutes{};
  // State files ("owned-routes-v1.json", the baseline snapshot,
  // "owned-ipv6-v1.json", "windows-owned-routes-v1.json").
  std::string routeJournalPath{};
  std::string baselinePath{};
  std::string ipv6StatePath{};
  std::string windowsJournalPath{};
};

class NetworkManager {
 public:
  explicit NetworkManager(NetworkManagerDeps deps = {});
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // The host whose tools, interface table and route table the manager uses.
  const HostPtr& host();

  // ---- borrowed session state, fixed at construction
  Config* const config;
  const LoggerPtr logger;
  const Translator* const translator;

  // ---- the tunnel device the session opened
  int tunFd = 0;
  std::string tunName;

  // ---- DNS and services
  std::map<std::string, std::vector<std::string>> originalDNSServices;  // never filled
  // The services whose IPv6 the on-disk record says this client turned off
  // (a view of that record, refreshed by disableIPv6ForDNS and restoreIPv6).
  std::vector<std::string> ipv6DisabledServices;

  // ---- system DNS cache (guarded by dnsCacheMu)
  std::mutex dnsCacheMu;
  PhysicalNetworkProfile dnsCacheProfile;
  WallTime dnsCacheTime{};
  std::vector<dnspolicy::UpstreamConfig> derivedDNSUpstreams;
  std::vector<dnspolicy::UpstreamConfig> configuredLocalUpstreams;
  std::vector<dnspolicy::UpstreamConfig> configuredCNUpstreams;
  std::vector<std::string> lastKnownSystemDNS;

  // ---- local interface detection
  std::vector<LocalInterface> localInterfaces;
  std::vector<std::string> detectedNetworks;

  // ---- route state
  std::string originalDefaultGateway;
  std::string resolvedServerIP;
  bool defaultRouteRestored = false;

  // The interface table of the manager's host.
  std::shared_ptr<InterfaceLister> hostInterfaces() { return host()->interfaces(); }
  // The manager's clock: its waits, and the times it records and compares.
  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // ---- Windows owned routes and full tunnel (never taken on macOS)
  std::mutex windowsStateMu;
  std::shared_ptr<const advancedFullTunnelPolicy> advancedFullTunnel;  // guarded by windowsStateMu
  windowsRouteJournal windowsJournal();
  Result<std::string> windowsPowerShell(const std::string& script);
  Result<std::string> windowsAdapterGUID(int interfaceIndex);
  Error PrepareAdvancedFullTunnel(const ContextPtr& ctx, const std::vector<std::string>& protectedAddresses);
  Error ActivateAdvancedFullTunnel(const ContextPtr& ctx);
  Error VerifyAdvancedFullTunnel(const ContextPtr& ctx);
  Error WithdrawAdvancedFullTunnel(const ContextPtr& ctx);
  Result<advancedManagedRouteProof> AdvancedManagedRouteProof(const ContextPtr& ctx,
                                                              const std::vector<advancedLiveRoute>& inventory);

  // ---- commands (network.cpp)
  // The runner of the service and DNS paths: 20 s limit, optional standard
  // input, standard output and error together.
  CommandOutput runDNSCommand(const std::string& input, const std::string& program,
                              const std::vector<std::string>& args);
  // The probes the system runs without a limit of their own (route, netstat,
  // ifconfig, ipconfig, scutil --dns and the service listings): standard
  // output only, under the same 20 s limit so that a hung tool cannot stall
  // set-up or teardown for ever.
  CommandOutput runDirectCommand(const std::string& program, const std::vector<std::string>& args);
  int GetTunFileDescriptor() const { return tunFd; }
  // Closes tunFd when above 0 (a failure is logged at DEBUG and returned)
  // and sets it to 0; always empties tunName (network_state_unix.cpp).
  Error closeTunInterface();
  std::string GetTunInterfaceName() const { return tunName; }
  Error SetupTunInterface();

  // ---- physical interface binding (physical_interface.cpp)
  // Hands the selected interface's source address and socket hook to the DNS proxy section.
  Error bindSelectedPhysicalDNS(const PhysicalNetworkProfile& profile);
  // With no interface chosen: hands the detected interface's source address
  // and socket hook to the DNS proxy section for its domestic upstreams
  // given by name (cleared first; nothing when the interface stands for no
  // device of this machine).
  Error bindDetectedPhysicalDNS(const PhysicalNetworkProfile& profile);

  // ---- local interfaces (network_interfaces.cpp)
  Error detectLocalInterfaces();
  std::vector<LocalInterface> parseInterfacesMacOS(const std::string& output) const;
  static std::string calculateNetworkFromNetmask(const std::string& ip, const std::string& netmask);
  bool isValidLocalInterface(const LocalInterface& iface) const;

  // ---- services, IPv6, DHCP (network_services.cpp)
  Result<std::vector<std::string>> getNetworkServicesScutil();
  std::vector<std::string> filterMainNetworkServices(const std::vector<std::string>& services);
  // The device of the primary service: the physical gateway's interface
  // (so that it is the physical one even while the default route points
  // into the tunnel), else the default route's.
  Result<std::string> getPrimaryServiceInterface();
  Result<std::string> getDefaultRouteInterface();
  std::string mapInterfaceToService(const std::string& device);
  std::string fallbackInterfaceMapping(const std::string& device);
  std::string getInterfaceNameForService(const std::string& service);
  struct ServiceDNS {
    std::vector<std::string> servers;
    NetworkConfigMode mode = kNetworkConfigUnknown;
    Error err;
  };
  ServiceDNS getDNSConfigurationForService(const std::string& service);
  Error setDNSForService(const std::string& service, const std::vector<std::string>& servers);
  Error clearDNSForService(const std::string& service);
  // Turns IPv6 off on the primary service when it is in automatic mode,
  // and IPv6 forwarding off when it is on, after recording each service
  // with its mode, and forwarding, on disk.
  Error disableIPv6ForDNS();
  // Puts back the recorded mode of every recorded service, and recorded
  // forwarding, still showing the client's change; the record shrinks as
  // they are given back.
  Error restoreIPv6();
  // net.inet6.ip6.forwarding as sysctl -n prints it, trimmed.
  Result<std::string> readIPv6Forwarding();
  // Sets IPv6 forwarding back to `before` while it still shows this
  // client's "off" (a value set by someone else since is left as it is);
  // an error keeps the record's claim.
  Error restoreIPv6Forwarding(const std::string& before);
  std::string ipv6RecordPath() const;
  bool ipv6RecordPresent() const;
  // The service's IPv6 mode from networksetup -getinfo ("automatic", "off", ...).
  Result<std::string> readServiceIPv6Mode(const std::string& service);
  Error removeGlobalDNSOverride();
  Error flushDNSCache();
  Error restoreDNSScutil();
  Error renewDHCPForService(const std::string& service);

  // ---- system DNS readers (network_dns.cpp)
  Result<std::vector<std::string>> GetCurrentSystemDNS();
  struct SourcedDNS {
    std::vector<std::string> servers;
    std::string source;  // "live", "cached" or ""
    Error err;
  };
  SourcedDNS GetCurrentSystemDNSWithSource();
  Result<std::vector<std::string>> getCurrentSystemDNSLive();
  SourcedDNS cacheOrFallbackSystemDNS(const std::vector<std::string>& servers, const Error& err);
  Result<std::vector<std::string>> getCurrentSystemDNSMacOS();
  Result<std::vector<std::string>> getCurrentSystemDNSMacOSFromServices();
  Result<std::vector<std::string>> getCurrentSystemDNSMacOSFromScutil();
  Result<std::vector<std::string>> getConfiguredNetworkServices();
  Result<std::vector<std::string>> getDNSForCurrentSystemService(const std::string& service);

  // ---- system DNS cache and derived upstreams (network_dns_cache.cpp)
  Result<PhysicalNetworkProfile> systemDNSCacheProfile();
  SourcedDNS cacheOrFallbackSystemDNSForProfile(const std::vector<std::string>& servers, const Error& readErr,
                                                const PhysicalNetworkProfile& profile, const Error& profileErr);
  void clearDerivedDNSUpstreams(DnsProxyConfig& proxy);
  void setDerivedDNSUpstreams(DnsProxyConfig& proxy, const std::vector<dnspolicy::UpstreamConfig>& upstreams);
  // The domestic upstreams the configuration itself names (its local ones,
  // or its cn ones when there are no local ones), seen through a derived
  // list installed in their place; empty when the user named none, and
  // when they are the built-in defaults.
  std::vector<dnspolicy::UpstreamConfig> configuredDomesticUpstreams(const DnsProxyConfig& proxy) const;

  // The physical profile route set-up and the DNS cache work from,
  // detected on the manager's host.
  Result<PhysicalNetworkProfile> managedPhysicalProfile();
  // The DNS servers the selected physical interface should use: the
  // profile's restorable servers, else (DHCP DNS mode) those named in the
  // interface's DHCP packet.
  std::vector<std::string> selectedPhysicalDNSServers(const PhysicalNetworkProfile& profile);

  // ---- DNS set-up and ownership (network_dns_setup.cpp, dns_ownership.cpp)
  // Points the baseline service's DNS at `config->DNS` under an ownership
  // record, then turns IPv6 off when managed (a failure there is a warning).
  Error SetupDNS();
  Error setupDNSMacOS();
  // Records the change in the baseline snapshot at baselinePath() before
  // writing the service, then verifies by reading back.
  Error setupOwnedServiceDNS();
  // Puts the recorded original back only while the service still shows what
  // was applied; never writes the snapshot. A null record is invalid evidence.
  Error restoreOwnedServiceDNS(const OwnedDNSOverride* record);
  Error verifyDNSServiceIdentity(const std::string& service, const std::string& iface);
  // The baseline snapshot's path (the DNS ownership record lives in it).
  std::string baselinePath() const;
  // The owned-route journal as recovery sees it: the one given at
  // construction, else this manager's own journal and route table.
  RecoveryRoutes& recoveryRoutes();
  // The route table behind the journal: the one given at construction,
  // else the platform's backend over the host's routing socket.
  routeBackendPtr effectiveRouteBackend();
  // ---- owned routes through the route journal (network_routes.cpp)
  // The journal file.
  std::string routeJournalFile() const;
  // A new journal object per call over the manager's path and route table.
  routeJournal journal();
  // Automatic detection when a physical interface is configured (a chosen
  // interface may be gone when a default route must be rebuilt).
  Result<PhysicalNetworkProfile> managedRecoveryPhysicalProfile();
  struct ManagedRoute {
    ownedRoute route;
    Error err;
  };
  ManagedRoute managedRoute(const std::string& destination, const std::string& gateway, const std::string& iface);
  // Whether set-up installs any route for a configuration whose direct
  // routes are `exclusions`; SetupRoutes and checkRoutePlanSize both ask it.
  bool installsManagedRoutes(const std::vector<std::string>& exclusions) const;
  Error setupManagedDarwinRoutes();
  // Before the dial: the refusal the journal would give the routes set-up
  // plans for this connection for their number, foreseen from what is known
  // now (the configuration with `appendedExclusions` appended as set-up
  // appends them, the physical network, the journal and the route table)
  // and planned by set-up's own rule. What is not known yet is counted at
  // its least (the local networks set-up detects not at all, the address
  // this dial will find for a server given by name and the tunnel's name
  // and index at their shortest), so it never refuses a plan the journal
  // would take there. No error where set-up installs no route, where the
  // plan fits, or where it cannot be foreseen (set-up then says why).
  // `alone`: counted as if the journal recorded nothing yet.
  Error checkRoutePlanSize(const std::vector<std::string>& appendedExclusions, bool alone = false);
  Error recoverManagedRoutes(const std::vector<std::string>& kinds = {});
  // Removes the owned routes and plans them again. The route monitor's pass
  // and the session's route recovery may ask at the same time from their
  // own threads; one rebuild runs at a time (routeRebuildMu_).
  Error rebuildManagedRoutes();
  Error checkLegacyRouteConflicts();

  // ---- route set-up, gateway discovery, default-route checks (network_route_setup.cpp)
  // Set-up, check and rebuild of the owned routes each hold routeRebuildMu_
  // for their whole run, so a check never sees a rebuild half done.
  Error SetupRoutes();
  Error CheckAndRestoreRoutes();
  Result<bool> checkDefaultRouteStatusMacOS();
  Result<std::string> getDefaultGateway();
  Result<std::string> GetDefaultGateway() { return getDefaultGateway(); }
  struct PhysicalGateway {
    std::string gateway;
    std::string interfaceName;
  };
  Result<PhysicalGateway> getPhysicalDefaultGateway();
  Result<std::string> waitForPhysicalDefaultGateway(Duration timeout, Duration poll);
  std::string GetOriginalDefaultGateway() const { return originalDefaultGateway; }
  void ClearOriginalDefaultGateway() {
    originalDefaultGateway.clear();
    defaultRouteRestored = true;
  }
  Result<std::string> resolveServerIP();

  // ---- network restore (network_restore.cpp)
  Error RestoreNetwork();
  Error RestoreNetworkWithRetry(int maxRetries);
  Error RestoreNetworkWithProfile(const PhysicalNetworkProfile& profile);
  Error RestoreNetworkMinimalCleanup();
  Error removeVPNRoutesWithRetry();
  bool waitForNetworkReady(Duration timeout);
  bool hasActiveNetworkInterface();
  void attemptNetworkRecovery(const std::vector<Error>& errors);
  Error removeGlobalDNSOverrideForProfileRestore();
  Error renewDHCPForProfileRestore(const std::string& service);
  Error restoreIPv6ForProfileRestore();
  Error flushDNSCacheForProfileRestore();
  Error removeVPNRoutesForProfileRestore();
  Error removeProfileRestoreBackupFile();

  // ---- timing lines (network_timing.cpp)
  void logNetworkSetupTiming(std::string_view stage, MonoTime start);
  void logNetworkCleanupTiming(std::string_view stage, MonoTime start);

  // ---- message helpers
  // The key's text in the session's language, or the bare key without a translator.
  template <typename... A>
  std::string text(std::string_view key, const A&... args) const {
    if (!translator) return std::string(key);
    return translator->Translate(key, args...);
  }
  // The line in the session's language; a window that shows the session's
  // lines (the logger's sink) gets it in each of its languages.
  template <typename... A>
  void logKey(int level, std::string_view key, const A&... args) const {
    if (!logger || !logger->shouldLog(level)) return;
    const BilingualText texts = translator && logger->hasSink() ? bilingualText(key, args...) : BilingualText{};
    logger->logBilingual(level, "NET", text(key, args...), texts);
  }
  template <typename... A>
  void logText(int level, std::string_view format, const A&... args) const {
    if (!logger) return;
    logger->logAt(level, "NET", format, args...);
  }

 private:
  Error rebuildManagedRoutesLocked();
  // Serialises the planning of the owned routes (set-up, check and rebuild)
  // and the fields it fills (resolvedServerIP, detectedNetworks,
  // localInterfaces).
  std::mutex routeRebuildMu_;
  std::mutex hostMu_;  // the lazily taken process host
  HostPtr host_;
  const std::shared_ptr<Clock> clock_;
  const routeBackendPtr routes_;
  const std::shared_ptr<ServerAddressResolver> serverResolver_;
  const std::shared_ptr<RecoveryRoutes> recoveryRoutes_;  // never null
  const std::shared_ptr<windowsOwnedRouteBackend> windowsRoutes_;
  const std::string routeJournalPath_;
  const std::string baselinePath_;
  const std::string ipv6StatePath_;
  const std::string windowsJournalPath_;
  // Never woken: the manager's pauses run to their end.
  mutable Interrupt pauseInterrupt_;
  CommandRunner& runner();
  void pause(Duration d);
  MonoTime now() const;
  InterfaceLister& lister();
};

}  // namespace tessaro
