// The cost of asking the host, with its state in a file and standing on
// this machine as the program's host does: a lookup answered from memory,
// the physical interface's socket hook against a plain SO_BINDTODEVICE, a
// tool that only reads, the route decision of an outgoing socket, and a
// change (one write of the state file).
//
// Run as root (SO_BINDTODEVICE): build/bench/host_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "hostnet/physical_interface.h"
#include "platform/host.h"
#include "platform/mac_host_machine.h"

namespace tessaro {
namespace {

// A host kept in a private temporary file, en0 standing for "lo" (a device
// every machine has) with lo's address as its lease.
struct BenchHost {
  BenchHost() {
    char pattern[] = "/tmp/tessaro-host-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    host = Host::open(dir + "/simulated-mac.json");
    (void)host->mac()->update([](machost::State& st) {
      machost::pinDevice(st, "en0", "lo");
      return true;
    });
  }
  ~BenchHost() { std::filesystem::remove_all(dir); }
  std::string dir;
  HostPtr host;
};

void BM_IndexLookup(benchmark::State& state) {
  BenchHost b;
  for (auto _ : state) benchmark::DoNotOptimize(b.host->indexOf("en0"));
}
BENCHMARK(BM_IndexLookup);

void BM_InterfaceList(benchmark::State& state) {
  BenchHost b;
  for (auto _ : state) benchmark::DoNotOptimize(b.host->interfaces()->list());
}
BENCHMARK(BM_InterfaceList);

void BM_PlainBindToDevice(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) != 0) state.SkipWithError("SO_BINDTODEVICE (root?)");
    ::close(fd);
  }
}
BENCHMARK(BM_PlainBindToDevice);

void BM_PhysicalSocketHook(benchmark::State& state) {
  BenchHost b;
  PhysicalNetworkProfile profile;
  profile.InterfaceName = "en0";
  profile.InterfaceIndex = static_cast<int>(b.host->indexOf("en0").value_or(0));
  profile.IPAddress = "127.0.0.1";
  auto hook = selectedPhysicalSocketControl(profile, b.host);
  if (!hook) {
    state.SkipWithError(hook.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Error err = (*hook)("udp4", "127.0.0.1:53", fd)) state.SkipWithError(err.message().c_str());
    ::close(fd);
  }
}
BENCHMARK(BM_PhysicalSocketHook);

// The per-socket route decision every outgoing socket of the program takes:
// where the Mac sends a destination (a route through en0, which lo stands
// for) and the bind to that device, against an unchanged host.
constexpr uint32_t kRoutedDestination = 0x0A090005;  // 10.9.0.5

bool addBenchRoute(BenchHost& b) {
  const CommandSpec add{"/sbin/route", {"-n", "add", "-net", "10.9.0.0/16", "127.0.0.1"}, std::nullopt, std::nullopt,
                        true};
  return b.host->tools()->run(add).exitCode == 0 && b.host->routeTo(IPv4Addr{kRoutedDestination});
}

void BM_RouteDecision(benchmark::State& state) {
  BenchHost b;
  if (!addBenchRoute(b)) return state.SkipWithError("no route through en0");
  for (auto _ : state) benchmark::DoNotOptimize(b.host->routeTo(IPv4Addr{kRoutedDestination}));
}
BENCHMARK(BM_RouteDecision);

void BM_RouteBoundSocket(benchmark::State& state) {
  BenchHost b;
  if (!addBenchRoute(b)) return state.SkipWithError("no route through en0");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = htonl(kRoutedDestination);
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Error err = b.host->bindToRoute(fd, reinterpret_cast<const sockaddr*>(&to))) state.SkipWithError(err.message().c_str());
    ::close(fd);
  }
}
BENCHMARK(BM_RouteBoundSocket);

void BM_ReadOnlyTool(benchmark::State& state) {
  BenchHost b;
  const CommandSpec spec{"/sbin/route", {"-n", "get", "default"}, std::nullopt, std::nullopt, true};
  for (auto _ : state) benchmark::DoNotOptimize(b.host->tools()->run(spec));
}
BENCHMARK(BM_ReadOnlyTool);

void BM_RouteAddAndDelete(benchmark::State& state) {
  BenchHost b;
  const CommandSpec add{"/sbin/route", {"-n", "add", "-net", "10.9.0.0/16", "127.0.0.1"}, std::nullopt, std::nullopt,
                        true};
  const CommandSpec del{"/sbin/route", {"-n", "delete", "-net", "10.9.0.0/16"}, std::nullopt, std::nullopt, true};
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.host->tools()->run(add));
    benchmark::DoNotOptimize(b.host->tools()->run(del));
  }
}
BENCHMARK(BM_RouteAddAndDelete);

}  // namespace
}  // namespace tessaro
