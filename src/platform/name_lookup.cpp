#include "platform/name_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/host.h"
#include "runtime/format.h"
#include "runtime/host_port.h"

namespace tessaro {

const Error ErrNoSuchHost = Error::Sentinel("no such host");
const Error ErrNameLookupFailed = Error::Sentinel("the name servers gave no answer");
const Error ErrNameServerFailure = Error::Sentinel("the name server answered SERVFAIL (it could not resolve the name)");
const Error ErrNameServerRefused = Error::Sentinel("the name server answered REFUSED (it refused the question)");
const Error ErrNameServerNotImplemented =
    Error::Sentinel("the name server answered NOTIMP (it does not support the question)");

namespace {

// What a lookup whose servers gave no answer asked: kept as the failure's
// template (never rendered: its text is Go's) for nameLookupFailureOf.
constexpr const char* kNoAnswerFacts = "lookup %s asked of %v";

constexpr Duration kDefaultLookupLimit = std::chrono::seconds(5);
// Each server is asked twice; c-ares doubles the wait of the second round,
// so a round of every server takes three shares of the limit.
constexpr int kTries = 2;
constexpr int kShares = 3;
constexpr Duration kShortestTry = std::chrono::milliseconds(100);
constexpr Duration kLiteralLife = std::chrono::hours(24);
// How long an address in hand waits for the other family's answer. A name
// server answers A and AAAA asked together within a few milliseconds of
// each other, a recursive one that must look further within tens to a few
// hundred; one that never answers AAAA (some resolvers and filters drop
// it) must not hold a connect for the whole limit.
constexpr Duration kOtherFamilyWait = std::chrono::milliseconds(250);

// A DNS header's response code (RFC 1035 4.1.1) that refuses a question.
constexpr int kRcodeServerFailure = 2;
constexpr int kRcodeNotImplemented = 4;
constexpr int kRcodeRefused = 5;

struct ParsedServer {
  IPSocketAddress addr;
  std::string text;       // "ip:port"
  std::string interface;  // scoped to; empty: none
};

Result<ParsedServer> parseServer(const std::string& written) {
  const std::string address = nameServerAddress(written);
  auto hp = splitHostPort(address);
  if (!hp) return Fail(Errorf("name server %q: %w", written, hp.error()));
  auto port = parsePort(hp->second);
  if (!port || *port == 0) return Fail(Errorf("name server %q: invalid port", written));
  auto ip = ipSocketAddress(hp->first, *port);
  if (!ip) return Fail(Errorf("name server %q: not an IP address", written));
  return ParsedServer{*ip, address, ""};
}

bool sameAddress(const sockaddr* a, const IPSocketAddress& server) {
  const sockaddr_storage& b = server.storage;
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

// The answer to one family's question (or to the hosts file's).
struct FamilyAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
  int ttl = -1;  // seconds, the shortest of the records'; -1 before any
};

// What one lookup's sockets and its answers share with c-ares' callbacks.
struct Exchange {
  const Host* host = nullptr;
  const NameQuery* query = nullptr;
  std::vector<ParsedServer> servers;
  std::optional<IPSocketAddress> local;  // the source address, when the query gives one
  Error bindErr;  // why the opener refused the last socket it refused
  std::map<int, int> types;  // each socket's type, as c-ares opened it
  std::map<int, size_t> serverOf;  // each connected socket's server, by index
  // The refusing response code each server last answered with; 0: none.
  // c-ares moves on to the next server on these and, when none is left,
  // ends the lookup as if every server's port had refused.
  std::vector<int> refusals;
  FamilyAnswer answers[2];  // A, then AAAA
  size_t families = 2;
};

ares_socket_t openSocket(int domain, int type, int protocol, void* user) {
  // c-ares reads until the socket would block: it must not block.
  const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd >= 0) static_cast<Exchange*>(user)->types[fd] = type;
  return fd;
}

int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }

// Binds the socket where the question must leave, then connects it: the
// one place the lookup's sockets get their path.
int connectSocket(ares_socket_t fd, const sockaddr* server, ares_socklen_t len, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const int type = x->types[fd];
  std::string interface;
  for (size_t i = 0; i < x->servers.size(); ++i) {
    if (!sameAddress(server, x->servers[i].addr)) continue;
    interface = x->servers[i].interface;
    x->serverOf[fd] = i;
  }
  Error err;
  if (!interface.empty()) {
    err = x->host->bindSocket(fd, interface);
    if (err) err = Errorf("name server scoped to %s: %w", interface, err);
  } else if (x->query->bind) {
    err = x->query->bind(fd, server, type);
  } else {
    err = x->host->bindToRoute(fd, server);
  }
  if (!err && x->local && x->local->family() == server->sa_family &&
      ::bind(fd, x->local->get(), x->local->length) != 0)
    err = Error::FromErrno(errno, "bind");
  if (err) {
    x->bindErr = err;
    errno = err.errnum() ? err.errnum() : ENETUNREACH;
    return -1;
  }
  return ::connect(fd, server, len);
}

// Reads as c-ares asks, and notes a datagram that answers with a refusing
// response code (the header's QR bit set, its RCODE in the fourth byte's
// low bits): c-ares itself keeps only that it found no answer.
ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* fromLen,
                     void* user) {
  const ares_ssize_t n = ::recvfrom(fd, buf, len, flags, from, fromLen);
  auto* x = static_cast<Exchange*>(user);
  const auto* header = static_cast<const uint8_t*>(buf);
  if (n >= 4 && x->types[fd] == SOCK_DGRAM && (header[2] & 0x80)) {
    const int rcode = header[3] & 0x0F;
    auto server = x->serverOf.find(fd);
    if (server != x->serverOf.end() && server->second < x->refusals.size() &&
        (rcode == kRcodeServerFailure || rcode == kRcodeNotImplemented || rcode == kRcodeRefused))
      x->refusals[server->second] = rcode;
  }
  return n;
}

ares_ssize_t send(ares_socket_t fd, const iovec* parts, int count, void*) { return ::writev(fd, parts, count); }

constexpr ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket, receive, send};

void answered(void* user, int status, int, ares_addrinfo* result) {
  // A question given up (the lookup ended without it) stays unanswered.
  if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION) {
    if (result) ares_freeaddrinfo(result);
    return;
  }
  auto* x = static_cast<FamilyAnswer*>(user);
  x->done = true;
  x->status = status;
  if (!result) return;
  std::vector<std::string> v4, v6;
  for (const ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
    if (n->ai_family == AF_INET || n->ai_family == AF_INET6) x->ttl = x->ttl < 0 ? n->ai_ttl : std::min(x->ttl, n->ai_ttl);
    char text[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
      if (std::find(v4.begin(), v4.end(), text) == v4.end()) v4.emplace_back(text);
    } else if (n->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, text, sizeof text);
      if (std::find(v6.begin(), v6.end(), text) == v6.end()) v6.emplace_back(text);
    }
  }
  ares_freeaddrinfo(result);
  x->addresses = std::move(v4);
  x->addresses.insert(x->addresses.end(), v6.begin(), v6.end());
}

// "lookup <name>: <cause>", where `cause` says how the servers asked gave
// no answer to use.
Error noAnswer(const std::string& name, const Exchange& x, const Error& cause) {
  std::vector<std::string> asked;
  for (const ParsedServer& s : x.servers) asked.push_back(s.text);
  auto facts = std::make_shared<const ErrorTemplate>(
      ErrorTemplate{kNoAnswerFacts, false, {FormatArg(name), FormatArg(asked)}});
  return Error::WithTemplate(Sprintf("lookup %s: %s", name, cause.message()), {cause, ErrNameLookupFailed},
                             std::move(facts));
}

Error timedOut(const std::string& name, const Exchange& x) {
  if (x.bindErr) return Errorf("lookup %s: %w", name, x.bindErr);
  // Go's words, with the errno kept beneath them.
  return noAnswer(name, x, Error::WithCauses("i/o timeout", {Error::FromErrno(ETIMEDOUT)}));
}

