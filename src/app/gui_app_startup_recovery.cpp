// The start-up recovery as the window starts: an earlier run that ended
// without its teardown (killed, crashed, a power loss) leaves the host with
// the dead tunnel's DNS servers, IPv6 switched off and its routes, and
// every name lookup fails until they are given back. So the repair does not
// wait for the first Connect: it runs on the command loop as soon as the
// window finds the evidence, and the card says what it gave back, what it
// could not (a record that could not be read is kept aside and the repair
// goes on without it) or what the user has to do. When the repair runs
// inside the first Connect instead (the start found nothing, or its repair
// failed), that attempt's card says the same.
#include "app/gui_app.h"

#include <algorithm>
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

guiStartupRepair GUIApp::repairStartupLeftovers(GUISession& session) {
  guiStartupRepair out;
  auto* preparer = dynamic_cast<GUIStartupPreparer*>(&session);
  if (!preparer) return out;
  const auto hostState = [this]() -> machost::State {
    auto st = host->mac()->state();
    return st ? *st : machost::State{};
  };
  const machost::State before = hostState();
  if (auto* t = dynamic_cast<GUIEventSinkTarget*>(&session)) {
    t->SetGUIEventSink([this](const CoreEvent& event) {
      if (event.Kind == "log") emitLog(event.Level, event.Message, event.Texts);
    });
  }
  if (Error err = preparer->PrepareGUIStartup()) {
    out.err = Errorf("startup network recovery: %w", err);
    return out;
  }
  if (auto* r = dynamic_cast<GUIStartupReport*>(&session)) out.unrestored = r->GUIStartupUnrestored();
  // A setting whose record was kept aside is not given back, whatever
  // else of it the repair touched (the physical default route put back
  // beside the routes it could not remove).
  for (const std::string& code : restoredSettings(before, hostState()))
    if (std::find(out.unrestored.begin(), out.unrestored.end(), code) == out.unrestored.end())
      out.restored.push_back(code);
  if (!out.restored.empty()) {
    emitLog("info", Sprintf("Network settings left by an earlier run restored: %s", restoredText(out.restored)));
  }
  if (!out.unrestored.empty()) {
    emitLog("warn", Sprintf("Network settings left by an earlier run not restored, their record unreadable: %s",
                            restoredText(out.unrestored)));
  }
  return out;
}

void GUIApp::handleStartupRecovery() {
  {
    std::shared_lock lock(mu);
    if (state.Status != "recovering") return;
  }
  // The same preparation a connection runs first, over a session of its
  // own that never connects: the configuration needs no server.
  Config config = DefaultConfig();
  config.LogFile = guiCoreLogPath();
  if (auto profile = LoadProfile()) config.Language = guiLanguageToCore(profile->Language);
  guiStartupRepair repair;
  if (auto created = factory(config); !created) {
    repair.err = Errorf("create VPN session: %w", created.error());
  } else {
    repair = repairStartupLeftovers(**created);
  }
  if (!repair.err) {
    std::unique_lock lock(mu);
    startupPrepared = true;
  }

  updateState([&](GUIState& s) {
    if (s.Status != "recovering") return;
    s = GUIState{};
    if (repair.err) {
      // The marker stays: the first Connect, or Repair under Diagnostics,
      // tries again.
      s.Status = "error";
      s.Message = "Network recovery failed";
      s.Error = repair.err.message();
      s.ErrorCode = "network_recovery";
    } else {
      s.Restored = repair.restored;
      s.Unrestored = repair.unrestored;
    }
  });
  if (repair.err) {
    emitLog("error", Sprintf("Network recovery failed: %v", repair.err));
  } else if (repair.restored.empty() && repair.unrestored.empty()) {
    emitLog("info", "Network settings left by an earlier run checked: nothing to restore");
  }
}

}  // namespace tessaro
