// A session built the way the program builds it: the real PPP engine, host
// network manager, gateway and message dispatch; the log file that never
// holds the password; the logger sink that never outlives the session; the
// dial pinned to the selected interface; write errors classified by errno
// and the spacing of route recoveries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_dir_helper.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {
namespace {

std::shared_ptr<MacHostSimulator> memoryMac() {
  auto seed = machost::seedScenario("wifi-dhcp");
  return std::make_shared<MacHostSimulator>(seed ? *seed : machost::State{});
}

SessionDeps productionDepsOverMemoryMac() {
  SessionDeps deps;
  deps.host = fakes::hostOver(memoryMac());
  return deps;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ProductionSession, HasThePPPEngineTheHostNetworkTheGatewayAndTheDispatch) {
  Config config = DefaultConfig();
  config.ServerHost = "127.0.0.1";
  config.Username = "alice";
  config.Password = "pw";
  auto s = NewHarborlineFromConfig(config, productionDepsOverMemoryMac());
  ASSERT_NE(pppManagerOf(s->getPPPManager()), nullptr) << "the program's PPP engine";
  ASSERT_NE(s->networkHost, nullptr);
  ASSERT_NE(s->networkManager, nullptr);
  EXPECT_EQ(s->networkManager->config, &config);
  EXPECT_EQ(s->networkManager->tunFd, -1);
  ASSERT_NE(s->gateway, nullptr);
  EXPECT_EQ(s->gateway->configuredMode(), "");

  // The dispatch answers the server's Echo Request.
  auto conn = std::make_shared<fakes::ScriptedConn>();
  auto attempt = s->beginConnectAttempt([] {});
  s->attachConnectingConn(attempt, conn);
  s->promoteConnectingConn(attempt, conn, std::make_shared<BufferedReader>(conn));
  {
    std::unique_lock lock(s->mutex);
    s->connected = true;
  }
  ASSERT_FALSE(s->handleMessageForSession(s->currentConnSession(), SSTP_MSG_ECHO_REQUEST, {}));
  const auto written = conn->written();
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ(written[0], 0x10);
  EXPECT_EQ(written[1], 0x01) << "a control message";
  ASSERT_GE(written.size(), 6u);
  EXPECT_EQ(written[5], SSTP_MSG_ECHO_RESPONSE);
}

TEST(ProductionSession, ThePasswordNeverReachesTheLogFile) {
  TempDir dir;
  const std::string secret = "Sup3r-Secret-Passw0rd";
  Config config = DefaultConfig();
  config.Password = secret;
  config.LogFile = dir.path() + "/core.log";
  config.LogLevel = "debug";
  auto s = NewHarborlineFromConfig(config, productionDepsOverMemoryMac());
  s->logWithLevel(LevelInfo, "CONN", "authenticating with %s", secret);
  s->logError("auth failed for password %s", secret);
  s->logDebugKey("PPP", "ppp_negotiation_failed", Error::New("peer refused " + secret));
  s.reset();
  const std::string text = readFile(dir.path() + "/core.log");
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
}

TEST(ProductionSession, ASinkOnTheSharedLoggerIsNeverCalledAfterTheSessionIsGone) {
  Config config = DefaultConfig();
  config.LogFile = "/nonexistent-dir/for/sure/harborline.log";  // falls back to the shared logger
  int events = 0;
  {
    auto s = NewHarborlineFromConfig(config, productionDepsOverMemoryMac());
    ASSERT_EQ(s->logger, globalLogger());
    s->SetEventSink([&](const CoreEvent&) { ++events; });
    s->logWithLevel(LevelError, "SYS", "while alive");
    EXPECT_GT(events, 0);
  }
  const int before = events;
  LogError("a line after the session is gone");  // AddressSanitizer reports a use after free here if reached
  EXPECT_EQ(events, before);
  globalLogger()->SetSink({});
}

TEST(ProductionSession, AnUnavailableSelectedInterfaceFailsTheConnectWithoutDialling) {
  Config config = DefaultConfig();
  config.ServerHost = "127.0.0.1";
  config.ServerPort = 9;  // nothing listens; the dial must not even be tried
  config.Username = "alice";
  config.Password = "pw";
  config.PhysicalInterface = "en9";
  config.Timeout = 3;
  auto s = NewHarborlineFromConfig(config, productionDepsOverMemoryMac());
  s->fallbackNameServers = {};
  ASSERT_TRUE(s->socketFactory) << "the dial goes through the physical-interface dialer";
  Error err = s->Connect();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("selected physical interface en9 unavailable"), std::string::npos) << err.message();
  EXPECT_FALSE(s->IsConnected());
}

