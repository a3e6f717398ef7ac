// The desktop controller as the program builds it (its own profile store,
// credential store, session factory and host; nothing injected) driving the
// real session against the SSTP peer: connect/disconnect cycles, then
// sleep/wake cycles through the program's own sleep observer (a stand-in
// logind on a private D-Bus announces them), all in one controller. Once
// each loop has run in, the process's threads, descriptors and memory
// mappings stay where they were: every session's threads, wake tasks and
// sockets are let go as their work ends, not when the controller does.
//
// The test run measures 24 connect and 20 wake cycles against a baseline
// taken after a warm-up; scripts/soak (E2E_SOAK=1) runs the long soak, 200
// and 50 cycles against the footprint after the first cycle of each loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/fake_logind.h"
#include "runtime/ipv4.h"

namespace tessaro {
namespace {

using std::chrono::seconds;

// Under AddressSanitizer the heap is the sanitizer's own allocator, which
// reserves a region per size class from 0x600000000000 (x86-64) and maps
// pages of one in as the heap first asks for that size: how many of those
// mappings there are follows the sizes the process happened to allocate,
// not what it kept (a heap leak is the leak checker's matter, at exit).
// They are not counted.
bool inSanitizerHeap(const std::string& range) {
#if defined(__SANITIZE_ADDRESS__) && defined(__x86_64__)
  const unsigned long long start = std::strtoull(range.c_str(), nullptr, 16);
  return start >= 0x600000000000ULL && start < 0x640000000000ULL;
#else
  (void)range;
  return false;
#endif
}

// The process's mappings but the sanitizer's heap, one line each, without
// the offset, device and inode fields.
std::set<std::string> mappingLines() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> lines;
  std::string range, perms, offset, device, inode, path;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    path.clear();
    fields >> range >> perms >> offset >> device >> inode >> path;
    if (!inSanitizerHeap(range)) lines.insert(range + " " + perms + " " + path);
  }
  return lines;
}

int memoryMappings() { return static_cast<int>(mappingLines().size()); }

// The mappings in `now` that `before` did not have, for a failure's message.
std::string newMappings(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::string out;
  for (const std::string& line : now)
    if (!before.count(line)) out += "  " + line + "\n";
  return out;
}

// Address space of the process, in kilobytes.
long addressSpaceKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
  return 0;
}

struct Footprint {
  int threads = 0;
  int descriptors = 0;
  int mappings = 0;
  long addressSpaceKB = 0;
  static Footprint now() {
    return {e2e::threadCount(), e2e::openDescriptorCount(), memoryMappings(), tessaro::addressSpaceKB()};
  }
  std::string text() const {
    return "threads " + std::to_string(threads) + ", descriptors " + std::to_string(descriptors) + ", mappings " +
           std::to_string(mappings) + ", address space " + std::to_string(addressSpaceKB / 1024) + " MiB";
  }
};

class ControllerCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.controller.*): the peer's settings are not in the environment";
    ASSERT_FALSE(logind.address().empty()) << logind.why();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    char pattern[] = "/tmp/tessaro-e2e-cycles-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // Where the program keeps its profiles and logs: the user configuration
    // directory, here a private one.
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    rig.reset();
    baseline = rig.comparable();
    app = NewGUIApp();
  }
  void TearDown() override {
    if (stopPower) stopPower();
    app.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::unsetenv("XDG_CONFIG_HOME");
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  GUIConnectRequest request() {
    GUIConnectRequest r;
    r.Profile = DefaultGUIProfile();
    r.Profile.ID = "lab";
    r.Profile.Name = "Lab";
    r.Profile.Server = "127.0.0.1";
    r.Profile.Port = peer.frontPort;
    r.Profile.Username = peer.user;
    r.Profile.CACertFile = peer.certPath;
    r.Profile.VerifyCertificate = true;
    r.Profile.SetDefaultRoute = false;
    r.Profile.AutoReconnect = true;
    r.Profile.MaxReconnectTries = 1;
    r.Profile.ReconnectDelay = 1;
    r.Password = peer.password;
    return r;
  }
  bool connected() {
    GUIState s = app->GetState();
    return s.Status == "connected" && IPv4Addr::parse(s.AssignedIP).has_value();
  }
  std::string status() { return app->GetState().Status; }
  // The sequence number of the newest log entry whose text is `message`.
  uint64_t lastLogged(const std::string& message) {
    uint64_t seq = 0;
    for (const auto& e : app->GetRecentLogs())
      if (e.Message == message) seq = e.Sequence;
    return seq;
  }
  // Connects and waits until the controller has finished the attempt (the
  // session reports "connected" a moment before; a disconnect in between
  // would overtake the attempt, and no session would run). The error text
  // when the tunnel did not come up.
  std::string connect() {
    const uint64_t before = lastLogged("VPN connected");
    if (Error err = app->Connect(request())) return err.message();
    if (!e2e::eventually([&] { return lastLogged("VPN connected") > before || status() == "error"; }, seconds(60)))
      return "no answer";
    return connected() ? "" : app->GetState().Error;
  }
  // Waits (bounded) until nothing is over the footprint taken after the
  // first cycle: a thread may still be on its way out when a cycle ends, and
  // an idle worker of GLib's thread pool (the D-Bus side may start one) ends
  // only 15 s after its last job.
  bool settlesWithin(const Footprint& allowed) {
    return e2e::eventually(
        [&] {
          Footprint f = Footprint::now();
          return f.threads <= allowed.threads && f.descriptors <= allowed.descriptors &&
                 f.mappings <= allowed.mappings && f.addressSpaceKB <= allowed.addressSpaceKB;
        },
        seconds(30));
  }

  fakes::FakeLogind logind;
  e2e::SstpPeerSettings peer;
  e2e::HostRig rig;
  Json baseline;
  std::string dir;
  StopFunction stopPower;
  GUIAppPtr app;
};

// The sanitizer's per-thread records and its own allocator's pages grow
// for the first cycles and then stay (measured with the sanitizer's heap
// left out of the count: within 2 of the baseline over the 24 measured
// connect cycles and the 20 wake cycles, on a busy machine too). A thread
// that finished and was never joined keeps its stack, 8 MiB and two
// mappings. The test runs with the sanitizer's quarantine of freed memory
// off (it keeps up to 256 MiB mapped on purpose) and with the C library
// keeping no stacks of finished threads for reuse (that cache holds more
// stacks the more threads of a cycle overlapped). With that cache and the
// sanitizer's heap counted, the count rose by 14 over 24 cycles on a
// loaded machine with nothing kept.
//
// A loop runs `warmUp` cycles, takes its baseline, runs `measured` more and
// allows `mappingSlack` mappings over the baseline: the test run's slack is
// half its measured cycles, so one mapping left behind per cycle fails it,
// and so does one thread or descriptor (no slack at all). The soak keeps
// its generous bounds from the first cycle of each loop over many more
// cycles.
struct LoopPlan {
  int warmUp;
  int measured;
  int mappingSlack;
};
struct CyclePlan {
  LoopPlan connects;
  LoopPlan wakes;
};
constexpr long kAddressSpaceSlackKB = 48 * 1024;

CyclePlan cyclePlan() {
  const char* soak = std::getenv("E2E_SOAK");
  if (soak && std::string(soak) == "1") return {{1, 200, 100}, {1, 50, 100}};
  return {{40, 24, 12}, {1, 20, 10}};
}

Footprint withSlack(Footprint f, const LoopPlan& plan) {
  f.mappings += plan.mappingSlack;
  f.addressSpaceKB += kAddressSpaceSlackKB;
  return f;
}

// The footprint once the threads and descriptors have held still for a
// second (at most 15 s): a thread on its way out when a cycle ends still
// holds its stack and descriptors, and the session's run thread and the two
// it starts come up only after "VPN connected" is logged (on a busy machine
// a moment later), so neither the first look nor the lowest over a moment
// is the loop's footprint.
Footprint steadyFootprint() {
  using Clock = std::chrono::steady_clock;
  Footprint last = Footprint::now();
  const auto end = Clock::now() + std::chrono::seconds(15);
  auto stillSince = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Footprint f = Footprint::now();
    if (f.threads != last.threads || f.descriptors != last.descriptors) stillSince = Clock::now();
    last = f;
    if (Clock::now() - stillSince >= std::chrono::seconds(1)) break;
  }
  return last;
}

