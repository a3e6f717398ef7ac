// A connect whose server is given by a name that the Mac's name server
// does not resolve, through the program's own controller: the Mac's DNS
// points at a name server of the test (on 127.0.0.1:53, as a local resolver
// would be) that refuses (nothing listens), stays silent, answers SERVFAIL
// or sends an answer too long for UDP with no TCP behind it. Each ends on
// the name server's card, naming the name and that server, never on the VPN
// server's refusal or time-out. The session has no fallback name servers:
// the public ones are never asked from a test, and when they fail too the
// Mac's failure is what the program reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/gui_profile_store.h"
#include "app/gui_session.h"
#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"
#include "platform/mac_host_state.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Answer = fakes::FailingDnsServer::Answer;

constexpr const char* kServerName = "vpn.lookup.test";

// One way the Mac's name server fails: what the test starts on
// 127.0.0.1:53 (nothing for a refusal) and how many questions it counted.
struct Way {
  const char* name;
  std::function<std::function<int()>()> start;
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

fakes::LoopbackSocket port53() { return fakes::openLoopbackSocket(SOCK_DGRAM, {.port = 53}); }

std::function<int()> failing(Answer answer) {
  auto server = std::make_shared<fakes::FailingDnsServer>(answer, port53());
  return [server] { return server->questions(); };
}

const Way kWays[] = {
    {"refused", [] { return std::function<int()>(); }},
    {"silent",
     [] {
       auto server = std::make_shared<fakes::TinyDnsServer>(port53(), std::vector<std::array<uint8_t, 4>>{});
       return std::function<int()>([server] { return server->questions(); });
     }},
    {"servfail", [] { return failing(Answer::ServerFailure); }},
    {"oversized", [] { return failing(Answer::Oversized); }},
};

class ConnectLookup : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.controller.*)";
    rig.reset();
    ASSERT_FALSE(processHost()->mac()->update([](machost::State& st) {
      st.findService("Wi-Fi")->dns = {"127.0.0.1"};
      return true;
    }));
    baseline = rig.comparable();
    char pattern[] = "/tmp/tessaro-e2e-lookup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    guiDataDirectoryOverride = dir + "/data";
    credentials = NewMemoryCredentialStore();
    GUIAppOptions options;
    options.ProfileStore = NewFileGUIProfileStore(dir + "/data/gui-profiles.json");
    options.CredentialStore = credentials;
    options.SessionFactory = [](const Config& config) { return newSstpGUISession(config, e2e::peerSessionDeps()); };
    app = NewGUIAppWithOptions(options);
  }
  void TearDown() override {
    app.reset();
    if (HasFailure() && !dir.empty()) e2e::printCoreLog(dir);
    guiDataDirectoryOverride.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  e2e::SstpPeerSettings peer;
  e2e::HostRig rig;
  Json baseline;
  std::string dir;
  CredentialStorePtr credentials;
  GUIAppPtr app;
};

TEST_P(ConnectLookup, TheCardNamesTheNameAndTheNameServerNotTheVPNServer) {
  const std::function<int()> questions = GetParam().start();
  GUIProfile p = DefaultGUIProfile();
  p.ID = "lookup";
  p.Name = "Office";
  p.Server = kServerName;
  p.Port = peer.frontPort;
  p.Username = peer.user;
  p.VerifyCertificate = false;
  auto saved = app->SaveProfile(p);
  ASSERT_TRUE(saved) << saved.error().message();
  GUIConnectRequest r;
  r.Profile = *saved;
  r.Password = peer.password;
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, 60s))
      << app->GetState().toJson().dump();

  const GUIState s = app->GetState();
  std::cout << GetParam().name << ": " << s.Error << "\n";
  EXPECT_EQ(s.ErrorCode, "name_lookup") << s.Error;
  // The technical text stays for the details.
  EXPECT_NE(s.Error.find(std::string("lookup ") + kServerName + ": "), std::string::npos) << s.Error;
  EXPECT_NE(s.ErrorDetails.Chinese.find(std::string("lookup ") + kServerName + ": "), std::string::npos)
      << s.ErrorDetails.Chinese;
  // What the page's card names, in either language.
  const Json card = s.toJson();
  ASSERT_TRUE(card.contains("nameCheck")) << card.dump();
  EXPECT_EQ(card["nameCheck"]["name"], kServerName);
  EXPECT_EQ(card["nameCheck"]["nameServers"], Json::array({"127.0.0.1:53"}));
  if (questions) {
    EXPECT_GE(questions(), 1) << "the Mac's name server was asked";
  }
  EXPECT_FALSE(s.CleanupRequired);
  EXPECT_EQ(rig.comparable(), baseline) << "nothing on the Mac changed";
}

INSTANTIATE_TEST_SUITE_P(Ways, ConnectLookup, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro
