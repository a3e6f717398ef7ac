// Detection of the physical network profile on macOS, through the network
// services networksetup lists, the default route and ipconfig's view of the
// interfaces. The recovery manager works over a session it does not own;
// the session implements RecoveryClient (a lower folder cannot name it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostnet/dns_ownership.h"
#include "hostnet/network.h"
#include "hostnet/physical_profile.h"

namespace tessaro {

// The physical network's gateway and the device it is reached on; both
// empty when detection failed.
struct PhysicalGateway {
  std::string router;
  std::string interfaceName;
};

// A recovery file the repair could not read (ErrUnreadableNetworkState:
// torn, damaged, too large or too deep), kept next to itself and moved out
// of the repair's way, so that the repair goes on with the other files.
struct UnreadableEvidence {
  std::string setting;  // what it recorded, as the window names it: "routes", "dns" or "ipv6"
  std::string path;
  std::string keptAs;  // "<path>.unreadable-<UTC time>"
  Error why;
};

class RecoveryClient {
 public:
  virtual ~RecoveryClient() = default;
  virtual Config* recoveryConfig() = 0;
  virtual NetworkManager* recoveryNetworkManager() = 0;
  // The session's levelled logging (level as in base/log.h).
  virtual void recoveryLog(int level, std::string_view category, const std::string& text) = 0;

  // The session's language for the recovery messages; null: the bare keys.
  virtual const Translator* recoveryTranslator() { return nullptr; }

  // A recovery file the repair kept aside (already logged); the session
  // keeps the account for whoever reports the repair.
  virtual void recoveryEvidenceKeptAside(const UnreadableEvidence&) {}

  // ---- start-up recovery: the session's operations the recovery manager
  // runs. The defaults are those operations, on the manager's host; a
  // stand-in for the session may replace them.
  // The start-up DNS restore (NetworkRecoveryManager::RestoreStartupDNS).
  virtual Error recoverStartupDNS();
  // The network manager's default-route interface query.
  virtual Result<std::string> getStartupDefaultRouteInterface();
  // The recovery manager's physical gateway detection.
  virtual PhysicalGateway detectStartupPhysicalGateway();
  // "sudo -n route -n add default <gateway>" under the command limit.
  virtual Error addStartupDefaultRoute(const std::string& gateway);
};

// A client that carries only a configuration and a manager and logs
// through the manager's logger in its language; used where the manager
// detects the profile on its own.
class MinimalRecoveryClient : public RecoveryClient {
 public:
  MinimalRecoveryClient(Config* config, NetworkManager* manager) : config_(config), manager_(manager) {}
  Config* recoveryConfig() override { return config_; }
  NetworkManager* recoveryNetworkManager() override { return manager_; }
  void recoveryLog(int level, std::string_view category, const std::string& text) override;
  const Translator* recoveryTranslator() override { return manager_ ? manager_->translator : nullptr; }

 private:
  Config* config_;
  NetworkManager* manager_;
};

class NetworkRecoveryManager {
 public:
  explicit NetworkRecoveryManager(RecoveryClient* client) : client(client) {}

  Result<PhysicalNetworkProfile> DetectCurrentPhysicalProfile();
  using Gateway = PhysicalGateway;
  Gateway DetectPhysicalGateway();
  Result<PhysicalNetworkProfile> detectAutomaticPhysicalProfileDarwin();
  Result<PhysicalNetworkProfile> detectSelectedPhysicalProfileDarwin(const std::vector<darwinNetworkService>& services,
                                                                     const std::string& interfaceName);
  Result<std::vector<darwinNetworkService>> listDarwinNetworkServices();
  struct Built {
    PhysicalNetworkProfile profile;  // what was built, also on failure
    Error err;
  };
  Built buildDarwinPhysicalProfile(const darwinNetworkService& service);
  bool isDarwinInterfaceActive(const std::string& name);
  Result<std::string> getDarwinInterfaceIPv4(const std::string& name);
  std::string getDarwinDHCPRouter(const std::string& name);
  std::string getDarwinSSID(const std::string& name);

