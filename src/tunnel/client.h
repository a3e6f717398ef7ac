// `Harborline`: the session object of one VPN connection. It holds the
// TLS/SSTP transport with its connection generations, the keepalive, the PPP
// engine seam, the core events and the session's logging.
//
// Threads: the caller's connect thread, one frame reader per generation, the
// echo keepalive with at most one echo send in flight, the PPP-and-set-up
// thread. Every thread the session starts is joined before it is destroyed.
//
// Lock order (a holder may take those to its right, never the reverse):
//   disconnectMutex → mutex → connMutex;  advancedMu → connMutex;
//   advancedMu → the gateway's locks → sendMutex → mutex, connMutex;
//   lifecycleMutex alone;  heartbeatMutex alone;
//   sendMutex is also each attached TLS connection's write lock, which the
//   frame reader takes (alone) around each call into the TLS library;
//   coreEventMu is never held while the event sink runs.
// Cancel functions and connection closes run after the lock that found them
// has been released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/i18n.h"
#include "base/log.h"
#include "base/outbound_socket.h"
#include "base/system_trust.h"
#include "platform/command_runner.h"
#include "platform/host.h"
#include "runtime/channel.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/format.h"
#include "runtime/function_ref.h"
#include "runtime/thread_group.h"
#include "runtime/time.h"
#include "tunnel/core_events.h"
#include "tunnel/network_setup.h"
#include "tunnel/reconnect_worker.h"
#include "tunnel/repeated_log_lines.h"
#include "tunnel/sstp/frame_reader.h"
#include "tunnel/sstp/http_exchange.h"
#include "tunnel/session_engine.h"
#include "tunnel/session_host_network.h"
#include "tunnel/session_network_host.h"
#include "tunnel/signal.h"
#include "tunnel/sstp/tls_conn.h"
#include "tunnel/system_resolver.h"
#include "tunnel/dataplane/traffic_stats.h"

