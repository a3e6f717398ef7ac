#include "e2e/sstp_peer_helper.h"

#include <cstdlib>

#include "fakes/session_steps.h"
#include "tunnel/client.h"
#include "tunnel/ppp_session.h"

namespace tessaro::e2e {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

SstpPeerSettings peerSettings() {
  SstpPeerSettings s;
  s.stateDir = env("SSTP_STATE_DIR");
  s.certPath = s.stateDir + "/cert.pem";
  s.identity = env("SSTP_IDENTITY");
  s.user = env("SSTP_USER");
  s.password = env("SSTP_PASSWORD");
  s.frontPort = static_cast<uint16_t>(std::atoi(env("E2E_SSTP_FRONT_PORT").c_str()));
  s.directPort = static_cast<uint16_t>(std::atoi(env("E2E_SSTP_DIRECT_PORT").c_str()));
  s.present = !s.stateDir.empty() && s.frontPort != 0 && s.directPort != 0;
  return s;
}

Config peerConfig(const SstpPeerSettings& peer, uint16_t port) {
  Config c = DefaultConfig();
  c.ServerHost = "127.0.0.1";
  c.ServerPort = port;
  c.Username = peer.user;
  c.Password = peer.password;
  c.CACertFile = peer.certPath;
  c.VerifyCert = true;
  c.LogLevel = "debug";
  c.Timeout = 15;
  return c;
}

Result<std::shared_ptr<sstpGUISession>> peerGUISession(const Config& config, const SstpPeerSettings&) {
  auto made = newSstpGUISession(config, peerSessionDeps(SessionDeps{.reconnectWorker = dataPhaseHealthCheck()}));
  if (!made) return Fail(made.error());
  return std::dynamic_pointer_cast<sstpGUISession>(*made);
}

SessionDeps peerSessionDeps(SessionDeps deps) {
  deps.fallbackNameServers = std::vector<std::string>{};
  return deps;
}

std::shared_ptr<ReconnectWorker> dataPhaseHealthCheck() {
  auto worker = std::make_shared<fakes::ScriptedReconnectWorker>();
  worker->onCheckHealth = [](Harborline& session) {
    auto* ppp = pppManagerOf(session.getPPPManager());
    return session.IsConnected() && ppp && ppp->phase() == PPPPhaseDataTransfer;
  };
  return worker;
}

}  // namespace tessaro::e2e
