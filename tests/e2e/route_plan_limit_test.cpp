// A profile with more direct routes than the route journal can record,
// connected through the program's own controller against the real server:
// the connect ends on the card saying how many routes it needed, how many
// fit and what to do, in both of the window's languages, and the Mac keeps
// exactly the routes it had.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"

namespace tessaro {
namespace {

using std::chrono::seconds;

class RoutePlanLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.host.*): the peer's settings are not in the environment";
    front = std::make_unique<e2e::ServerFront>(peer.frontPort);
    ASSERT_TRUE(front->ok());
    rig.reset();
    baseline = rig.comparable();
    data = rig.stateDir + "/../gui-data";
    std::filesystem::create_directories(data);
    guiDataDirectoryOverride = data;
  }
  void TearDown() override {
    app.reset();
    guiDataDirectoryOverride.clear();
    if (!data.empty()) std::filesystem::remove_all(data);
  }

  e2e::SstpPeerSettings peer;
  std::unique_ptr<e2e::ServerFront> front;
  e2e::HostRig rig;
  Json baseline;
  std::string data;
  GUIAppPtr app;
};

// 130,000 distinct /24 networks: some 20,000 more than the journal holds.
std::vector<std::string> directRoutes() {
  std::vector<std::string> out;
  for (int i = 0; i < 130000; ++i)
    out.push_back(std::to_string(100 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256) + ".0/24");
  return out;
}

TEST_F(RoutePlanLimit, TooManyDirectRoutesEndTheConnectOnTheCardWithNothingChanged) {
  GUIAppOptions options;  // the program's own sessions, host and repair
  app = NewGUIAppWithOptions(options);
  GUIProfile profile = DefaultGUIProfile();
  profile.Server = e2e::ServerFront::kAddress;
  profile.Port = peer.frontPort;
  profile.Username = peer.user;
  profile.VerifyCertificate = false;  // the certificate names 127.0.0.1
  profile.SetDefaultRoute = true;
  profile.AutoReconnect = false;
  profile.ExcludeRoutes = directRoutes();
  auto saved = app->SaveProfile(profile);
  ASSERT_TRUE(saved) << saved.error().message();
  GUIConnectRequest request;
  request.Profile = *saved;
  request.Password = peer.password;
  ASSERT_FALSE(app->Connect(request));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, seconds(120)))
      << app->GetState().Status;

  const GUIErrorText card = app->GetState().ErrorDetails;
  const std::regex english(
      "Too many routes: this connection needs (\\d+) routes, but the route journal holds at most (\\d+)\\. Use fewer "
      "direct rules, or a direct route subscription with fewer entries\\.");
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(card.English, counts, english)) << card.English;
  EXPECT_GT(std::stoul(counts[1]), 130000u) << "the direct routes and the tunnel's own";
  EXPECT_LT(std::stoul(counts[2]), 130000u);
  EXPECT_NE(card.Chinese.find("路由过多：此连接需要 " + counts[1].str() + " 条路由，但路由日志最多只能记录 " +
                              counts[2].str() + " 条。"),
            std::string::npos)
      << card.Chinese;

  EXPECT_TRUE(e2e::eventually([&] { return rig.stateFiles().empty(); }, seconds(30)))
      << "no journal or snapshot is left";
  EXPECT_EQ(rig.comparable(), baseline) << "the Mac keeps exactly the routes it had";
}

}  // namespace
}  // namespace tessaro
