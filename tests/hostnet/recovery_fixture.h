// A host network manager over the simulated Mac, with a private state
// directory, a recovery client standing in for the session, and a runner
// that can make single command lines fail or answer differently.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/i18n.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/test_dir_helper.h"
#include "fakes/fake_command_runner.h"
#include "hostnet/dns_ownership.h"
#include "hostnet/network.h"
#include "hostnet/network_recovery.h"
#include "platform/host.h"
#include "log_sink.h"
#include "pausing_clock.h"
#include "platform/mac_host_sim.h"

namespace tessaro::testing_hostnet {

// The simulated Mac, except for command lines given a scripted answer
// (each used once, in order, then the simulator answers again).
class SimWithFaults : public CommandRunner {
 public:
  explicit SimWithFaults(std::shared_ptr<MacHostSimulator> sim) : sim_(std::move(sim)) {}
  void once(const std::string& line, FakeCommandRunner::Reply reply) { scripted_[line].push_back(std::move(reply)); }
  // Answers every later call of `line` (after its once() answers).
  void always(const std::string& line, FakeCommandRunner::Reply reply) { standing_[line] = std::move(reply); }
  CommandResult run(const CommandSpec& spec) override {
    std::string line = FakeCommandRunner::commandLine(spec);
    lines_.push_back(line);
    std::optional<FakeCommandRunner::Reply> reply;
    if (auto it = scripted_.find(line); it != scripted_.end() && !it->second.empty()) {
      reply = it->second.front();
      it->second.erase(it->second.begin());
    } else if (auto standing = standing_.find(line); standing != standing_.end()) {
      reply = standing->second;
    }
    if (!reply) return sim_->run(spec);
    FakeCommandRunner fake;
    fake.on(line, *reply);
    return fake.run(spec);
  }
  const std::vector<std::string>& lines() const { return lines_; }
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

 private:
  std::shared_ptr<MacHostSimulator> sim_;
  std::map<std::string, std::vector<FakeCommandRunner::Reply>> scripted_;
  std::map<std::string, FakeCommandRunner::Reply> standing_;
  std::vector<std::string> lines_;
};

// The session as the recovery manager sees it: the session's start-up
// operations replaced where a test sets them, the defaults otherwise.
struct TestRecoveryClient : RecoveryClient {
  Config* config = nullptr;
  NetworkManager* nm = nullptr;
  const Translator* translator = nullptr;
  std::vector<std::string> log;
  // When set, these replace the session operations.
  std::optional<Result<std::string>> defaultRouteDevice;
  std::function<Result<std::string>()> defaultRouteFn;  // before defaultRouteDevice
  std::optional<PhysicalGateway> gateway;
  std::function<Error(const std::string&)> addRoute;
  std::function<Error()> dnsRecovery;

