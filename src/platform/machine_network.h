// This machine's own network, as the simulated Mac stands on it: which
// devices exist with what index, flags and IPv4 addresses, the default
// routes, the name servers the machine was handed, and which processes are
// alive. These facts belong to the machine, not to the simulated Mac's
// state file: the host reads them whenever it answers a question, so a new
// lease, a roam, a moved default route or a dead process's tun device is
// seen at once, as a Mac's own interface table would show it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/interfaces.h"
#include "platform/kernel_net.h"
#include "runtime/ipv4.h"

namespace tessaro {

namespace kernelnet {
// What tells one version of a file from another without reading it.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modifiedNs = 0, changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp fileStamp(const char* path);
}  // namespace kernelnet

struct MachineDefaultRoute {
  std::string device;
  IPv4Addr gateway;
  uint32_t metric = 0;
};

// A process as the machine knows it: its id, when it started (so that a
// reused id is not taken for the old process) and its network namespace.
struct ProcessIdentity {
  int pid = 0;
  uint64_t startTime = 0;
  uint64_t netns = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

struct MachineFacts {
  // Changes whenever the facts may have; equal generations, equal facts.
  uint64_t generation = 0;
  // The network namespace the facts were read in.
  uint64_t netns = 0;
  std::vector<NetworkInterface> devices;
  std::vector<MachineDefaultRoute> defaultRoutes;  // lowest metric first
  std::vector<std::string> nameServers;            // IPv4 (kernelnet::machineNameServers)

  const NetworkInterface* device(const std::string& name) const;
  // The route a new connection takes: the default route with the lowest
  // metric over a device that is neither loopback nor point-to-point (a
  // tunnel's default route is never the physical network's). A machine
  // whose only way out is a point-to-point link (PPPoE's ppp0, a WireGuard
  // link) goes out through it, as a Mac's PPPoE service is its primary
  // service: then the lowest-metric default route over a point-to-point
  // device that is none of `tunnels` (the program's own tun devices).
  const MachineDefaultRoute* physicalDefaultRoute(const std::vector<std::string>& tunnels = {}) const;
  // The router of `device`: the gateway of its best default route. A
  // default route that names no gateway over a point-to-point device leads
  // to the far end of the link, or, when the link has none, to the
  // device's own address (the router a Mac shows for a PPP or VPN service).
  std::optional<IPv4Addr> routerOf(const std::string& device) const;
};

class MachineNetwork {
 public:
  virtual ~MachineNetwork() = default;
  // The facts now. Cheap when nothing changed since the last call.
  virtual std::shared_ptr<const MachineFacts> facts() = 0;
  // The calling process.
  virtual ProcessIdentity self() = 0;
  // Whether `process` still runs (the same id started at the same time).
  virtual bool alive(const ProcessIdentity& process) = 0;
};

// The machine this process runs on. Its facts are those of the network
// namespace of the thread that made it; asked from a thread in another
// namespace it reads that namespace's facts afresh on every call.
//
// Kept current from the kernel's change notifications (links, IPv4
// addresses and routes, over one netlink socket that is drained without
// blocking on each call) and from the resolver files (kernel_net.h: read
// again when one's stamp changed), so that an unchanged machine answers
// from memory in a few system calls.
class LinuxMachineNetwork : public MachineNetwork {
 public:
  LinuxMachineNetwork();
  ~LinuxMachineNetwork() override;
  LinuxMachineNetwork(const LinuxMachineNetwork&) = delete;
  LinuxMachineNetwork& operator=(const LinuxMachineNetwork&) = delete;

  std::shared_ptr<const MachineFacts> facts() override;
  ProcessIdentity self() override;
  bool alive(const ProcessIdentity& process) override;

 private:
  bool notifiedLocked();

  // A descriptor per process watched for its death (pidfd_open), so that
  // asking again whether it lives is one poll(), not a read of /proc.
  struct WatchedProcess {
    uint64_t startTime = 0;
    int fd = -1;
  };
  bool watchedAlive(const ProcessIdentity& process);

  std::mutex mu_;
  std::mutex watchMu_;
  std::map<int, WatchedProcess> watched_;  // by pid
  int selfPid_ = 0;  // this process (a forked child is another)
  uint64_t selfStart_ = 0;
  int notifyFd_ = -1;
  uint64_t netns_ = 0;
  // The resolver files as last read: their texts, and their identities
  // then. The identities alone vouch for unchanged files only once their
  // timestamps are older than the clock's granularity (a second write in
  // the same tick keeps them); until then the texts are compared.
  kernelnet::ResolverFiles resolver_;
  std::array<kernelnet::FileStamp, 3> resolverStamps_;
  bool resolverStampsTrusted_ = false;
  std::shared_ptr<const MachineFacts> cached_;
  uint64_t nextGeneration_ = 1;
};

namespace kernelnet {
// The network namespace of the calling thread (its inode number); 0 when
// it cannot be read.
uint64_t currentNetns();
// The resolver files as the calling thread sees them now.
ResolverFiles readResolverFiles();
// The facts of the calling thread's namespace, read now.
MachineFacts readMachineFacts(const ResolverFiles& resolver);
// Every IPv4 default route of /proc/net/route's text, lowest metric first.
std::vector<MachineDefaultRoute> parseDefaultRoutes(const std::string& text);
// The start time of process `pid` (field 22 of /proc/<pid>/stat); nullopt
// when there is no such process.
std::optional<uint64_t> processStartTime(int pid);
}  // namespace kernelnet

}  // namespace tessaro
