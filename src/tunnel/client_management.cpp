// Keeps the administrator's remote shell reachable when the tunnel takes the
// default route: the shell's peer becomes a temporary exclusion route.
#include <algorithm>
#include <cstdlib>

#include "tunnel/client.h"

namespace tessaro {

namespace {

// A blank string is returned as empty before the second search, so that search always finds a
// character; " ab " gives b = 1, e = 2 and a length of 2.
std::string trimWhite(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

// SSH_CONNECTION is tried first. A variable that is unset, blank or does not start with an IP
// literal is passed over for SSH_CLIENT, and the flag is false when neither yields a peer.
std::pair<std::string, bool> detectSSHPeerIPFromEnv(const std::function<std::string(const std::string&)>& getenv) {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT"}) {
    std::string value = trimWhite(getenv(name));
    if (value.empty()) continue;
    std::string first = value.substr(0, value.find_first_of(" \t\r\n\v\f"));
    if (isIPLiteral(first)) return {first, true};
  }
  return {"", false};
}

void Harborline::prepareManagementProtectionForConnect(const std::string& platform) {
  if (!config) return;
  auto& excludes = config->ExcludeRoutes;
  // The previous connect's entry goes first, ahead of the platform and option checks, so it
  // disappears even when protection has since been switched off.
  if (!temporaryManagementExcludeRoutes.empty()) {
    std::erase_if(excludes, [&](const std::string& entry) {
      return std::any_of(temporaryManagementExcludeRoutes.begin(), temporaryManagementExcludeRoutes.end(),
                         [&](const std::string& t) { return !t.empty() && t == entry; });
    });
    temporaryManagementExcludeRoutes.clear();
  }
  if (platform != "linux") return;
  if (!config->ProtectManagementSSH || !config->SetDefaultRoute || config->UserspaceRouting) return;

  auto [peer, found] = detectSSHPeerIPFromEnv([](const std::string& name) {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  });
  if (!found) {
    logDebugKey("NET", "client.management_ssh_not_detected");
    return;
  }
  Result<std::string> gateway = networkManager->getDefaultGateway();
  // A blank answer is turned into an error so that both failures take the one warning path below,
  // which adds no route.
  if (gateway && trimWhite(*gateway).empty()) gateway = Fail(Error::New("default gateway is empty"));
  if (!gateway) {
    logKey(LevelWarn, "NET", "client.management_gateway_detect_failed", peer, gateway.error());
    return;
  }
  // An entry that is already listed is not recorded as temporary; otherwise the next connect would
  // erase a route this function did not add.
  if (std::find(excludes.begin(), excludes.end(), peer) != excludes.end()) {
    logKey(LevelInfo, "NET", "client.management_route_already_protected", peer, *gateway);
    return;
  }
  excludes.push_back(peer);
  temporaryManagementExcludeRoutes = {peer};
  logKey(LevelInfo, "NET", "client.management_route_protected", peer, *gateway);
}

}  // namespace tessaro
