/*
 * Opens sockets already bound to the way out they must take, before anything connects them. Direct
 * callers, name lookups and curl transfers all end in bindOutbound, where a pin hook, when there
 * is one, takes the place of the host's routes. open() creates a socket and passes it to bind(),
 * lookup() hands the same bind() to the resolver, and curl's callback goes through open().
 */
#include "base/outbound_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>

namespace tessaro {

OutboundSockets::OutboundSockets(HostPtr host, physicalSocketControl pin)
    : host_(host ? std::move(host) : processHost()), pin_(std::move(pin)) {}

Result<UniqueFd> OutboundSockets::open(const sockaddr* destination, int type) const {
  UniqueFd fd(::socket(destination->sa_family, type | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  if (Error err = bind(fd.get(), destination, type)) return Fail(err);
  return fd;
}

Error OutboundSockets::bind(int fd, const sockaddr* destination, int type) const {
  return bindOutbound(host_, pin_, fd, destination, type);
}

Result<std::vector<std::string>> OutboundSockets::lookup(const ContextPtr& ctx, const std::string& name,
                                                         NameQuery query) const {
  // The lambda keeps a bare this, so the query works only while this object lives.
  query.bind = [this](int fd, const sockaddr* server, int type) { return bind(fd, server, type); };
  return host_->names().lookup(ctx, name, query);
}

Error bindOutbound(const HostPtr& host, const physicalSocketControl& pin, int fd, const sockaddr* destination,
                   int type) {
  if (pin) {
    // Flags such as SOCK_NONBLOCK sit above the low four bits: on x86 Linux SOCK_STREAM |
    // SOCK_NONBLOCK is 2049, and 2049 & 0xF is 1, SOCK_STREAM again.
    const bool stream = (type & 0xF) == SOCK_STREAM;
    const std::string network = std::string(stream ? "tcp" : "udp") + (destination->sa_family == AF_INET6 ? "6" : "4");
    return pin(network, socketAddressText(destination), fd);
  }
  return (host ? host : processHost())->bindToRoute(fd, destination);
}

CurlSocketOpener::CurlSocketOpener(CURL* handle, const OutboundSockets& sockets) : sockets_(sockets) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &CurlSocketOpener::open);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
}

curl_socket_t CurlSocketOpener::open(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto* opener = static_cast<CurlSocketOpener*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // curl asks only for TCP and UDP sockets, whose protocol the type implies.
  auto fd = opener->sockets_.open(&address->addr, address->socktype);
  if (!fd) {
    // curl may try several addresses for one transfer; the first failure is kept and later ones do
    // not overwrite it.
    if (!opener->error_) opener->error_ = fd.error();
    return CURL_SOCKET_BAD;
  }
  // curl owns the descriptor from here and closes it; release() keeps fd from closing it too.
  return fd->release();
}

std::string socketAddressText(const sockaddr* address) {
  // Zero-filled, so the text is an empty string should inet_ntop fail.
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return {};
}

}  // namespace tessaro