  Config* recoveryConfig() override { return config; }
  NetworkManager* recoveryNetworkManager() override { return nm; }
  void recoveryLog(int level, std::string_view category, const std::string& text, const BilingualText&) override {
    log.push_back(Logger::getLevelString(level) + " " + std::string(category) + " " + text);
  }
  const Translator* recoveryTranslator() override { return translator; }
  Error recoverStartupDNS() override { return dnsRecovery ? dnsRecovery() : RecoveryClient::recoverStartupDNS(); }
  Result<std::string> getStartupDefaultRouteInterface() override {
    if (defaultRouteFn) return defaultRouteFn();
    return defaultRouteDevice ? *defaultRouteDevice : RecoveryClient::getStartupDefaultRouteInterface();
  }
  PhysicalGateway detectStartupPhysicalGateway() override {
    return gateway ? *gateway : RecoveryClient::detectStartupPhysicalGateway();
  }
  Error addStartupDefaultRoute(const std::string& gw) override {
    return addRoute ? addRoute(gw) : RecoveryClient::addStartupDefaultRoute(gw);
  }
  bool logged(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// The owned-route journal as recovery sees it, scripted: each operation
// answers from the fields and is recorded by name in `steps`.
struct ScriptedRecoveryRoutes : RecoveryRoutes {
  bool present = false;
  Error recoverErr;
  Error legacyErr;
  Result<std::vector<RecoveryRouteEntry>> journal = std::vector<RecoveryRouteEntry>{};
  Result<std::vector<ownedRoute>> live = std::vector<ownedRoute>{};
  std::vector<std::string> steps;

  bool journalPresent() override { return present; }
  Error recoverManagedRoutes() override {
    steps.push_back("routes");
    return recoverErr;
  }
  Error checkLegacyRouteConflicts() override {
    steps.push_back("legacy");
    return legacyErr;
  }
  Result<std::vector<RecoveryRouteEntry>> loadJournal() override { return journal; }
  Result<std::vector<ownedRoute>> listLiveRoutes() override { return live; }
  Error withJournalLocked(const RecoveryRouteCheck& check) override {
    steps.push_back("ownership");
    if (!journal) return journal.error();
    if (!live) return live.error();
    return check(*journal, *live);
  }
};

// Manager, simulator, state directory and client in one. The lock path
// points into the state directory, so the default locations of the
// snapshot and the journals are private to the test.
struct RecoveryRig {
  TempDir temp;
  std::string previousLockPath = lockFilePath();
  std::string root;  // the state directory
  std::shared_ptr<MacHostSimulator> sim;
  std::shared_ptr<SimWithFaults> runner;
  Config config = DefaultConfig();
  Translator translator = NewTranslator("en");
  std::shared_ptr<std::vector<std::string>> managerLog = std::make_shared<std::vector<std::string>>();
  LoggerPtr logger = loggerInto(managerLog);
  std::shared_ptr<PausingClock> clock = std::make_shared<PausingClock>();
  NetworkManager nm;
  TestRecoveryClient client;

  // With `stateDir` the state directory is the caller's and the simulated
  // Mac keeps its state in a file there, as a later process would find it.
  // `deps` adds to the rig's (host, configuration, language, log, clock).
  explicit RecoveryRig(const std::string& scenario, std::optional<std::string> stateDir = std::nullopt,
                       NetworkManagerDeps deps = {})
      : root(lockInto(stateDir ? *stateDir : temp.path())),
        sim(makeSim(scenario, stateDir ? std::optional<std::string>(root + "/simulated-mac.json") : std::nullopt)),
        runner(std::make_shared<SimWithFaults>(sim)),
        nm(fill(std::move(deps))) {
    config.DNS = {"127.0.0.1"};
    nm.tunFd = -1;
    client.config = &config;
    client.nm = &nm;
    client.translator = &translator;
  }
  ~RecoveryRig() { setLockFilePath(previousLockPath); }

  static std::string lockInto(const std::string& dir) {
    setLockFilePath(dir + "/harborline.lock");
    return dir;
  }
  NetworkManagerDeps fill(NetworkManagerDeps deps) {
    deps.host = std::make_shared<Host>(sim, runner);
    deps.config = &config;
    deps.logger = logger;
    deps.translator = &translator;
    deps.clock = clock;
    return deps;
  }

  static std::shared_ptr<MacHostSimulator> makeSim(const std::string& scenario, std::optional<std::string> stateFile) {
    auto st = machost::seedScenario(scenario);
    EXPECT_TRUE(st.has_value()) << scenario;
    machost::State initial = st ? *st : machost::State{};
    return stateFile ? std::make_shared<MacHostSimulator>(*stateFile, initial) : std::make_shared<MacHostSimulator>(initial);
  }

  std::string snapshotPath() const { return nm.baselinePath(); }
  machost::State state() { return *sim->state(); }
  std::vector<std::string> serviceDNS(const std::string& service) {
    machost::State st = state();
    const machost::NetworkService* s = st.findService(service);
    return s ? s->dns : std::vector<std::string>{"<no such service>"};
  }
  void setServiceDNS(const std::string& service, std::vector<std::string> dns) {
    machost::State st = state();
    st.findService(service)->dns = std::move(dns);
    ASSERT_FALSE(sim->setState(st));
  }
  bool managerLogged(const std::string& part) const {
    for (const auto& l : *managerLog)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // A baseline as capture would write it for a service and device.
  void writeBaseline(const std::string& service, const std::string& device,
                     std::optional<OwnedDNSOverride> record = std::nullopt) {
    NetworkBaselineSnapshot s;
    s.Profile.ServiceName = service;
    s.Profile.InterfaceName = device;
    s.Profile.IPMode = "dhcp";
    s.Profile.DNSMode = "dhcp";
    s.Profile.Router = "192.168.1.1";
    s.DNSOwnershipTracked = true;
    s.DNSOverride = std::move(record);
    ASSERT_FALSE(writeBaselineSnapshot(snapshotPath(), s));
  }
  std::optional<NetworkBaselineSnapshot> readBaseline() {
    auto s = readBaselineSnapshot(snapshotPath());
    if (!s) return std::nullopt;
    return *s;
  }
};

inline bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace tessaro::testing_hostnet
