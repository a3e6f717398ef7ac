// The simulated Mac's state file as another process may have left it: the
// loader, then the read-only tools answering from what was loaded.
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "platform/mac_host_sim.h"

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string path = fuzz::scratch().write("machost.json", in.restText());
  auto state = loadMacHostState(path);
  if (!state) return 0;
  machost::State st = *state;
  (void)machost::runNetstat(st, {"-rn", "-f", "inet"});
  (void)machost::runScutil(st, {"--dns"}, "");
  (void)machost::runScutil(st, {}, "show State:/Network/Global/IPv4\n");
  (void)machost::runIfconfig(st, {});
  (void)machost::runNetworksetup(st, {"-listallnetworkservices"});
  (void)machost::runNetworksetup(st, {"-listnetworkserviceorder"});
  (void)machost::runRoute(st, {"-n", "get", "default"});
  (void)machost::runPfctl(st, {"-s", "info"}, "");
  (void)machost::toJson(st).dump();
  return 0;
}
