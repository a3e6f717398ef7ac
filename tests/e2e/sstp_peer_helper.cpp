/*
 * Reads the SSTP test peer's settings from the environment and turns them into client
 * configurations, session dependencies and hub users for the end-to-end tests. A test calls
 * peerSettings first and checks `present`, since the other helpers take the paths, ports and
 * credentials in it as given. User changes go through runPeerAdmin, which runs the server's admin
 * tool in a private mount namespace and judges success by its printed output. EventLines collects
 * event messages under a mutex, so a test can search them while a session is still reporting.
 */
#include "e2e/sstp_peer_helper.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include "tunnel/client.h"

namespace tessaro::e2e {

namespace {
// getenv returns null for an unset variable, and a std::string must not be built from null, so
// unset and empty both come back as "".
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
  s.lanNamespace = env("E2E_SSTP_LAN_NETNS");
  // atoi gives 0 for empty or non-numeric text, so a port of 0 means its variable was missing.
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
  auto made = newSstpGUISession(config, peerSessionDeps());
  if (!made) return Fail(made.error());
  return std::dynamic_pointer_cast<sstpGUISession>(*made);
}

namespace {

// Runs `commands` through the server's admin tool against the peer's hub,
// as the peer script makes its own user; true when one of them completed.
bool runPeerAdmin(const SstpPeerSettings& peer, const std::string& name, const std::string& commands) {
  const std::string base = peer.stateDir + "/vpncmd-" + name;
  std::filesystem::create_directories(base);
  const std::string script = base + "/user.txt";
  {
    // The inner scope closes the stream, so the script is flushed to disk before the tool reads
    // it.
    std::ofstream out(script);
    out << commands;
  }
  // `sh` fills $0 and `base` is $1; after the shift, "$@" is the vpncmd command line that exec
  // runs. The script is passed in single quotes, so it must contain none itself.
  const std::string priv =
      "base=$1; shift; mkdir -p /var/lib/softether /var/log/softether /run/softether \"$base/db\" \"$base/log\" "
      "\"$base/run\" && mount --bind \"$base/db\" /var/lib/softether && mount --bind \"$base/log\" /var/log/softether "
      "&& mount --bind \"$base/run\" /run/softether && exec \"$@\"";
  const std::string cmd = "unshare --mount --propagation private /bin/sh -c '" + priv + "' sh " + base +
                          " /usr/libexec/softether/vpncmd/vpncmd 127.0.0.1:" + std::to_string(peer.directPort) +
                          " /SERVER /HUB:DEFAULT /IN:" + script + " > " + base + "/out.txt 2>&1";
  (void)std::system(cmd.c_str());
  // The exit status is ignored; an output file that is missing reads as empty text and counts as
  // failure.
  std::ifstream in(base + "/out.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool ok = text.find("The command completed successfully") != std::string::npos;
  if (!ok) std::cerr << text;
  return ok;
}

}  // namespace

bool ensurePeerUser(const SstpPeerSettings& peer, const std::string& name, const std::string& password) {
  static std::mutex mu;
  static std::map<std::string, bool> made;
  std::lock_guard lock(mu);
  // Failures are remembered too, and a later call with another password returns the first result
  // without changing anything; setPeerUserPassword has no such cache.
  if (auto it = made.find(name); it != made.end()) return it->second;
  // UserCreate fails when an earlier run made the user; the password set
  // succeeds either way.
  const bool ok = runPeerAdmin(peer, name,
                               "UserCreate " + name + " /GROUP:none /REALNAME:none /NOTE:none\n" + "UserPasswordSet " +
                                   name + " /PASSWORD:" + password + "\n");
  made[name] = ok;
  return ok;
}

bool setPeerUserPassword(const SstpPeerSettings& peer, const std::string& name, const std::string& password) {
  return runPeerAdmin(peer, name, "UserPasswordSet " + name + " /PASSWORD:" + password + "\n");
}

SessionDeps peerSessionDeps(SessionDeps deps) {
  deps.fallbackNameServers = std::vector<std::string>{};
  return deps;
}


Error connectAndWait(Harborline& session) {
  // Taken before Connect, so the wait is tied to this connection attempt.
  auto results = session.prepareNetworkConfigurationResult();
  if (Error err = session.Connect()) return err;
  return session.waitForReconnectNetworkReady(results);
}

void EventLines::record(Harborline& session) {
  session.SetEventSink([this](const CoreEvent& e) {
    std::lock_guard lock(mu_);
    lines_.push_back(e.Message);
  });
}

bool EventLines::contains(const std::string& text) const {
  std::lock_guard lock(mu_);
  for (const auto& line : lines_)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace tessaro::e2e