  // ---- baseline and residual repair (recovery_baseline.cpp, recovery_repair.cpp)
  // Writes the baseline snapshot before set-up changes anything; refuses
  // when one is already on disk or the network gives no DNS restore target.
  Error CaptureBaseline();
  // Removes the snapshot, unless owned routes remain on record.
  Error ClearBaseline();
  // The snapshot (also from the older location, which is then migrated);
  // nullopt when there is none.
  Result<std::optional<NetworkBaselineSnapshot>> loadBaselineSnapshot();
  bool ShouldRecoverBeforeConfigLoad(bool staleLock);
  // Routes, DNS and the physical default route, in that order; any refusal
  // keeps the evidence. With `finalize` the baseline is removed at the end.
  Error repairResidualState(bool finalize);
  Error RepairResidualState() { return repairResidualState(true); }
  // Keeps every recovery file that cannot be read (the route journal, the
  // baseline snapshot at both its locations, the IPv6 record) aside as
  // "<file>.unreadable-<UTC time>", logs what it recorded that will not be
  // restored, and hands each to the client. An error of keeping one is
  // returned, and that file stays in place.
  Result<std::vector<UnreadableEvidence>> keepUnreadableEvidenceAside();
  Error verifyDNSRecoveryRouteOwnership();
  Error verifyPhysicalDefaultRoute(const std::string& gateway, const std::string& iface);
  // The manager's baseline path (the default location in the state
  // directory unless it was built with another).
  std::string snapshotPath() const;
  bool usesDefaultSnapshotPath() const;
  // The older location: the bare file name in the working directory.
  static std::string legacySnapshotPath();
  bool routeJournalPresent();

  // ---- start-up DNS restore and repair preview (recovery_dns_restore.cpp, repair_preview.cpp)
  Error RestoreStartupDNS();
  struct PreviewResult {
    std::vector<std::string> lines;  // also the lines gathered before an error
    Error err;
  };
  PreviewResult PreviewResidualRepair();
  Result<PhysicalNetworkProfile> detectCurrentProfileForRestore();
  Error applyDNSProfile(const PhysicalNetworkProfile& profile);
  Error removeStartupGlobalDNSOverride();
  Error restoreStartupIPv6();
  Error flushStartupDNSCache();

  RecoveryClient* const client;

 private:
  NetworkManager* manager() const { return client ? client->recoveryNetworkManager() : nullptr; }
  void log(int level, const std::string& text) const {
    if (client) client->recoveryLog(level, "NET", text);
  }
  template <typename... A>
  std::string text(std::string_view key, const A&... args) const {
    const Translator* t = client ? client->recoveryTranslator() : nullptr;
    if (!t) return std::string(key);
    return t->Translate(key, args...);
  }
  Error recoverManagedRoutes();
  Error checkLegacyRouteConflicts();
  Result<std::vector<RecoveryRouteEntry>> loadRouteJournal();
};

NetworkRecoveryManager NewNetworkRecoveryManager(RecoveryClient* client);

// A device whose name begins with "utun", "tun" or "tap".
bool isTunnelLikeDevice(std::string_view name);
// Whether both profiles have identity and none of service, device, SSID and
// router (and, both static, address and mask) differs where both are known.
bool profilesReferToSameNetwork(const PhysicalNetworkProfile& current, const PhysicalNetworkProfile& snapshot);
struct DNSRestoreChoice {
  PhysicalNetworkProfile profile;
  bool found = false;
  std::string source;  // "snapshot" or "current-dhcp"
};
DNSRestoreChoice chooseDNSRestoreProfile(const PhysicalNetworkProfile& current, const NetworkBaselineSnapshot* snapshot);

// The `domain_name_server` entry of an `ipconfig getpacket` dump.
std::vector<std::string> parseDHCPPacketDNSServers(const std::string& packet);

}  // namespace tessaro
