// A profile with more direct routes than the route journal can record,
// connected through the program's own controller: some of the routes typed
// into the profile, the rest in the direct-route list it downloads, each
// part short enough alone. A full tunnel installs them all, so its connect
// is refused before the dial (the server sees no connection, so no wait for
// PPP or the network can run out first on a slow machine) and ends on the
// card in a class of its own, saying how many routes it needed, how many fit
// and what to do, in both of the window's languages; the Mac keeps exactly
// the routes it had. A split tunnel with no interface chosen installs none
// of them, so the same list connects.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "base/process_state.h"
#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"

namespace tessaro {
namespace {

using std::chrono::seconds;

// The direct-route list, served over plain HTTP beside the server's front,
// where the program downloads it through en0.
class DirectRouteList {
 public:
  explicit DirectRouteList(std::string body) : body_(std::move(body)) {
    server_.Get("/direct.txt", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content(body_, "text/plain");
    });
    port_ = server_.bind_to_any_port(e2e::ServerFront::kAddress);
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~DirectRouteList() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return port_ > 0; }
  std::string url() const {
    return "http://" + std::string(e2e::ServerFront::kAddress) + ":" + std::to_string(port_) + "/direct.txt";
  }
  int downloads() const { return downloads_.load(); }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = -1;
  std::atomic<int> downloads_{0};
  std::thread thread_;
};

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

// Distinct /24 networks from `first` on, `count` of them.
std::vector<std::string> networks(int first, int count) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i)
    out.push_back(std::to_string(100 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256) + ".0/24");
  return out;
}

// The direct-route list of the tests: the networks from 70,000 on, 50,000
// of them.
std::string directRouteList() {
  std::string list = "# direct routes\n";
  for (const auto& n : networks(70000, 50000)) list += n + "\n";
  return list;
}

// Connects a profile with 120,000 direct routes, some 10,000 more than the
// journal holds: 70,000 typed into it and the 50,000 of the list, either
// part alone well within it. No interface is chosen.
void connectWithTooManyRoutes(GUIApp& app, const e2e::SstpPeerSettings& peer, const DirectRouteList& feed,
                              bool fullTunnel) {
  GUIProfile profile = DefaultGUIProfile();
  profile.Server = e2e::ServerFront::kAddress;
  profile.Port = peer.frontPort;
  profile.Username = peer.user;
  profile.VerifyCertificate = false;  // the certificate names 127.0.0.1
  profile.SetDefaultRoute = fullTunnel;
  profile.AutoReconnect = false;
  profile.ExcludeRoutes = networks(0, 70000);
  profile.ExcludeRoutesURL = feed.url();
  auto saved = app.SaveProfile(profile);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(saved->PhysicalInterface.empty());
  GUIConnectRequest request;
  request.Profile = *saved;
  request.Password = peer.password;
  ASSERT_FALSE(app.Connect(request));
}

TEST_F(RoutePlanLimit, TooManyRoutesWithTheDownloadedListAreRefusedBeforeTheDial) {
  DirectRouteList feed(directRouteList());
  ASSERT_TRUE(feed.ok());
  GUIAppOptions options;  // the program's own sessions, host and repair
  app = NewGUIAppWithOptions(options);
  ASSERT_NO_FATAL_FAILURE(connectWithTooManyRoutes(*app, peer, feed, true));
  // Nothing on this road waits on time: the bound is only there to end a
  // test that hangs, so generous that it holds on a heavily loaded machine.
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, seconds(720)))
      << app->GetState().Status;

  const GUIState state = app->GetState();
  EXPECT_EQ(state.ErrorCode, "too_many_routes") << state.Error;
  EXPECT_EQ(feed.downloads(), 1) << "the list was downloaded and counted";
  EXPECT_EQ(front->accepted(), 0) << "no connection reached the server";

  const GUIErrorText card = state.ErrorDetails;
  const std::regex english(
      "Too many routes: this connection needs (\\d+) routes, but the route journal holds at most (\\d+)\\. Use fewer "
      "direct rules, or a direct route subscription with fewer entries\\.");
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(card.English, counts, english)) << card.English;
  EXPECT_GT(std::stoul(counts[1]), 120000u) << "the direct routes of both parts and the tunnel's own";
  EXPECT_LT(std::stoul(counts[2]), 120000u);
  EXPECT_GT(std::stoul(counts[2]), 100000u);
  EXPECT_NE(card.Chinese.find("路由过多：此连接需要 " + counts[1].str() + " 条路由，但路由日志最多只能记录 " +
                              counts[2].str() + " 条。"),
            std::string::npos)
      << card.Chinese;

  EXPECT_TRUE(e2e::eventually([&] { return rig.stateFiles().empty(); }, seconds(120)))
      << "no journal or snapshot is left";
  EXPECT_EQ(rig.comparable(), baseline) << "the Mac keeps exactly the routes it had";
}

// The same routes in a split tunnel with no interface chosen: the host's
// own default route carries them, set-up installs none and keeps no
// journal, so nothing is counted and the profile connects.
TEST_F(RoutePlanLimit, ASplitTunnelWithTheSameRoutesConnectsAndInstallsNoneOfThem) {
  DirectRouteList feed(directRouteList());
  ASSERT_TRUE(feed.ok());
  GUIAppOptions options;  // the program's own sessions, host and repair
  app = NewGUIAppWithOptions(options);
  const std::vector<std::string> routesBefore = rig.addedRoutes();
  ASSERT_NO_FATAL_FAILURE(connectWithTooManyRoutes(*app, peer, feed, false));
  // Only the bound: see above.
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const std::string status = app->GetState().Status;
        return status == "connected" || status == "error" || status == "disconnected";
      },
      seconds(720)))
      << app->GetState().Status;
  const GUIState state = app->GetState();
  ASSERT_EQ(state.Status, "connected") << state.ErrorCode << ": " << state.Error;
  EXPECT_EQ(feed.downloads(), 1) << "the list was downloaded";
  EXPECT_EQ(front->accepted(), 1) << "the connection reached the server";

  const std::vector<std::string> files = rig.stateFiles();
  EXPECT_EQ(std::count(files.begin(), files.end(), std::string(kOwnedRoutesFile)), 0) << "no route journal";
  std::vector<std::string> added;
  for (const auto& route : rig.addedRoutes())
    if (std::find(routesBefore.begin(), routesBefore.end(), route) == routesBefore.end()) added.push_back(route);
  for (const auto& route : added)
    EXPECT_EQ(route.find(" en0"), std::string::npos) << "a route outside the tunnel: " << route;
  EXPECT_LT(added.size(), 10u) << "the direct routes were installed";

  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, seconds(120)))
      << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_TRUE(e2e::eventually([&] { return rig.stateFiles().empty(); }, seconds(120)))
      << "no journal or snapshot is left";
  EXPECT_EQ(rig.comparable(), baseline) << "the Mac is given back as it was";
}

}  // namespace
}  // namespace tessaro
