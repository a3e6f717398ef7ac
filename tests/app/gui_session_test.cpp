// The production session factory and adapter without a server: a log
// directory that cannot be made fails the attempt in its factory phase, and
// a refused connection becomes the error state with the session taken down.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <optional>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/scratch_dir.h"
#include "app/server_sessions.h"
#include "base/process_state.h"
#include "base/system_trust.h"
#include "fakes/chinese_text.h"
#include "fakes/loopback_socket.h"
#include "fakes/session_steps.h"
#include "fakes/short_waits_clock.h"
#include "fakes/sstp_test_server.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"
#include "tunnel/client.h"
#include "tunnel/lifecycle_fakes.h"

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
    GUIConnectRequest r = apptest::serverRequest(port);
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

// The system's roots are read once, from the controller's start on. A
// connect that needs them while the read still runs waits only until the
// Disconnect: the connect ends stopped, with the read still held; once
// the read is done the next connect goes on with them to the server.
TEST_F(ProductionSession, ADisconnectWhileTheSystemRootsAreReadStopsTheConnectWithoutWaitingForThem) {
  guiDataDirectoryOverride = dir.path() + "/data";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reading{false};
  auto roots = std::make_shared<SystemTrustStore>([&]() -> Result<SharedTrustStore> {
    reading = true;
    released.wait();
    return loadSystemTrustStore();
  });
  GUIAppOptions options;
  options.TrustStore = roots;
  auto app = NewGUIAppWithOptions(options);
  // Before the controller (and the store with it) goes, whatever failed.
  struct Releaser {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Releaser() { (*this)(); }
  } releaser{release};
  ASSERT_TRUE(eventually([&] { return reading.load(); })) << "the read begins with the controller";

  const uint16_t port = closedLoopbackPort();
  auto logged = [&](const std::string& text) {
    for (const auto& e : app->GetRecentLogs())
      if (e.Message.find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_FALSE(app->Connect(request(port)));
  // The session says it waits for them, and then waits.
  ASSERT_TRUE(eventually([&] { return logged("Waiting for the system's trusted certificates"); }))
      << app->GetState().Status << ": " << app->GetState().Error;
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }, std::chrono::seconds(60)))
      << app->GetState().Status << ": " << app->GetState().Error;
  // Ended as the user asked, not failed: the window's lines say so.
  ASSERT_TRUE(eventually([&] { return logged("VPN disconnected"); }));
  for (const auto& e : app->GetRecentLogs()) {
    EXPECT_NE(e.Message.rfind("Connection failed", 0), 0u) << e.Message;
  }

  // Only now does the read end.
  releaser();
  ASSERT_FALSE(app->Connect(request(port)));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, std::chrono::seconds(60)))
      << app->GetState().Status;
  EXPECT_NE(app->GetState().Error.find("connection refused"), std::string::npos)
      << "past the roots to the server: " << app->GetState().Error;
}

// A server that ends every link with an LCP Terminate-Request soon after
// its set-up: the controller shows the session reconnecting because the
// server ended the link, and once the budget is spent the error with the
// server's reason. The program's session adapter on an in-memory Mac, with
// the host network and the waits between attempts taken out and the first
// echo early.
TEST_F(ProductionSession, AServerThatEndsEveryLinkEndsInTheErrorStateWithItsReason) {
  guiDataDirectoryOverride = dir.path() + "/data";
  fakes::ScriptedSstpCallServer behaviour(fakes::Misbehaviour::TerminateAfterSetup);
  fakes::SstpTestServer server(behaviour.script());
  apptest::ServerSessions sessions(server);
  GUIAppOptions options;
  options.SessionFactory = sessions.factory();
  // Declared before the controller, whose event pump calls the emitter.
  std::mutex mu;
  std::vector<GUIState> states;
  auto app = NewGUIAppWithOptions(options);
  app->setStateEmitter([&](const GUIState& s) {
    std::lock_guard lock(mu);
    states.push_back(s);
  });

  ASSERT_FALSE(app->Connect(apptest::serverRequest(server.port(), true)));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, std::chrono::seconds(60)))
      << "the client reconnects without end: " << app->GetState().toJson().dump();

  const std::string said = "Server ended the link: \"Account disabled by the administrator\"";
  GUIState s = app->GetState();
  EXPECT_EQ(s.Message, "VPN session ended unexpectedly");
  EXPECT_EQ(s.Error, "Gave up reconnecting after 2 failed attempts: " + said);
  EXPECT_EQ(server.accepted(), 3) << "the first link and one per attempt";
  {
    std::lock_guard lock(mu);
    bool reconnecting = false;
    for (const auto& st : states) reconnecting = reconnecting || (st.Status == "reconnecting" && st.Message == said);
    EXPECT_TRUE(reconnecting) << "the window said why it reconnects";
  }
  bool errorLine = false;
  for (const auto& e : app->GetRecentLogs())
    errorLine = errorLine || (e.Level == "error" && e.Message.find(said) != std::string::npos);
  EXPECT_TRUE(errorLine);
}

