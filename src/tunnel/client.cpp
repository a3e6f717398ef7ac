// Construction, settings, logging and core events of the session.
#include "tunnel/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/outbound_socket.h"
#include "control/route_sync_manager.h"
#include "control/route_sync_session.h"
#include "dns/dns_proxy.h"
#include "gateway/gateway_heartbeat.h"
#include "gateway/gateway_manager.h"
#include "gateway/gateway_visitor.h"
#include "hostnet/physical_interface.h"
#include "hostnet/route_monitor.h"
#include "tunnel/dataplane/data_relay.h"
#include "tunnel/dataplane/utun.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_gateway.h"

namespace tessaro {

const Error errConnectionUnavailable = Error::Sentinel("connection is not established");
const Error errConnectionClosing = Error::Sentinel("connection is closing");
const Error sstpHTTPSConnectError = Error::Sentinel("sstp https connect error");

std::vector<std::string> defaultFallbackNameServers() {
  return {"8.8.8.8:53", "1.1.1.1:53", "114.114.114.114:53"};
}

Result<OutboundSockets> sessionSockets(Config* config, const HostPtr& host, const std::string& network) {
  if (config->PhysicalInterface.empty()) return OutboundSockets(host);
  PhysicalDialerOptions options;
  options.host = host;
  auto dialer = physicalDialer(config, network, std::chrono::seconds(10), options);
  // An unavailable interface is an error here. Falling back to the unbound opener would send the
  // traffic wherever the host's routes lead, despite the chosen interface.
  if (!dialer)
    return Fail(Errorf("selected physical interface %s unavailable: %w", config->PhysicalInterface, dialer.error()));
  return OutboundSockets(host, dialer->control);
}

int parseLogLevel(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return LevelError;
  if (lower == "warn" || lower == "warning") return LevelWarn;
  if (lower == "info") return LevelInfo;
  if (lower == "debug") return LevelDebug;
  if (lower == "trace") return LevelTrace;
  return LevelInfo;
}

namespace {

void appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;  // an unwritable file is skipped without a report
  // The newline is joined to the text so that the whole line goes out in one write; with O_APPEND
  // it lands at the end of the file even when other writers append to it.
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(fd, out.data(), out.size());
  ::close(fd);
}

}  // namespace

namespace {

// Falls back to the process-wide logger when the session's own cannot be opened. That logger is
// shared and outlives the session, which is why the sinks go through sinkGate.
LoggerPtr sessionLogger(const Config& config, int level) {
  auto logger = NewLogger(config.LogFile, level);
  return logger ? *logger : globalLogger();
}

// English is used twice as a fallback: for an empty setting, and for a language that
// normalizeClientLanguage answers with an empty string.
Translator sessionTranslator(const Config& config) {
  std::string language = config.Language.empty() ? "en" : config.Language;
  std::string normalized = normalizeClientLanguage(language);
  return Translator(normalized.empty() ? "en" : normalized);
}

// The dial socket of a session: its own opener's (sessionSockets).
SocketFactory sessionSocketFactory(Config* config, HostPtr host) {
  // The config is captured as a raw pointer and read at each call, so it must outlive the factory,
  // and a changed PhysicalInterface applies from the next socket on.
  return [config, host](const sockaddr* destination, int type) -> Result<int> {
    auto sockets = sessionSockets(config, host, type == SOCK_STREAM ? "tcp" : "udp");
    if (!sockets) return Fail(sockets.error());
    auto fd = sockets->open(destination, type);
    if (!fd) return Fail(fd.error());
    // Ownership of the descriptor passes to the caller, who has to close it.
    return fd->release();
  };
}

// The server's name, asked as the Mac asks it: with a physical interface
// chosen, of that interface's own name servers through the same binding
// (never of the Mac's, which would answer through whatever its routes
// pick); else of the Mac's name servers.
HostLookup sessionNameLookup(Config* config, HostPtr host) {
  // Like the socket factory, this reads the config at each lookup through a borrowed pointer. With
  // an interface chosen the answer holds IPv4 addresses only, and an unavailable interface fails
  // the lookup instead of asking the host's name servers.
  return [config, host](const ContextPtr& ctx, const std::string& name) -> Result<std::vector<std::string>> {
    if (config->PhysicalInterface.empty()) return OutboundSockets(host).lookup(ctx, name);
    PhysicalDialerOptions options;
    options.host = host;
    auto dialer = physicalDialer(config, "udp", std::chrono::seconds(5), options);
    if (!dialer) return Fail(Errorf("selected physical interface %s unavailable: %w", config->PhysicalInterface,
                                    dialer.error()));
    auto ips = dialer->lookupIPv4(ctx, name);
    if (!ips) return Fail(ips.error());
    std::vector<std::string> out;
    for (const IPv4Addr& ip : *ips) out.push_back(ip.toString());
    return out;
  };
}

// Takes a function, not a ready default, so that the default is built only when no object was
// given.
template <typename T>
std::shared_ptr<T> orDefault(std::shared_ptr<T> given, std::shared_ptr<T> (*makeDefault)()) {
  return given ? std::move(given) : makeDefault();
}

// Returns the base type because orDefault deduces a single T from both of its arguments.
std::shared_ptr<ReconnectWorker> sessionReconnectWorker() { return std::make_shared<SessionReconnectWorker>(); }

}  // namespace