namespace tessaro {

// "connection is not established"
extern const Error errConnectionUnavailable;
// "connection is closing"
extern const Error errConnectionClosing;

// Why a reconnect attempt that connected still failed.
extern const Error errReconnectHealthCheckFailed;  // "health check failed after reconnect"
extern const Error errReconnectLinkDropped;        // "connection dropped immediately after reconnect"
// In the chain of the error a session ends with when its reconnect budget
// ran out (beside the last attempt's error).
extern const Error errReconnectGaveUp;
// In the chain of a refusal by the server during the HTTPS exchange: an
// answer that is not HTTP or has a status other than 200, or one without
// our identity word.
extern const Error errSstpHTTPStatus;
extern const Error errServerIdentityRefused;
// In the chain of a failure whose cause is that the server closed the
// connection (an end of stream the session did not cause).
extern const Error errServerClosedConnection;
// In the chain of a call the server turned down with a Call Connect Nak
// (after the request was sent again with its protocol attribute).
extern const Error errServerRejectedCall;
// In the chain of a call set-up the server answered with a message of a
// type other than Call Connect Ack, Nak or Abort.
extern const Error errUnexpectedSstpMessage;
// An end of the stream (complete or cut short) in err's chain.
bool isEndOfStream(const Error& err);
// The server ended the stream: an end of stream, or its reset of the
// connection (ECONNRESET on a read, EPIPE on a write after it), in err's
// chain.
bool isServerHangUp(const Error& err);

// Marker around every failure of the HTTPS stage of a connect; its text is
// the cause's and errorIs sees through it to the cause.
extern const Error sstpHTTPSConnectError;

// The identity word the server's "X-VPN-Server-Info" header must contain.
// Never logged.
inline constexpr const char* kServerIdentityWord = "HarborNode";

// The fallback name servers used only when the system resolver cannot
// resolve the server's name (SessionDeps replaces them).
std::vector<std::string> defaultFallbackNameServers();

// One probe of a generation's link: an SSTP Echo Request and, once LCP is
// open, an LCP Echo-Request. Either answer proves the link, since some
// servers answer only one of them.
struct LinkProbe {
  MonoTime sentAt{};
  std::optional<uint8_t> lcpEchoID;
  // Whether a message read on the probed generation answers the probe.
  bool answeredBy(uint16_t msgType, std::span<const uint8_t> body, MonoTime receivedAt) const;
};

struct sstpConnectAttempt {
  CancelFunc cancel;  // never null
  ConnPtr conn;       // set once the dial produced a connection
};
using sstpConnectAttemptPtr = std::shared_ptr<sstpConnectAttempt>;

// Lower-cases the name: error 0, warn/warning 1, info 2, debug 3, trace 4;
// anything else 2.
int parseLogLevel(std::string_view name);

// The management peer of a remote shell from SSH_CONNECTION, then
// SSH_CLIENT: the first field when it is an IP address.
std::pair<std::string, bool> detectSSHPeerIPFromEnv(const std::function<std::string(const std::string&)>& getenv);

// Classification of read errors shared with the teardown and write-error
// paths, through any wrapping: the closing sentinels, a connection this side
// closed (ErrNetClosed), and a connection gone under us (EPIPE, ECONNRESET).
bool isExpectedConnCloseError(const Error& err);

// What a session is built with besides its configuration: the seams of the
// steps that reach the host, the server and the clock, and the settings of
// this build that tests shorten. Every member may be left empty: an empty
// seam is this program's own implementation, an empty value its default.
struct SessionDeps {
  PppEngineFactory pppFactory{};   // null: the PPP engine of this program
  std::shared_ptr<Clock> clock{};  // null: the system clock; every wait and "now" of the session
  HostPtr host{};                  // null: the process's host
  // What the teardown restores and the reconnect worker repairs and waits
  // for; null: the host network manager over `host`.
  std::shared_ptr<SessionNetworkHost> networkHost{};
  // The set-up after PPP; null: this program's (tun device, relay, advanced
  // managers or host routes and DNS, DNS proxy, route monitor).
  std::shared_ptr<NetworkSetup> networkSetup{};
  // The reconnect worker's thread and the steps of an attempt that reach
  // the server; null: the session's own.
  std::shared_ptr<ReconnectWorker> reconnectWorker{};
  // The lookup of the server name before a reconnect attempt; null: the
  // session's own (the host's one lookup, as the server dial asks it).
  std::shared_ptr<SystemResolver> systemResolver{};
  // The dispatch of every SSTP message the session reads; null: the PPP
  // dispatch, which writes received IPv4 to the tun device
  // (pppMessageDispatch() of ppp_session.h).
  std::shared_ptr<SstpMessageDispatch> messageDispatch{};
  // Where the gateway's forwarding lock and the visitor's route journal live
  // (in "harborline-gateway" and "harborline-lan-pairing" below it); empty:
  // /var/run. The gateway and route-sync journals follow the configuration.
  std::string advancedRunDirectory{};
  // The name servers asked only when the server's name cannot be resolved
  // otherwise; nullopt: defaultFallbackNameServers().
  std::optional<std::vector<std::string>> fallbackNameServers{};
  // The system's roots the server's certificate is checked against; null:
  // the process's (processSystemTrustStore), read once.
  std::shared_ptr<SystemTrustStore> trustStore{};
  // Limit of the wait for the network set-up result; zero: 90 s.
  Duration networkReadyTimeout{0};
  // The keepalive: the real-time cap on each of its waits, so that a clock
  // moved by hand is seen that soon (zero: 1 s); the write limit of an Echo
  // Request (zero: 10 s); the limit of the connection health probe (zero: 3 s).
  Duration keepaliveWakeCap{0};
  Duration echoWriteTimeout{0};
  Duration connectionHealthTimeout{0};
  // The keepalive's echo interval and silence limit; zero: 60 s and 120 s.
  // Shortened only where a test must see the same logic in less time.
  Duration echoInterval{0};
  Duration echoSilenceLimit{0};
};

class TunInterface;
class DataRelay;
class DnsProxy;
class RouteMonitor;
class GatewayManager;
class GatewayHeartbeatRunner;
class lanPairVisitorRuntime;
class RouteSyncManager;
class routeSyncSession;

// Advanced mode: route synchronisation, the LAN gateway or the LAN-pairing
// visitor is enabled; the advanced managers then own the host's routes and
// the session leaves the host's routes and DNS alone.
bool advancedModeEnabled(const Config& config);

// The opener of a session's own sockets of `network` ("tcp", "udp"):
// through the selected physical interface, checked again for every
// socket, else where the host's routes send each destination.
Result<OutboundSockets> sessionSockets(Config* config, const HostPtr& host, const std::string& network);

// The logger sink of a session: the logger may outlive the session (the
// process-wide logger is shared), so the sink reaches the session only
// through this gate, which the session closes when it goes away.
struct SessionSinkGate {
  std::shared_mutex mu;
  class Harborline* session = nullptr;
};

// Marks that the tun device of a PPP engine is being created, so datagrams
// arriving meanwhile are dropped quietly instead of reported.
struct tunInitialization {
  PppEnginePtr ppp;
  sstpConnSession session;
};
using tunInitializationPtr = std::shared_ptr<tunInitialization>;

class Harborline {
 public:
  ~Harborline();
  Harborline(const Harborline&) = delete;
  Harborline& operator=(const Harborline&) = delete;

