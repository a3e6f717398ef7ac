// A host network manager over a scripted or simulated command runner, with
// its state files in a private directory and its waits on a PausingClock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/test_dir_helper.h"
#include "fakes/fake_command_runner.h"
#include "fakes/test_host.h"
#include "hostnet/network.h"
#include "pausing_clock.h"
#include "platform/mac_host_sim.h"

namespace tessaro::testing_hostnet {

// The state files of `deps` that are still empty, inside `dir`.
inline NetworkManagerDeps privateStateFiles(NetworkManagerDeps deps, const std::string& dir) {
  if (deps.routeJournalPath.empty()) deps.routeJournalPath = dir + "/owned-routes-v1.json";
  if (deps.baselinePath.empty()) deps.baselinePath = dir + "/harborline-network-snapshot.json";
  if (deps.ipv6StatePath.empty()) deps.ipv6StatePath = dir + "/owned-ipv6-v1.json";
  if (deps.windowsJournalPath.empty()) deps.windowsJournalPath = dir + "/windows-owned-routes-v1.json";
  return deps;
}

// A server name resolver that answers from a table and records what it was asked.
class ScriptedResolver : public ServerAddressResolver {
 public:
  explicit ScriptedResolver(Result<std::vector<std::string>> answer = std::vector<std::string>{})
      : answer(std::move(answer)) {}
  Result<std::vector<std::string>> resolve(const std::string& host, Duration) override {
    asked.push_back(host);
    return answer;
  }
  Result<std::vector<std::string>> answer;
  std::vector<std::string> asked;
};

struct ManagerOverFake {
  TempDir dir;
  std::shared_ptr<FakeCommandRunner> fake = std::make_shared<FakeCommandRunner>();
  Config config = DefaultConfig();
  std::shared_ptr<PausingClock> clock = std::make_shared<PausingClock>();
  NetworkManager nm;

  // `deps` adds to the fixture's (host, configuration, clock, state files);
  // `interfaces`: the host's interface table (an empty Mac's when null).
  explicit ManagerOverFake(NetworkManagerDeps deps = {}, std::shared_ptr<InterfaceLister> interfaces = nullptr)
      : nm(fill(std::move(deps), std::move(interfaces))) {
    nm.tunFd = -1;
  }
  std::vector<Duration> pauses() const { return clock->pauses(); }

 private:
  NetworkManagerDeps fill(NetworkManagerDeps deps, std::shared_ptr<InterfaceLister> interfaces) {
    deps.host = fakes::hostWithTools(fake, nullptr, std::move(interfaces));
    deps.config = &config;
    deps.clock = clock;
    return privateStateFiles(std::move(deps), dir.path());
  }
};

struct ManagerOverSim {
  TempDir dir;
  std::shared_ptr<MacHostSimulator> sim;
  Config config = DefaultConfig();
  std::shared_ptr<PausingClock> clock = std::make_shared<PausingClock>();
  NetworkManager nm;

  explicit ManagerOverSim(const std::string& scenario, NetworkManagerDeps deps = {})
      : sim(std::make_shared<MacHostSimulator>(machost::seedScenario(scenario).value_or(machost::State{}))),
        nm(fill(std::move(deps))) {
    nm.tunFd = -1;
  }
  machost::State state() { return *sim->state(); }
  std::vector<Duration> pauses() const { return clock->pauses(); }

 private:
  NetworkManagerDeps fill(NetworkManagerDeps deps) {
    deps.host = fakes::hostOver(sim);
    deps.config = &config;
    deps.clock = clock;
    return privateStateFiles(std::move(deps), dir.path());
  }
};

}  // namespace tessaro::testing_hostnet