// An advanced configuration is checked, and the advanced managers' journals
// recovered, before anything is dialled: a bad section or a journal that
// cannot be proved blocks the connection with the reason.
TEST(ProductionSession, AdvancedSectionsAndJournalsAreCheckedBeforeTheDial) {
  TempDir dir;
  const std::string junk = dir.path() + "/junk.json";
  {
    std::ofstream out(junk);
    out << "not a journal";
  }
  ASSERT_EQ(::chmod(junk.c_str(), 0600), 0);
  ::chmod(dir.path().c_str(), 0700);
  struct Row {
    const char* name;
    std::function<void(Config&)> set;
    const char* begins;
  };
  const std::vector<Row> rows = {
      {"route sync without a registered identity",
       [](Config& c) {
         c.RouteSync.enabled = true;
         c.DeviceID = "00112233445566778899aabbccddeeff";
       },
       "route sync requires registered device/account credentials and verify_cert=true"},
      {"gateway without a LAN interface", [](Config& c) { c.Gateway.enabled = true; },
       "gateway.lan_interface is required and must be an interface name"},
      {"an unreadable route journal", [&](Config& c) { c.RouteSync.state_file = junk; c.DeviceID = "device-1"; },
       "recover authorized routes: "},
      {"an unreadable gateway journal", [&](Config& c) { c.Gateway.state_file = junk; },
       "recover gateway state: "},
  };
  for (const auto& row : rows) {
    Config config = DefaultConfig();
    config.ServerHost = "127.0.0.1";
    config.ServerPort = 9;
    config.Username = "user";
    config.Password = "secret";
    row.set(config);
    auto s = NewHarborlineFromConfig(config, productionDepsOverMemoryMac());
    s->fallbackNameServers = {};
    Error err = s->Connect();
    ASSERT_TRUE(err) << row.name;
    EXPECT_EQ(err.message().rfind(row.begins, 0), 0u) << row.name << ": " << err.message();
    EXPECT_FALSE(s->IsConnected());
  }
  std::ifstream still(junk);
  EXPECT_TRUE(still.good()) << "a journal that cannot be read is never deleted";
}

// ---- write errors and route recovery

struct WriteErrorRow {
  std::string name;
  Error err;
  bool connected;
  bool reconnect;
  std::string logs;  // a text the session logs; empty: none checked
};
void PrintTo(const WriteErrorRow& r, std::ostream* os) { *os << r.name; }

class WriteErrors : public ::testing::TestWithParam<WriteErrorRow> {};

TEST_P(WriteErrors, AreClassifiedByErrno) {
  const auto& row = GetParam();
  testing::SessionHarness h;
  std::vector<std::string> lines;
  std::vector<std::string> reasons;
  h.session->SetEventSink([&](const CoreEvent& e) { lines.push_back(e.Message); });
  h.session->reconnectRequestFn = [&](const std::string& reason) { reasons.push_back(reason); };
  h.promote();
  if (row.connected) h.markConnected();
  h.session->handleNetworkWriteError(row.err);
  EXPECT_EQ(!reasons.empty(), row.reconnect);
  if (!row.logs.empty()) {
    bool found = false;
    for (const auto& l : lines) found |= l.find(row.logs) != std::string::npos;
    EXPECT_TRUE(found) << row.logs;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteErrors,
    ::testing::ValuesIn(std::vector<WriteErrorRow>{
        {"TimeoutIsOnlyLogged", Error::FromErrno(ETIMEDOUT, "write"), true, false, "Network write timeout"},
        {"DeadlineIsATimeout", ErrIOTimeout, true, false, "Network write timeout"},
        {"TemporaryIsOnlyLogged", Error::FromErrno(EAGAIN, "write"), true, false, "Temporary network error"},
        {"BrokenPipeReconnects", Error::FromErrno(EPIPE, "write"), true, true, "Severe network error"},
        {"ResetReconnects", Error::Wrap("tls write", Error::FromErrno(ECONNRESET)), true, true, ""},
        {"UnreachableReconnects", Error::FromErrno(EHOSTUNREACH, "write"), true, true, ""},
        {"BrokenPipeDuringShutdownIsQuiet", Error::FromErrno(EPIPE, "write"), false, false,
         "Suppressing expected connection write error during shutdown"},
        {"TextAloneDecidesNothing", Error::New("connection reset by peer"), true, false, ""},
        {"OtherErrnoIsIgnored", Error::FromErrno(EINVAL, "write"), true, false, ""},
        {"AClosedConnectionIsQuiet", errConnectionClosing, true, false,
         "Suppressing expected connection write error during shutdown"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(RouteRecovery, RunsAtMostOnceInFiveSeconds) {
  auto clock = std::make_shared<ManualClock>();
  Config config = DefaultConfig();
  config.LogLevel = "debug";
  SessionDeps deps = productionDepsOverMemoryMac();
  deps.clock = clock;
  auto s = NewHarborlineFromConfig(config, deps);
  std::vector<std::string> lines;
  s->SetEventSink([&](const CoreEvent& e) { lines.push_back(e.Message); });
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  };
  s->attemptRouteRecovery("first");
  clock->advance(std::chrono::seconds(3));
  s->attemptRouteRecovery("second");
  clock->advance(std::chrono::seconds(3));
  s->attemptRouteRecovery("third");
  EXPECT_EQ(count("Starting route/interface recovery"), 2);
  EXPECT_EQ(count("already attempted within 5 seconds"), 1);
  EXPECT_EQ(count("Route check/restore"), 2);
}

}  // namespace
}  // namespace tessaro