  // ---- settings and logging ----
  void SetLogFile(const std::string& path);
  void SetLogLevel(const std::string& name);
  std::string GetLogLevel() const;
  template <typename... A>
  void logWithLevel(int level, std::string_view category, std::string_view format, const A&... args) {
    if (level > currentLevel()) return;
    logLine(level, category, Sprintf(format, args...));
  }
  // A trace for the core log file alone (a stage's timing, a check's
  // outcome, words as key=value): the window, whose log shows sentences,
  // never receives it.
  template <typename... A>
  void logTrace(int level, std::string_view category, std::string_view format, const A&... args) {
    if (level > currentLevel()) return;
    traceLine(level, category, Sprintf(format, args...));
  }
  template <typename... A>
  void logError(std::string_view format, const A&... args) {
    logErrorLine(Sprintf(format, args...));
  }
  // Translated debug line; does nothing (not even the lookup) below debug.
  template <typename... A>
  void logDebugKey(std::string_view category, std::string_view key, const A&... args) {
    if (currentLevel() < LevelDebug) return;
    logLine(LevelDebug, category, tr(key, args...), windowTexts(key, args...));
  }
  // Translated line at any level.
  template <typename... A>
  void logKey(int level, std::string_view category, std::string_view key, const A&... args) {
    if (level > currentLevel()) return;
    logLine(level, category, tr(key, args...), windowTexts(key, args...));
  }
  // Translated error line without a category, as logError writes one.
  template <typename... A>
  void logErrorKey(std::string_view key, const A&... args) {
    logErrorLine(tr(key, args...), windowTexts(key, args...));
  }
  // A line from the catalogue that the log keeps in English whatever the
  // session's language (its words were always English there); the window
  // still gets it in each of its languages.
  template <typename... A>
  void logEnglishKey(int level, std::string_view category, std::string_view key, const A&... args) {
    if (level > currentLevel()) return;
    logLine(level, category, Translator("en").Translate(key, args...), windowTexts(key, args...));
  }
  // An error line of `err`'s text, in each language of the window when the
  // catalogue wrote part of it.
  void logErrorText(const Error& err) {
    logErrorLine(err.message(), linesWatched() ? errorTexts(err) : BilingualText{});
  }
  // A line its writer translated already (the PPP engine's), with its text
  // in each language of the window; an error line without a category is
  // written as logError writes one.
  void logTranslated(int level, std::string_view category, const std::string& text, const BilingualText& texts);
  // The text of a translated line in each language of the window, for the
  // window that shows the session's lines; nothing when none listens.
  template <typename... A>
  BilingualText windowTexts(std::string_view key, const A&... args) const {
    if (!linesWatched()) return {};
    return bilingualText(key, args...);
  }
  // A line a server can cause once per packet it sends, of the kind named
  // by its catalogue key: limited per kind (see RepeatedLogLines), and
  // formatted only when it is written.
  template <typename... A>
  void logRepeatedKey(int level, std::string_view category, std::string_view key, const A&... args) {
    if (level > currentLevel() || !admitRepeatedLine(key)) return;
    writeRepeatedLine(key, level, category, tr(key, args...), windowTexts(key, args...));
  }
  // Whether a line of `kind` is written now (reporting the end of its
  // earlier burst first); then writeRepeatedLine writes it.
  bool admitRepeatedLine(std::string_view kind);
  void writeRepeatedLine(std::string_view kind, int level, std::string_view category, const std::string& text,
                         const BilingualText& texts = {});
  // Reports the lines suppressed in bursts that have ended; with `all`, in
  // every burst (the connection ends).
  void reportSuppressedLines(bool all);
  template <typename... A>
  std::string tr(std::string_view key, const A&... args) const {
    return translator.Translate(key, args...);
  }
  // An error with the text tr(key, args...) that the window can show in its
  // own language (Translator::errorf); `causes` as Error::WithCauses.
  template <typename... A>
  Error trError(std::string_view key, std::vector<Error> causes, const A&... args) const {
    return translator.errorf(key, std::move(causes), args...);
  }
  bool IsConnected() const;
  bool ShouldExit() const;

  // ---- core events ----
  // Where the session's state changes and log lines go: the owner's sink,
  // installed (or replaced) by the owner; events before it are dropped.
  void SetEventSink(CoreEventSink sink);
  void emitCoreEvent(CoreEvent event);
  void setCoreState(const std::string& status, const std::string& message);
  // The reconnect worker's state: "reconnecting" with where the run stands.
  // From the first call until endReconnectProgress, every other state the
  // session sets is shown as a step of the run (see setCoreState).
  void setReconnectProgress(const ReconnectProgress& progress);
  void endReconnectProgress();
  struct CoreSnapshot CoreSnapshot() const;

  // ---- connect lifecycle ----
  std::pair<ContextPtr, CancelFunc> replaceConnectLifecycle(const ContextPtr& parent);
  ContextPtr currentConnectLifecycle() const;
  void cancelConnectLifecycle();

  // ---- connect attempts ----
  sstpConnectAttemptPtr beginConnectAttempt(CancelFunc cancel);
  bool attachConnectingConn(const sstpConnectAttemptPtr& attempt, const ConnPtr& conn);
  bool promoteConnectingConn(const sstpConnectAttemptPtr& attempt, const ConnPtr& conn,
                             std::shared_ptr<BufferedReader> reader);
  void finishConnectAttempt(const sstpConnectAttemptPtr& attempt);
  void cancelConnectingAttempt();
  void cancelConnectIO();

  // ---- connection and generation ----
  std::pair<ConnPtr, bool> getConnSnapshot() const;
  Result<ConnPtr> getConnForIO() const;
  sstpConnSession currentConnSession() const;
  bool isConnSessionCurrent(const ConnPtr& conn, uint64_t generation) const;
  bool isConnSessionCurrent(const sstpConnSession& s) const { return isConnSessionCurrent(s.conn, s.generation); }
  Result<sstpConnReaderPtr> acquireConnReader();
  ConnPtr detachConnForShutdown();
  Error commitConnectedSession(const ContextPtr& ctx, const std::optional<sstpConnSession>& session);
  bool isLocalShutdownRequested() const;

  // ---- TLS writes ----
  Error writeConnBuffers(const ConnPtr& conn, std::span<const std::span<const uint8_t>> buffers);
  Error writeConnBuffersLocked(const ConnPtr& conn, std::span<const std::span<const uint8_t>> buffers);
  Error writeActiveConnBuffers(std::span<const std::span<const uint8_t>> buffers);
  Error writeConnSessionBuffers(const sstpConnSession& session, std::span<const std::span<const uint8_t>> buffers);

