// Settings of the SSTP test peer that the e2e fixture started, as the CTest
// registration hands them over in the environment.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/gui_session.h"
#include "base/config.h"

namespace tessaro::e2e {

struct SstpPeerSettings {
  std::string stateDir;
  std::string certPath;  // the server's certificate, to verify against
  std::string identity;  // what the front adds to "X-VPN-Server-Info"
  std::string user;
  std::string password;
  uint16_t frontPort = 0;
  uint16_t directPort = 0;
  // The namespace of the hub's LAN (192.168.30.53/24 on its device), reached
  // only through the tunnel.
  std::string lanNamespace;
  bool present = false;  // false when not run through the CTest registration
};

SstpPeerSettings peerSettings();

// A client configuration for 127.0.0.1:<port> that verifies the peer's
// certificate and logs at debug level.
Config peerConfig(const SstpPeerSettings& peer, uint16_t port);

// `deps` without fallback name servers: tests never reach the public ones.
SessionDeps peerSessionDeps(SessionDeps deps = {});

// A user of the peer's hub with this password, made (once per process and
// name) through the server's admin tool, as the peer script makes its own
// user; a registered device logs in as "device_" + its identifier.
bool ensurePeerUser(const SstpPeerSettings& peer, const std::string& name, const std::string& password);
// Changes the password of a user of the peer's hub, as its administrator
// would while the client is away.
bool setPeerUserPassword(const SstpPeerSettings& peer, const std::string& name, const std::string& password);

// The program's own GUI session for `config`, built with peerSessionDeps().
Result<std::shared_ptr<sstpGUISession>> peerGUISession(const Config& config, const SstpPeerSettings& peer);

// Connects `session` and waits for the outcome of its network configuration.
Error connectAndWait(Harborline& session);

// The messages of a session's core events, kept for a test to look through.
// Must outlive the sessions it records.
class EventLines {
 public:
  // Records every event `session` reports from now on.
  void record(Harborline& session);
  // True when a recorded message contains `text`.
  bool contains(const std::string& text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tessaro::e2e
