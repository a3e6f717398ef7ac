// Crash safety of the main road: a client process is killed (SIGKILL) just
// before each write it makes to the host or to a recovery journal during
// connect and set-up, and once after "connected". Each time, the start-up
// recovery gate of the next session must give the simulated Mac back
// exactly as it was before the connection, before anything else happens.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "base/process_state.h"
#include "base/startup_recovery.h"
#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "platform/mac_host_sim.h"
#include "runtime/write_steps.h"
#include "tunnel/client.h"
#include "tunnel/session_host_network.h"
#include "tunnel/startup_recovery.h"

extern char** environ;

namespace tessaro {
namespace {

using std::chrono::seconds;

// ---- the child: connect until killed

int crashAt = 0;
int stepsSeen = 0;
std::string stepsFile;

void recordStep(std::string_view step) {
  ++stepsSeen;
  {
    std::ofstream out(stepsFile, std::ios::app);
    out << stepsSeen << "\t" << step << "\n";
  }
  if (stepsSeen == crashAt) ::raise(SIGKILL);
}

TEST(CrashChild, ConnectsUntilKilled) {
  const char* at = std::getenv("TESSARO_CRASH_AT");
  if (!at) GTEST_SKIP() << "started by CrashRecovery only";
  crashAt = std::atoi(at);
  stepsFile = std::getenv("TESSARO_CRASH_STEPS");
  auto peer = e2e::peerSettings();
  Config config = e2e::hostConfig(peer);
  config.SetDefaultRoute = true;
  config.ExcludeRoutes = {"10.20.0.0/16"};
  config.ManageIPv6 = true;
  config.LogLevel = "error";
  auto s = NewHarborlineFromConfig(config, e2e::peerSessionDeps());
  setWriteStepObserver(recordStep);
  auto results = s->prepareNetworkConfigurationResult();
  ASSERT_FALSE(s->Connect());
  ASSERT_FALSE(s->waitForReconnectNetworkReady(results));
  {
    std::ofstream out(stepsFile, std::ios::app);
    out << "connected\n";
  }
  ::raise(SIGKILL);
}

// ---- the parent

struct ChildEnd {
  bool killed = false;  // ended by SIGKILL
  std::string how;
};

ChildEnd runChild(int crashAtStep, const std::string& steps) {
  std::string filter = "--gtest_filter=CrashChild.ConnectsUntilKilled";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TESSARO_CRASH_AT=" + std::to_string(crashAtStep));
  env.push_back("TESSARO_CRASH_STEPS=" + steps);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {false, "spawn failed"};
  const auto until = std::chrono::steady_clock::now() + seconds(90);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {false, "hung"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {true, "killed"};
  return {false, WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal"};
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CrashRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.crash.*)";
    if (std::getenv("TESSARO_CRASH_AT")) GTEST_SKIP() << "the child runs CrashChild only";
    front = std::make_unique<e2e::ServerFront>(peer.frontPort);
    ASSERT_TRUE(front->ok());
    resetHost();
    baseline = rig.comparable();
    steps = rig.stateDir + "/../crash-steps.txt";
  }

  // The seeded Mac, forwarding IPv6, so that the table proves forwarding
  // comes back along with every other change.
  void resetHost() {
    rig.reset();
    MacHostSimulator sim(rig.statePath, machost::State{});
    ASSERT_FALSE(sim.update([](machost::State& st) {
      st.sysctl["net.inet6.ip6.forwarding"] = "1";
      return true;
    }));
  }

  // What the program does on its next start after the crash: it took the
  // dead process's lock over, so the gate is told to recover.
  Error nextStartGate() {
    setStartupNetworkRecoveryNeeded(true);
    Config config = e2e::hostConfig(peer);
    config.SetDefaultRoute = true;
    config.ManageIPv6 = true;
    auto s = NewHarborlineFromConfig(config);
    return runStartupRecoveryIfNeeded(s.get());
  }

  e2e::SstpPeerSettings peer;
  std::unique_ptr<e2e::ServerFront> front;
  e2e::HostRig rig;
  Json baseline;
  std::string steps;
};

TEST_F(CrashRecovery, EveryHostAndJournalWriteStepIsRestoredByTheNextStart) {
  // The first run counts the steps and is killed after "connected".
  std::remove(steps.c_str());
  ChildEnd first = runChild(0, steps);
  ASSERT_TRUE(first.killed) << first.how;
  std::vector<std::string> names = readLines(steps);
  ASSERT_FALSE(names.empty());
  ASSERT_EQ(names.back(), "connected") << "the counting run reached the connected state";
  names.pop_back();
  const int writeSteps = static_cast<int>(names.size());
  ASSERT_GT(writeSteps, 5);

  struct Row {
    std::string point;
    bool killed = false;
    bool gateOk = false;
    bool exact = false;
    bool noFiles = false;
  };
  std::vector<Row> rows;
  auto check = [&](const std::string& point, const ChildEnd& end) {
    Row row{point, end.killed};
    Error gate = nextStartGate();
    row.gateOk = !gate;
    row.exact = rig.comparable() == baseline;
    row.noFiles = rig.stateFiles().empty();
    if (!row.gateOk) ADD_FAILURE() << point << ": " << gate.message();
    rows.push_back(row);
  };
  check("after connected", first);

  for (int n = 1; n <= writeSteps; ++n) {
    resetHost();
    std::remove(steps.c_str());
    ChildEnd end = runChild(n, steps);
    std::vector<std::string> seen = readLines(steps);
    std::string point = seen.empty() ? "step " + std::to_string(n) + " (not reached)" : seen.back();
    check(point, end);
  }

  int exact = 0;
  std::ostringstream table;
  table << "kill point | killed | gate | baseline exact | no journal left\n";
  for (const auto& r : rows) {
    exact += r.exact && r.noFiles;
    table << r.point << " | " << r.killed << " | " << r.gateOk << " | " << r.exact << " | " << r.noFiles << "\n";
  }
  std::cout << table.str() << "kill points: " << rows.size() << ", restored exactly: " << exact << "\n";
  bool sawIPv6 = false, sawForwarding = false;
  for (const auto& r : rows) {
    EXPECT_TRUE(r.killed) << r.point;
    EXPECT_TRUE(r.exact) << r.point;
    EXPECT_TRUE(r.noFiles) << r.point;
    sawIPv6 = sawIPv6 || r.point.find("-setv6off") != std::string::npos;
    sawForwarding = sawForwarding || r.point.find("net.inet6.ip6.forwarding=0") != std::string::npos;
  }
  EXPECT_TRUE(sawIPv6 && sawForwarding) << "IPv6 and IPv6 forwarding are switched off under kill points";
}

TEST_F(CrashRecovery, AFailedRepairBlocksTheConnectionAndKeepsTheMarker) {
  std::remove(steps.c_str());
  ASSERT_TRUE(runChild(0, steps).killed);
  // The host refuses privileged changes for now.
  {
    MacHostSimulator sim(rig.statePath, machost::State{});
    ASSERT_FALSE(sim.update([](machost::State& st) {
      st.sudoNeedsPassword = true;
      st.runningAsRoot = false;
      return true;
    }));
  }
  Error gate = nextStartGate();
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate.message().rfind("startup network recovery failed; connection blocked: ", 0), 0u) << gate.message();
  EXPECT_TRUE(stateFilePresent(networkStatePath(kStartupRecoveryMarkerFile)));
  EXPECT_TRUE(startupNetworkRecoveryNeeded());