  // ---- accessors ----
  PppEnginePtr getPPPManager() const;
  bool hasActiveHeartbeat() const;
  SignalPtr advancedSessionDone() const;

  // ---- SSTP writers ----
  Error sendSstpMessage(uint16_t msgType, std::span<const uint8_t> body = {});
  Error sendSstpMessageForSession(const sstpConnSession& session, uint16_t msgType, std::span<const uint8_t> body = {});
  Error sendSstpDataPacket(std::span<const uint8_t> frame);
  Error sendSstpDataPacketForSessionWithGateway(const sstpConnSession& session, std::span<const uint8_t> frame,
                                                ServiceReplyGate* gateway);
  Error writeSstpDataPacket(const ConnPtr& conn, std::span<const uint8_t> frame);
  // The relay's writers: `packet` is kSstpDataHeaderLen bytes of room
  // followed by the PPP frame; the SSTP header is written into the room and
  // the packet goes out as it stands, without a copy. Otherwise the same as
  // sendSstpDataPacket and sendSstpDataPacketForSessionWithGateway.
  Error sendSstpDataPacketInPlace(std::span<uint8_t> packet);
  Error sendSstpDataPacketInPlaceForSession(const sstpConnSession& session, std::span<uint8_t> packet,
                                            ServiceReplyGate* gateway);

  // ---- SSTP reading ----
  std::tuple<uint16_t, std::vector<uint8_t>, Error> readSstpMessageFromReader(sstpConnReader& reader);
  // The same into a body buffer the caller reuses (its storage is kept).
  std::pair<uint16_t, Error> readSstpMessageInto(sstpConnReader& reader, std::vector<uint8_t>& body);
  std::tuple<uint16_t, std::vector<uint8_t>, Error> receiveSstpMessageFromReader(const sstpConnReaderPtr& reader);
  // The next message into `result`, whose previous body buffer goes back to
  // the reader: the message loop's allocation-free receive. Returns the
  // result's error, or errConnectionClosing when the reader has ended.
  Error receiveSstpMessageInto(const sstpConnReaderPtr& reader, sstpReadResult& result);
  Error normalizeConnReadError(const ConnPtr& conn, const Error& err) const;
  void closeSessionIO(const sstpConnSession& session);
  // Retires the frame reader of `session` (when it is the live generation):
  // it reads no further packet and reports no error of the read under way.
  void stopSessionReader(const sstpConnSession& session);
  // The dispatch of one message read on `session` (see SessionDeps::messageDispatch).
  Error handleMessageForSession(const sstpConnSession& session, uint16_t msgType, std::span<const uint8_t> body);

  // ---- connect ----
  Error Connect();
  Error connectNewLifecycle(ContextPtr ctx);
  Error connectWithContext(ContextPtr ctx);
  // Before any dial: the route journal's refusal of the routes this
  // connection's set-up would install, for their number (client_route_plan.cpp).
  Error checkRoutePlanBeforeDial();
  Error establishHTTPSConnectionContext(ContextPtr ctx);
  Result<ConnPtr> establishConnectionWithDNSFallback(const ContextPtr& ctx, const std::string& address,
                                                     const TlsClientSettings& settings);
  Result<std::string> resolveWithFallbackDNS(const ContextPtr& ctx, const std::string& host);
  Error verifyServerIdentity(const HttpResponse& response);
  Error performSstpHandshakeForSession(const sstpConnSession& session);
  // Ends one generation the way a well-behaved client does while the link
  // still works: `pppFarewell` (a PPP frame, may be empty), the SSTP Call
  // Disconnect and the TLS close alert, all within a short write deadline;
  // then closes its I/O. Only closes when the generation is not current.
  void leaveConnSessionPolitely(const sstpConnSession& session, std::span<const uint8_t> pppFarewell = {});
  // The teardown of one generation: runs only while `session` is still the
  // current generation (a message of an older one never ends a newer one);
  // `tornDown` (optional) tells whether it was.
  Error disconnectConnSession(const sstpConnSession& session, bool abnormal, bool* tornDown = nullptr);