// Members are initialised in the order the class declares them, whatever the order of this list.
// Several depend on earlier ones: hostNetwork uses host, networkManager points into hostNetwork,
// and dialPath copies socketFactory, so keep that order when moving fields. The config field is
// still null during this phase, which is why the initialisers pass &cfg. SessionHostNetwork
// receives a session that is only partly built, so its constructor must not use members declared
// after it.
Harborline::Harborline(Config& cfg, SessionDeps deps)
    : advancedRunDirectory(deps.advancedRunDirectory),
      logger(sessionLogger(cfg, parseLogLevel(cfg.LogLevel))),
      translator(sessionTranslator(cfg)),
      clock(deps.clock ? deps.clock : systemClock()),
      host(deps.host ? deps.host : processHost()),
      hostNetwork(std::make_shared<SessionHostNetwork>(*this, &cfg, host)),
      networkManager(&hostNetwork->manager()),
      networkHost(deps.networkHost ? deps.networkHost : hostNetwork),
      pppFactory(deps.pppFactory ? deps.pppFactory : pppEngineFactory()),
      networkSetup(orDefault(deps.networkSetup, &hostNetworkSetup)),
      reconnectWorker(orDefault(deps.reconnectWorker, &sessionReconnectWorker)),
      systemResolver(deps.systemResolver ? deps.systemResolver : systemResolverOver(sessionNameLookup(&cfg, host))),
      fallbackNameServers(deps.fallbackNameServers ? *deps.fallbackNameServers : defaultFallbackNameServers()),
      trustStore(orDefault(deps.trustStore, &processSystemTrustStore)),
      networkReadyTimeout(deps.networkReadyTimeout),
      keepaliveWakeCap(deps.keepaliveWakeCap > Duration::zero() ? deps.keepaliveWakeCap
                                                                : Duration(std::chrono::seconds(1))),
      echoWriteTimeout(deps.echoWriteTimeout),
      connectionHealthTimeout(deps.connectionHealthTimeout),
      echoInterval(deps.echoInterval),
      echoSilenceLimit(deps.echoSilenceLimit),
      socketFactory(sessionSocketFactory(&cfg, host)),
      dialPath{socketFactory, sessionNameLookup(&cfg, host)},
      messageDispatch(deps.messageDispatch ? deps.messageDispatch : pppMessageDispatch()) {
  const int level = parseLogLevel(cfg.LogLevel);
  configuredDNS = cfg.DNS;
  reconnectCh = std::make_shared<Channel<int>>(1);
  sendBuffer.assign(1472, 0);
  serverHost = cfg.ServerHost;
  serverPort = cfg.ServerPort;
  username = cfg.Username;
  logFile = cfg.LogFile;
  // Kept beside the logger's own level because currentLevel() falls back to this value when there
  // is no logger.
  logLevel.store(level);
  config = &cfg;
  sendStats = std::make_shared<SendStats>();
  receiveStats = std::make_shared<ReceiveStats>();
  latencyStats = std::make_shared<LatencyStats>();

  GatewayManagerDeps gatewayDeps;
  gatewayDeps.host = host;
  // A directory of /tmp/x gives /tmp/x/harborline-gateway/forwarding.lock; an empty one leaves the
  // path in GatewayManagerDeps at its default.
  if (!advancedRunDirectory.empty())
    gatewayDeps.forwardingLockPath = advancedRunDirectory + "/harborline-gateway/forwarding.lock";
  gatewayManager = std::make_shared<GatewayManager>(cfg.Gateway, std::move(gatewayDeps));
  gateway = newSessionGateway(cfg.Gateway, gatewayManager);

  // The factory receives this session, so the engine is made only after the config, statistics and
  // gateway are in place.
  pppManager = pppFactory(*this, cfg.Username, cfg.Password);

  // Zero and negative values both mean the default, so a setting of 0 or -1 gives five tries
  // rather than none or endless ones. The delay below follows the same rule, in seconds.
  maxReconnectTries = cfg.MaxReconnectTries > 0 ? cfg.MaxReconnectTries : 5;
  reconnectDelay = cfg.ReconnectDelay > 0 ? Duration(std::chrono::seconds(cfg.ReconnectDelay))
                                          : Duration(std::chrono::seconds(5));
}

