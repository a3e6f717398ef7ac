// What the session needs of the host network manager and its recovery
// manager when it gives the host network back (after a disconnect, before a
// reconnect, after the last failed reconnect). A session without one has no
// host network to restore. The host network subsystem provides the real
// adapter; tests give a recording fake.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hostnet/physical_profile.h"
#include "runtime/error.h"

namespace tessaro {

class SessionNetworkHost {
 public:
  virtual ~SessionNetworkHost() = default;

  // True when the network baseline snapshot or the owned-route journal is on
  // disk (a file whose lookup fails for a reason other than its absence
  // counts as present).
  virtual bool recoveryEvidencePresent() = 0;
  // The evidence-based residual repair; `finalize` clears the evidence once
  // the repair has been verified.
  virtual Error repairResidualState(bool finalize) = 0;
  // The physical network the tunnel was set up over.
  virtual Result<PhysicalNetworkProfile> detectCurrentPhysicalProfile() = 0;
  // The network that carries the default route now.
  virtual Result<PhysicalNetworkProfile> detectAutomaticPhysicalProfile() = 0;
  virtual Error restoreNetworkWithProfile(const PhysicalNetworkProfile& profile) = 0;
  virtual bool hasActiveNetworkInterface() = 0;
  // The conservative full restore, and the clean-up of the VPN's leftovers
  // alone when no physical network is active.
  virtual Error restoreNetwork() = 0;
  virtual Error restoreNetworkMinimalCleanup() = 0;
  virtual Error flushDNSCache() = 0;
  // Removes the network baseline snapshot.
  virtual Error clearBaseline() = 0;
  // The physical default gateway and its interface.
  virtual Result<std::pair<std::string, std::string>> physicalDefaultGateway() = 0;
  // The physical profile the manager manages, and as a fallback the route
  // prefixes of the owned-route journal's backend (an error without one).
  virtual Result<PhysicalNetworkProfile> managedPhysicalProfile() = 0;
  virtual Result<std::vector<std::string>> routePrefixes() = 0;
};

}  // namespace tessaro
