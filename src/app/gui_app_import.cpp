// Configuration import and export, device enrolment and the log export.
#include "app/gui_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "app/gui_data.h"
#include "base/unique_fd.h"
#include "base/process_state.h"
#include "control/enroll_device.h"
#include "gateway/gateway_pairing_identity.h"
#include "gateway/gateway_reports.h"
#include "hostnet/physical_interface.h"
#include "runtime/format.h"
#include "runtime/regular_file.h"

namespace tessaro {

namespace {

// Writes an exported file the way the user expects of a save: a new file is
// created private (0600); an existing one is truncated in place, so it keeps
// its inode, owner and mode (this process runs as root, and replacing the
// user's file would leave them a root-owned file they cannot read). A
// symbolic link or anything but a regular file is refused rather than
// written through, and never opened: a device may act when opened.
Error writeExportFile(const std::string& path, const std::string& bytes) {
  auto opened = openRegularFile(path, O_WRONLY | O_CREAT, FinalLink::kRefuse, 0600);
  if (!opened) return opened.error();
  UniqueFd fd(*opened);
  // The open carries no O_TRUNC: the old content is dropped only here, once the open has
  // succeeded, so a path that was refused keeps its bytes.
  if (::ftruncate(fd.get(), 0) != 0) return Error::FromErrno(errno, "truncate " + path);
  const char* p = bytes.data();
  size_t left = bytes.size();
  // One write may take fewer bytes than asked, so the loop goes on from where it stopped: with
  // 10000 bytes and a write that takes 4096, `p` moves on by 4096 and 5904 are left. An
  // interrupted call is repeated with nothing advanced. Empty `bytes` skip the loop and leave an
  // empty file.
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "write " + path);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return Error::FromErrno(errno, "sync " + path);
  // `release` takes the descriptor out of `fd` first, so its destructor cannot close the same
  // number a second time, and an error that shows up only at close still reaches the caller.
  if (::close(fd.release()) != 0) return Error::FromErrno(errno, "close " + path);
  return {};
}

// Wall-clock nanoseconds since the epoch, the part that sets one imported profile's ID, or one
// enrolment file's name, apart from the next.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What follows the last slash: "/home/u/office.json" gives "office.json". A path without a slash
// comes back whole, one that ends in a slash gives an empty string.
std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Starts from the default profile, so a field not set below keeps its default. Each call makes a
// new ID, so importing the same file twice gives two profiles instead of replacing the first.
GUIProfile guiProfileFromConfig(const Config& config, const std::string& name) {
  GUIProfile p = DefaultGUIProfile();
  p.ID = Sprintf("profile-%d", nowNanos());
  p.Name = name;
  p.Server = config.ServerHost;
  p.Port = config.ServerPort;
  p.Username = config.Username;
  p.PhysicalInterface = config.PhysicalInterface;
  p.DNSServers = config.DNS;
  p.VerifyCertificate = config.VerifyCert;
  p.SetDefaultRoute = config.SetDefaultRoute;
  p.MTU = config.MTU;
  p.RouteMetric = config.RouteMetric;
  p.MaxReconnectTries = config.MaxReconnectTries;
  p.ReconnectDelay = config.ReconnectDelay;
  // The configuration has no switch of its own read here; the number of tries decides: 5 turns
  // reconnecting on, 0 turns it off.
  p.AutoReconnect = config.MaxReconnectTries > 0;
  p.ManageIPv6 = config.ManageIPv6;
  p.ExcludeRoutes = config.ExcludeRoutes;
  p.ExcludeRoutesURL = config.ExcludeRoutesURL;
  p.CACertFile = config.CACertFile;
  p.LogLevel = config.LogLevel;
  // The whole configuration goes along as the base, for settings that have no assignment above,
  // such as the gateway's. A caller that wants one of those changed must do it before this call.
  p.BaseConfig = cloneGUIBaseConfig(GUIBaseConfig{config});
  return p;
}

Result<GUILogExport> GUIApp::ExportLogs(const std::string& requested) {
  std::string path = requested;
  std::function<Result<std::string>()> dialog;
  {
    // Only the copy of the callback is made under `mu`. The dialog waits for the user, and holding
    // the lock meanwhile would block whoever needs to change the state.
    std::shared_lock lock(mu);
    dialog = fileDialogs.SaveLogs;
  }
  if (path.empty() && dialog) {
    auto chosen = dialog();
    if (!chosen) return Fail(chosen.error());
    path = *chosen;
  }
  if (path.empty()) return Fail(Error::New("no log export path selected"));
  // The log is read before the target is opened, so a failed read leaves an existing file at
  // `path` as it was.
  auto log = readGUIActivityLogForExport();
  if (!log) return Fail(log.error());
  if (Error err = writeExportFile(path, log->Data)) return Fail(err);
  return GUILogExport{path, log->OmittedBytes};
}

// Loads the file, adjusts it, checks its routes against this host, then stores the password and
// the profile, in that order. EnrollProfile also comes through here, with the file its
// registration wrote.
Result<GUIProfile> GUIApp::ImportProfile(const std::string& requested) {
  if (Error err = requireProfileEditing()) return Fail(err);
  std::string path = requested;
  std::function<Result<std::string>()> dialog;
  {
    std::shared_lock lock(mu);
    dialog = fileDialogs.OpenConfig;
  }
  if (path.empty() && dialog) {
    auto chosen = dialog();
    if (!chosen) return Fail(chosen.error());
    path = *chosen;
  }
  if (path.empty()) return Fail(Error::New("no configuration selected"));
  LoadConfigOptions options;
  options.SkipRemoteExcludeRoutes = true;
  options.SkipValidation = true;
  auto config = LoadConfigWithOptions(path, options);
  if (!config) return Fail(inWindowLanguage(config.error(), windowLanguage()));
  // A relative CA path is taken from the configuration file's own directory, which the profile
  // does not record: "ca.pem" named in "/home/u/vpn/office.json" becomes "/home/u/vpn/ca.pem".
  if (!config->CACertFile.empty() && config->CACertFile[0] != '/')
    config->CACertFile = directoryOf(path) + "/" + config->CACertFile;
  // A paired gateway and a LAN-pairing visitor arrive switched off, with their other settings
  // kept. This has to happen before guiProfileFromConfig copies the configuration into the
  // profile's base.
  if (config->Gateway.mode == "paired_services") config->Gateway.enabled = false;
  if (config->LANPairVisitor) config->LANPairVisitor->enabled = false;
  std::string name = baseName(path);
  // Only the last extension goes: "office.v2.json" names the profile "office.v2".
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(0, dot);
  GUIProfile profile = guiProfileFromConfig(*config, name);
  // Runs before anything is stored, so a refusal here leaves nothing to undo.
  if (Error err = routePlanRefusalOnThisHost(profile)) return Fail(inWindowLanguage(err, windowLanguage()));
  // The profile's identifier is new, so its credential key names no
  // password saved before: a refused save removes only the one set here.
  const std::string key = guiCredentialKey(profile);
  // RememberPassword is set before the save below so that the stored profile agrees with the
  // credential store.
  if (!config->Password.empty()) {
    profile.RememberPassword = true;
    if (Error err = credentials->Set(key, config->Password)) return Fail(Errorf("save imported credential: %w", err));
  }
  if (Error err = profileStore->Save(profile)) {
    (void)credentials->Delete(key);
    return Fail(inWindowLanguage(err, windowLanguage()));
  }
  emitLogKey("info", "gui.configuration_imported");
  return withCredentialAvailability(profile);
}

Result<std::string> GUIApp::ExportProfile(const std::string& id, const std::string& requested) {
  auto profile = GetProfile(id);
  if (!profile) return Fail(profile.error());
  // The range checks need a password; the export never carries one.
  auto config = configFromGUIProfile(*profile, "export-placeholder");
  if (!config) return Fail(config.error());
  // Must come before both ways of writing below, or the placeholder would end up in the file as a
  // password.
  config->Password.clear();
  std::string path = requested;
  std::function<Result<std::string>(const std::string&)> dialog;
  {
    std::shared_lock lock(mu);
    dialog = fileDialogs.SaveConfig;
  }
  if (path.empty() && dialog) {
    auto chosen = dialog(profile->Name + ".json");
    if (!chosen) return Fail(chosen.error());
    path = *chosen;
  }
  if (path.empty()) return Fail(Error::New("no export path selected"));
  // An export the import would refuse (a file longer, or with more list
  // entries, than its reader takes) is refused before the file is touched.
  if (isProtectedGUIProfile(*profile)) {
    if (Error err = config->SaveConfig(path)) return Fail(inWindowLanguage(err, windowLanguage()));
  } else {
    // Encoded once, so the bytes checked are exactly the bytes written; the check has to come
    // first because writeExportFile empties the file.
    const std::string bytes = encodeJsonIndent(configToJson(*config));
    if (Error err = checkConfigReadBack(path, bytes)) return Fail(inWindowLanguage(err, windowLanguage()));
    if (Error err = writeExportFile(path, bytes)) return Fail(err);
  }
  emitLogKey("info", "gui.configuration_exported");
  return path;
}

Result<GUIEnrollmentResult> GUIApp::EnrollProfile(const GUIEnrollmentRequest& request) {
  // ImportProfile asks this again, but by then the device is registered; asking first avoids
  // spending the token on a device whose import would be refused.
  if (Error err = requireProfileEditing()) return Fail(err);
  const std::string data = guiDataDirectory();
  if (data.empty()) return Fail(Error::New("user configuration directory is unavailable"));
  const std::string dir = data + "/enrollments";
  if (Error err = mkdirAll(dir, 0700)) return Fail(err);
  const std::string output = Sprintf("%s/device-%d.json", dir, nowNanos());
  enrollmentOptions options;
  options.ControlURL = request.ControlURL;
  options.Account = request.Account;
  options.Name = request.Name;
  // Goes with the `token` stream handed to enrollDevice: the token is passed in memory and this
  // method puts it in no file.
  options.TokenFile = "-";
  options.Output = output;
  options.Host = request.Host;
  options.Port = request.Port;
  options.CACert = request.CACert;
  options.RouteSync = request.RouteSync;
  std::istringstream token(request.Token);
  auto deadline = WithTimeout(Background(), std::chrono::seconds(45));
  auto enrolled = enrollDevice(deadline.ctx, options, &token, host);
  deadline.cancel();
  if (!enrolled) return Fail(enrolled.error());
  // From here on the registration stands and cannot simply be repeated, so the failures below keep
  // `output` and name it in their error.
  auto imported = ImportProfile(output);
  if (!imported)
    return Fail(Errorf(
        "device was registered; credential import failed. Private recovery configuration: %s; do not replay the "
        "enrollment token: %w",
        output, imported.error()));
  GUIProfile profile = *imported;
  // The import named the profile after the file, such as "device-17" for "device-17.json"; the
  // second save puts the requested name under the same ID.
  profile.Name = request.Name;
  if (Error err = profileStore->Save(profile))
    return Fail(inWindowLanguage(
        Errorf("device registered and credentials saved; recovery configuration retained at %s: %w", output, err),
        windowLanguage()));
  // Removed only after both saves succeeded. A file that cannot be removed is a warning, not a
  // failure, since the profile is already usable from the store.
  if (::unlink(output.c_str()) != 0) emitLogKey("warn", "gui.enrollment_recovery_file_kept");
  emitLogKey("info", "gui.device_registered");
  GUIEnrollmentResult result;
  result.Profile = profile;
  result.DeviceID = enrolled->DeviceID;
  result.FixedIP = enrolled->FixedIP;
  result.Role = enrolled->Role;
  return result;
}

// ---- gateway route reports ----

Result<GUIGatewayReportResult> GUIApp::ReportGatewayRoutes(const GUIProfile& profile) {
  return guiGatewayReports(profile.ID, false);
}

Result<GUIGatewayReportResult> GUIApp::ListGatewayRoutes(const GUIProfile& profile) {
  return guiGatewayReports(profile.ID, true);
}

// Only the ID comes from the page; the settings are read from the store, so unsaved edits in the
// window have no effect on the report.
Result<GUIGatewayReportResult> GUIApp::guiGatewayReports(const std::string& profileID, bool list) {
  // Held until the report returns, so other requests that take this lock wait for it. It is not
  // recursive: `gatewayReports` must not call back into a method that locks it.
  std::lock_guard requestLock(requestMu);
  if (isClosed()) return Fail(ErrGUIAppClosed);
  if (Error err = requireProfileEditing()) return Fail(err);
  auto profile = profileStore->Get(profileID);
  if (!profile) return Fail(Error::New("save the registered device profile before querying or reporting routes"));
  // Only the credential store is asked; a typed password still in `heldPasswords` does not count.
  auto password = credentials->Get(guiCredentialKey(*profile));
  if (!password || password->empty())
    return Fail(Error::New("saved device credentials are required; connect once with remember password enabled"));
  auto config = configFromGUIProfile(*profile, *password);
  if (!config) return Fail(Error::New("saved gateway configuration is invalid; check the advanced settings"));
  // The gateway's own control address wins; the route sync's is used only when that one is empty.
  std::string address = config->Gateway.control_url;
  if (address.empty()) address = config->RouteSync.control_url;
  if (address.empty())
    return Fail(Error::New("save a gateway control API address before querying or reporting routes"));
  if (!gatewayReports) return Fail(Error::New("gateway route reports are not available in this build"));
  return gatewayReports(*config, GUIGatewayReportOptions{address, ""}, list);
}

// ---- LAN pairing and physical interfaces ----

Result<std::string> GUIApp::LANPairPublicKey() {
  // Serialised with the other page requests: two first requests of a fresh
  // installation must not race on the identity's creation lock.
  std::lock_guard requestLock(requestMu);
  if (isClosed()) return Fail(ErrGUIAppClosed);
  return LANPairPublicKeyText(guiDataDirectory());
}

Result<GUIGatewayReportResult> controlAPIGatewayReports(const Config& config, const GUIGatewayReportOptions& options,
                                                       bool list, HostPtr host) {
  // Here the name is the free function; inside GUIApp's methods the same name means the member
  // callback. Background() sets no deadline from this side.
  auto [result, err] =
      gatewayReports(Background(), config, gatewayReportOptions{options.ControlURL, options.CACert, host}, list);
  if (err) return Fail(err);
  return gatewayReportResultToJson(result);
}

Result<std::vector<GUIPhysicalInterface>> GUIApp::ListPhysicalInterfaces() {
  // The host the program manages answers for its own interfaces too.
  return listPhysicalInterfaces(host);
}

}  // namespace tessaro