std::shared_ptr<Harborline> NewHarborlineFromConfig(Config& config, SessionDeps deps) {
  // The constructor is private and open only to this friend, so std::make_shared could not call
  // it. The session borrows the config, which must outlive it.
  return std::shared_ptr<Harborline>(new Harborline(config, std::move(deps)));
}

Duration Harborline::networkReadyLimit() const {
  return networkReadyTimeout > Duration::zero() ? networkReadyTimeout : Duration(std::chrono::seconds(90));
}

bool Harborline::hasDNSProxy() const {
  std::shared_lock lock(mutex);
  return dnsProxy != nullptr;
}

// The exchange under the exclusive lock gives the proxy to one caller only; a second teardown gets
// null. The caller stops it after the lock is released.
std::shared_ptr<DnsProxy> Harborline::takeDNSProxy() {
  std::unique_lock lock(mutex);
  return std::exchange(dnsProxy, nullptr);
}

bool Harborline::hasRouteMonitor() const {
  std::shared_lock lock(mutex);
  return routeMonitor != nullptr;
}

std::shared_ptr<RouteMonitor> Harborline::takeRouteMonitor() {
  std::unique_lock lock(mutex);
  return std::exchange(routeMonitor, nullptr);
}

Harborline::~Harborline() {
  // The logger may outlive the session (the process-wide one does): close
  // the gate its sink goes through before anything else goes away.
  {
    // The sinks hold this lock shared while they emit, so taking it exclusively waits for any line
    // being delivered. Once it is released, later lines find a null session and are dropped.
    std::unique_lock gate(sinkGate->mu);
    sinkGate->session = nullptr;
  }
  // End everything that may still run for this session, then join it, so
  // that no thread outlives the object it works on.
  cancelConnectLifecycle();
  cancelConnectIO();
  // Closing the connection ends reads and writes blocked on it, which a cancelled context alone
  // might not interrupt; the joins below rely on that.
  if (auto c = detachConnForShutdown()) c->closeRaw();
  stopSstpEchoKeepAlive();
  if (auto ppp = getPPPManager()) ppp->Stop();
  {
    std::lock_guard lock(advancedMu);
    closeAdvancedSessionLocked();
    // A renewal loop still running ends with the advanced session; it is
    // joined with the other background threads below.
    if (routeSyncCancel) routeSyncCancel();
  }
  // The runner is taken out under advancedMu but stopped after its release, so a heartbeat that
  // needs that lock cannot hold up the stop.
  std::unique_ptr<GatewayHeartbeatRunner> heartbeat;
  {
    std::lock_guard lock(advancedMu);
    heartbeat = std::move(gatewayHeartbeat);
  }
  if (heartbeat) heartbeat->stop();
  std::shared_ptr<RouteMonitor> monitor;
  std::shared_ptr<DnsProxy> proxy;
  std::shared_ptr<DataRelay> relay;
  std::shared_ptr<TunInterface> tun;
  {
    // The parts are moved out under the lock and stopped outside it, because their threads may
    // need the same mutex to finish.
    std::unique_lock lock(mutex);
    monitor = std::move(routeMonitor);
    proxy = std::move(dnsProxy);
    relay = std::move(dataRelay);
    tun = std::move(tunInterface);
  }
  if (monitor) monitor->Stop();
  if (proxy) proxy->Stop();
  // The relay's thread works on this object: it ends once the device is closed.
  if (relay) relay->Stop();
  if (tun) (void)tun->Close();
  // Joined only after Stop and the closing of the device; before that the relay could still be
  // blocked reading from it.
  if (relay) relay->join();
  // Waits for the route recoveries under way and refuses new ones, so none starts while the
  // remaining threads are joined.
  closeRouteRecovery();
  // Comes last because it waits without a limit: each thread started through spawn must have been
  // told to end by one of the steps above.
  joinBackgroundThreads();
}

