// The production session factory and adapter without a server: a log
// directory that cannot be made fails the attempt in its factory phase, and
// a refused connection becomes the error state with the session taken down.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/scratch_dir.h"
#include "base/process_state.h"
#include "fakes/loopback_socket.h"

namespace tessaro {
namespace {

using apptest::eventually;

uint16_t closedLoopbackPort() { return fakes::freeLoopbackPort(SOCK_STREAM); }

class ProductionSession : public ::testing::Test {
 protected:
  void SetUp() override { setLockFilePath(dir.path() + "/state/harborline.lock"); }
  void TearDown() override {
    guiDataDirectoryOverride.clear();
    setLockFilePath("");
  }
  GUIConnectRequest request(uint16_t port) {
    GUIConnectRequest r;
    r.Profile = DefaultGUIProfile();
    r.Profile.Server = "127.0.0.1";
    r.Profile.Port = port;
    r.Profile.Username = "alice";
    r.Profile.AutoReconnect = false;
    r.Password = "pw-never-logged";
    return r;
  }
  apptest::Scratch dir;
};

TEST_F(ProductionSession, ALogDirectoryThatCannotBeMadeFailsTheFactoryPhase) {
  apptest::spit(dir.file("not-a-directory"), "x");
  guiDataDirectoryOverride = dir.file("not-a-directory");
  auto app = NewGUIAppWithOptions({});
  ASSERT_FALSE(app->Connect(request(closedLoopbackPort())));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }));
  GUIState s = app->GetState();
  EXPECT_EQ(s.Message, "Connection failed");
  EXPECT_EQ(s.Error.rfind("create VPN session: ", 0), 0u) << s.Error;
  EXPECT_FALSE(s.CleanupRequired);
}

TEST_F(ProductionSession, ARefusedConnectionEndsInTheErrorState) {
  guiDataDirectoryOverride = dir.path() + "/data";
  auto app = NewGUIAppWithOptions({});
  const uint16_t port = closedLoopbackPort();
  ASSERT_FALSE(app->Connect(request(port)));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, std::chrono::seconds(60)));
  GUIState s = app->GetState();
  EXPECT_EQ(s.Message, "Connection failed");
  EXPECT_FALSE(s.Error.empty());
  EXPECT_FALSE(s.CleanupRequired) << "the failed attempt's session was taken down";
  EXPECT_EQ(s.Server, "127.0.0.1:" + std::to_string(port));
  // The failure's line (written just after the state) reaches the window,
  // and no line carries the password.
  auto sessionLine = [&] {
    for (const auto& e : app->GetRecentLogs()) {
      if (e.Message.find("Connection failed: ") == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(sessionLine));
  for (const auto& e : app->GetRecentLogs()) {
    EXPECT_EQ(e.Message.find("pw-never-logged"), std::string::npos) << e.Message;
  }
  ASSERT_FALSE(app->Connect(request(closedLoopbackPort()))) << "an error without a held session accepts a connect";
}

}  // namespace
}  // namespace tessaro

namespace tessaro {
namespace {

// The window's stop of LAN sharing reaches the session's own stop: refused
// without a protected gateway, carried out (and remembered) with one.
TEST(ProductionSessionLANSharing, TheStopGoesToTheSessionsGateway) {
  Config plain = DefaultConfig();
  sstpGUISession without(plain);
  EXPECT_EQ(without.StopLocalLANGateway().message(), "the VPN session has no enabled protected LAN gateway");

  Config shared = DefaultConfig();
  shared.Gateway.enabled = true;
  shared.Gateway.mode = "nat_services";
  shared.Gateway.lan_interface = "en0";
  shared.Gateway.published_cidrs = {"192.168.1.0/24"};
  shared.Gateway.allowed_sources = {"10.9.0.0/24"};
  shared.Gateway.service_grants = {GatewayServiceGrant{"192.168.1.50", "tcp", 80}};
  sstpGUISession with(shared);
  EXPECT_FALSE(with.StopLocalLANGateway());
  std::lock_guard lock(with.client().advancedMu);
  EXPECT_TRUE(with.client().localLANGatewayStopped) << "later activations of this session leave sharing off";
}

}  // namespace
}  // namespace tessaro
