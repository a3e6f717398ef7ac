// Giving the physical network's DNS back after a run that may have changed
// it: through the ownership record when there is one, else from a baseline
// that describes the network the host is on now, else from the network's
// current DHCP setting; never by guessing.
#include "hostnet/network_recovery.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

bool conflicting(const std::string& a, const std::string& b) { return !a.empty() && !b.empty() && a != b; }

}  // namespace

bool profilesReferToSameNetwork(const PhysicalNetworkProfile& current, const PhysicalNetworkProfile& snapshot) {
  if (!current.HasIdentity() || !snapshot.HasIdentity()) return false;
  if (conflicting(current.ServiceName, snapshot.ServiceName) ||
      conflicting(current.InterfaceName, snapshot.InterfaceName) || conflicting(current.SSID, snapshot.SSID) ||
      conflicting(current.Router, snapshot.Router))
    return false;
  if (current.IPMode == kNetworkConfigStatic && snapshot.IPMode == kNetworkConfigStatic &&
      (conflicting(current.IPAddress, snapshot.IPAddress) || conflicting(current.SubnetMask, snapshot.SubnetMask)))
    return false;
  return true;
}

DNSRestoreChoice chooseDNSRestoreProfile(const PhysicalNetworkProfile& current,
                                         const NetworkBaselineSnapshot* snapshot) {
  if (snapshot && profilesReferToSameNetwork(current, snapshot->Profile) &&
      snapshot->Profile.HasUsableDNSRestoreTarget())
    return {snapshot->Profile, true, "snapshot"};
  if (!current.ServiceName.empty() && current.DNSMode == kNetworkConfigDHCP) return {current, true, "current-dhcp"};
  return {};
}

Result<PhysicalNetworkProfile> NetworkRecoveryManager::detectCurrentProfileForRestore() {
  // With or without a chosen interface, the restore describes the network
  // behind the default route: that is what the baseline recorded.
  return detectAutomaticPhysicalProfileDarwin();
}

Error NetworkRecoveryManager::applyDNSProfile(const PhysicalNetworkProfile& profile) {
  if (!profile.HasUsableDNSRestoreTarget()) return Error::New("DNS restore profile has no usable target");
  NetworkManager* nm = manager();
  if (!nm) return Error::New("network recovery manager is not initialized");
  if (profile.DNSMode == kNetworkConfigDHCP) return nm->clearDNSForService(profile.ServiceName);
  return nm->setDNSForService(profile.ServiceName, profile.DNSServers);
}

Error NetworkRecoveryManager::removeStartupGlobalDNSOverride() {
  if (!client) return {};
  NetworkManager* nm = manager();
  return nm ? nm->removeGlobalDNSOverride() : Error{};
}

Error NetworkRecoveryManager::flushStartupDNSCache() {
  if (!client) return {};
  NetworkManager* nm = manager();
  return nm ? nm->flushDNSCache() : Error{};
}

Error NetworkRecoveryManager::restoreStartupIPv6() {
  if (!client) return {};
  Config* config = client->recoveryConfig();
  NetworkManager* nm = manager();
  // A record on disk is given back even when IPv6 is no longer managed: it
  // proves the change was this client's.
  const bool recorded = nm && nm->ipv6RecordPresent();
  if ((!config || !config->ManageIPv6) && !recorded) {
    logEnglishKey(LevelDebug, "NET", "network.startup_ipv6_restore_skipped");
    return {};
  }
  return nm ? nm->restoreIPv6() : Error{};
}

Error NetworkRecoveryManager::RestoreStartupDNS() {
  NetworkManager* nm = manager();
  if (!client || !nm) return {};
  auto loaded = loadBaselineSnapshot();
  if (!loaded) return loaded.error();
  const NetworkBaselineSnapshot* baseline = loaded->has_value() ? &**loaded : nullptr;

  if (baseline && baseline->DNSOwnershipTracked && !baseline->DNSOverride) {
    // DNS was never changed on this network; IPv6 only when it is on record.
    return nm->ipv6RecordPresent() ? restoreStartupIPv6() : Error{};
  }
  if (baseline && baseline->DNSOverride) {
    if (Error err = nm->restoreOwnedServiceDNS(&*baseline->DNSOverride)) return err;
    // IPv6 comes back from its own record, never from a guess.
    if (Error err = restoreStartupIPv6()) return err;
    return flushStartupDNSCache();
  }

  auto current = detectCurrentProfileForRestore();
  if (!current) return Errorf("detect current network before DNS recovery: %w", current.error());
  if (!current->HasIdentity() || current->ServiceName.empty())
    return Error::New("current network DNS configuration is unavailable; retaining recovery state");
  if (!baseline && current->HasUsableDNSRestoreTarget()) {
    logEnglishKey(LevelDebug, "NET", "network.startup_dns_no_baseline", current->ServiceName);
    return {};
  }
  DNSRestoreChoice choice = chooseDNSRestoreProfile(*current, baseline);
  if (!choice.found)
    return Error::New("no reliable DNS restore target for current network; retaining recovery state");
  if (Error err = removeStartupGlobalDNSOverride()) return err;
  if (Error err = applyDNSProfile(choice.profile)) return err;
  logEnglishKey(LevelDebug, "NET", "network.startup_dns_restore_applied", choice.source, choice.profile.ServiceName);
  if (Error err = restoreStartupIPv6()) return err;
  return flushStartupDNSCache();
}

}  // namespace tessaro