// The destructor joins what is started here, so fn must end by itself or in answer to one of the
// signals raised there. It must not destroy the session, which would make the thread join itself.
void Harborline::spawn(std::function<void()> fn) {
  // Threads that have ended are joined first, so the group does not grow for ever.
  threads_.reap();
  threads_.start(std::move(fn));
}

void Harborline::joinBackgroundThreads() { threads_.joinAll(); }

void Harborline::SetLogFile(const std::string& path) { logFile = path; }

namespace {

// The lower-case word of a level, as events carry it.
std::string levelWord(int level) {
  switch (level) {
    case LevelError: return "error";
    case LevelWarn: return "warn";
    case LevelInfo: return "info";
    case LevelDebug: return "debug";
    case LevelTrace: return "trace";
  }
  return "unknown";
}

}  // namespace

// Sets both copies of the level, since currentLevel() prefers the logger's. An unknown name such
// as "verbose" selects info. If the session fell back to the process-wide logger, the change
// affects everyone who uses it.
void Harborline::SetLogLevel(const std::string& name) {
  int level = parseLogLevel(name);
  logLevel.store(level);
  if (logger) logger->SetLevel(level);
}

std::string Harborline::GetLogLevel() const {
  const std::string word = levelWord(currentLevel());
  // A numeric level outside the five reads as "info", the same default parseLogLevel uses for
  // unknown names.
  return word == "unknown" ? "info" : word;
}

int Harborline::currentLevel() const { return logger ? logger->GetLevel() : logLevel.load(); }

// The event reaches the owner by one of two ways: through the sink installed on the logger, or
// directly from here when there is no logger. Emitting in both cases would show each line twice.
void Harborline::logLine(int level, std::string_view category, const std::string& text, const BilingualText& texts) {
  if (logger) {
    // Levels outside the five are written as INFO lines.
    const bool known = level >= LevelError && level <= LevelTrace;
    logger->logBilingual(known ? level : LevelInfo, category, text, texts);
    return;
  }
  // Fallback writer for a session built without a logger.
  emitCoreEvent(CoreEvent{"log", levelWord(level), text, "", {}, {}, texts});
  writeWithoutLogger(level, category, text);
}

void Harborline::traceLine(int level, std::string_view category, const std::string& text) {
  const bool known = level >= LevelError && level <= LevelTrace;
  if (logger) {
    // The text is passed as an argument to "%s", so a percent sign in it is not taken for a format
    // directive.
    logger->traceAt(known ? level : LevelInfo, category, "%s", text);
    return;
  }
  emitCoreEvent(CoreEvent{"trace", levelWord(level), text, "", {}, {}, {}});
  writeWithoutLogger(level, category, text);
}

void Harborline::writeWithoutLogger(int level, std::string_view category, const std::string& text) {
  // Each word is padded to five characters to keep the columns of the file aligned.
  const char* column = "INFO ";
  switch (level) {
    case LevelError: column = "ERROR"; break;
    case LevelWarn: column = "WARN "; break;
    case LevelDebug: column = "DEBUG"; break;
    case LevelTrace: column = "TRACE"; break;
  }
  std::string line = Sprintf("[%s] [%s] [%s] %s", formatLogTime(clock->now()), column, category, text);
  // Levels grow with detail, error being 0 and trace 4, so at info (2) a debug line (3) stops
  // here. Most callers have checked already, but writeRepeatedLine does not.
  if (level > currentLevel()) return;
  switch (level) {
    case LevelError: LogError("%s", text); break;
    case LevelWarn: LogWarn("%s", text); break;
    case LevelDebug: LogDebug("%s", text); break;
    // Trace lines also go out through LogInfo; the line for the file keeps its TRACE column.
    default: LogInfo("%s", text); break;
  }
  if (!logFile.empty()) appendLine(logFile, line);
}

