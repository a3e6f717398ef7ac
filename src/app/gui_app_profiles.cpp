// The page's profile operations and the rules they apply on top of the store.
#include "app/gui_app.h"

#include "app/gui_session.h"
#include "hostnet/network.h"
#include "runtime/format.h"
#include "tunnel/route_plan_check.h"

namespace tessaro {

namespace {

// Loads, lists, saves and deletes connection profiles, adding rules about gateway modes, paired
// access and kept passwords to what the store does. A save normalizes the input, compares it with
// the stored profile, applies the gateway and visitor rules, writes if something changed and then
// forgets passwords that no longer belong. Save and delete hold requestMu, so they do not
// interleave with a connect. Profiles read from the store go back to the page with a freshly
// computed CredentialAvailable flag.
const GatewayConfig& gatewayOf(const GUIProfile& p) {
  static const GatewayConfig empty;
  return p.BaseConfig ? p.BaseConfig->config.Gateway : empty;
}

bool serviceMode(const std::string& mode) { return mode == "nat_services" || mode == "paired_services"; }

}  // namespace

// Enforces a one-way order of gateway modes: paired_services can never be left, and nat_services
// can change only to paired_services. It may rewrite the mode in the profile, so it has to run
// before checks or a save that depend on the mode.
Error prepareGUIGatewayProfile(GUIProfile& profile, const GUIProfile& existing, const std::string& platform) {
  const GatewayConfig previous = gatewayOf(existing);
  GatewayConfig next = gatewayOf(profile);
  if (previous.mode == "paired_services" && next.mode != "paired_services")
    return Error::New("a paired LAN gateway profile cannot return to unpaired sharing");
  if (previous.mode == "nat_services" && !serviceMode(next.mode))
    return Error::New("a service-restricted gateway profile cannot return to legacy gateway mode");
  const bool supported = platform == "windows" || platform == "darwin";
  // Only a gateway being switched on is moved to the restricted mode. On Windows, a stored
  // disabled "nat" gateway saved as enabled becomes "nat_services" and must then name exactly one
  // source network; one that was already enabled keeps "nat".
  if (supported && next.enabled && !previous.enabled && (next.mode.empty() || next.mode == "nat")) {
    next.mode = "nat_services";
    // next is a copy, so the new mode has to be written to the profile as well or the save would
    // keep the old one.
    if (profile.BaseConfig) profile.BaseConfig->config.Gateway.mode = next.mode;
  }
  if (serviceMode(next.mode)) {
    // A disabled gateway skips the platform and routing rules, so it can be saved anywhere, but
    // its own settings are still validated.
    if (!next.enabled) return next.validate();
    if (!supported) return Error::New("the service-restricted LAN gateway requires Windows or macOS");
    const Config& base = profile.BaseConfig->config;
    if (profile.SetDefaultRoute || base.UserspaceRouting || base.RouteSync.enabled)
      return Error::New(
          "the service-restricted LAN gateway requires default route, userspace routing and route sync to be disabled");
    if (next.mode == "nat_services" && platform == "windows" && next.allowed_sources.size() != 1)
      return Error::New("Windows gateway requires exactly one allowed source network");
    return next.validate();
  }
  if (next.pairing) return Error::New("gateway pairing settings require paired sharing");
  if (!next.service_grants.empty()) return Error::New("gateway service grants require service-restricted mode");
  return {};
}

Error validateGUIPairVisitor(const GUIProfile& profile, const std::string& platform) {
  if (!profile.BaseConfig || !profile.BaseConfig->config.LANPairVisitor ||
      !profile.BaseConfig->config.LANPairVisitor->enabled)
    return {};
  if (platform != "windows" && platform != "darwin") return Error::New("paired LAN access requires Windows or macOS");
  const Config& base = profile.BaseConfig->config;
  if (!profile.VerifyCertificate || profile.SetDefaultRoute || base.RouteSync.enabled || base.UserspaceRouting ||
      base.Gateway.enabled)
    return Error::New(
        "paired LAN access requires certificate verification and no default route, route sync, userspace routing or "
        "enabled gateway");
  return validateLANPairVisitorConfig(&*base.LANPairVisitor);
}

// The flag is worked out from the kept passwords at each call, whatever the profile carried in.
// Normalizing comes first, since the credential key is built from the profile's fields.
GUIProfile GUIApp::withCredentialAvailability(const GUIProfile& profile) {
  GUIProfile p = normalizeGUIProfile(profile);
  p.CredentialAvailable = passwordKept(guiCredentialKey(p));
  return p;
}

Error GUIApp::requireProfileEditing() {
  GUIState s = GetState();
  if (s.Status != "disconnected" && s.Status != "error")
    return Error::New("disconnect the VPN before changing profiles");
  if (s.CleanupRequired) return ErrGUICleanupRequired;
  return {};
}

// Errors without translated texts come back unchanged. Otherwise the new error carries the text in
// one language and keeps the original as its cause. A language that does not normalize to "zh"
// gets English.
Error GUIApp::inWindowLanguage(const Error& err, const std::string& language) {
  if (!err || errorTexts(err).empty()) return err;
  const std::string words = normalizeClientLanguage(language) == "zh" ? "zh" : "en";
  return Error::WithCauses(errorTextIn(err, words), {err});
}

Error GUIApp::routePlanRefusalOnThisHost(const GUIProfile& profile) {
  // No objection is raised here when direct routes are refused or the configuration cannot be
  // built: this check is about the route plan alone, and without a usable configuration there is
  // no plan to judge.
  if (guiProfileDirectRoutesRefusal(profile)) return {};
  // The checks of the configuration want a password; the plan does not.
  auto config = configFromGUIProfile(profile, "route-plan-check");
  if (!config) return {};
  NetworkManager manager({.host = host, .config = &*config});
  // Another connection's routes recorded now are gone when this one connects.
  return routePlanRefusal(manager, *config, /*alone=*/true);
}

std::string GUIApp::windowLanguage() {
  auto shown = LoadProfile();
  return shown ? shown->Language : DefaultGUIProfile().Language;
}

// Looks for the chosen profile, then the one with id "default", then the first in the list, and
// finally falls back to the built-in default. Only a not-found error moves on to the next choice;
// another store error is returned, so a read failure is not mistaken for an empty store.
Result<GUIProfile> GUIApp::LoadProfile() {
  if (!openProfileID.empty()) {
    auto chosen = profileStore->Get(openProfileID);
    if (chosen) return withCredentialAvailability(*chosen);
    if (!errorIs(chosen.error(), ErrGUIProfileNotFound)) return Fail(chosen.error());
  }
  auto p = profileStore->Get("default");
  if (!p) {
    if (!errorIs(p.error(), ErrGUIProfileNotFound)) return Fail(p.error());
    auto list = profileStore->List();
    if (!list) return Fail(list.error());
    if (list->empty()) return DefaultGUIProfile();
    return withCredentialAvailability(list->front());
  }
  return withCredentialAvailability(*p);
}

Result<GUIProfile> GUIApp::GetProfile(const std::string& id) {
  auto p = profileStore->Get(id);
  if (!p) return Fail(p.error());
  return withCredentialAvailability(*p);
}

Result<std::vector<GUIProfile>> GUIApp::ListProfiles() {
  auto list = profileStore->List();
  if (!list) return Fail(list.error());
  for (auto& p : *list) p = withCredentialAvailability(p);
  return list;
}

Result<GUIProfile> GUIApp::SaveProfile(const GUIProfile& input) {
  std::lock_guard requestLock(requestMu);
  if (isClosed()) return Fail(ErrGUIAppClosed);
  GUIProfile profile = normalizeGUIProfile(input);
  profile.CredentialAvailable = false;
  std::optional<GUIProfile> existing;
  if (auto stored = profileStore->Get(profile.ID)) {
    existing = std::move(*stored);
  } else if (!errorIs(stored.error(), ErrGUIProfileNotFound)) {
    return Fail(stored.error());
  }
  // A new profile is compared with an empty one, so no earlier mode restricts it. The protection
  // check that follows looks at both the new and the stored profile, so a change into or out of
  // protection also requires a disconnected VPN.
  if (Error err = prepareGUIGatewayProfile(profile, existing ? *existing : GUIProfile{}, kGUIPlatform))
    return Fail(err);
  if (isProtectedGUIProfile(profile) || (existing && isProtectedGUIProfile(*existing))) {
    if (Error err = requireProfileEditing()) return Fail(err);
  }
  if (Error err = validateGUIPairVisitor(profile, kGUIPlatform)) return Fail(err);

  const std::string newKey = guiCredentialKey(profile);
  std::vector<std::string> forget;
  if (existing) {
    const std::string oldKey = guiCredentialKey(*existing);
    // The keys to forget, by example: moving from key A to B with remembering on gives A; with it
    // off, A and B; an unchanged key with it off gives A once, as the next condition prevents the
    // duplicate.
    if (oldKey != newKey || !profile.RememberPassword) forget.push_back(oldKey);
  }
  if (!profile.RememberPassword && (forget.empty() || forget.front() != newKey)) forget.push_back(newKey);
  // The page saves the form before every Connect: a save that changes
  // nothing writes nothing and logs nothing. The profile is saved before
  // any password is forgotten: a save the store refuses (the file would
  // outgrow its reader) keeps the profile and the password saved before.
  if (!existing || toDiskGUIProfile(*existing) != toDiskGUIProfile(profile)) {
    if (Error err = routePlanRefusalOnThisHost(profile)) return Fail(inWindowLanguage(err, profile.Language));
    if (Error err = profileStore->Save(profile)) return Fail(inWindowLanguage(err, profile.Language));
    emitLogKey("info", "gui.profile_saved");
  }
  for (const auto& key : forget) {
    // By now the profile is saved, so an error here means that a password could not be removed,
    // not that the edit was lost.
    if (Error err = forgetPasswords(key)) return Fail(Errorf("remove saved credential: %w", err));
  }
  return withCredentialAvailability(profile);
}

Error GUIApp::DeleteProfile(const std::string& id) {
  std::lock_guard requestLock(requestMu);
  auto stored = profileStore->Get(id);
  if (!stored) return stored.error();
  if (isProtectedGUIProfile(*stored)) {
    if (Error err = requireProfileEditing()) return err;
  }
  // Passwords go first because their key is derived from the stored profile. If removing them
  // fails, the profile is still there and the delete can be repeated.
  if (Error err = forgetPasswords(guiCredentialKey(*stored))) return err;
  if (Error err = profileStore->Delete(stored->ID)) return err;
  emitLogKey("info", "gui.profile_deleted");
  return {};
}

}  // namespace tessaro
