/*
 * Builds a tunnel configuration from a profile and drives one tunnel session with it.
 * configFromGUIProfile merges and validates the settings, newSstpGUISession copies them into an
 * adapter, and the adapter passes connect, run, disconnect and status calls on to its client.
 * Adapter and client share that one copy, into which the negotiated address is written. The
 * connect context is made once and never renewed, so an adapter that was cancelled or disconnected
 * cannot connect again. The network repair stands apart and builds its own short-lived managers.
 */
#include "app/gui_session.h"

#include <algorithm>
#include <cctype>

#include "app/gui_data.h"
#include "app/gui_system_power_probe.h"
#include "base/config_text.h"
#include "base/i18n.h"
#include "base/process_state.h"
#include "hostnet/network.h"
#include "hostnet/network_recovery.h"
#include "runtime/format.h"
#include "tunnel/ppp_session.h"
#include "tunnel/route_feed_transport.h"
#include "tunnel/session_host_network.h"
#include "tunnel/startup_recovery.h"

namespace tessaro {

namespace {

using configtext::trimSpace;

}  // namespace

// " ZH-Hans " gives "zh"; "zh-tw" and an empty string give "en".
std::string guiLanguageToCore(const std::string& language) {
  std::string v = trimSpace(language);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold for non-ASCII bytes.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v == "zh" || v == "zh-cn" || v == "zh-hans") return "zh";
  return "en";
}

std::string formatGUIEndpoint(const std::string& server, int64_t port) {
  return Sprintf("%s:%d", trimSpace(server), port);
}

// A null session, or one without the metrics capability, gives an empty address and zero counters,
// since dynamic_cast yields null for both.
GUIMetricsValue sessionMetrics(const GUISessionPtr& session) {
  if (auto* m = dynamic_cast<GUISessionMetrics*>(session.get())) return m->GUIMetrics();
  return {};
}

// Works on the normalised profile: range checks first, then the profile's fields laid over a base,
// then Validate on the merged result. An MTU of 575 is refused, 576 is accepted.
Result<Config> configFromGUIProfile(const GUIProfile& input, const std::string& password) {
  const GUIProfile profile = normalizeGUIProfile(input);
  if (profile.MTU < 576 || profile.MTU > 65535) return Fail(Error::New("MTU must be between 576 and 65535"));
  if (profile.RouteMetric < 0 || profile.RouteMetric > 65535)
    return Fail(Error::New("route metric must be between 0 and 65535"));

  // The base supplies the settings that are not overwritten below. The changes go into this copy.
  Config config = profile.BaseConfig ? cloneGUIBaseConfig(profile.BaseConfig)->config : DefaultConfig();
  // Taken before config.DNS is overwritten, for the comparison below.
  const std::vector<std::string> baseDNS = config.DNS;
  // An unset ManageIPv6 leaves the base's choice in force.
  if (profile.ManageIPv6) config.ManageIPv6 = *profile.ManageIPv6;
  config.ServerHost = profile.Server;
  config.PhysicalInterface = profile.PhysicalInterface;
  config.ServerPort = profile.Port;
  config.Username = profile.Username;
  config.Password = password;
  config.VerifyCert = profile.VerifyCertificate;
  config.DNS = profile.DNSServers;
  // If the profile's DNS list equals the base's, the base's override setting stands, even when it
  // is off with servers listed. A changed list, or a profile without a base, decides by itself:
  // servers turn the override on, an empty list turns it off.
  if (!profile.BaseConfig || profile.DNSServers != baseDNS) config.OverrideServerDNS = !profile.DNSServers.empty();
  config.SetDefaultRoute = profile.SetDefaultRoute;
  config.MTU = profile.MTU;
  config.RouteMetric = profile.RouteMetric;
  config.Language = guiLanguageToCore(profile.Language);
  config.CACertFile = profile.CACertFile;
  config.ExcludeRoutes = profile.ExcludeRoutes;
  config.ExcludeRoutesURL = profile.ExcludeRoutesURL;
  config.ReconnectDelay = profile.ReconnectDelay;
  config.LogLevel = profile.LogLevel.empty() ? "info" : profile.LogLevel;

  // Applies even to a profile that does not reconnect by itself.
  if (config.ReconnectDelay < 1 || config.ReconnectDelay > 300)
    return Fail(Error::New("reconnect delay must be 1\u2013300 seconds"));
  if (profile.MaxReconnectTries < 0 || profile.MaxReconnectTries > 100)
    return Fail(Error::New("reconnect attempts must be 0\u2013100"));
  if (config.LogFile.empty()) config.LogFile = guiCoreLogPath();
  // Zero tries is how "no reconnect" reaches the adapter, which derives autoReconnect_ from this
  // number. Auto-reconnect with zero tries therefore also runs without it.
  config.MaxReconnectTries = profile.AutoReconnect ? profile.MaxReconnectTries : 0;
  if (Error err = config.Validate()) return Fail(err);
  return config;
}

