#include "app/gui_system_power_probe.h"

#include <arpa/inet.h>

#include <cerrno>
#include <thread>

#include "base/config_text.h"
#include "base/i18n.h"
#include "base/outbound_socket.h"
#include "hostnet/network.h"
#include "platform/name_lookup.h"
#include "runtime/channel.h"
#include "runtime/format.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

namespace {

constexpr Duration kLinkPoll = std::chrono::milliseconds(250);
constexpr Duration kPhysicalNetworkPoll = std::chrono::milliseconds(500);
constexpr Duration kFramePoll = std::chrono::milliseconds(20);

// The name check's failure, by whom it asked: "<name> ... <servers>: <cause>",
// worded for one name server or several (the proxy is always one).
enum { kViaVPN, kViaProxy, kViaSystem };
struct NameCheckKeys {
  const char* one;
  const char* several;
};
constexpr NameCheckKeys kNameCheckKeys[] = {{"gui.wake_name_check_vpn", "gui.wake_name_check_vpn_servers"},
                                            {"gui.wake_name_check_proxy", "gui.wake_name_check_proxy"},
                                            {"gui.wake_name_check_system", "gui.wake_name_check_system_servers"}};
constexpr const char* kNameCheckVia[] = {"vpn", "dns_proxy", "system"};

std::string joinNameServers(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& s : servers) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::vector<std::string> splitNameServers(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(", ", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// The lookup's failure in the catalogue's words, so that a Chinese window
// reads it in Chinese: known by what it is (its sentinel, its errno), the
// English words being the lookup's own. Anything else is kept as it came.
Error lookupFailureInWords(const std::string& name, const Error& cause) {
  struct Kind {
    bool (*is)(const Error&);
    const char* key;
  };
  static const Kind kinds[] = {
      {[](const Error& e) { return errorIs(e, ErrNoSuchHost); }, "gui.wake_lookup_no_such_host"},
      {[](const Error& e) { return errorIs(e, ErrNameServerFailure); }, "gui.wake_lookup_server_failure"},
      {[](const Error& e) { return errorIs(e, ErrNameServerRefused); }, "gui.wake_lookup_server_refused"},
      {[](const Error& e) { return errorIs(e, ErrNameServerNotImplemented); }, "gui.wake_lookup_not_implemented"},
      {[](const Error& e) { return errorHasErrno(e, {ECONNREFUSED}); }, "gui.wake_lookup_refused"},
      {[](const Error& e) { return errorHasErrno(e, {ETIMEDOUT}); }, "gui.wake_lookup_timed_out"},
  };
  // Only the lookup's own verdicts: not a socket the opener refused.
  if (!errorIs(cause, ErrNoSuchHost) && !errorIs(cause, ErrNameLookupFailed)) return cause;
  for (const Kind& kind : kinds)
    if (kind.is(cause)) return Translator("en").errorf(kind.key, {cause}, name);
  return cause;
}

bool usableAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.s_addr != 0;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return !IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

}  // namespace

namespace {

// Runs `body` with a host network manager of `input` over `host` that has
// no tunnel and only reads the host.
template <typename Body>
Error withReadingNetworkManager(HostPtr host, const Config& input, const Body& body) {
  Config config = input;
  std::string language = normalizeClientLanguage(config.Language);
  if (language.empty()) language = "en";
  Translator translator(language);
  NetworkManager manager({.host = std::move(host), .config = &config, .translator = &translator});
  manager.tunFd = -1;
  manager.tunName = config.TunInterface;
  return body(manager);
}

// Polls `detect` every 250 ms until the physical profile it gives has an
// address and a router. A failed detection only means "not yet".
template <typename Detect>
Error pollPhysicalLink(const ContextPtr& ctx, const Detect& detect) {
  for (;;) {
    if (Error err = ctx->err()) return err;
    Result<PhysicalNetworkProfile> profile = detect();
    if (profile && usableAddress(profile->IPAddress) && usableAddress(profile->Router)) return ctx->err();
    if (ctx->waitFor(kLinkPoll)) return ctx->err();
  }
}

}  // namespace

Error waitForGUIResumePhysicalNetworkWith(HostPtr host, const ContextPtr& ctx, const Config& config) {
  return withReadingNetworkManager(std::move(host), config, [&](NetworkManager& manager) {
    for (;;) {
      if (Error err = ctx->err()) return err;
      if (manager.getPhysicalDefaultGateway()) return ctx->err();
      if (ctx->waitFor(kPhysicalNetworkPoll)) return ctx->err();
    }
  });
}

Error waitForGUIResumePhysicalLinkWith(HostPtr host, const ContextPtr& ctx, const Config& config) {
  return withReadingNetworkManager(std::move(host), config, [&](NetworkManager& manager) {
    return pollPhysicalLink(ctx, [&] { return manager.managedPhysicalProfile(); });
  });
}

Error waitForResumePhysicalLink(Harborline& client, const ContextPtr& ctx) {
  return pollPhysicalLink(ctx, [&] { return client.detectCurrentPhysicalProfile(); });
}

Result<std::string> resumeDNSProxyAddress(const std::string& listen) {
  auto hp = splitHostPort(listen.empty() ? "127.0.0.1:53" : listen);
  if (!hp) return Fail(hp.error());
  std::string host = hp->first;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return joinHostPort(host, hp->second);
}

Error probeResumeDNS(const ContextPtr& ctx, const Config* config, const HostPtr& onHost) {
  if (!config) return {};
  const std::string name = configtext::trimSpace(config->ServerHost);
  if (isIPLiteral(name)) return {};
  const HostPtr host = onHost ? onHost : processHost();
  auto marked = [](const Error& err) { return Error::WithCauses(err.message(), {err, errResumeNameCheck}); };
  // The hosts file answers first, as for every lookup of the Mac; then the
  // local DNS proxy when it is on, else the Mac's own name servers for the
  // name (the VPN's while the tunnel is up: scoped to its interface).
  NameQuery query;
  query.timeout = kWakeNameCheckLimit;
  std::vector<std::string> asked;
  size_t via = kViaSystem;
  if (config->DnsProxyConfig.Enabled) {
    auto proxy = resumeDNSProxyAddress(config->DnsProxyConfig.Listen);
    if (!proxy) return marked(proxy.error());
    query.servers = {*proxy};
    asked = {*proxy};
    via = kViaProxy;
  } else if (auto servers = host->names().serversFor(name)) {
    for (const NameServer& s : *servers) {
      asked.push_back(s.address);
      if (!s.interface.empty()) via = kViaVPN;
    }
  }
  // Which name, asked of whom: the card tells the user what to check.
  auto failed = [&](const Error& cause) {
    if (asked.empty()) return marked(cause);
    const char* key = asked.size() > 1 ? kNameCheckKeys[via].several : kNameCheckKeys[via].one;
    return Translator("en").errorf(key, {cause, errResumeNameCheck}, name, joinNameServers(asked),
                                   lookupFailureInWords(name, cause));
  };
  auto found = OutboundSockets(host).lookup(ctx, name, query);
  if (!found) return ctx->isDone() ? ctx->err() : failed(found.error());
  if (found->empty()) return failed(Error::New("VPN endpoint DNS returned no addresses"));
  return {};
}

GUINameCheck resumeNameCheckOf(const Error& err) {
  if (!err) return {};
  if (const ErrorTemplate* made = err.madeFrom(); made && made->catalogueKey && made->args.size() == 3) {
    for (size_t via = 0; via < std::size(kNameCheckKeys); ++via) {
      if (made->format != kNameCheckKeys[via].one && made->format != kNameCheckKeys[via].several) continue;
      const auto* name = std::get_if<std::string>(&made->args[0].value());
      const auto* servers = std::get_if<std::string>(&made->args[1].value());
      if (!name || !servers) break;
      return {*name, splitNameServers(*servers), kNameCheckVia[via]};
    }
  }
  for (const Error& cause : err.causes())
    if (GUINameCheck found = resumeNameCheckOf(cause); !found.empty()) return found;
  return {};
}

namespace {
// The name check's failure, in the catalogue's words so the Chinese card
// reads it in Chinese too.
Error wakeDnsFailure(const Error& err) { return Translator("en").errorf("gui.wake_dns_failed", {err}, err); }
}  // namespace

Error probeNetworkAfterResume(Harborline& client, const ContextPtr& parent, Duration limit) {
  // The wake work and the session's connect lifecycle end the check and its
  // name check at once; `limit` ends the check, and the name check ends by
  // its own limit, so that its verdict is there to report.
  auto cancellable = WithCancel(parent ? parent : Background());
  auto limited = WithTimeout(cancellable.ctx, limit);
  const ContextPtr ctx = limited.ctx;
  ContextPtr lifecycle = client.currentConnectLifecycle();
  StopFunc unlink = AfterFunc(lifecycle ? lifecycle : Background(), cancellable.cancel);
  struct Leave {
    StopFunc unlink;
    CancelFunc cancel;
    CancelFunc cancelNameCheck;
    ~Leave() {
      unlink();
      cancel();
      cancelNameCheck();
    }
  } leave{unlink, limited.cancel, cancellable.cancel};

  if (!client.IsConnected() || ctx->isDone()) return Error::New("wake VPN channel is not connected");
  auto acquired = client.acquireConnReader();
  if (!acquired) return acquired.error();
  const sstpConnReaderPtr reader = *acquired;
  const sstpConnSession session{reader->conn, reader->generation};
  StopFunc interrupt = AfterFunc(ctx, [&client, session] { client.closeSessionIO(session); });

  auto names = std::make_shared<Channel<Error>>(1);
  std::thread nameCheck;
  bool echoIn = false, nameIn = false;
  Error result = [&]() -> Error {
    reader->startReading();
    // The SSTP echo and, with LCP open, an LCP echo: a server may answer
    // only one of them.
    auto probe = client.sendLinkProbe(ctx, session);
    if (!probe) return Errorf("wake VPN heartbeat: %w", probe.error());
    nameCheck = std::thread([nameCtx = cancellable.ctx, names, config = client.config, host = client.host] {
      (void)names->trySend(probeResumeDNS(nameCtx, config, host));
    });
    // A name server that stayed silent is blamed only once the echo has
    // shown the tunnel carries traffic: through a dead tunnel the VPN's own
    // name server is silent too.
    Error silentName;
    while (!(echoIn && nameIn)) {
      // Frames keep flowing through the normal dispatch while the check waits.
      sstpReadResult frame;
      auto got = reader->nextResult(frame, std::chrono::steady_clock::now() + kFramePoll);
      if (got == sstpConnReader::Wait::Closed) {
        if (reader->stop->closed()) return Error::New("wake VPN channel retired during verification");
        return Error::New("wake VPN channel failed verification");
      }
      if (got == sstpConnReader::Wait::Ok) {
        if (frame.err || !client.isConnSessionCurrent(session))
          return Error::New("wake VPN channel failed verification");
        if (Error err = client.handleMessageForSession(session, frame.msgType, frame.data)) return err;
        if (probe->answeredBy(frame.msgType, frame.data, frame.receivedAt)) echoIn = true;
      }
      if (!nameIn) {
        if (auto r = names->tryReceive(); r.status == RecvStatus::Ok) {
          nameIn = true;
          if (Error err = *r.value; err && (echoIn || !errorHasErrno(err, {ETIMEDOUT})))
            return wakeDnsFailure(err);
          silentName = *r.value;
        }
      }
      if (echoIn && silentName) return wakeDnsFailure(silentName);
      if (Error err = ctx->err()) return err;
    }
    return {};
  }();

  // The check's limit ran out (its interrupt may have ended the wait with
  // the closed connection first) with only the name outstanding: the name
  // check ends by its own limit, so its verdict is due, and a failure is
  // what the check found.
  if (errorIs(ctx->err(), ErrDeadlineExceeded) && echoIn && !nameIn && !cancellable.ctx->isDone()) {
    if (auto r = names->receive(); r.status == RecvStatus::Ok && *r.value && !cancellable.ctx->isDone())
      result = wakeDnsFailure(*r.value);
  }
  interrupt();
  // Ended from outside (the wake work, the lifecycle): that is the outcome.
  // Past its limit, the check reports the deadline unless a name server's
  // failure was found.
  if (Error err = cancellable.ctx->err()) result = err;
  else if (Error late = ctx->err(); late && !errorIs(result, errResumeNameCheck)) result = late;
  if (result) client.closeSessionIO(session);
  limited.cancel();
  cancellable.cancel();
  if (nameCheck.joinable()) nameCheck.join();
  return result;
}

}  // namespace tessaro
