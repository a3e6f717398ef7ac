// The simulated Mac's state file as another process may have left it: the
// loader; the views derived from what was loaded (services and their
// addresses, routers and DNS, the routing table, resolvers, the readable
// summary) and the read-only tools printing them; the removal of a tunnel
// interface; and the save/load round trip, which must give back the very
// state it was given.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "platform/mac_host_sim.h"

using namespace tessaro;

namespace {

// What is saved must load again as the same state.
void roundTrip(const machost::State& st, const std::string& path) {
  const std::string before = machost::toJson(st).dump();
  if (Error err = saveMacHostState(path, st)) return;  // a refused save is an answer, not a fault
  auto again = loadMacHostState(path);
  if (!again || machost::toJson(*again).dump() != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string path = fuzz::scratch().write("machost.json", in.restText());
  auto state = loadMacHostState(path);
  if (!state) return 0;
  machost::State st = *state;

  for (const auto& service : st.services) {
    (void)st.routerOf(service);
    (void)st.serviceConnected(service);
    (void)st.effectiveDNS(service);
    (void)st.ipv4Of(service.device);
    (void)machost::runNetworksetup(st, {"-getinfo", service.name});
    (void)machost::runNetworksetup(st, {"-getdnsservers", service.name});
  }
  for (const auto& ifc : st.interfaces) (void)machost::runIfconfig(st, {ifc.name});
  (void)st.primaryService();
  (void)st.routes();
  (void)st.defaultRoute();
  (void)st.resolvers();
  (void)describeMacHostState(st);
  (void)machost::runNetstat(st, {"-rn", "-f", "inet"});
  (void)machost::runScutil(st, {"--dns"}, "");
  (void)machost::runScutil(st, {}, "show State:/Network/Global/IPv4\n");
  (void)machost::runIfconfig(st, {});
  (void)machost::runNetworksetup(st, {"-listallnetworkservices"});
  (void)machost::runNetworksetup(st, {"-listnetworkserviceorder"});
  (void)machost::runRoute(st, {"-n", "get", "default"});
  (void)machost::runPfctl(st, {"-s", "info"}, "");
  (void)machost::runSysctl(st, {"-n", "kern.boottime"});

  roundTrip(st, fuzz::scratch().path() + "/saved.json");
  for (const auto& ifc : std::vector<machost::Interface>(st.interfaces)) {
    if (machost::removeTunnelInterface(st, ifc.name)) break;
  }
  roundTrip(st, fuzz::scratch().path() + "/saved.json");
  return 0;
}
