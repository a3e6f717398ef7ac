/*
 * Ties sockets to whichever Mac interface holds the tunnel's local address at the moment, and
 * reads that interface's name servers. The hook from tunnelSocketScope runs for each socket: it
 * compares the host's route lookup and the shared TunnelAddress with those of its last check,
 * repeats the device search only when one differs, then binds the descriptor. Copies of one hook
 * share that last check, guarded by its mutex.
 */
#include "base/tunnel_socket_scope.h"

#include <cerrno>

#include "runtime/format.h"
#include "runtime/host_port.h"
#include "runtime/ipv4.h"

namespace tessaro {

Result<std::string> interfaceHoldingAddress(const HostPtr& host, const std::string& address) {
  std::string found;
  if (Error err = host->mac()->read([&](const machost::State& st) {
        for (const auto& ifc : st.interfaces) {
          for (const auto& a : st.ipv4Of(ifc.name)) {
            if (a.address != address) continue;
            found = ifc.name;
            return;
          }
        }
      }))
    return Fail(err);
  if (found.empty()) return Fail(Error::Wrap("no interface holds " + address, Error::FromErrno(ENODEV)));
  return found;
}

physicalSocketControl tunnelSocketScope(HostPtr host, std::shared_ptr<const TunnelAddress> address) {
  // The device is asked again only when the host changed (a new utun, a
  // device gone), not for every socket: the proxy opens one per query.
  struct Check {
    std::mutex mu;
    std::shared_ptr<const machost::RouteLookup> version;
    std::string address;
    Result<std::string> device = Fail(Error::New("not yet asked"));
  };
  auto check = std::make_shared<Check>();
  return [host, address, check](const std::string&, const std::string& remote, int fd) -> Error {
    // Loopback is never scoped, as on a Mac: it stays on this host.
    if (auto hp = splitHostPort(remote)) {
      auto v4 = IPv4Addr::parse(hp->first);
      if ((v4 && v4->isLoopback()) || hp->first == "::1") return {};
    }
    auto version = host->mac()->routeLookup();
    if (!version) return version.error();
    const std::string now = address->get();
    std::string device;
    {
      std::lock_guard lock(check->mu);
      // The version starts null, so the first socket asks. Holding the old lookup keeps its memory
      // from being reused, so an equal pointer means the same lookup. A failed search is
      // remembered too: later sockets fail with the same error until the routes or the address
      // change.
      if (check->version != *version || check->address != now) {
        auto interface = interfaceHoldingAddress(host, now);
        check->device = interface ? host->realDevice(*interface) : Result<std::string>(Fail(interface.error()));
        check->version = *version;
        check->address = now;
      }
      if (!check->device) return Errorf("the tunnel's interface is gone: %w", check->device.error());
      // Copied under the lock, so the bind below runs without holding up other sockets.
      device = *check->device;
    }
    if (Error err = host->bindSocketToDevice(fd, device)) return Errorf("the tunnel's interface is gone: %w", err);
    return {};
  };
}

std::vector<std::string> tunnelNameServers(const HostPtr& host, const TunnelAddress& address) {
  auto interface = interfaceHoldingAddress(host, address.get());
  if (!interface) return {};
  return host->names().scopedServers(*interface);
}

}  // namespace tessaro