void Harborline::logTranslated(int level, std::string_view category, const std::string& text,
                               const BilingualText& texts) {
  if (level > currentLevel()) return;
  if (level == LevelError && category.empty()) logErrorLine(text, texts);
  else logLine(level, category, text, texts);
}

void Harborline::logErrorLine(const std::string& text, const BilingualText& texts) {
  if (logger) {
    logger->logBilingual(LevelError, "", text, texts);
    return;
  }
  emitCoreEvent(CoreEvent{"log", "error", text, "", {}, {}, texts});
  LogError("%s", text);
  if (!logFile.empty()) appendLine(logFile, Sprintf("[%s] ERROR: %s", formatLogTime(clock->now()), text));
}

bool Harborline::admitRepeatedLine(std::string_view kind) {
  std::optional<RepeatedLogLines::Summary> ended;
  const bool write = repeatedLines.admit(kind, clock->monotonicNow(), ended);
  // Written before the caller writes the new line, so the summary of the old burst precedes it.
  // logKey is not limited per kind, so the report cannot lead back into this check.
  if (ended) logKey(ended->level, ended->category, "client.repeated_log_lines_suppressed", ended->suppressed, ended->example);
  return write;
}

void Harborline::writeRepeatedLine(std::string_view kind, int level, std::string_view category, const std::string& text,
                                   const BilingualText& texts) {
  // Records the line before writing it: admit sees only the kind, so the level, category and
  // example of a later summary have to come from here.
  repeatedLines.wrote(kind, level, category, text);
  if (level == LevelError) logErrorLine(text, texts);
  else logLine(level, category, text, texts);
}

void Harborline::reportSuppressedLines(bool all) {
  // Bursts are timed by the monotonic clock, so setting the wall clock neither ends nor prolongs
  // one.
  for (const auto& s : repeatedLines.takeEnded(clock->monotonicNow(), all))
    logKey(s.level, s.category, "client.repeated_log_lines_suppressed", s.suppressed, s.example);
}

bool Harborline::IsConnected() const {
  std::shared_lock lock(mutex);
  return connected;
}

bool Harborline::ShouldExit() const {
  std::shared_lock lock(mutex);
  return shouldExit;
}

// ---- core events ----

void Harborline::SetEventSink(CoreEventSink sink) {
  {
    std::unique_lock lock(coreEventMu);
    coreEventSink = std::move(sink);
    // Relaxed order is enough: the flag only tells linesWatched() whether building the window's
    // texts is worth it, while the sink itself is read under coreEventMu.
    coreEventSinkSet.store(static_cast<bool>(coreEventSink), std::memory_order_relaxed);
  }
  if (logger) {
    {
      // The gate is opened before the sinks are installed, so their first line already finds the
      // session.
      std::unique_lock gate(sinkGate->mu);
      sinkGate->session = this;
    }
    // Captures the gate and not this, so a logger that outlives the session still holds a valid
    // object. The shared lock is kept while the owner's sink runs; handling a log line, that sink
    // must therefore neither destroy the session nor call SetEventSink, as both take the gate
    // exclusively.
    logger->SetSink([gate = sinkGate](const std::string& level, const std::string& line, const BilingualText& lines) {
      std::shared_lock lock(gate->mu);
      if (gate->session) gate->session->emitCoreEvent(CoreEvent{"log", level, line, "", {}, {}, lines});
    });
    logger->SetTraceSink([gate = sinkGate](const std::string& level, const std::string& line, const BilingualText&) {
      std::shared_lock lock(gate->mu);
      if (gate->session) gate->session->emitCoreEvent(CoreEvent{"trace", level, line, "", {}, {}, {}});
    });
  }
}

// The sink is copied under the lock and called without it, so it may call CoreSnapshot, which
// takes coreEventMu again. A sink that has just been replaced can still receive an event whose
// copy was made earlier.
void Harborline::emitCoreEvent(CoreEvent event) {
  if (event.Timestamp == WallTime{}) event.Timestamp = clock->now();
  CoreEventSink sink;
  {
    std::shared_lock lock(coreEventMu);
    sink = coreEventSink;
  }
  if (sink) sink(event);
}

