// The few operations on this machine's own network that the host needs
// where a simulated interface stands for a real device: reading the
// resolver configuration's name servers and binding a socket to a device.
// Only the host (platform/host.h, machine_network.h) calls these.
#pragma once

#include <string>
#include <vector>

#include "runtime/error.h"

namespace tessaro::kernelnet {

// Where this machine's resolver configuration lives. resolv.conf may name a
// local stub resolver instead of the servers the machine was handed (most
// desktops do); the stubs that keep the servers they ask in a file of their
// own are systemd-resolved (listening on 127.0.0.53, and on 127.0.0.54 as a
// plain proxy) and NetworkManager when it runs a local dnsmasq.
inline constexpr char kResolvConfPath[] = "/etc/resolv.conf";
inline constexpr char kResolvedUpstreamsPath[] = "/run/systemd/resolve/resolv.conf";
inline constexpr char kNetworkManagerUpstreamsPath[] = "/run/NetworkManager/no-stub-resolv.conf";

// The texts of those files (readResolverFile); "" for one that cannot be read.
struct ResolverFiles {
  std::string resolvConf;
  std::string resolvedUpstreams;
  std::string networkManagerUpstreams;
  bool operator==(const ResolverFiles&) const = default;
};

// The most of a resolver file that is read. Such a file names a handful
// of servers (systemd-resolved's list of every link's servers a few
// dozen); a longer one, only root can write, is no resolver configuration
// and counts as unreadable. The files are read again at each change, so the
// bound is also what each change costs.
inline constexpr size_t kMaxResolverFileBytes = 64 * 1024;

// The text of one resolver file; "" when it cannot be read, is no regular
// file (a FIFO there never blocks the read) or is longer than
// kMaxResolverFileBytes.
std::string readResolverFile(const char* path);

// The IPv4 name servers of a resolv.conf text, loopback ones left out (a
// local stub resolver is no server a bound socket can reach).
std::vector<std::string> parseNameServers(const std::string& resolvConf);

// The servers the machine's resolver ends up asking, in its order and each
// once (in time linear in the files' length): resolv.conf's own servers, and in place of a loopback one the
// servers of the stub that listens there (systemd-resolved's list for its
// two stub addresses, NetworkManager's for any other loopback address).
//
// A loopback server whose stub keeps no list that can be read here (a stub
// of NetworkManager too old to write one, or a resolver the user runs
// himself) stands for nothing: it is left out, so with nothing else in
// resolv.conf the machine has no name servers, as a Mac on a link whose DHCP
// server handed out none.
std::vector<std::string> machineNameServers(const ResolverFiles& files);

// SO_BINDTODEVICE: the socket sends and receives only through `device`.
Error bindToDevice(int fd, const std::string& device);

}  // namespace tessaro::kernelnet