  {
    MacHostSimulator sim(rig.statePath, machost::State{});
    ASSERT_FALSE(sim.update([](machost::State& st) {
      st.sudoNeedsPassword = false;
      st.runningAsRoot = true;
      return true;
    }));
  }
  ASSERT_FALSE(nextStartGate());
  EXPECT_EQ(rig.comparable(), baseline);
  EXPECT_TRUE(rig.stateFiles().empty());
  EXPECT_FALSE(startupNetworkRecoveryNeeded());
}

// A recovery file that can never be read (damaged, planted, beyond the
// journals' size or depth) would crash, or block, every start: it is kept
// aside, the log says what it recorded is not given back, and the start-up
// repair restores the rest from the other files. Each row breaks one file
// left by a run killed while connected.
struct UnreadableRow {
  const char* name;
  const char* file;
  std::string setting;   // what the file recorded, as the window names it
  std::string recorded;  // and as the log line does
  bool deep;             // 10,000 levels deep; else one byte over 16 MiB
};

void PrintTo(const UnreadableRow& r, std::ostream* os) { *os << r.name; }

class UnreadableRecoveryFile : public CrashRecovery, public ::testing::WithParamInterface<UnreadableRow> {};

std::string nested(const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += open;
  text += inner;
  for (int i = 0; i < 10000; ++i) text += close;
  return text;
}

// 10,000 levels under the member of the record that holds a list or an object.
std::string deepRecord(const std::string& setting) {
  if (setting == "dns") return "{\"dns_override\":" + nested("{\"a\":", "{}", "}") + "}";
  return std::string("{\"") + (setting == "routes" ? "entries" : "services") + "\":" + nested("[", "", "]") + "}";
}

TEST_P(UnreadableRecoveryFile, IsKeptAsideAndTheStartUpRepairRestoresTheRest) {
  const UnreadableRow& row = GetParam();
  const std::vector<std::string> dnsBefore = rig.serviceDNS("Wi-Fi");
  const std::string ipv6Before = rig.state().findService("Wi-Fi")->ipv6Mode;
  std::remove(steps.c_str());
  ASSERT_TRUE(runChild(0, steps).killed);
  ASSERT_EQ(rig.stateFiles(), (std::vector<std::string>{"harborline-network-snapshot.json", "owned-ipv6-v1.json",
                                                        "owned-routes-v1.json"}));
  ASSERT_NE(rig.serviceDNS("Wi-Fi"), dnsBefore);
  ASSERT_FALSE(rig.addedRoutes().empty());

  const std::string path = networkStatePath(row.file);
  std::string content;
  if (row.deep) {
    content = deepRecord(row.setting);
  } else {
    // The record as written, then blanks past the limit: read up to a cut,
    // it would pass for the whole file.
    std::ifstream in(path);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    content.resize(kMaxNetworkStateBytes + 1, ' ');
  }
  {
    std::ofstream out(path, std::ios::trunc);
    out << content;
  }

  setStartupNetworkRecoveryNeeded(true);
  Config config = e2e::hostConfig(peer);
  config.SetDefaultRoute = true;
  config.ManageIPv6 = true;
  auto s = NewHarborlineFromConfig(config);
  std::mutex mu;
  std::vector<std::string> warnings;
  s->SetEventSink([&](const CoreEvent& e) {
    std::lock_guard lock(mu);
    if (e.Kind == "log" && e.Level == "warn") warnings.push_back(e.Message);
  });
  Error gate = runStartupRecoveryIfNeeded(s.get());
  ASSERT_FALSE(gate) << gate.message();
  EXPECT_FALSE(startupNetworkRecoveryNeeded());
  EXPECT_EQ(s->hostNetwork->unrestoredAtStartup(), std::vector<std::string>{row.setting});

  // The file is kept beside its place; nothing else of the run is left.
  const std::vector<std::string> left = rig.stateFiles();
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0].rfind(std::string(row.file) + ".unreadable-", 0), 0u) << left[0];
  std::ifstream kept(rig.stateDir + "/" + left[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), content);

  const std::string why = row.deep ? "json: nesting exceeds depth 32" : "json: input exceeds 16777216 bytes";
  std::string said;
  {
    std::lock_guard lock(mu);
    // The line as the log writes it, after its time and category.
    for (const auto& w : warnings)
      if (const size_t at = w.find("Recovery file " + path + " could not be read"); at != std::string::npos)
        said = w.substr(at);
  }
  EXPECT_EQ(said, "Recovery file " + path + " could not be read (read recovery state " + path + ": " + why +
                      "); kept as " + rig.stateDir + "/" + left[0] + ". The " + row.recorded +
                      " it recorded are not restored: check them by hand");

  // What the other files recorded is back; what this one recorded is not.
  const machost::State now = rig.state();
  EXPECT_EQ(rig.serviceDNS("Wi-Fi") == dnsBefore, row.setting != "dns");
  EXPECT_EQ(now.findService("Wi-Fi")->ipv6Mode == ipv6Before, row.setting != "ipv6");
  EXPECT_EQ(rig.addedRoutes().empty(), row.setting != "routes") << ::testing::PrintToString(rig.addedRoutes());
  ASSERT_TRUE(now.defaultRoute()) << "the physical default route is back in every case";
  EXPECT_EQ(now.defaultRoute()->interface, "en0");
}

