// The passwords of the connection form. One typed for an attempt is held in
// memory for the next attempt until a server has answered it: a connect
// that fails before the sign-in (an unreachable server, a refused
// certificate) does not lose it. Once a server accepts it, it is remembered
// when the profile asks for that; once a server refuses it, on a connect, a
// reconnect or a wake, it is forgotten wherever it was kept, so that it is
// never sent again without being typed.
#include "app/gui_app.h"

#include "runtime/format.h"

namespace tessaro {

Result<std::string> GUIApp::keptPassword(const std::string& key) {
  // The newer of the two: what was typed since the last sign-in.
  if (auto held = heldPasswords->Get(key)) return held;
  return credentials->Get(key);
}

void GUIApp::holdTypedPassword(const std::string& key, const std::string& password) {
  (void)heldPasswords->Set(key, password);
}

Error GUIApp::forgetPasswords(const std::string& key) {
  (void)heldPasswords->Delete(key);
  if (Error err = credentials->Delete(key); err && !errorIs(err, ErrCredentialNotFound)) return err;
  return {};
}

bool GUIApp::passwordKept(const std::string& key) { return static_cast<bool>(keptPassword(key)); }

void GUIApp::rememberAcceptedPassword(const guiConnectCommand& command) {
  if (command.password.empty()) return;
  const std::string key = guiCredentialKey(command.request.Profile);
  // Answered: no longer waiting for a server.
  if (auto held = heldPasswords->Get(key); held && *held == command.password) (void)heldPasswords->Delete(key);
  if (!command.request.RememberPassword) return;
  if (auto saved = credentials->Get(key); saved && *saved == command.password) return;
  if (Error err = credentials->Set(key, command.password))
    emitLogKey("warn", "gui.password_not_remembered", Errorf("save credential: %w", err));
}

std::string GUIApp::forgetRefusedPassword(const guiConnectCommand& command) {
  const std::string key = guiCredentialKey(command.request.Profile);
  {
    // The intent, and its copy taken at a sleep, carry the password too: a
    // wake reconnect would send it again by itself.
    std::unique_lock lock(mu);
    for (std::optional<guiConnectCommand>* intent : {&connectionIntent, &suspendIntent}) {
      if (!*intent || (*intent)->password != command.password ||
          guiCredentialKey((*intent)->request.Profile) != key)
        continue;
      (*intent)->password.clear();
      (*intent)->passwordRefused = true;
    }
  }
  if (!command.password.empty()) {
    if (auto held = heldPasswords->Get(key); held && *held == command.password) (void)heldPasswords->Delete(key);
    if (auto saved = credentials->Get(key); saved && *saved == command.password) {
      if (Error err = credentials->Delete(key); err && !errorIs(err, ErrCredentialNotFound))
        emitLogKey("warn", "gui.refused_password_not_forgotten", Errorf("remove saved credential: %w", err));
    }
  }
  // The card tells what the next Connect with an empty password field
  // does: ask for the password, or use the one kept from before.
  return passwordKept(key) ? "auth_failed_saved_kept" : "auth_failed";
}

}  // namespace tessaro