// A refused password in a Chinese window, the session writing its lines in
// Chinese and the controller its own in English: every line built from the
// catalogue reaches the window in both of its languages, its causes from
// the catalogue too (the logs keep the causes' English).
TEST_F(ProductionSession, TheWindowGetsEveryCatalogueLineInBothOfItsLanguages) {
  guiDataDirectoryOverride = dir.path() + "/data";
  ASSERT_FALSE(initializeGUIActivityLogging());
  fakes::ScriptedSstpCallServer behaviour(fakes::Misbehaviour::WrongPassword);
  fakes::SstpTestServer server(behaviour.script());
  apptest::ServerSessions sessions(server);
  GUIAppOptions options;
  options.SessionFactory = sessions.factory();
  auto app = NewGUIAppWithOptions(options);
  GUIConnectRequest r = apptest::serverRequest(server.port());
  r.Profile.Language = "zh-CN";
  ASSERT_FALSE(app->Connect(r));
  auto find = [&](const std::string& prefix) -> std::optional<GUILogEntry> {
    for (const auto& e : app->GetRecentLogs())
      if (e.Message.rfind(prefix, 0) == 0 || e.Texts.English.find(prefix) != std::string::npos) return e;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return find("Connection failed: ").has_value(); }, std::chrono::seconds(60)))
      << app->GetState().toJson().dump();
  EXPECT_EQ(app->GetState().ErrorCode, "auth_failed");

  // The session's line: written in Chinese around the cause's English (as
  // the core log keeps it), sent in each language all through.
  auto ppp = find("PPP negotiation failed: ");
  ASSERT_TRUE(ppp.has_value());
  EXPECT_TRUE(ppp->Message.ends_with("] PPP协商失败: PPP authentication failed: CHAP authentication failed"))
      << "the core log's own line: " << ppp->Message;
  EXPECT_TRUE(ppp->Texts.English.ends_with("] PPP negotiation failed: PPP authentication failed: CHAP authentication failed"))
      << ppp->Texts.English;
  EXPECT_TRUE(ppp->Texts.Chinese.ends_with("] PPP协商失败: PPP认证失败: CHAP认证失败")) << ppp->Texts.Chinese;

  // The controller's lines: the message in English, also sent in Chinese.
  auto failed = find("Connection failed: ");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Message, failed->Texts.English);
  EXPECT_EQ(failed->Message,
            "Connection failed: complete PPP and network configuration: PPP authentication failed: CHAP authentication "
            "failed");
  EXPECT_EQ(failed->Texts.Chinese, "连接失败: 未能完成PPP和网络配置: PPP认证失败: CHAP认证失败");
  auto connecting = find("Connecting to ");
  ASSERT_TRUE(connecting.has_value());
  EXPECT_EQ(connecting->Texts.Chinese, "正在连接 127.0.0.1:" + std::to_string(server.port()));
  const Json sent = failed->toJson();
  EXPECT_EQ(sent["texts"], (Json{{"en", failed->Texts.English}, {"zh-CN", failed->Texts.Chinese}}));

  // No line the window shows in English is left in Chinese, and every line
  // of both languages reads in English there.
  for (const auto& e : app->GetRecentLogs()) {
    EXPECT_FALSE(testing::hasChinese(e.Texts.empty() ? e.Message : e.Texts.English)) << e.Message;
    if (e.Texts.empty()) {
      EXPECT_EQ(e.toJson().count("texts"), 0u) << e.Message;
    }
  }
  // The activity log file keeps each line as the message was.
  EXPECT_NE(apptest::slurp(guiActivityLogPath()).find("[error] " + failed->Message), std::string::npos);
}

// A reconnect run that does not bring the link back: once it is over, the
// session's last state event and its snapshot say how it ended, and the
// window follows, as does the run's last line. For the spent budget the
// server ends every link soon after its set-up; for the user's disconnect
// it hangs up on the first link, ends the links of the run's attempts
// before the one the Disconnect falls in at once, and holds that one by
// never answering the HTTP request. A Disconnect in the last attempt stops
// the run as one in an earlier attempt does: it is no failure.
struct RunEndRow {
  std::string name;
  int cancelDuringAttempt;  // the attempt the user's Disconnect falls in; 0: none
  std::string sessionStatus;
  std::string sessionMessage;
  std::string windowStatus;
  std::string windowMessage;
  std::string endingLevel, ending;  // the line that tells the run's end
  std::string otherEnding;          // what no line says
};

void PrintTo(const RunEndRow& row, std::ostream* os) { *os << row.name; }

class ReconnectRunEnd : public ProductionSession, public ::testing::WithParamInterface<RunEndRow> {};

