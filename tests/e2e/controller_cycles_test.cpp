// The desktop controller as the program builds it (its own profile store,
// credential store, session factory and host; nothing injected) driving the
// real session against the SSTP peer: two hundred connect/disconnect cycles,
// then fifty sleep/wake cycles through the program's own sleep observer (a
// stand-in logind on a private D-Bus announces them), all in one controller.
// After the first cycle of each loop the process's threads, descriptors and
// memory mappings stay where they were: every session's threads, wake tasks
// and sockets are let go as their work ends, not when the controller does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/fake_logind.h"
#include "runtime/ipv4.h"

namespace tessaro {
namespace {

using std::chrono::seconds;

int memoryMappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line)) ++n;
  return n;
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
  // first cycle: a thread may still be on its way out when a cycle ends.
  bool settlesWithin(const Footprint& allowed) {
    return e2e::eventually(
        [&] {
          Footprint f = Footprint::now();
          return f.threads <= allowed.threads && f.descriptors <= allowed.descriptors &&
                 f.mappings <= allowed.mappings && f.addressSpaceKB <= allowed.addressSpaceKB;
        },
        seconds(15));
  }

  fakes::FakeLogind logind;
  e2e::SstpPeerSettings peer;
  e2e::HostRig rig;
  Json baseline;
  std::string dir;
  StopFunction stopPower;
  GUIAppPtr app;
};

// What may come after the first cycle: the allocator's regions and the
// sanitizer's per-thread records grow for a few dozen cycles and then stay
// (measured: 30 to 50 mappings and a few MiB, the more the busier the
// machine). A thread that finished and was never joined keeps its stack,
// 8 MiB and a mapping or two, so one per cycle would pass both bounds
// within a few dozen of the 200 cycles. (The test runs with the
// sanitizer's quarantine of freed memory off: that quarantine keeps up to
// 256 MiB mapped on purpose.)
constexpr int kMappingSlack = 100;
constexpr long kAddressSpaceSlackKB = 48 * 1024;

Footprint withSlack(Footprint f) {
  f.mappings += kMappingSlack;
  f.addressSpaceKB += kAddressSpaceSlackKB;
  return f;
}

TEST_F(ControllerCycles, ConnectDisconnectAndSleepWakeLoopsLeaveThreadsDescriptorsAndMappingsFlat) {
  auto disconnectCycle = [&]() -> std::string {
    if (std::string err = connect(); !err.empty()) return "connect: " + err;
    if (Error err = app->Disconnect()) return "disconnect: " + err.message();
    if (!e2e::eventually([&] { return status() == "disconnected" || status() == "error"; }, seconds(60))) return "no end";
    return status() == "disconnected" ? "" : "disconnect: " + app->GetState().Error;
  };
  ASSERT_EQ(disconnectCycle(), "");
  const Footprint first = Footprint::now();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(disconnectCycle(), "") << "cycle " << i + 2;
  EXPECT_EQ(rig.comparable(), baseline) << "the host is given back after the last cycle";
  EXPECT_TRUE(settlesWithin(withSlack(first))) << "after the first cycle: " << first.text() << "\nafter 201: "
                                      << Footprint::now().text() << "\n" << e2e::describeThreadsAndDescriptors();
  std::cout << "connect/disconnect: after the first cycle " << first.text() << "; after 201 "
            << Footprint::now().text() << "\n";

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
  ASSERT_EQ(wakeCycle(), "");
  const Footprint firstWake = Footprint::now();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(wakeCycle(), "") << "wake " << i + 2;
  EXPECT_TRUE(settlesWithin(withSlack(firstWake))) << "after the first wake: " << firstWake.text() << "\nafter 51: "
                                      << Footprint::now().text() << "\n" << e2e::describeThreadsAndDescriptors();
  std::cout << "sleep/wake: after the first cycle " << firstWake.text() << "; after 51 " << Footprint::now().text()
            << "; woke connected " << wokeConnected << " of 51\n";

  if (connected() || status() != "disconnected") (void)app->Disconnect();
  EXPECT_TRUE(e2e::eventually([&] { return status() == "disconnected"; }, seconds(60)));
  EXPECT_EQ(rig.comparable(), baseline);
  EXPECT_TRUE(e2e::tunDevices().empty());
}

}  // namespace
}  // namespace tessaro