  // ---- keepalive ----
  void startSstpEchoKeepAlive();
  void stopSstpEchoKeepAlive();
  // Stops the keepalive only when it was started for `session`: a connect
  // that fails after its connection was cut leaves a newer one alone.
  void stopSstpEchoKeepAliveFor(const sstpConnSession& session);
  void stopSstpEchoKeepAliveIf(std::optional<uint64_t> generation);
  Error sendEchoForSession(const ContextPtr& ctx, const sstpConnSession& session);
  // Sends a LinkProbe on `session`, within the echo's send limit.
  Result<LinkProbe> sendLinkProbe(const ContextPtr& ctx, const sstpConnSession& session);
  Error sendSstpEchoRequest();
  Error setSessionWriteDeadline(const sstpConnSession& session, std::optional<MonoTime> deadline);
  bool verifyConnectionHealth();
  // The keepalive judged `session` dead for `reason` (`texts`: it in each
  // language of the window): logged, and kept so that the message loop,
  // which sees the closed connection, reconnects for that reason instead of
  // reporting the close as its own error.
  void noteLinkDead(const sstpConnSession& session, const std::string& reason, const BilingualText& texts);
  std::optional<std::string> takeLinkDeadReason(const sstpConnSession& session);
  // The call of `session` ended for `cause`: the server ended it (Call
  // Disconnect or Call Abort), broke the SSTP framing, or closed the
  // connection. Whatever fails on that generation afterwards (a cancelled
  // negotiation, a closed connection) reports this as its cause; the first
  // cause noted for a generation stays. callEndCause gives it (empty: none).
  void noteCallEnded(const sstpConnSession& session, const Error& cause);
  Error callEndCause(const sstpConnSession& session) const;
  // The server closed the connection, as `endOfStream` (an end of stream
  // or a reset the session did not cause) showed.
  Error serverClosedConnection(const Error& endOfStream) const;
  // When the frame reader of `session` last read a packet from the server.
  std::optional<MonoTime> lastServerPacketAt(const sstpConnSession& session) const;
  std::pair<MonoTime, Duration> getHeartbeatState() const;
  void setLastEchoResponseTime(MonoTime t);

  // ---- management peer protection ----
  void prepareManagementProtectionForConnect(const std::string& platform);

  // ---- network set-up result (filled by the PPP-and-set-up thread) ----
  std::shared_ptr<Channel<Error>> prepareNetworkConfigResultChannel();
  std::shared_ptr<Channel<Error>> getNetworkConfigurationResultChannel() const;

  // ---- data plane: the tun initialisation marker and IPv4 delivery ----
  // The marker is set before PPP negotiation so that datagrams arriving
  // while the engine's tun device is created are dropped quietly.
  tunInitializationPtr beginTUNInitialization(const PppEnginePtr& ppp, const sstpConnSession& session);
  void finishTUNInitialization(const tunInitializationPtr& initializing);
  void publishConfiguredTUN(const PppEnginePtr& ppp, std::shared_ptr<TunInterface> tun);
  // One received IPv4 datagram of `ppp` towards the tun device. `writeHook`
  // (tests) takes the place of the device write.
  using IPv4WriteHook = std::function<Error(std::span<const uint8_t> datagram)>;
  Error handleIPPacketWithSession(std::span<const uint8_t> data, const PppEnginePtr& ppp,
                                  const std::optional<sstpConnSession>& session, const IPv4WriteHook& writeHook = {});
  Error writeReceivedIPPacket(const std::shared_ptr<TunInterface>& tun, std::span<const uint8_t> data,
                              const IPv4WriteHook& writeHook = {});
  Error finishReceivedIPPacket(int64_t n, size_t size, const Error& err);

  // ---- traffic statistics and the performance monitor ----
  PerfStats GetPerformanceStats() const;
  void LogPerformanceStats();
  void startPerformanceMonitor();
  void stopPerformanceMonitor();
  void measureLatency();
  void measureTCPLatency();

  // Asks the reconnect worker for a reconnect (see ReconnectWorker::start).
  bool requestReconnect(const std::string& reason);

  // Joins every thread the session started; they must have been told to end.
  void joinBackgroundThreads();

  // ---- run, teardown, reconnect and the set-up result wait ----
  // Run blocks until the session ends; SIGINT, SIGTERM, SIGHUP and SIGQUIT
  // cancel it while it runs. RunContext with a null context never ends by
  // cancellation.
  Error Run();
  Error RunContext(ContextPtr ctx);
  Error RunAsDaemon();
  Error RunAsDaemonContext(ContextPtr ctx);
  bool connectionLifecycleCancelled() const;
  void waitForReconnectWorkerExit();
  Error waitForReconnectCompletion(const ContextPtr& ctx);
  Error runMessageLoop(const ContextPtr& ctx);
  // The run's end once the reconnect budget is spent: the default route is
  // put back and the error names the attempts and the last failure.
  Error reconnectBudgetSpentError();
  // That error alone, without the repair.
  Error reconnectGaveUpError() const;
  bool isReconnectRunning() const;

  // Teardown; `abnormal`: an end the session did not choose (no Call
  // Disconnect is sent, the connect lifecycle stays alive).
  Error Disconnect(bool abnormal = false);
  Error disconnectLocked(bool isAbnormal);
  // The clean-up after a failed network set-up (an abnormal teardown).
  Error restoreNetworkAfterSetupFailure(const Error& cause);
  void logNetworkCleanupTiming(std::string_view stage, MonoTime start);

  // ---- network set-up after PPP (network_setup.cpp)
  Error setupNetworkConfiguration(const PppEnginePtr& ppp);
  Error finishNetworkConfiguration(const PppEnginePtr& ppp, const std::shared_ptr<TunInterface>& tun);
  Error ensureNetworkSetupActive(const PppEnginePtr& ppp);
  void logNetworkSetupTiming(std::string_view stage, MonoTime start);
  // The DNS proxy's domestic upstreams from the physical network's DNS.
  void refreshDNSProxyLocalUpstreamsForOS(const std::string& platform);
  // No interface chosen: the domestic upstreams given by name, and the
  // lookups of their names, leave through the physical interface detected
  // now (where the server route leaves), not where the tunnel's routes
  // would take them.
  void pinDomesticUpstreamNamesToDetectedInterface();
  Error validateDNSProxySystemDNS(const DnsProxy* proxy) const;
  std::shared_ptr<DnsProxy> getDNSProxy() const;
  void startRouteMonitor();

