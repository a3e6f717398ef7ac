// A host network manager over the simulated Mac with a tunnel interface,
// its state directory private to the test: route set-up, the route monitor
// and recovery all work on the Mac's own routing table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/i18n.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/test_dir_helper.h"
#include "hostnet/network.h"
#include "platform/host.h"
#include "hostnet/network_recovery.h"
#include "log_sink.h"
#include "pausing_clock.h"
#include "platform/mac_host_sim.h"

namespace tessaro::testing_hostnet {

// utun4, index 17, 10.8.0.2 -> 10.8.0.1, as the session's utun would be.
inline void addTunnel(machost::State& st, const std::string& name = "utun4", unsigned index = 17) {
  machost::Interface utun;
  utun.name = name;
  utun.index = index;
  utun.pointToPoint = true;
  utun.mtu = 1400;
  utun.addresses = {{"10.8.0.2", "255.255.255.255", "10.8.0.1"}};
  st.interfaces.push_back(utun);
}

// The interface of the unscoped default route as `route -n get default` says.
inline std::string defaultRouteInterface(MacHostSimulator& sim) {
  CommandSpec spec;
  spec.program = "/sbin/route";
  spec.args = {"-n", "get", "default"};
  CommandResult r = sim.run(spec);
  size_t at = r.output.find("interface: ");
  if (at == std::string::npos) return "";
  size_t end = r.output.find('\n', at);
  return r.output.substr(at + 11, end - at - 11);
}

struct TunnelRig {
  TempDir dir;
  std::string previousLockPath = lockFilePath();
  std::shared_ptr<MacHostSimulator> sim;
  Config config = DefaultConfig();
  Translator english{"en"};
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> linesMu = std::make_shared<std::mutex>();
  LoggerPtr logger = loggerInto(lines, linesMu);
  std::shared_ptr<PausingClock> clock = std::make_shared<PausingClock>();
  NetworkManager nm;
  // The session as the recovery manager sees it (configuration and manager).
  MinimalRecoveryClient session{&config, &nm};

  // With `stateDir` the Mac lives in a file there, as a later process finds
  // it, and the state directory is that one.
  // `tools` (when given) answers the manager's commands in place of the Mac.
  explicit TunnelRig(const std::string& scenario = "wifi-dhcp", std::optional<std::string> stateDir = std::nullopt,
                     std::shared_ptr<CommandRunner> tools = nullptr)
      : sim(makeSim(scenario, stateDir ? std::optional<std::string>(*stateDir + "/simulated-mac.json") : std::nullopt)),
        nm({.host = std::make_shared<Host>(sim, std::move(tools)), .config = &config, .logger = logger,
            .translator = &english, .clock = clock}) {
    const std::string root = stateDir ? *stateDir : dir.path();
    setLockFilePath(root + "/harborline.lock");
    config.ServerHost = "203.0.113.7";
    config.SetDefaultRoute = true;
    config.ProtectLocalNetwork = false;
    config.AutoDetectLocal = false;
    config.LocalNetworks = {};
    config.DNS = {"127.0.0.1"};
    nm.tunFd = -1;
    nm.tunName = "utun4";
  }
  ~TunnelRig() { setLockFilePath(previousLockPath); }

  static std::shared_ptr<MacHostSimulator> makeSim(const std::string& scenario, std::optional<std::string> stateFile) {
    auto st = machost::seedScenario(scenario);
    EXPECT_TRUE(st.has_value()) << scenario;
    machost::State initial = st ? *st : machost::State{};
    addTunnel(initial);
    return stateFile ? std::make_shared<MacHostSimulator>(*stateFile, initial) : std::make_shared<MacHostSimulator>(initial);
  }

  // Lines holding `part`, from `part` on.
  std::vector<std::string> with(const std::string& part) const {
    std::vector<std::string> out;
    // A started route monitor may still be logging.
    std::lock_guard lock(*linesMu);
    for (const auto& l : *lines)
      if (l.find(part) != std::string::npos) out.push_back(l.substr(l.find(part)));
    return out;
  }
  // The tunnel's default route as another program would remove it.
  void deleteTunnelDefault() {
    ASSERT_FALSE(sim->update([](machost::State& st) {
      size_t before = st.extraRoutes.size();
      st.extraRoutes.eraseIf(
          [](const machost::Route& r) { return r.destination == "default" && r.interface == "utun4"; });
      return st.extraRoutes.size() != before;
    }));
  }
};

}  // namespace tessaro::testing_hostnet