Error noSuchHost(const std::string& name) {
  return Error::WithCauses(Sprintf("lookup %s: no such host", name), {ErrNoSuchHost});
}

const Error* refusalSentinel(int rcode) {
  switch (rcode) {
    case kRcodeServerFailure: return &ErrNameServerFailure;
    case kRcodeNotImplemented: return &ErrNameServerNotImplemented;
    case kRcodeRefused: return &ErrNameServerRefused;
    default: return nullptr;
  }
}

Error lookupError(const std::string& name, const Exchange& x, int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return noSuchHost(name);
    case ARES_ETIMEOUT:
      return timedOut(name, x);
    case ARES_ECONNREFUSED:
      if (x.bindErr) return Errorf("lookup %s: %w", name, x.bindErr);
      // A server that answered with a refusing code, the first in order:
      // what it said, not a port that refused.
      for (int rcode : x.refusals)
        if (const Error* said = refusalSentinel(rcode)) return noAnswer(name, x, *said);
      // Every server's port refused, or an answer too long for UDP met a
      // refused TCP connection.
      return noAnswer(name, x, Error::FromErrno(ECONNREFUSED, "read udp"));
    case ARES_ESERVFAIL:
      return noAnswer(name, x, ErrNameServerFailure);
    case ARES_EREFUSED:
      return noAnswer(name, x, ErrNameServerRefused);
    case ARES_ENOTIMP:
      return noAnswer(name, x, ErrNameServerNotImplemented);
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return noAnswer(name, x, Error::New("server misbehaving"));
    case ARES_EBADNAME:
      return Errorf("lookup %s: invalid name", name);
    default:
      return Errorf("lookup %s: %s", name, std::string(ares_strerror(status)));
  }
}

// The lookup's result from the answers in hand; `finished`: every
// family's question was answered (else the lookup's time ran out).
Result<NameAnswer> fromAnswers(const std::string& name, const Exchange& x, bool finished) {
  std::vector<std::string> addresses;
  int ttl = -1;
  for (size_t i = 0; i < x.families; ++i) {
    const FamilyAnswer& a = x.answers[i];
    if (!a.done || a.status != ARES_SUCCESS) continue;
    addresses.insert(addresses.end(), a.addresses.begin(), a.addresses.end());
    if (a.ttl >= 0) ttl = ttl < 0 ? a.ttl : std::min(ttl, a.ttl);
  }
  // An address is an answer, whatever the other family's question met.
  if (!addresses.empty()) return NameAnswer{std::move(addresses), std::chrono::seconds(std::max(ttl, 0))};
  // So is a name the server says does not exist, for every family.
  for (size_t i = 0; i < x.families; ++i)
    if (x.answers[i].done && x.answers[i].status == ARES_ENOTFOUND) return Fail(noSuchHost(name));
  if (!finished) return Fail(timedOut(name, x));
  for (size_t i = 0; i < x.families; ++i) {
    const int status = x.answers[i].status;
    if (status != ARES_SUCCESS && status != ARES_ENODATA) return Fail(lookupError(name, x, status));
  }
  return Fail(noSuchHost(name));
}

