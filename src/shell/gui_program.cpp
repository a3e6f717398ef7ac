#include "shell/gui_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/credential_store.h"
#include "app/gui_data.h"
#include "app/gui_profile_store.h"
#include "base/instance_guard.h"
#include "runtime/limited_file.h"
#include "runtime/regular_file.h"

namespace tessaro {

namespace {

// The controller interface the shell wiring needs, by forwarding to GUIApp.
class GUIAppShellController : public GUIShellController {
 public:
  explicit GUIAppShellController(GUIAppPtr app) : app_(std::move(app)) {}

  GUIBoundMethods boundMethods() override { return app_->boundMethods(); }

  void setFileDialogs(ShellFileDialogs d) override {
    app_->setFileDialogs(GUIFileDialogs{std::move(d.openConfig), std::move(d.saveConfig), std::move(d.saveLogs),
                                        std::move(d.saveExitDiagnostics)});
  }
  void setExitHandler(std::function<void()> handler) override { app_->setExitHandler(std::move(handler)); }
  Error initializeActivityLogging() override { return initializeGUIActivityLogging(); }

  void setNetworkExitEmitter(std::function<void(const Json&)> emitter) override {
    if (!emitter) return app_->networkExit().setNetworkExitEmitter(nullptr);
    app_->networkExit().setNetworkExitEmitter([emitter](const exitsdk::Snapshot& s) { emitter(s.toJson()); });
  }
  void startNetworkExitLifecycle() override { app_->networkExit().startNetworkExitLifecycle(); }

  void setStateEmitter(std::function<void()> emitter) override {
    if (!emitter) return app_->setStateEmitter(nullptr);
    app_->setStateEmitter([emitter](const GUIState&) { emitter(); });
  }
  void setLogEmitter(std::function<void(const Json&)> emitter) override {
    if (!emitter) return app_->setLogEmitter(nullptr);
    app_->setLogEmitter([emitter](const GUILogEntry& e) { emitter(e.toJson()); });
  }

  // logind's sleep signal; without a system bus or logind the shell logs
  // the failure and the program runs on without it.
  Result<StopFunction> startSystemPowerNotifications() override { return app_->startSystemPowerObserver(); }
  // A dead instance's lock (which also leaves the start-up recovery marker
  // on disk) or a journal of an earlier run: the repair runs at once.
  void setStartupNetworkRecoveryNeeded(bool staleLock) override { app_->recoverNetworkAtStart(staleLock); }
  void emitLog(const std::string& level, const std::string& message, const BilingualText& texts) override {
    app_->emitLog(level, message, texts);
  }
  void emitTrace(const std::string& level, const std::string& message) override { app_->emitTrace(level, message); }

  Json getState() override { return app_->GetState().toJson(); }
  Json getWindowActivityState() override { return app_->GetWindowActivityState().toJson(); }
  Json networkExitSnapshot() override { return app_->networkExit().GetNetworkExitSnapshot().toJson(); }

  std::pair<Json, bool> observeNativeWindowActivity(bool visible) override {
    auto [state, changed] = app_->observeNativeWindowActivity(visible);
    return {state.toJson(), changed};
  }
  std::pair<uint64_t, Json> beginWindowActivity(bool visible) override {
    auto [request, state] = app_->beginWindowActivity(visible);
    return {request, state.toJson()};
  }
  void traceNativeWindowActivity(uint64_t request, const std::string& status) override {
    app_->traceNativeWindowActivity(request, status);
  }
  std::pair<Json, bool> completeWindowActivity(uint64_t request, bool visible, const std::string& status) override {
    auto [state, current] = app_->completeWindowActivity(request, visible, status);
    return {state.toJson(), current};
  }

  Error quit() override { return app_->Quit(); }
  Error shutdown() override { return app_->shutdown(); }

 private:
  GUIAppPtr app_;
};

}  // namespace

void runHarborlineGUIProgram(GUIAppPtr app, guiNativeOptions options) {
  GUIAppShellController controller(std::move(app));
  if (auto err = runGUINative(controller, std::move(options))) {
    std::fprintf(stderr, "Unable to start Harborline GUI: %s\n", err.message().c_str());
    exitApplication(1);
  }
  // The controller's threads have ended with its shutdown; leave without
  // running static destructors under threads a library may still hold.
  exitApplication(0);
}

Result<GUIAppPtr> demoGUIApp(const std::string& accountFile) {
  auto opened = openRegularFile(accountFile, O_RDONLY, FinalLink::kFollow);
  auto doc = opened ? readLimitedJsonFile(*opened, JsonLimits{}) : Result<Json>(Fail(opened.error()));
  if (opened) ::close(*opened);
  if (!doc || !doc->is_object() || !doc->contains("profile") || !doc->contains("password") ||
      !(*doc)["password"].is_string()) {
    return Fail(Errorf("demo profile %s is unreadable", accountFile));
  }
  auto profile = GUIProfile::fromJson((*doc)["profile"]);
  if (!profile) return Fail(Error::Wrap("demo profile", profile.error()));
  GUIAppOptions options;
  if (auto file = DefaultGUIProfilePath()) options.ProfileStore = NewFileGUIProfileStore(*file);
  // The demo tells the user to connect this profile: the window opens it,
  // whatever else the demo's store holds from earlier runs.
  options.OpenProfileID = normalizeGUIProfile(*profile).ID;
  auto credentials = NewMemoryCredentialStore();
  if (auto err = credentials->Set(guiCredentialKey(normalizeGUIProfile(*profile)), (*doc)["password"].get<std::string>())) {
    return Fail(err);
  }
  options.CredentialStore = credentials;
  GUIAppPtr app = NewGUIAppWithOptions(std::move(options));
  if (auto saved = app->SaveProfile(*profile); !saved) return Fail(Error::Wrap("demo profile", saved.error()));
  return app;
}

}  // namespace tessaro
