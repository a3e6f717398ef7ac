/*
 * Normalizes the chosen network interface and checks a whole Config. Config::Validate first
 * rewrites PhysicalInterface in place, then runs its checks in a fixed order and returns the first
 * error it meets, so a record with two mistakes reports one. An empty Error means that it passed.
 */
#include <re2/re2.h>

#include "base/config.h"
#include "base/config_text.h"
#include "base/i18n.h"
#include "base/windows_guid.h"
#include "runtime/format.h"

namespace tessaro {

using configtext::lowerAscii;
using configtext::trimSpace;

// Both "" and " Auto " give the empty string, which the check below accepts as no particular
// choice.
std::string normalizePhysicalInterface(std::string_view name) {
  std::string trimmed = trimSpace(name);
  if (lowerAscii(trimmed) == "auto") return "";
  if (validWindowsInterfaceGUID(trimmed)) return normalizeWindowsInterfaceGUID(trimmed);
  return trimmed;
}

Error validatePhysicalInterfaceChoice(std::string_view name) {
  if (name.empty()) return {};
  // Static, so the expression is compiled once. It allows 1 to 64 characters, the first of them a
  // letter.
  static const RE2 pattern("^[A-Za-z][A-Za-z0-9_.-]{0,63}$");
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern)) {
    return Error::New("invalid physical interface name");
  }
  // A matching prefix is enough: "lo" covers lo0 and "utun" covers utun4. The comparison is
  // case-sensitive.
  for (const char* prefix : {"utun", "tun", "tap", "lo", "awdl", "llw", "ap", "p2p"}) {
    if (name.starts_with(prefix)) return Error::New(Sprintf("select a physical network interface, not %s", name));
  }
  return {};
}

Error Config::Validate() {
  PhysicalInterface = normalizePhysicalInterface(PhysicalInterface);
  if (auto err = validatePhysicalInterfaceChoice(PhysicalInterface)) return err;
  if (ServerHost.empty()) return Error::New(TranslateGlobal("config.server_host_empty"));
  if (ServerPort < 1 || ServerPort > 65535) return Error::New(TranslateGlobal("config.server_port_invalid"));
  if (Username.empty()) return Error::New(TranslateGlobal("config.username_empty"));
  if (KeepAlive < 0) return Error::New(TranslateGlobal("config.keepalive_negative"));
  if (Timeout < 0) return Error::New(TranslateGlobal("config.timeout_negative"));
  if (RetryCount < 0) return Error::New(TranslateGlobal("config.retry_count_negative"));
  if (WorkerThreads < 1) return Error::New(TranslateGlobal("config.worker_threads_non_positive"));
  if (WorkerThreads > 32) return Error::New(TranslateGlobal("config.worker_threads_too_large", WorkerThreads));
  if (RouteMetric < 0 || RouteMetric > 65535) return Error::New("route_metric must be between 0 and 65535");
  if (MTU < 576 || MTU > 65535) return Error::New("mtu must be between 576 and 65535");
  if (auto err = Gateway.validate()) return err;
  const LANPairVisitorConfig* visitor = LANPairVisitor ? &*LANPairVisitor : nullptr;
  if (auto err = validateLANPairVisitorConfig(visitor)) return err;
  // The conflicts count only for an enabled visitor; a disabled one has still passed through the
  // check above.
  if (visitor && visitor->enabled &&
      (!VerifyCert || UserspaceRouting || SetDefaultRoute || RouteSync.enabled || Gateway.enabled)) {
    return Error::New(
        "LAN pairing visitor requires verified SSTP and kernel TUN with default routing, route sync and local gateway "
        "disabled");
  }
  if (Gateway.enabled) {
    if (SetDefaultRoute || UserspaceRouting) {
      return Error::New("gateway requires set_default_route=false and userspace_routing=false");
    }
    // The identity fields are checked only when the gateway is enabled and has a control URL.
    if (!Gateway.control_url.empty()) {
      if (auto err = validateGatewayIdentityFields(this)) return err;
    }
  }
  if (RouteSync.enabled && UserspaceRouting) return Error::New("route sync requires userspace_routing=false");
  if (auto err = validateRouteSyncConfigForPlatform(*this, "darwin")) return err;
  if (auto err = validateDNSProxyPolicyConfig(DnsProxyConfig)) return err;
  return {};
}

}  // namespace tessaro