// ---- the production adapter ----

sstpGUISession::sstpGUISession(const Config& config, SessionDeps deps) : config_(std::make_unique<Config>(config)) {
  // The client gets the adapter's heap copy, not the caller's object, so config_ must outlive
  // client_.
  client_ = NewHarborlineFromConfig(*config_, std::move(deps));
  autoReconnect_ = config_->MaxReconnectTries > 0;
  auto cc = WithCancel(Background());
  connectContext_ = cc.ctx;
  cancelConnect_ = cc.cancel;
}

sstpGUISession::~sstpGUISession() {
  // Cancelled first, so that threads still waiting on this context can end and do not hold up the
  // join.
  cancelConnect_();
  // The tunnel session joins its own threads; it goes before the
  // configuration it borrows.
  client_.reset();
}

Error sstpGUISession::PrepareGUIStartup() {
  // Journal recovery of the advanced managers, then the repair of what an
  // earlier run left on the host; a failed repair blocks the connection.
  return runStartupRecoveryIfNeeded(client_.get());
}

std::vector<std::string> sstpGUISession::GUIStartupUnrestored() { return client_->hostNetwork->unrestoredAtStartup(); }

// Runs the stages in order: excluded routes, tunnel, network set-up, address. A failure returns at
// once and this method tears nothing down itself; that is left to Disconnect.
Error sstpGUISession::Connect() {
  const MonoTime start = std::chrono::steady_clock::now();
  // The wraps are the catalogue's, in English as the logs keep them; the
  // window renders them in its own language.
  const Translator en("en");
  // A cancel that came before Connect ends it here, before any download or handshake.
  if (Error err = connectContext_->err()) return en.errorf("gui.direct_route_download_failed", {err}, err);
  if (!config_->ExcludeRoutesURL.empty()) {
    // Under the connect's context: a Disconnect, Quit or sleep cancels it.
    if (Error err = remoteExcludeRoutesLoader(client_->host, connectContext_)(*config_))
      return en.errorf("gui.direct_route_download_failed", {err}, err);
  }
  client_->logTrace(LevelInfo, "NET", "Network setup timing: stage=%s elapsed_ms=%d", "exclude_routes_fetch",
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count());
  // Obtained before the lifecycle starts, so that it already exists when the set-up has something
  // to report; the wait below collects it.
  auto results = client_->prepareNetworkConfigurationResult();
  if (Error err = client_->connectNewLifecycle(connectContext_)) return err;

  const Duration limit = client_->networkReadyLimit();
  auto [conn, closing] = client_->getConnSnapshot();
  // Bounds the connection's I/O by the same limit while the set-up is awaited. A missing or
  // closing connection gets no deadline.
  if (conn && !closing) (void)conn->setDeadline(std::chrono::steady_clock::now() + limit);
  Error waited = client_->waitForReconnectNetworkReady(results);
  // Cleared before the result is looked at. With a limit of 30 seconds, say, a deadline left in
  // place would break a healthy session half a minute later.
  if (conn && !closing) (void)conn->setDeadline(std::nullopt);
  if (waited) return en.errorf("gui.ppp_and_network_incomplete", {waited}, waited);

  // The network set-up writes the tunnel address into the configuration
  // and marks the session connected; a session built without a set-up step
  // still has the address PPP negotiated, and is connected once PPP is up.
  if (config_->LocalIP.empty()) {
    if (auto* ppp = pppManagerOf(client_->getPPPManager())) {
      if (auto ip = ppp->GetLocalIP()) config_->LocalIP = ip->toString();
    }
  }
  if (client_->CoreSnapshot().Status != "connected") client_->setCoreState("connected", "Connected");
  // GUICoreSnapshot may run on another thread. It reads this copy under mu_, not config_->LocalIP,
  // which is written without that lock.
  std::lock_guard lock(mu_);
  assignedIP_ = config_->LocalIP;
  return {};
}