  // ---- write errors and route recovery (network_write_errors.cpp)
  void handleNetworkWriteError(const Error& err);
  // The relay thread ended on `err`, a failed send while it was meant to
  // run: outgoing traffic has stopped, so the link is rebuilt (the next
  // network set-up brings a new relay) with a reason the user sees. A
  // closed or replaced connection is left to whoever closed or replaced
  // it. `bound`: the generation the relay served (empty: the live one).
  void handleDataRelayEnd(const sstpConnSession& bound, const Error& err);
  void attemptRouteRecovery(const std::string& trigger);
  // attemptRouteRecovery on a thread of its own (the frame reader's "no
  // route to host"); nothing while a teardown holds recoveries closed.
  void startRouteRecovery(const std::string& trigger);
  // Waits for every recovery started so far and refuses new ones until
  // reopenRouteRecovery: the teardown calls it before it restores the host,
  // so no recovery rebuilds routes behind the restore.
  void closeRouteRecovery();
  void reopenRouteRecovery();

  // ---- advanced network managers (client_advanced.cpp, client_route_sync.cpp)
  // Recovers the gateway, route-sync and visitor journals.
  Error prepareAdvancedManagers();
  void cancelAdvancedSession();
  bool hasAdvancedCleanup();
  Error startAdvancedNetwork(const PppEnginePtr& ppp);
  Error stopAdvancedNetwork();
  // Stops sharing the LAN of a protected gateway while the tunnel stays up.
  Error stopLocalLANGateway();
  // The keying-material bindings of the live TLS connection, exported
  // before advancedMu is taken: the export takes the connection's TLS
  // state lock, which is the session's send lock (after advancedMu).
  struct TunnelBindings {
    Result<std::string> routeSync = Fail(Error::New("route sync requires a current TLS tunnel"));
    Result<std::string> gateway = Fail(Error::New("gateway heartbeat requires a current TLS tunnel"));
  };
  static TunnelBindings exportTunnelBindings(const ConnPtr& conn);
  // Called with advancedMu held. The connection is the live one the
  // set-up serves, read before the lock was taken.
  Result<std::unique_ptr<routeSyncSession>> prepareRouteSyncLocked(const ConnPtr& conn, const std::string& tunName,
                                                                   Result<std::string> binding);
  void startRouteSyncLocked(std::unique_ptr<routeSyncSession> session);
  Error startLANPairVisitorLocked(const sstpConnSession& live, const std::string& tunName);
  Error startGatewayHeartbeatLocked(Result<std::string> binding);
  Error prepareLANPairVisitorLocked();
  // A new advanced session (closing the previous one) / the end of it.
  void openAdvancedSessionLocked();
  void closeAdvancedSessionLocked();

  // ---- residual repair entries (startup_recovery.cpp)
  Error recoverNetworkOnStartupAfterCrash();
  Error repairResidualNetworkState();

  // Gives the host network back after a teardown (evidence-based repair,
  // restore with the detected profile, conservative or minimal restore).
  Error restoreNetworkAfterDisconnect();
  Result<PhysicalNetworkProfile> detectCurrentPhysicalProfile();
  Result<PhysicalNetworkProfile> detectProfileForDisconnectRestore();
  Error flushDNSCache();

  // The reconnect worker; requestReconnect (above) returns false when a
  // local shutdown or a decided exit suppresses the request.
  // The whole attempt loop, on the calling thread.
  void handleReconnect(const std::string& reason);
  // The kind of a reconnect reason (ReconnectProgress::ReasonKind).
  std::string reconnectReasonKind(const std::string& reason) const;
  bool sleepForReconnect(Duration d);
  Error waitForPhysicalNetworkReadyBeforeReconnect();
  Error ensurePhysicalDefaultGatewayReadyForReconnect();
  bool hasActiveNetworkForReconnectGatewayWait();
  Error repairNetworkForReconnectGatewayWait();
  bool reconnectCleanupNeedsPhysicalNetwork();
  void ensureDNSReadyForReconnect();
  void loadDNSProxyRemotePoliciesAfterHealthCheck();
  void forceRestoreDefaultRoute();

  // The network set-up result of one connect: prepare, connect, then wait.
  std::shared_ptr<Channel<Error>> prepareNetworkConfigurationResult() { return prepareNetworkConfigResultChannel(); }
  Error waitForReconnectNetworkReady(const std::shared_ptr<Channel<Error>>& results);

  // ================= fields =================
  // Locks and fields keep the names the rest of the tunnel code uses.
  mutable std::shared_mutex coreEventMu;
  struct CoreSnapshot coreStatus;
  bool coreReconnectShown = false;  // a reconnect run shows its progress