// The window was already up, its start having found nothing to repair,
// when a run of the program was killed while connected: the repair then
// runs inside the window's first Connect. What it could not restore (the
// routes of a journal that can never be read) is on that connection's card,
// as it would have been on the idle card after a repair at the window's
// start; the route the killed run left is nobody's now, so the connect
// leaves it alone and says so instead of taking it over.
TEST_F(CrashRecovery, WhatTheFirstConnectsRepairCouldNotRestoreIsOnItsCard) {
  const std::string data = rig.stateDir + "/../gui-data";
  std::filesystem::create_directories(data);
  guiDataDirectoryOverride = data;
  GUIAppOptions options;  // the program's own sessions, host and repair
  GUIAppPtr app = NewGUIAppWithOptions(options);
  app->recoverNetworkAtStart(false);
  ASSERT_EQ(app->GetState().Status, "disconnected");

  std::remove(steps.c_str());
  ASSERT_TRUE(runChild(0, steps).killed);
  const std::string journal = networkStatePath(kOwnedRoutesFile);
  {
    std::ofstream out(journal, std::ios::trunc);
    out << deepRecord("routes");
  }

  GUIProfile profile = DefaultGUIProfile();
  profile.Server = e2e::ServerFront::kAddress;
  profile.Port = peer.frontPort;
  profile.Username = peer.user;
  profile.VerifyCertificate = false;
  profile.AutoReconnect = false;
  auto saved = app->SaveProfile(profile);
  ASSERT_TRUE(saved) << saved.error().message();
  GUIConnectRequest request;
  request.Profile = *saved;
  request.Password = peer.password;
  ASSERT_FALSE(app->Connect(request));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, seconds(90)))
      << app->GetState().Status;
  const GUIState card = app->GetState();
  EXPECT_NE(card.Error.find("unowned route conflict"), std::string::npos) << card.Error;
  EXPECT_EQ(card.Unrestored, std::vector<std::string>{"routes"});
  EXPECT_EQ(card.Restored, (std::vector<std::string>{"dns", "ipv6"}));
  bool logged = false;
  for (const GUILogEntry& e : app->GetRecentLogs())
    logged = logged || e.Message == "Network settings left by an earlier run not restored, their record unreadable: routes";
  EXPECT_TRUE(logged);
  app.reset();
  guiDataDirectoryOverride.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableRecoveryFile,
    ::testing::Values(UnreadableRow{"DeepRouteJournal", "owned-routes-v1.json", "routes", "routes", true},
                      UnreadableRow{"OversizedRouteJournal", "owned-routes-v1.json", "routes", "routes", false},
                      UnreadableRow{"DeepBaseline", "harborline-network-snapshot.json", "dns", "DNS settings", true},
                      UnreadableRow{"OversizedBaseline", "harborline-network-snapshot.json", "dns", "DNS settings",
                                    false},
                      UnreadableRow{"DeepIPv6Record", "owned-ipv6-v1.json", "ipv6", "IPv6 settings", true},
                      UnreadableRow{"OversizedIPv6Record", "owned-ipv6-v1.json", "ipv6", "IPv6 settings", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro
