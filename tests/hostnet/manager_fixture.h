// A host network manager over a scripted or simulated command runner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/test_dir_helper.h"
#include "fakes/fake_command_runner.h"
#include "fakes/test_host.h"
#include "hostnet/network.h"
#include "platform/mac_host_sim.h"

namespace tessaro::testing_hostnet {

struct ManagerOverFake {
  TempDir dir;  // the IPv6 record's directory
  std::shared_ptr<FakeCommandRunner> fake = std::make_shared<FakeCommandRunner>();
  Config config = DefaultConfig();
  NetworkManager nm;
  std::vector<Duration> pauses;

  // `interfaces`: the host's interface table (an empty Mac's when null).
  explicit ManagerOverFake(std::shared_ptr<InterfaceLister> interfaces = nullptr)
      : nm(fakes::hostWithTools(fake, nullptr, std::move(interfaces))) {
    nm.config = &config;
    nm.tunFd = -1;
    nm.ipv6StatePath = dir.path() + "/owned-ipv6-v1.json";
    nm.sleepFn = [this](Duration d) { pauses.push_back(d); };
  }
};

struct ManagerOverSim {
  TempDir dir;  // the IPv6 record's directory
  std::shared_ptr<MacHostSimulator> sim;
  Config config = DefaultConfig();
  NetworkManager nm;
  std::vector<Duration> pauses;

  explicit ManagerOverSim(const std::string& scenario)
      : sim(std::make_shared<MacHostSimulator>(machost::seedScenario(scenario).value_or(machost::State{}))),
        nm(fakes::hostOver(sim)) {
    nm.config = &config;
    nm.tunFd = -1;
    nm.ipv6StatePath = dir.path() + "/owned-ipv6-v1.json";
    nm.sleepFn = [this](Duration d) { pauses.push_back(d); };
  }
  machost::State state() { return *sim->state(); }
};

}  // namespace tessaro::testing_hostnet