int msUntil(MonoTime deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// A channel per thread and kind (the hosts file's, the name servers'),
// made again only when its time-out changes: making one reads the random
// source and builds its state, a cost a lookup answered in a fraction of a
// millisecond would notice. The servers (and with them their sockets) are
// set for each lookup and dropped after it, so no socket outlives its
// lookup.
struct ThreadChannel {
  const char* lookups;  // "f": the hosts file; "b": the name servers
  ares_channel channel = nullptr;
  int timeoutMs = -1;
  ~ThreadChannel() {
    if (channel) ares_destroy(channel);
  }
  Result<ares_channel> get(int wantedTimeoutMs) {
    if (channel && timeoutMs == wantedTimeoutMs) return channel;
    if (channel) ares_destroy(channel);
    channel = nullptr;
    ares_options options{};
    options.flags = ARES_FLAG_NOSEARCH;
    options.timeout = wantedTimeoutMs;
    options.tries = kTries;
    options.ndots = 1;
    options.ndomains = 0;
    options.domains = nullptr;
    options.nsort = 0;
    options.sortlist = nullptr;
    std::string written = lookups;
    options.lookups = written.data();
    options.nservers = 0;
    options.servers = nullptr;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_DOMAINS |
                     ARES_OPT_SORTLIST | ARES_OPT_LOOKUPS | ARES_OPT_SERVERS | ARES_OPT_NOROTATE;
    if (int rc = ares_init_options(&channel, &options, mask); rc != ARES_SUCCESS) {
      channel = nullptr;
      return Fail(Error::New(ares_strerror(rc)));
    }
    timeoutMs = wantedTimeoutMs;
    return channel;
  }
};
thread_local ThreadChannel hostsFileChannel{"f"};
thread_local ThreadChannel nameServerChannel{"b"};

struct UniqueWake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~UniqueWake() {
    if (fd >= 0) ::close(fd);
  }
};

struct ServersOfOneLookup {
  ares_channel channel;
  ~ServersOfOneLookup() { ares_set_servers_ports(channel, nullptr); }
};

// The hosts file's addresses of `name` (of `family`, or both); empty when
// it does not know the name. The file is read at once, without waiting.
Result<FamilyAnswer> fromHostsFile(const std::string& name, int family) {
  constexpr int kUnusedTimeoutMs = 100;  // the file is read without a server
  auto channel = hostsFileChannel.get(kUnusedTimeoutMs);
  if (!channel) return Fail(channel.error());
  FamilyAnswer found;
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(*channel, name.c_str(), nullptr, &hints, &answered, &found);
  if (!found.done) ares_cancel(*channel);  // not expected: the file needs no waiting
  return found;
}

}  // namespace

NameLookupFailure nameLookupFailureOf(const Error& err) {
  if (!err) return {};
  if (const ErrorTemplate* made = err.madeFrom();
      made && !made->catalogueKey && made->format == kNoAnswerFacts && made->args.size() == 2) {
    const auto* name = std::get_if<std::string>(&made->args[0].value());
    const auto* servers = std::get_if<std::vector<std::string>>(&made->args[1].value());
    if (name && servers) return {*name, *servers};
  }
  for (const Error& cause : err.causes())
    if (NameLookupFailure found = nameLookupFailureOf(cause); !found.empty()) return found;
  return {};
}

std::string nameServerAddress(const std::string& server) {
  if (in_addr a; ::inet_pton(AF_INET, server.c_str(), &a) == 1) return server + ":53";
  if (in6_addr a6; ::inet_pton(AF_INET6, server.c_str(), &a6) == 1) return "[" + server + "]:53";
  return server;
}

NameLookup::NameLookup(const Host& host) : host_(host) {
  static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
  (void)initialised;
}

Result<std::vector<NameServer>> NameLookup::serversFor(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  std::vector<std::string> servers;
  if (Error err = host_.mac()->read([&](const machost::State& st) {
        size_t best = 0;
        bool found = false;
        for (const auto& resolver : st.resolvers()) {
          if (resolver.nameservers.empty()) continue;
          std::string domain = resolver.domain;
          std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
          const bool matches = domain.empty() || lower == domain ||
                               (lower.size() > domain.size() && lower.ends_with("." + domain));
          if (!matches || (found && domain.size() <= best)) continue;
          servers = resolver.nameservers;
          best = domain.size();
          found = true;
        }
      }))
    return Fail(err);
  std::vector<NameServer> out;
  for (const auto& s : servers) {
    const std::string address = nameServerAddress(s);
    out.push_back({address, scopeOf(s)});
  }
  return out;
}

void NameLookup::scope(const std::string& interface, std::vector<std::string> servers) {
  // Loopback stays on this host: a resolver there is never asked through
  // another interface.
  std::erase_if(servers, [](const std::string& s) {
    in_addr v4{};
    return s == "::1" || (::inet_pton(AF_INET, s.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
  });
  std::lock_guard lock(mu_);
  if (servers.empty()) scoped_.erase(interface);
  else scoped_[interface] = std::move(servers);
}

std::vector<std::string> NameLookup::scopedServers(const std::string& interface) const {
  std::lock_guard lock(mu_);
  auto it = scoped_.find(interface);
  return it == scoped_.end() ? std::vector<std::string>{} : it->second;
}

std::string NameLookup::scopeOf(const std::string& address) const {
  std::lock_guard lock(mu_);
  for (const auto& [interface, servers] : scoped_)
    if (std::find(servers.begin(), servers.end(), address) != servers.end()) return interface;
  return {};
}

Result<std::vector<std::string>> NameLookup::lookup(const ContextPtr& ctx, const std::string& name,
                                                    const NameQuery& query) const {
  auto answer = resolve(ctx, name, query);
  if (!answer) return Fail(answer.error());
  return std::move(answer->addresses);
}

Result<NameAnswer> NameLookup::resolve(const ContextPtr& ctx, const std::string& name, const NameQuery& query) const {
  if (Error err = ctx->err()) return Fail(Errorf("lookup %s: %w", name, err));
  if (isIPLiteral(name)) {
    in_addr v4{};
    if (query.family == AF_INET && ::inet_pton(AF_INET, name.c_str(), &v4) != 1)
      return Fail(Error::WithCauses(Sprintf("lookup %s: no such host", name), {ErrNoSuchHost}));
    return NameAnswer{{name}, kLiteralLife};
  }

  Exchange x;
  x.host = &host_;
  x.query = &query;
  if (query.servers.empty()) {
    auto mac = serversFor(name);
    if (!mac) return Fail(Errorf("lookup %s: %w", name, mac.error()));
    for (const NameServer& s : *mac) {
      auto parsed = parseServer(s.address);
      if (!parsed) continue;  // a name server the Mac itself could not ask
      parsed->interface = s.interface;
      x.servers.push_back(std::move(*parsed));
    }
  } else {
    for (const auto& s : query.servers) {
      auto parsed = parseServer(s);
      if (!parsed) return Fail(Errorf("lookup %s: %w", name, parsed.error()));
      x.servers.push_back(std::move(*parsed));
    }
  }
  for (const std::string& skipped : query.neverAsk) {
    auto never = parseServer(skipped);
    if (!never) continue;
    std::erase_if(x.servers, [&](const ParsedServer& s) { return sameAddress(never->addr.get(), s.addr); });
  }
  if (!query.localAddress.empty()) {
    x.local = ipSocketAddress(query.localAddress, 0);
    if (!x.local) return Fail(Errorf("lookup %s: invalid source address %q", name, query.localAddress));
  }

  // The hosts file answers first; without a name server only it can.
  if (query.hostsFile || x.servers.empty()) {
    auto file = fromHostsFile(name, query.family == AF_INET ? AF_INET : AF_UNSPEC);
    if (!file) return Fail(Errorf("lookup %s: %w", name, file.error()));
    if (file->status == ARES_SUCCESS && !file->addresses.empty())
      return NameAnswer{std::move(file->addresses), std::chrono::seconds(std::max(file->ttl, 0))};
  }
  if (x.servers.empty())
    return Fail(Error::WithCauses(Sprintf("lookup %s: no such host: no name servers are configured", name),
                                  {ErrNoSuchHost}));

  const Duration limit = query.timeout > Duration::zero() ? query.timeout : kDefaultLookupLimit;
  const MonoTime deadline = std::chrono::steady_clock::now() + limit;
  const size_t asked = x.servers.size();
  const auto perTry = std::max(kShortestTry, std::chrono::duration_cast<Duration>(limit / (asked * kShares)));
  const int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(perTry).count());
  auto channel = nameServerChannel.get(timeoutMs);
  if (!channel) return Fail(Errorf("lookup %s: %w", name, channel.error()));
  const ServersOfOneLookup ch{*channel};
  std::vector<ares_addr_port_node> nodes(x.servers.size());
  for (size_t i = 0; i < x.servers.size(); ++i) {
    ares_addr_port_node& n = nodes[i];
    n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    n.family = x.servers[i].addr.family();
    if (n.family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(x.servers[i].addr.get());
      n.addr.addr4 = v4->sin_addr;
      n.udp_port = n.tcp_port = ntohs(v4->sin_port);
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(x.servers[i].addr.get());
      std::memcpy(&n.addr.addr6, &v6->sin6_addr, sizeof v6->sin6_addr);
      n.udp_port = n.tcp_port = ntohs(v6->sin6_port);
    }
  }
  if (int rc = ares_set_servers_ports(ch.channel, nodes.data()); rc != ARES_SUCCESS)
    return Fail(Errorf("lookup %s: %s", name, std::string(ares_strerror(rc))));
  x.refusals.assign(x.servers.size(), 0);
  ares_set_socket_functions(ch.channel, &kSocketFunctions, &x);

  // The context's end wakes the wait below through the thread's own
  // eventfd, unhooked (and emptied when it was woken) before the lookup
  // returns.
  thread_local const UniqueWake threadWake;
  const int wake = threadWake.fd;
  if (wake < 0) return Fail(Errorf("lookup %s: %w", name, Error::FromErrno(EMFILE, "eventfd")));
  StopFunc unhook = AfterFunc(ctx, [wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  struct Leave {
    StopFunc& unhook;
    int wake;
    ~Leave() {
      if (unhook()) return;
      uint64_t drained;
      [[maybe_unused]] ssize_t n = ::read(wake, &drained, sizeof drained);
    }
  } leave{unhook, wake};
  // Questions still out when the lookup ends are given up; their answers
  // can no longer reach it.
  struct GiveUp {
    ares_channel channel;
    ~GiveUp() { ares_cancel(channel); }
  } giveUp{ch.channel};

  // Each family is asked on its own, so that one answered is in hand
  // whatever becomes of the other's question.
  x.families = query.family == AF_INET ? 1 : 2;
  const int familyOf[] = {AF_INET, AF_INET6};
  for (size_t i = 0; i < x.families; ++i) {
    ares_addrinfo_hints hints{};
    hints.ai_family = familyOf[i];
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(ch.channel, name.c_str(), nullptr, &hints, &answered, &x.answers[i]);
  }

  auto finished = [&] {
    for (size_t i = 0; i < x.families; ++i)
      if (!x.answers[i].done) return false;
    return true;
  };
  auto addressInHand = [&] {
    for (size_t i = 0; i < x.families; ++i)
      if (x.answers[i].done && !x.answers[i].addresses.empty()) return true;
    return false;
  };
  // Ends the wait once an address is in hand: its limit, never past the
  // lookup's own.
  std::optional<MonoTime> settle;
  while (!finished()) {
    if (Error err = ctx->err()) return Fail(Errorf("lookup %s: %w", name, err));
    const MonoTime now = std::chrono::steady_clock::now();
    if (!settle && addressInHand()) settle = std::min(deadline, now + kOtherFamilyWait);
    const MonoTime until = settle ? *settle : deadline;
    if (now >= until) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch.channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back({socks[i], events, 0});
    }
    fds.push_back({wake, POLLIN, 0});
    const int left = msUntil(until);
    timeval most{left / 1000, (left % 1000) * 1000};
    timeval next{};
    const timeval* wait = ares_timeout(ch.channel, &most, &next);
    const int waitMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    const int n = ::poll(fds.data(), fds.size(), waitMs);
    if (n < 0 && errno != EINTR) return Fail(Errorf("lookup %s: %w", name, Error::FromErrno(errno, "poll")));
    bool any = false;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      any = true;
      const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(ch.channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Due time-outs (and with them the next server or the end) are
    // processed before the deadline is looked at again.
    if (!any) ares_process_fd(ch.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return fromAnswers(name, x, finished());
}

}  // namespace tessaro
