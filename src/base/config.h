// The configuration record: one VPN profile and every switch of the client.
// `DefaultConfig` gives a fully populated record; the loaders decode
// documents on top of it, so a key a document omits keeps its default.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dns_proxy_config.h"
#include "base/gateway_config.h"
#include "base/lan_pair_config.h"
#include "base/route_sync_config.h"
#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro {

// Members in this order are also the saved document's key order.
struct Config {
  std::string DeviceID;                                // "device_id", omitted when empty
  std::string AccountID;                               // "account_id", omitted when empty
  RouteSyncConfig RouteSync;                           // "route_sync"
  GatewayConfig Gateway;                               // "gateway"
  std::optional<LANPairVisitorConfig> LANPairVisitor;  // "lan_pair_visitor", omitted when absent
  std::string ServerHost;                              // "server_host"
  int64_t ServerPort = 0;                              // "server_port"
  std::string Username;                                // "username"
  std::string Password;                                // "password"
  std::string LogFile;                                 // "log_file"; empty: standard output
  std::string LogLevel;                                // "log_level"
  std::string Language;                                // "language"
  bool AutoConnect = false;                            // "auto_connect"
  int64_t KeepAlive = 0;                               // "keep_alive", seconds
  int64_t Timeout = 0;                                 // "timeout", seconds
  int64_t RetryCount = 0;                              // "retry_count"
  std::string CertFile;                                // "cert_file"
  std::string KeyFile;                                 // "key_file"
  std::string CACertFile;                              // "ca_cert_file"
  bool VerifyCert = false;                             // "verify_cert"
  std::string TunInterface;                            // "tun_interface"
  std::string LocalIP;                                 // "local_ip"; the PPP-assigned address once connected
  std::string RemoteIP;                                // "remote_ip"; the PPP peer address once connected
  std::vector<std::string> DNS;                        // "dns"
  bool OverrideServerDNS = false;                      // "override_server_dns"
  bool SetDefaultRoute = false;                        // "set_default_route"
  int64_t RouteMetric = 0;                             // "route_metric", 0..65535
  int64_t MTU = 0;                                     // "mtu", 576..65535
  bool BackupDNS = false;                              // "backup_dns"
  bool RestoreOnExit = false;                          // "restore_on_exit"
  bool ManageIPv6 = false;                             // "manage_ipv6"
  std::string PhysicalInterface;                       // "physical_interface", omitted when empty
  bool UserspaceRouting = false;                       // "userspace_routing"
  bool ProtectLocalNetwork = false;                    // "protect_local_network"
  bool ProtectManagementSSH = false;                   // "protect_management_ssh"
  std::vector<std::string> LocalNetworks;              // "local_networks", saved as [] when empty
  bool AutoDetectLocal = false;                        // "auto_detect_local"
  bool AutoInstallTAP = false;                         // "auto_install_tap"
  std::string TAPDriverURL;                            // "tap_driver_url"
  std::string TAPDriverPath;                           // "tap_driver_path"
  std::vector<std::string> ExcludeRoutes;              // "exclude_routes", saved as [] when empty
  std::string ExcludeRoutesURL;                        // "exclude_routes_url"
  int64_t WorkerThreads = 0;                           // "worker_threads", 1..32
  int64_t StatsInterval = 0;                           // "stats_interval", seconds
  bool EnableZeroCopy = false;                         // "enable_zero_copy"
  int64_t MaxReconnectTries = 0;                       // "max_reconnect_tries"
  int64_t ReconnectDelay = 0;                          // "reconnect_delay", seconds
  bool EnableRouteMonitor = false;                     // "enable_route_monitor"
  int64_t RouteMonitorInterval = 0;                    // "route_monitor_interval", seconds
  int64_t RouteRecoveryCooldown = 0;                   // "route_recovery_cooldown", seconds
  int64_t MaxRouteRecoveryFail = 0;                    // "max_route_recovery_fail"
  bool VerifyAfterRecovery = false;                    // "verify_after_recovery"
  bool Daemon = false;                                 // "daemon"
  tessaro::DnsProxyConfig DnsProxyConfig;              // "dns_proxy"

  // Checks in a fixed order and returns the first failure. Stores the
  // normalised `physical_interface` back into the record.
  Error Validate();
  // "SSTP Config: %s:%d (User: %s)" through the process-wide translator.
  std::string String() const;

  // Writes the record as indented JSON. A configuration with a LAN service
  // policy is written private (0600); every save replaces the file whole.
  // A record LoadConfig would not read back from `filename` is refused
  // first (checkConfigReadBack), with the file left as it was.
  Error SaveConfig(const std::string& filename) const;
  // The atomic private writer behind SaveConfig.
  Error saveProtectedGatewayConfig(const std::string& filename) const;

  // A gateway in a service mode, or any LAN-pairing visitor section.
  bool usesLANServicePolicy() const;
};

// The default download address of the Windows TAP driver installer.
inline constexpr const char* kDefaultTAPDriverURL =
    "https://build.openvpn.net/downloads/releases/latest/tap-windows-latest-stable.exe";

Config DefaultConfig();

struct LoadConfigOptions {
  bool SkipRemoteExcludeRoutes = false;
  bool SkipValidation = false;
  // Merges the direct-route list into the record when it is not skipped and
  // `exclude_routes_url` is set. Null: the download over the plain physical
  // dialer (loadRemoteExcludeRoutesUnbound, base/route_feed.h); a session
  // gives the host network's (remoteExcludeRoutesLoader).
  std::function<Error(Config&)> RemoteExcludeRoutes = nullptr;
};

Result<Config> LoadConfigWithOptions(const std::string& filename, const LoadConfigOptions& options);

// The YAML path: read the document, encode its fields as JSON and decode
// that onto a new default record.
Result<Config> loadYAMLConfig(std::string_view data);

// The saved-document form of the record (keys in member order, omitted
// when empty as marked above).
Json configToJson(const Config& config);

// What the refusal of a configuration file its reader would not take back
// wraps: nothing was written, the file at the name is as it was.
extern const Error ErrConfigTooLarge;
// Whether LoadConfig would read `bytes` back from `filename`, parsed the
// way the name's extension has it read: longer than the readers' 2 MiB is
// "config.save_too_large" (with the size and the limit in MiB), any other
// refusal of the reader (more list entries than it counts)
// "config.save_too_complex"; both wrap ErrConfigTooLarge and name the file.
// Every writer of a file the import reads checks it before writing.
Error checkConfigReadBack(const std::string& filename, const std::string& bytes);
// Decodes a JSON document onto `config` as Go's encoding/json would: keys
// matched without regard to letter case, unknown keys ignored, a value of
// the wrong type an error naming the field by its keys and what it must hold
// ('configuration field "server_port" must be a whole number, not a string').
Error decodeConfigJson(const Json& document, Config& config);

// The physical interface choice: trimmed; "auto" in any letter case is
// empty (automatic); a Windows adapter GUID in lower case without braces.
std::string normalizePhysicalInterface(std::string_view name);
// "invalid physical interface name" or "select a physical network
// interface, not %s"; the empty name passes.
Error validatePhysicalInterfaceChoice(std::string_view name);

}  // namespace tessaro