  mutable std::mutex advancedMu;
  uint64_t sessionGeneration = 0;
  SignalPtr sessionDone;
  CancelableContext sessionDoneContext;  // ends when sessionDone closes
  bool networkReady = false;
  // The advanced managers (advancedMu). The gateway manager is the one the
  // data path's `gateway` filters with; the others are created by the
  // preparation that needs them.
  std::shared_ptr<GatewayManager> gatewayManager;
  std::unique_ptr<GatewayHeartbeatRunner> gatewayHeartbeat;  // stopping it is its cancel
  bool localLANGatewayStopped = false;
  std::unique_ptr<lanPairVisitorRuntime> lanPairVisitor;
  std::shared_ptr<RouteSyncManager> routeSyncManager;
  CancelFunc routeSyncCancel;
  SignalPtr routeSyncDone;
  const std::string advancedRunDirectory;  // see SessionDeps

  std::string serverHost;
  int64_t serverPort = 0;
  std::string username;

  ConnPtr conn;
  sstpConnectAttemptPtr connectingAttempt;
  std::shared_ptr<BufferedReader> connReader;
  sstpConnReaderPtr frameReader;
  uint64_t connGeneration = 0;
  uint64_t nextConnGeneration = 0;
  ConnPtr httpConn;
  bool connClosing = false;

  std::string logFile;
  std::atomic<int> logLevel{LevelInfo};
  bool connected = false;
  mutable std::shared_mutex mutex;
  mutable std::mutex heartbeatMutex;
  mutable std::shared_mutex connMutex;
  std::mutex disconnectMutex;
  std::mutex networkSetupMu;
  mutable std::shared_mutex lifecycleMutex;
  ContextPtr lifecycleContext;
  CancelFunc lifecycleCancel;

  Config* config = nullptr;  // borrowed for the session's length
  std::vector<std::string> configuredDNS;
  LoggerPtr logger;
  Translator translator;
  PppEnginePtr pppManager;
  // The data plane of the current network set-up (mutex).
  std::shared_ptr<TunInterface> tunInterface;
  std::shared_ptr<DataRelay> dataRelay;
  tunInitializationPtr tunInitializing;
  // The LAN gateway on the data path (mutex); null without one.
  std::shared_ptr<SessionGateway> gateway;

  // keepalive (heartbeatMutex)
  std::shared_ptr<ChannelSignal> sstpEchoTimer;  // the keepalive's wake-up; present while one is registered
  SignalPtr sstpEchoStop;
  SignalPtr sstpEchoDone;
  uint64_t sstpEchoGeneration = 0;  // the connection generation it was started for
  MonoTime lastEchoResponseTime{};
  Duration echoResponseTimeout{0};

  std::vector<uint8_t> sendBuffer;
  // The send lock: every write to the TLS connection, control or data, is
  // made under it. Each connection the session attaches shares it as its
  // write lock, so a write takes no other lock.
  std::shared_ptr<ConnWriteLock> sendLock_ = std::make_shared<ConnWriteLock>();
  ConnWriteLock& sendMutex = *sendLock_;

  int64_t maxReconnectTries = 5;
  Duration reconnectDelay = std::chrono::seconds(5);
  std::shared_ptr<Channel<int>> reconnectCh;
  bool shouldExit = false;
  bool localShutdown = false;
  Duration cooldownAfterDisconnect = std::chrono::milliseconds(1500);

  std::shared_ptr<SendStats> sendStats;
  std::shared_ptr<ReceiveStats> receiveStats;
  std::shared_ptr<LatencyStats> latencyStats;
  // The running performance monitor's stop signal (mutex); null when none.
  std::shared_ptr<Interrupt> perfMonitorStop;
  bool perfMonitorRunning = false;

  std::shared_ptr<Channel<Error>> networkConfigResultCh;
  // Why the network set-up of an engine failed (mutex), recorded before its
  // clean-up tears the connection down, so that a wait which sees the
  // connection go first still reports the reason.
  PppEnginePtr failedSetupEngine;
  Error failedSetupError;
  std::vector<std::string> temporaryManagementExcludeRoutes;
  std::string resolvedServerIP;  // the server address the dial reached (for the route set-up)

  // ---- what the session works with, fixed when it is built (see SessionDeps) ----
  const std::shared_ptr<Clock> clock;
  // The host the session works on: every manager it builds gets this one.
  const HostPtr host;
  // The host network manager of this session over `host`: the set-up, the
  // route monitor, route recovery and the start-up repair work through it.
  const std::shared_ptr<SessionHostNetwork> hostNetwork;
  NetworkManager* const networkManager;  // hostNetwork's manager
  // What the teardown restores and the reconnect worker repairs and waits
  // for: hostNetwork, unless the session was given another.
  const std::shared_ptr<SessionNetworkHost> networkHost;

  // ---- teardown, run and reconnect: state (mutex) ----
  bool networkConfigured = false;  // the host network was changed by a set-up
  bool isReconnecting = false;
  bool lastDisconnectWasLocal = false;
  MonoTime lastDisconnectTime{};
  int64_t reconnectAttempts = 0;
  Error lastReconnectError;          // why the last failed attempt failed
  // The attempt refused for good (the password, too many routes); the run ended there.
  int64_t reconnectRefusedAttempt = 0;
  // When the last reconnect run brought the link up, and with which attempt
  // (0: the link is not one a reconnect brought up).
  MonoTime lastReconnectUpAt{};
  int64_t lastReconnectUpAttempt = 0;
  uint64_t lastReconnectUpGeneration = 0;  // the generation of that link
  std::string linkDeadReason;        // see noteLinkDead
  uint64_t linkDeadGeneration = 0;
  Error callEndError;                // see noteCallEnded
  uint64_t callEndGeneration = 0;

