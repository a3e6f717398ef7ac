// The start-up recovery as the window starts: an earlier run that ended
// without its teardown (killed, crashed, a power loss) leaves the host with
// the dead tunnel's DNS servers, IPv6 switched off and its routes, and
// every name lookup fails until they are given back. So the repair does not
// wait for the first Connect: it runs on the command loop as soon as the
// window finds the evidence, and the card says what it gave back or what
// the user has to do.
#include "app/gui_app.h"

#include <map>

#include "app/gui_data.h"
#include "base/process_state.h"
#include "platform/mac_host_state.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// What differs between the host before and after the repair, as the codes
// the card words: "dns", "ipv6", "routes".
std::vector<std::string> restoredSettings(const machost::State& before, const machost::State& after) {
  bool dns = before.globalDNS != after.globalDNS, ipv6 = false;
  for (const machost::NetworkService& was : before.services) {
    const machost::NetworkService* now = after.findService(was.name);
    if (!now) continue;
    dns = dns || now->dns != was.dns;
    ipv6 = ipv6 || now->ipv6Mode != was.ipv6Mode;
  }
  const Json was = machost::toJson(before), now = machost::toJson(after);
  const auto differ = [&](const char* key) { return was.value(key, Json()) != now.value(key, Json()); };
  const bool routes = differ("extra_routes") || differ("removed_routes");
  std::vector<std::string> out;
  if (dns) out.push_back("dns");
  if (ipv6) out.push_back("ipv6");
  if (routes) out.push_back("routes");
  return out;
}

std::string restoredText(const std::vector<std::string>& codes) {
  static const std::map<std::string, std::string> words = {
      {"dns", "DNS servers"}, {"ipv6", "IPv6"}, {"routes", "routes"}};
  std::string text;
  for (const std::string& code : codes) text += (text.empty() ? "" : ", ") + words.at(code);
  return text;
}

}  // namespace

void GUIApp::recoverNetworkAtStart(bool staleLock) {
  if (!staleLock && !persistentRecoveryEvidence()) return;
  bool queued = false;
  updateState([&](GUIState& s) {
    if (closed || s.Status != "disconnected") return;
    // The loop is idle at start: the queue has room, and the UI thread
    // that calls this never waits for it.
    if (!commands->trySend(guiStartupRecoveryCommand{})) return;
    s = GUIState{};
    s.Status = "recovering";
    s.Message = "Restoring network settings left by an earlier run...";
    queued = true;
  });
  if (queued) emitLog("info", "Restoring network settings left by an earlier run");
}

void GUIApp::handleStartupRecovery() {
  {
    std::shared_lock lock(mu);
    if (state.Status != "recovering") return;
  }
  const auto hostState = [this]() -> machost::State {
    auto st = host->mac()->state();
    return st ? *st : machost::State{};
  };
  const machost::State before = hostState();

  // The same preparation a connection runs first, over a session of its
  // own that never connects: the configuration needs no server.
  Config config = DefaultConfig();
  config.LogFile = guiCoreLogPath();
  if (auto profile = LoadProfile()) config.Language = guiLanguageToCore(profile->Language);
  Error err;
  if (auto created = factory(config); !created) {
    err = Errorf("create VPN session: %w", created.error());
  } else if (auto* p = dynamic_cast<GUIStartupPreparer*>(created->get())) {
    if (auto* t = dynamic_cast<GUIEventSinkTarget*>(created->get())) {
      t->SetGUIEventSink([this](const CoreEvent& event) {
        if (event.Kind == "log") emitLog(event.Level, event.Message);
      });
    }
    err = p->PrepareGUIStartup();
    if (err) err = Errorf("startup network recovery: %w", err);
  }
  const std::vector<std::string> restored = err ? std::vector<std::string>{} : restoredSettings(before, hostState());
  if (!err) {
    std::unique_lock lock(mu);
    startupPrepared = true;
  }

  updateState([&](GUIState& s) {
    if (s.Status != "recovering") return;
    s = GUIState{};
    if (err) {
      // The marker stays: the first Connect, or Repair under Diagnostics,
      // tries again.
      s.Status = "error";
      s.Message = "Network recovery failed";
      s.Error = err.message();
      s.ErrorCode = "network_recovery";
    } else {
      s.Restored = restored;
    }
  });
  if (err) {
    emitLog("error", Sprintf("Network recovery failed: %v", err));
  } else if (restored.empty()) {
    emitLog("info", "Network settings left by an earlier run checked: nothing to restore");
  } else {
    emitLog("info", Sprintf("Network settings left by an earlier run restored: %s", restoredText(restored)));
  }
}

}  // namespace tessaro