TEST_P(ReconnectRunEnd, TheSessionAndTheWindowTellHowTheRunEnded) {
  const RunEndRow& row = GetParam();
  const bool userCancels = row.cancelDuringAttempt > 0;
  guiDataDirectoryOverride = dir.path() + "/data";
  fakes::ScriptedSstpCallServer call(userCancels ? fakes::Misbehaviour::None
                                                 : fakes::Misbehaviour::TerminateAfterSetup);
  std::atomic<int> connections{0};
  fakes::SstpTestServer server([&](fakes::SstpPeer& peer) {
    const int n = connections++;
    if (n == 0 || !userCancels) return call.script()(peer);
    if (n < row.cancelDuringAttempt) return;  // this attempt's link ends at once
    (void)peer.readRequestHead();
    while (peer.readPacket()) {
    }
  });
  apptest::ServerSessions sessions(server);
  GUIAppOptions options;
  options.SessionFactory = sessions.factory();
  auto app = NewGUIAppWithOptions(options);

  ASSERT_FALSE(app->Connect(apptest::serverRequest(server.port(), true)));
  if (userCancels) {
    ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }, std::chrono::seconds(30)));
    call.hangUp();
    ASSERT_TRUE(eventually(
        [&] {
          return app->GetState().Status == "reconnecting" &&
                 server.accepted() >= row.cancelDuringAttempt + 1;
        },
        std::chrono::seconds(30)));
    ASSERT_FALSE(app->Disconnect());
  }
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == row.windowStatus; }, std::chrono::seconds(60)))
      << app->GetState().toJson().dump();
  auto session = sessions.last();
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return !session->client().isReconnectRunning(); })) << "the run returned";

  const GUIState shown = app->GetState();
  EXPECT_EQ(shown.Message, row.windowMessage);
  const auto states = session->events("state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().Status, row.sessionStatus);
  EXPECT_EQ(states.back().Message, row.sessionMessage);
  const CoreSnapshot snap = session->client().CoreSnapshot();
  EXPECT_EQ(snap.Status, row.sessionStatus);
  EXPECT_EQ(snap.Message, row.sessionMessage);
  EXPECT_TRUE(snap.Reconnect.empty());
  if (row.windowStatus == "error") {
    EXPECT_EQ(shown.Error, row.sessionMessage) << "the window names the same reason";
  }
  // The run's own word on its end, in both of the window's languages, and
  // not the other ending's.
  std::optional<CoreEvent> told;
  for (const CoreEvent& e : session->events("log")) {
    EXPECT_EQ(e.Message.find(row.otherEnding), std::string::npos) << e.Message;
    if (e.Message.ends_with(row.ending)) told = e;
  }
  ASSERT_TRUE(told.has_value()) << "no line ends with " << row.ending;
  EXPECT_EQ(told->Level, row.endingLevel);
  EXPECT_TRUE(testing::hasChinese(told->Texts.Chinese)) << told->Texts.Chinese;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ReconnectRunEnd,
    ::testing::Values(RunEndRow{"BudgetSpent", 0, "error",
                                "Gave up reconnecting after 2 failed attempts: Server ended the link: \"Account "
                                "disabled by the administrator\"",
                                "error", "VPN session ended unexpectedly", "error",
                                "All 2 reconnect attempts failed, last error: Server ended the link: \"Account "
                                "disabled by the administrator\"",
                                "Stopped reconnecting"},
                      RunEndRow{"UserCancelsDuringTheRun", 1, "disconnected", "Disconnected", "disconnected", "",
                                "info", "Stopped reconnecting at attempt 1 of 2: disconnect requested",
                                "reconnect attempts failed"},
                      RunEndRow{"UserCancelsDuringTheLastAttempt", 2, "disconnected", "Disconnected", "disconnected",
                                "", "info", "Stopped reconnecting at attempt 2 of 2: disconnect requested",
                                "reconnect attempts failed"}),
    [](const auto& info) { return info.param.name; });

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

// The direct-route list is fetched under the connect's context: a
// Disconnect while the server of the list keeps silent ends the fetch at
// once instead of after its 30 s limit.
TEST(ProductionSessionConnect, ADisconnectEndsTheDirectRouteDownloadAtOnce) {
  // Takes the connection (the kernel completes it) and never answers.
  fakes::LoopbackSocket silent = fakes::openLoopbackSocket(SOCK_STREAM);
  Config config = DefaultConfig();
  config.ServerHost = "127.0.0.1";
  config.ServerPort = fakes::freeLoopbackPort(SOCK_STREAM);
  config.Username = "alice";
  config.Password = "pw";
  config.ExcludeRoutesURL = "http://" + silent.hostPort() + "/routes.txt";
  SessionDeps deps;
  deps.host = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
  deps.fallbackNameServers = std::vector<std::string>{};
  sstpGUISession session(config, std::move(deps));

  auto connect = std::async(std::launch::async, [&] { return session.Connect(); });
  pollfd waiting{silent.fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "the download reached the list's server";
  EXPECT_FALSE(session.Disconnect(false));
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the download still runs";
  Error err = connect.get();
  EXPECT_EQ(err.message().rfind("download direct-route rules: ", 0), 0u) << err.message();
  EXPECT_TRUE(errorIs(err, ErrContextCanceled)) << err.message();
}

}  // namespace
}  // namespace tessaro