  // ---- the running parts of the host network set-up (mutex) ----
  std::shared_ptr<DnsProxy> dnsProxy;          // the running DNS proxy
  std::shared_ptr<RouteMonitor> routeMonitor;  // the running route monitor
  std::optional<MonoTime> lastRecoveryTime;    // last route recovery
  bool configuredDNSCaptured = false;          // configuredDNS holds the user's list
  std::shared_ptr<SessionSinkGate> sinkGate = std::make_shared<SessionSinkGate>();
  RepeatedLogLines repeatedLines;

  // The socket factory of the server dial: bound to the selected physical
  // interface, or null (a plain socket) when none is selected.
  const SocketFactory& dialSocketFactory() const { return socketFactory; }
  // The limit of the wait for the network set-up result.
  Duration networkReadyLimit() const;

 private:
  friend std::shared_ptr<Harborline> NewHarborlineFromConfig(Config& config, SessionDeps deps);
  friend class SessionReconnectWorker;
  Harborline(Config& config, SessionDeps deps);
  Error startDNSProxyForSetup();
  // The running DNS proxy and route monitor, each taken out of the session
  // by the teardown that stops it (null when there was none).
  bool hasDNSProxy() const;
  std::shared_ptr<DnsProxy> takeDNSProxy();
  bool hasRouteMonitor() const;
  std::shared_ptr<RouteMonitor> takeRouteMonitor();
  friend class sstpConnReader;

  int currentLevel() const;
  // `texts`: the line's text in each language of the window (windowTexts).
  void logLine(int level, std::string_view category, const std::string& text, const BilingualText& texts = {});
  void traceLine(int level, std::string_view category, const std::string& text);
  // The writer of a session built without a logger: standard output and
  // the log file, never the event sink.
  void writeWithoutLogger(int level, std::string_view category, const std::string& text);
  void logErrorLine(const std::string& text, const BilingualText& texts = {});
  // Whether an owner's event sink takes the session's lines.
  bool linesWatched() const { return coreEventSinkSet.load(std::memory_order_relaxed); }
  void spawn(std::function<void()> fn);
  void keepaliveThread(sstpConnSession session, ContextPtr ctx, CancelFunc cancel,
                       std::shared_ptr<ChannelSignal> wake, SignalPtr stop, SignalPtr done,
                       MonoTime start);
  bool keepaliveTimedOut(const sstpConnSession& session, const ContextPtr& ctx);
  // Writes `packets` (each one SSTP packet) on `session` within the echo's
  // send limit, never waiting longer than that for the send lock.
  Error sendWithinEchoLimit(const ContextPtr& ctx, const sstpConnSession& session,
                            std::span<const std::vector<std::span<const uint8_t>>> packets);
  void pppAndSetupThread(std::shared_ptr<Channel<Error>> resultCh, PppEnginePtr ppp, sstpConnSession session);
  // Waits for the system's roots only as long as `ctx` lets it.
  Error clientTLSSettings(const ContextPtr& ctx, TlsClientSettings& out);
  Error connectCall(const sstpConnSession& session, const sstpConnReaderPtr& reader);
  // A data packet on `session` (through the gateway's reply filter when
  // given); buildPacket puts the whole SSTP packet together under the send
  // lock.
  Error sendDataPacketForSession(const sstpConnSession& session, std::span<const uint8_t> frame,
                                 ServiceReplyGate* gateway, FunctionRef<std::span<const uint8_t>()> buildPacket);

  CoreEventSink coreEventSink;  // the owner's, see SetEventSink (coreEventMu)
  std::atomic<bool> coreEventSinkSet{false};

  // ---- seams and settings fixed at construction (see SessionDeps) ----
  const PppEngineFactory pppFactory;  // builds the fresh engine after a teardown
  const std::shared_ptr<NetworkSetup> networkSetup;
  const std::shared_ptr<ReconnectWorker> reconnectWorker;
  const std::shared_ptr<SystemResolver> systemResolver;
  const std::vector<std::string> fallbackNameServers;
  const std::shared_ptr<SystemTrustStore> trustStore;
  const Duration networkReadyTimeout;
  const Duration keepaliveWakeCap;
  const Duration echoWriteTimeout;         // zero: the keepalive's default
  const Duration connectionHealthTimeout;  // zero: the health probe's default
  const Duration echoInterval;             // zero: 60 s
  const Duration echoSilenceLimit;         // zero: 120 s
  const SocketFactory socketFactory;  // where the session's own sockets leave
  const DialPath dialPath;            // the server dial: socketFactory and the name lookup

  const std::shared_ptr<SstpMessageDispatch> messageDispatch;
  ThreadGroup threads_;  // spawn()'s
  std::mutex routeRecoveryMu_;
  ThreadGroup routeRecoveries_;        // started under routeRecoveryMu_
  bool routeRecoveryClosed_ = false;   // guarded by routeRecoveryMu_
  // Last member: destroyed first, so the monitors are joined while
  // everything they read still exists.
  PerformanceMonitorThreads perfMonitorThreads_;
};

std::shared_ptr<Harborline> NewHarborlineFromConfig(Config& config, SessionDeps deps = {});

}  // namespace tessaro
