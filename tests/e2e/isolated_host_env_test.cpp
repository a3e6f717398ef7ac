// Every session these tests build works on a private simulated Mac and
// state directory, never on the user's.
//
// The namespace the e2e tests run in has no network of its own (no device
// with a default route), so the Mac a process starts on is the seeded
// "wifi-dhcp" scenario whose interfaces stand for no device: its Wi-Fi has
// the scenario's lease. The tests about the machine under the Mac start a
// Mac of their own the way the program does (a new state file).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "fakes/isolated_host_state.h"
#include "platform/mac_host_sim.h"

namespace {

bool startOnTheSeededScenario() {
  if (tessaro::fakes::isolatedHostStateDir().empty()) return false;
  const char* path = std::getenv("TESSARO_MACHOST_STATE");
  struct stat st;
  if (!path || ::stat(path, &st) == 0) return true;  // a child works on its parent's Mac
  auto seeded = tessaro::machost::seedScenario("wifi-dhcp");
  return seeded && !tessaro::saveMacHostState(path, *seeded);
}

[[maybe_unused]] const bool isolated = startOnTheSeededScenario();

}  // namespace
