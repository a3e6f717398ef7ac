// The one way the program opens a socket that leaves this host. The
// simulated Mac's routes steer nothing in this machine's kernel, so every
// such socket is bound to where the Mac would send its destination (the
// tunnel's device for a route through utunN, en0's device for en0, nothing
// for loopback), or, for a connection pinned to the selected physical
// interface, through that interface's hook instead.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/dns_proxy_config.h"
#include "base/unique_fd.h"
#include "platform/host.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace tessaro {

class OutboundSockets {
 public:
  // `pin`: the selected physical interface's hook, for connections pinned
  // to it; none: the Mac's routing table decides.
  explicit OutboundSockets(HostPtr host = processHost(), physicalSocketControl pin = {});

  // A socket of `type` (SOCK_STREAM or SOCK_DGRAM, optionally with
  // SOCK_NONBLOCK; close-on-exec always) for `destination`, bound where
  // it must leave. Not yet connected.
  Result<UniqueFd> open(const sockaddr* destination, int type) const;
  // Binds a socket made elsewhere for `destination` the same way.
  Error bind(int fd, const sockaddr* destination, int type) const;
  // The addresses of `name` from the host's one lookup, every question on a
  // socket of this opener (what `query.bind` holds is replaced).
  Result<std::vector<std::string>> lookup(const ContextPtr& ctx, const std::string& name, NameQuery query = {}) const;

  const HostPtr& host() const { return host_; }
  const physicalSocketControl& pin() const { return pin_; }

 private:
  HostPtr host_;
  physicalSocketControl pin_;
};

// What OutboundSockets::bind does, for a caller that keeps its host and
// pin apart (a null host: the process's).
Error bindOutbound(const HostPtr& host, const physicalSocketControl& pin, int fd, const sockaddr* destination, int type);

// Has every connection of one curl transfer opened by `sockets`, redirects
// included. Both must outlive the transfer.
class CurlSocketOpener {
 public:
  CurlSocketOpener(CURL* handle, const OutboundSockets& sockets);
  // Why a connection could not be opened (curl itself only says that it
  // could not connect); empty when every one was.
  const Error& error() const { return error_; }

 private:
  static curl_socket_t open(void* self, curlsocktype purpose, curl_sockaddr* address);
  const OutboundSockets& sockets_;
  Error error_;
};

// "host:port" of a socket address, as a dialer names its remote.
std::string socketAddressText(const sockaddr* address);

}  // namespace tessaro
