/*
 * Answers the advanced full tunnel's set-up and removal calls with a fixed error, and builds a
 * predicate that tells whether a live route is one of the tunnel's own split-default routes. The
 * proof takes the policy, checks the adapter, journal and boot against it, then matches each
 * journaled VPN route to the live inventory. A mismatch on the way fails the whole proof, so no
 * partly checked set of routes is returned.
 */
#include "hostnet/windows_full_tunnel.h"

#include <map>

#include "hostnet/network.h"
#include "hostnet/network_windows_journal.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

constexpr std::string_view kRequiresWindows = "advanced full tunnel requires Windows";

}  // namespace

Error NetworkManager::PrepareAdvancedFullTunnel(const ContextPtr&, const std::vector<std::string>&) {
  return Error::New(std::string(kRequiresWindows));
}

Error NetworkManager::ActivateAdvancedFullTunnel(const ContextPtr&) { return Error::New(std::string(kRequiresWindows)); }

Error NetworkManager::VerifyAdvancedFullTunnel(const ContextPtr& ctx) {
  // A cancelled or expired context is reported ahead of the platform error.
  if (ctx) {
    if (Error err = ctx->err()) return err;
  }
  return Error::New(std::string(kRequiresWindows));
}

Error NetworkManager::WithdrawAdvancedFullTunnel(const ContextPtr&) { return Error::New(std::string(kRequiresWindows)); }

Result<advancedManagedRouteProof> NetworkManager::AdvancedManagedRouteProof(
    const ContextPtr& ctx, const std::vector<advancedLiveRoute>& inventory) {
  if (ctx) {
    if (Error err = ctx->err()) return Fail(err);
  }
  std::shared_ptr<const advancedFullTunnelPolicy> policy;
  {
    // The shared pointer is copied under the lock, so the slower adapter and journal reads below
    // work on one policy without holding it.
    std::lock_guard<std::mutex> lock(windowsStateMu);
    policy = advancedFullTunnel;
  }
  // No active policy is not an error: the proof then recognizes no route as owned.
  if (!policy) {
    return advancedManagedRouteProof([](const advancedLiveRoute&, const IPv4Prefix&) { return false; });
  }

  auto guid = windowsAdapterGUID(policy->TUNIndex);
  if (!guid) return Fail(guid.error());
  // Windows can give an interface index to another adapter, so the index alone does not prove that
  // this is the same one.
  if (*guid != policy->TUNGUID) return Fail(Error::New("advanced managed TUN identity changed"));

  windowsRouteJournal journal = windowsJournal();
  auto state = journal.load();
  if (!state) return Fail(state.error());
  auto boot = journal.currentBoot(ctx ? ctx : Background());
  if (!boot) return Fail(boot.error());
  // Compared only when both IDs are known; an empty one on either side is not taken as another
  // boot.
  if (!state->BootID.empty() && !boot->empty() && state->BootID != *boot) {
    return Fail(Error::New("advanced split-default ownership belongs to another boot"));
  }

  std::map<std::string, windowsOwnedRoute> owned;
  for (const auto& entry : state->Entries) {
    if (entry.Kind != "vpn") continue;
    const windowsOwnedRoute& route = entry.Route;
    auto prefixText = windowsRoutePrefix(route.Spec);
    auto prefix = prefixText ? IPv4Prefix::parse(*prefixText) : Result<IPv4Prefix>(Fail(prefixText.error()));
    // A split default is a pair of /1 routes that together cover the address space, so any other
    // length is refused, as is an entry still pending.
    if (!prefix || prefix->bits != 1 || entry.Status == "pending" || route.Spec.InterfaceIndex != policy->TUNIndex ||
        route.InterfaceGUID != policy->TUNGUID || route.Spec.Gateway != "0.0.0.0") {
      return Fail(Error::New("invalid advanced split-default ownership proof"));
    }
    // Exactly one live route must match: 0 means it is gone and 2 that it is ambiguous. A live
    // route with the same prefix but any other differing property fails at once.
    int matches = 0;
    for (const auto& live : inventory) {
      if (live.Prefix != *prefix) continue;
      bool same = live.Device == tunName && live.Gateway == "0.0.0.0" && live.Protocol == "NetMgmt" &&
                  live.Metric == static_cast<uint32_t>(route.Spec.Metric) && live.Table == "ActiveStore" &&
                  !live.Complex && live.IfIndex == policy->TUNIndex;
      if (!same) return Fail(Error::New("advanced managed default route changed or became ambiguous"));
      ++matches;
    }
    if (matches != 1) return Fail(Error::New("advanced managed default route disappeared or became ambiguous"));
    owned[prefix->toString()] = route;
  }

  std::string tun = tunName;
  int tunIndex = policy->TUNIndex;
  // The predicate holds its own copies and does not touch the manager later. Targets must be
  // narrower than /1, so a contained address means the whole target lies inside: a /24 in the
  // lower half matches that half's route only, and a /0 matches neither.
  return advancedManagedRouteProof(
      [owned = std::move(owned), tun, tunIndex](const advancedLiveRoute& live, const IPv4Prefix& target) {
        auto it = owned.find(live.Prefix.toString());
        if (it == owned.end()) return false;
        return live.Table == "ActiveStore" && live.Device == tun && live.IfIndex == tunIndex &&
               live.Gateway == "0.0.0.0" && live.Protocol == "NetMgmt" &&
               live.Metric == static_cast<uint32_t>(it->second.Spec.Metric) && !live.Complex && target.bits > 1 &&
               live.Prefix.contains(target.addr);
      });
}

}  // namespace tessaro