// Meant to be called while Connect runs on another thread. The context goes first, so that a
// connect woken by its broken I/O already finds itself cancelled.
void sstpGUISession::CancelConnect() {
  cancelConnect_();
  client_->cancelConnectIO();
}

Error sstpGUISession::Run() {
  if (!autoReconnect_) {
    // shouldExit belongs to the client, so the client's own mutex guards it. The block releases
    // the lock before Run is entered.
    std::unique_lock lock(client_->mutex);
    client_->shouldExit = true;
  }
  return client_->Run();
}

Error sstpGUISession::Disconnect(bool abnormal) {
  // Makes a connect still under way give up, so that it does not work against the teardown.
  cancelConnect_();
  return client_->Disconnect(abnormal);
}

void sstpGUISession::SetGUIEventSink(CoreEventSink sink) { client_->SetEventSink(std::move(sink)); }

CoreSnapshot sstpGUISession::GUICoreSnapshot() {
  CoreSnapshot snap = client_->CoreSnapshot();
  // The client's own address wins. assignedIP_ is never cleared, so it fills the gap only while
  // the session is connected; otherwise an ended session would still show its old address.
  if (snap.AssignedIP.empty() && (snap.Status == "connected" || client_->IsConnected())) {
    std::lock_guard lock(mu_);
    snap.AssignedIP = assignedIP_;
  }
  return snap;
}

GUIMetricsValue sstpGUISession::GUIMetrics() {
  // Goes through GUICoreSnapshot to get its address fallback too.
  CoreSnapshot snap = GUICoreSnapshot();
  return {snap.AssignedIP, snap.BytesIn, snap.BytesOut};
}

Error sstpGUISession::StopLocalLANGateway() { return client_->stopLocalLANGateway(); }

Error sstpGUISession::WaitForResumePhysicalLink(const ContextPtr& ctx) {
  return waitForResumePhysicalLink(*client_, ctx);
}

Error sstpGUISession::VerifyResumeNetwork(const ContextPtr& ctx) {
  const MonoTime start = std::chrono::steady_clock::now();
  Error err = probeNetworkAfterResume(*client_, ctx);
  client_->logTrace(LevelInfo, "NET", "Wake network check: status=%s elapsed_ms=%d", err ? "failed" : "passed",
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count());
  return err;
}

Result<GUISessionPtr> newSstpGUISession(const Config& config, SessionDeps deps) {
  // Comes first, so that a log directory that cannot be prepared fails the call before a session
  // is built.
  if (Error err = prepareGUILogDirectory(config.LogFile)) return Fail(err);
  return GUISessionPtr(std::make_shared<sstpGUISession>(config, std::move(deps)));
}

// Previews, then repairs under a marker. The marker is written before the host is changed and
// removed only after success, so a repair that fails or is interrupted leaves it behind for the
// start-up recovery.
Result<GUIRepairResult> defaultGUIRepairNetwork(const HostPtr& host, bool dryRun) {
  Config config = DefaultConfig();
  // The session's translator: the steps read in its language, not as keys.
  const Translator translator(config.Language);
  // Each of these objects holds pointers to earlier ones, so the order of declaration must stay:
  // they are destroyed in reverse.
  NetworkManager manager({.host = host, .config = &config, .translator = &translator});
  MinimalRecoveryClient client(&config, &manager);
  NetworkRecoveryManager recovery(&client);
  GUIRepairResult result;
  result.DryRun = dryRun;
  // The preview runs for a real repair too: the steps have to be listed before the repair removes
  // what they describe.
  auto preview = recovery.PreviewResidualRepair();
  result.Actions = preview.lines;
  result.ActionTexts = preview.texts;
  if (preview.err) return Fail(preview.err);
  auto finish = [&](std::string_view key) {
    result.Success = true;
    result.MessageTexts = bilingualText(key);
    result.Message = result.MessageTexts.English;
    return result;
  };
  // A dry run ends here, before the marker is written.
  if (dryRun) return finish("client.repair_network_dry_run_completed");
  result.DryRun = false;
  if (Error err = markStartupRecoveryRequired()) return Fail(err);
  if (Error err = recovery.repairResidualState(true)) return Fail(err);
  // If the marker cannot be removed, the call fails although the repair itself succeeded.
  if (Error err = removeNetworkState(networkStatePath(kStartupRecoveryMarkerFile))) return Fail(err);
  return finish("client.repair_network_completed");
}

}  // namespace tessaro