TEST_F(ControllerCycles, ConnectDisconnectAndSleepWakeLoopsLeaveThreadsDescriptorsAndMappingsFlat) {
  auto disconnectCycle = [&]() -> std::string {
    if (std::string err = connect(); !err.empty()) return "connect: " + err;
    if (Error err = app->Disconnect()) return "disconnect: " + err.message();
    if (!e2e::eventually([&] { return status() == "disconnected" || status() == "error"; }, seconds(60))) return "no end";
    return status() == "disconnected" ? "" : "disconnect: " + app->GetState().Error;
  };
  const CyclePlan plan = cyclePlan();
  // Warm-up, baseline, the measured cycles, and the footprint against the
  // baseline once the last cycle's threads are gone.
  auto runLoop = [&](const LoopPlan& loop, const std::function<std::string()>& cycle, const std::string& what) {
    for (int i = 0; i < loop.warmUp; ++i) ASSERT_EQ(cycle(), "") << what << " " << i + 1;
    const Footprint base = steadyFootprint();
    const std::set<std::string> baseMappings = mappingLines();
    for (int i = 0; i < loop.measured; ++i) ASSERT_EQ(cycle(), "") << what << " " << loop.warmUp + i + 1;
    const int total = loop.warmUp + loop.measured;
    EXPECT_TRUE(settlesWithin(withSlack(base, loop)))
        << "after " << what << " " << loop.warmUp << ": " << base.text() << "\nafter " << total << ": "
        << Footprint::now().text() << "\n"
        << e2e::describeThreadsAndDescriptors() << "mappings new since " << what << " " << loop.warmUp << ":\n"
        << newMappings(baseMappings, mappingLines());
    std::cout << what << ": after " << loop.warmUp << " " << base.text() << "; after " << total << " "
              << Footprint::now().text() << "\n";
  };

  runLoop(plan.connects, disconnectCycle, "connect/disconnect cycle");
  if (HasFatalFailure()) return;
  EXPECT_EQ(rig.comparable(), baseline) << "the host is given back after the last cycle";

  // Sleep and wake while connected. The wake reconnect opens a new session
  // and checks it; a check this server does not answer ends the wake in
  // "error", and the next cycle connects again.
  auto power = app->startSystemPowerObserver();
  ASSERT_TRUE(power) << power.error().message();
  stopPower = *power;
  int wokeConnected = 0;
  auto wakeCycle = [&]() -> std::string {
    if (!connected()) {
      if (std::string err = connect(); !err.empty()) return "connect: " + err;
    }
    logind.prepareForSleep(true);
    if (!logind.waitInhibitorsHeld(0, std::chrono::seconds(60))) return "the tunnel did not come down for sleep";
    if (!e2e::tunDevices().empty()) return "a tun device stayed through sleep";
    const uint64_t before = lastLogged("VPN connected");
    logind.prepareForSleep(false);
    if (!logind.waitInhibitorsHeld(1, std::chrono::seconds(60))) return "no new inhibitor after wake";
    if (!e2e::eventually([&] { return lastLogged("VPN connected") > before || status() == "error"; }, seconds(60)))
      return "the wake never settled";
    wokeConnected += connected();
    return "";
  };
  runLoop(plan.wakes, wakeCycle, "sleep/wake cycle");
  if (HasFatalFailure()) return;
  std::cout << "woke connected " << wokeConnected << " of " << plan.wakes.warmUp + plan.wakes.measured << "\n";

  if (connected() || status() != "disconnected") (void)app->Disconnect();
  EXPECT_TRUE(e2e::eventually([&] { return status() == "disconnected"; }, seconds(60)));
  EXPECT_EQ(rig.comparable(), baseline);
  EXPECT_TRUE(e2e::tunDevices().empty());
}

}  // namespace
}  // namespace tessaro
