// The one name lookup of a host, as a Mac's resolver does it: the hosts
// file first, then the name servers the Mac's DNS configuration gives for
// the name (what `scutil --dns` shows: the VPN's or the local proxy's while
// a tunnel is up, en0's otherwise), each question on a socket bound where
// the Mac would send it. This machine's /etc/resolv.conf is never read:
// it is not the Mac's DNS.
//
// A resolver that a service gave for its own interface is scoped to it,
// as a Mac scopes a service's resolver to the service's interface: the
// VPN's name servers are asked through the tunnel's device whatever the
// routes say (a split tunnel has no route to them).
//
// The questions are asked by c-ares (retries, the next server when one is
// silent or refuses, A and AAAA together), whose sockets are bound by the
// caller's opener before they connect. A lookup runs on the caller's
// thread and ends at once when the caller's context ends, with the
// context's error.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/time.h"

namespace tessaro {

class Host;

// Wrapped by every lookup that found the name has no address of the kind
// asked for ("lookup <name>: no such host").
extern const Error ErrNoSuchHost;
// Wrapped by every lookup whose name servers gave no answer to use: each
// refused the question, stayed silent, failed it (SERVFAIL) or sent an
// answer that could not be taken. A time-out reads as Go's ("lookup
// <name>: i/o timeout", ETIMEDOUT beneath), a port where nothing listens
// as "lookup <name>: read udp: connection refused" (ECONNREFUSED); what it
// asked is read back with nameLookupFailureOf. A name found to have no
// address (ErrNoSuchHost), a socket the opener refused and the caller's
// end are not this.
extern const Error ErrNameLookupFailed;
// Wrapped, beside ErrNameLookupFailed, by a lookup whose name server
// answered with a code that refuses the question (the first server in
// order that did): "lookup <name>: the name server answered SERVFAIL (it
// could not resolve the name)", "... REFUSED (it refused the question)",
// "... NOTIMP (it does not support the question)".
extern const Error ErrNameServerFailure;
extern const Error ErrNameServerRefused;
extern const Error ErrNameServerNotImplemented;

// The name a failed lookup asked and the name servers it asked ("ip:port",
// "[v6]:port"), in order.
struct NameLookupFailure {
  std::string name;
  std::vector<std::string> servers;
  bool empty() const { return name.empty(); }
  bool operator==(const NameLookupFailure&) const = default;
};
// What the ErrNameLookupFailed in `err`'s chain asked; empty when there is
// none.
NameLookupFailure nameLookupFailureOf(const Error& err);

// Binds one socket, about to connect to a name server at `server`, where it
// must leave (base/outbound_socket.h gives the program's one opener).
using NameServerSocketBinder = std::function<Error(int fd, const sockaddr* server, int type)>;

struct NameQuery {
  // The name servers to ask, in order: "ip", "ip:port" or "[v6]:port".
  // Empty: the Mac's own for the name, scoped resolvers bound to their
  // interface.
  std::vector<std::string> servers;
  // Binds each socket to a server that is not scoped; empty: where the
  // host's routes send the server's address.
  NameServerSocketBinder bind;
  // The source address of every socket (a pinned interface's); empty: the
  // system chooses.
  std::string localAddress;
  // AF_INET: IPv4 addresses only; AF_UNSPEC: both families.
  int family = AF_UNSPEC;
  // The whole lookup, every server and retry included; zero: 5 s.
  Duration timeout{};
  // Whether the hosts file answers first.
  bool hostsFile = true;
  // Name servers never asked, whoever names them ("ip", "ip:port" or
  // "[v6]:port"): a resolver's own listening address, which the Mac's DNS
  // points at while it serves.
  std::vector<std::string> neverAsk;
};

// The addresses of a name and how long they may be kept.
struct NameAnswer {
  std::vector<std::string> addresses;
  // The shortest TTL of the records; zero for the hosts file, a day for a
  // literal (which answers itself).
  Duration ttl{};
};

// A name server the Mac asks, as the lookup dials it.
struct NameServer {
  std::string address;    // "ip:port" / "[v6]:port"
  std::string interface;  // the interface its resolver is scoped to; empty: none
};

class NameLookup {
 public:
  explicit NameLookup(const Host& host);
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Every address of `name` (a literal answers itself), without repeats,
  // IPv4 first. A and AAAA are asked apart: once one family's addresses
  // are in, the other's answer is waited for a short while only (a name
  // server that never answers AAAA costs a quarter of a second, not the
  // limit), and an answer in hand is never lost to the limit. Errors:
  // "lookup <name>: no such host" (ErrNoSuchHost), "lookup <name>: i/o
  // timeout" (ETIMEDOUT) once `query.timeout` passed, the context's error
  // as soon as `ctx` ends, or why no server answered (a socket the opener
  // refused says why). A time-out and every answer the servers refused or
  // failed carry ErrNameLookupFailed.
  Result<std::vector<std::string>> lookup(const ContextPtr& ctx, const std::string& name,
                                          const NameQuery& query = {}) const;
  // The same lookup with how long its answer may be kept.
  Result<NameAnswer> resolve(const ContextPtr& ctx, const std::string& name, const NameQuery& query = {}) const;

  // The servers the Mac asks for `name` now: the resolver of the longest
  // domain that matches it, else the general one.
  Result<std::vector<NameServer>> serversFor(const std::string& name) const;

  // The resolver a service gave for `interface` (the tunnel's utun): its
  // servers are asked through that interface's device. Empty `servers`
  // drops it, and so does the interface going away.
  void scope(const std::string& interface, std::vector<std::string> servers);
  // The servers scoped to `interface`; empty when none.
  std::vector<std::string> scopedServers(const std::string& interface) const;

 private:
  // The interface `address` (a server's IP) is scoped to; empty: none.
  std::string scopeOf(const std::string& address) const;

  const Host& host_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> scoped_;  // interface -> its servers' IPs
};

// "192.0.2.1" -> "192.0.2.1:53", "2001:db8::1" -> "[2001:db8::1]:53",
// anything else (already host:port) unchanged.
std::string nameServerAddress(const std::string& server);

}  // namespace tessaro
