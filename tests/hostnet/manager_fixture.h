// A host network manager over a scripted or simulated command runner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/test_dir_helper.h"
#include "fakes/fake_command_runner.h"
#include "hostnet/network.h"
#include "platform/mac_host_sim.h"

namespace tessaro::testing_hostnet {

struct ManagerOverFake {
  TempDir dir;  // the IPv6 record's directory
  std::shared_ptr<FakeCommandRunner> fake = std::make_shared<FakeCommandRunner>();
  Config config = DefaultConfig();
  NetworkManager nm;
  std::vector<Duration> pauses;

  ManagerOverFake() {
    nm.config = &config;
    nm.tunFd = -1;
    nm.commandRunner = fake;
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

  explicit ManagerOverSim(const std::string& scenario) {
    auto st = machost::seedScenario(scenario);
    sim = std::make_shared<MacHostSimulator>(st ? *st : machost::State{});
    nm.config = &config;
    nm.tunFd = -1;
    nm.commandRunner = sim;
    nm.ipv6StatePath = dir.path() + "/owned-ipv6-v1.json";
    nm.sleepFn = [this](Duration d) { pauses.push_back(d); };
  }
  machost::State state() { return *sim->state(); }
};

}  // namespace tessaro::testing_hostnet