void Harborline::setCoreState(const std::string& status, const std::string& message) {
  CoreEvent event{"state", "", message, status, {}, {}};
  {
    std::unique_lock lock(coreEventMu);
    // While a run is shown, the given status only moves its step: "connected" is sent as
    // "reconnecting" with the step "verifying". A status such as "error" or "disconnected" leaves
    // the step as it was.
    if (coreReconnectShown && status != "reconnecting") {
      // A reconnect run shows its own progress: the steps of its attempts
      // (the connect's states, the set-up's "connected", a failed attempt's
      // "error", the clean-up's "disconnected") become steps of it, and the
      // link counts as connected only once the run has checked it.
      ReconnectProgress& progress = coreStatus.Reconnect;
      if (status == "connecting" || status == "authenticating" || status == "configuring_network")
        progress.Step = "connecting";
      else if (status == "connected")
        progress.Step = "verifying";
      coreStatus.ConnectedAt = WallTime{};
      coreStatus.AssignedIP.clear();
      coreStatus.Error.clear();
      // Carries the run's stored message, which setReconnectProgress set to its reason; the
      // message passed in is not shown.
      event = CoreEvent{"state", "", coreStatus.Message, "reconnecting", {}, progress};
    } else {
      coreStatus.Status = status;
      coreStatus.Message = message;
      if (status == "connected") {
        coreStatus.ConnectedAt = clock->now();
        // Taken from the config at this moment, so LocalIP must be filled in before "connected" is
        // set.
        coreStatus.AssignedIP = config ? config->LocalIP : std::string();
      } else {
        coreStatus.ConnectedAt = WallTime{};
        coreStatus.AssignedIP.clear();
      }
      coreStatus.Error = status == "error" ? message : std::string();
      // Clears what an earlier run left, so an ordinary state never appears with old reconnect
      // details.
      coreStatus.Reconnect = ReconnectProgress{};
    }
  }
  emitCoreEvent(std::move(event));
}

void Harborline::setReconnectProgress(const ReconnectProgress& shown) {
  ReconnectProgress progress = shown;
  // Always derived from LastError, so a text the caller put there is replaced and the two cannot
  // disagree.
  progress.LastErrorText = shown.LastError.message();
  CoreEvent event;
  {
    std::unique_lock lock(coreEventMu);
    // Set under the same lock as the status, so a setCoreState on another thread either comes
    // wholly before the run or is treated as one of its steps.
    coreReconnectShown = true;
    coreStatus.Status = "reconnecting";
    coreStatus.Message = progress.Reason;
    coreStatus.ConnectedAt = WallTime{};
    coreStatus.AssignedIP.clear();
    coreStatus.Error.clear();
    coreStatus.Reconnect = progress;
    event = CoreEvent{"state", "", progress.Reason, "reconnecting", {}, progress};
  }
  emitCoreEvent(std::move(event));
}

// Only lifts the redirection and sends no event. The status stays "reconnecting" until the next
// setCoreState, which then takes effect as an ordinary state.
void Harborline::endReconnectProgress() {
  std::unique_lock lock(coreEventMu);
  coreReconnectShown = false;
}

// The word struct is needed because the method has the same name as the type and hides it inside
// the class.
struct CoreSnapshot Harborline::CoreSnapshot() const {
  struct CoreSnapshot snap;
  {
    std::shared_lock lock(coreEventMu);
    snap = coreStatus;
  }
  // No state has been set yet on a new session, and its empty status is reported as
  // "disconnected".
  if (snap.Status.empty()) snap.Status = "disconnected";
  // The counters are read after the lock is released, so they can be slightly newer than the
  // status beside them.
  if (sendStats) snap.BytesOut = sendStats->bytesSent();
  if (receiveStats) snap.BytesIn = receiveStats->bytesReceived();
  return snap;
}

// ---- hooks toward other parts ----

std::shared_ptr<Channel<Error>> Harborline::prepareNetworkConfigResultChannel() {
  // Each connect gets a channel of its own, so a late result of an earlier set-up stays in the old
  // channel and is not taken for this one.
  auto ch = std::make_shared<Channel<Error>>(1);
  std::unique_lock lock(mutex);
  networkConfigResultCh = ch;
  return ch;
}

// Null until the first prepareNetworkConfigResultChannel, so callers have to check for it.
std::shared_ptr<Channel<Error>> Harborline::getNetworkConfigurationResultChannel() const {
  std::shared_lock lock(mutex);
  return networkConfigResultCh;
}

}  // namespace tessaro
