// The DNS proxy alone, as the session runs it, for the comparative DNS
// benchmark (bench/dns_compare.sh): one cn upstream, the default group cn,
// the IP-to-country table at its usual place and a log function that drops
// what a session at its default level drops. Serves until SIGINT or
// SIGTERM, then prints its counters.
//
//   dns_proxy_server LISTEN UPSTREAM [CACHE_SIZE] [--pinned]
//     e.g. dns_proxy_server 127.0.0.1:5301 127.0.0.1:5303 16384
//
// --pinned: the domestic upstream sockets go through the physical-interface
// hook a session with a chosen interface uses, en0 of a simulated Mac kept
// in a temporary file standing for the loopback device (bench/dns_miss_ab.sh --pinned).
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "dns/dns_proxy.h"
#include "hostnet/physical_interface.h"
#include "platform/host.h"
#include "platform/mac_host_machine.h"

namespace {

// The hook of a session whose chosen interface is en0, on a host of its own
// in `dir` where en0 is the loopback device with 127.0.0.1.
tessaro::Result<tessaro::physicalSocketControl> pinnedHook(const std::string& dir, tessaro::HostPtr& host) {
  host = tessaro::Host::open(dir + "/simulated-mac.json");
  if (tessaro::Error err = host->mac()->update([](tessaro::machost::State& st) {
        tessaro::machost::pinDevice(st, "en0", "lo");
        return true;
      })) {
    return tessaro::Fail(err);
  }
  tessaro::PhysicalNetworkProfile profile;
  profile.InterfaceName = "en0";
  profile.InterfaceIndex = static_cast<int>(host->indexOf("en0").value_or(0));
  profile.IPAddress = "127.0.0.1";
  return tessaro::selectedPhysicalSocketControl(profile, host);
}

}  // namespace

int main(int argc, char** argv) {
  const bool pinned = argc > 1 && std::strcmp(argv[argc - 1], "--pinned") == 0;
  if (pinned) --argc;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN UPSTREAM [CACHE_SIZE] [--pinned]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread inherits the mask

  tessaro::DnsProxyConfig c = tessaro::DefaultDnsProxyConfig();
  c.Enabled = true;
  c.Listen = argv[1];
  c.DefaultGroup = "cn";
  c.CacheSize = argc > 3 ? std::stoll(argv[3]) : 0;
  c.LocalUpstreams = {tessaro::dnspolicy::upstream(argv[2], "udp", 1)};
  c.RemoteUpstreams = c.LocalUpstreams;
  tessaro::HostPtr host;
  std::string hostDir;
  if (pinned) {
    char pattern[] = "/tmp/tessaro-dns-pinned-XXXXXX";
    if (!::mkdtemp(pattern)) {
      std::perror("mkdtemp");
      return 1;
    }
    hostDir = pattern;
    auto hook = pinnedHook(hostDir, host);
    if (!hook) {
      std::fprintf(stderr, "pinned: %s\n", hook.error().message().c_str());
      std::filesystem::remove_all(hostDir);
      return 1;
    }
    c.physicalDialControl = *hook;
    c.physicalBindAddr = "127.0.0.1";
  }
  tessaro::DnsProxy proxy(c, [](const std::string&) {});
  if (tessaro::Error e = proxy.Start()) {
    std::fprintf(stderr, "start: %s\n", e.message().c_str());
    return 1;
  }
  std::printf("listening on %s:%s\n", proxy.GetListenAddr().c_str(), proxy.GetListenPort().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  // After Stop, which counts what was still waiting as dropped too.
  proxy.Stop();
  auto s = proxy.engine()->GetStats();
  const tessaro::DnsProxy::DroppedCounts d = proxy.Dropped();
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("queries=%llu cache_hits=%llu upstream_answers=%llu errors=%llu cache_size=%lld dropped=%llu "
              "(busy=%llu receive_queue_full=%llu malformed=%llu unsent=%llu at_stop=%llu)\n",
              u(s.TotalQueries), u(s.CacheHits), u(s.CnHits), u(s.Errors), static_cast<long long>(s.CacheSize),
              u(d.total()), u(d.busy), u(d.receiveQueue), u(d.malformed), u(d.unsent), u(d.stopped));
  if (!hostDir.empty()) std::filesystem::remove_all(hostDir);
  return 0;
}
