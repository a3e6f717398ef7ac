// A session built the way the program builds it: the real PPP engine, host
// network manager, gateway and message dispatch; the log file that never
// holds the password; the logger sink that never outlives the session; the
// dial pinned to the selected interface; write errors classified by errno
// and the spacing of route recoveries; and each seam left empty doing the
// program's own step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/test_dir_helper.h"
#include "fakes/fake_ppp_engine.h"
#include "fakes/session_steps.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {
namespace {

// Each call builds a new simulator, so tests share no simulated state. If no scenario has that
// name, the simulator starts from a default State instead of failing here.
std::shared_ptr<MacHostSimulator> memoryMac() {
  auto seed = machost::seedScenario("wifi-dhcp");
  return std::make_shared<MacHostSimulator>(seed ? *seed : machost::State{});
}

// Only the host and the fallback name servers are filled in. The other seams stay empty, so
// NewHarborlineFromConfig has to supply its own parts for them, which is what the tests using this
// look at.
SessionDeps productionDepsOverMemoryMac() {
  SessionDeps deps;
  deps.host = fakes::hostOver(memoryMac());
  // Tests never reach the public fallback name servers.
  deps.fallbackNameServers = std::vector<std::string>{};
  return deps;
}

// A file that cannot be opened reads as an empty string, not as an error. A check that some text
// is absent therefore proves something only beside a check that other text is present.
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
  // The manager holds the address of the caller's Config, not a copy, so the Config must outlive
  // the session. Declaring config before s gives that order, because locals are destroyed in
  // reverse.
  EXPECT_EQ(s->networkManager->config, &config);
  EXPECT_EQ(s->networkManager->tunFd, -1);
  ASSERT_NE(s->gateway, nullptr);
  EXPECT_EQ(s->gateway->configuredMode(), "");

  // The dispatch answers the server's Echo Request.
  auto conn = std::make_shared<fakes::ScriptedConn>();
  // The order matters: an attempt is begun, the connection is attached to it, and only then is it
  // promoted with its buffered reader. After that, currentConnSession() below has a session to
  // name.
  auto attempt = s->beginConnectAttempt([] {});
  s->attachConnectingConn(attempt, conn);
  s->promoteConnectingConn(attempt, conn, std::make_shared<BufferedReader>(conn));
  {
    // Promotion is only part of a connect, so the test sets the connected flag by hand. It does so
    // under the session's mutex, and the scope ends before the handler is called so that the lock
    // is not held across it.
    std::unique_lock lock(s->mutex);
    s->connected = true;
  }
  ASSERT_FALSE(s->handleMessageForSession(s->currentConnSession(), SSTP_MSG_ECHO_REQUEST, {}));
  const auto written = conn->written();
  // ASSERT rather than EXPECT: it leaves the test on a short write, so the indexing below stays in
  // bounds. The same goes for the second size check before written[5].
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ(written[0], 0x10);
  EXPECT_EQ(written[1], 0x01) << "a control message";
  ASSERT_GE(written.size(), 6u);
  // The message type is a 16-bit big-endian value in bytes 4 and 5, after the four header bytes,
  // so its low byte is at index 5.
  EXPECT_EQ(written[5], SSTP_MSG_ECHO_RESPONSE);
}

// Lines are written as formatted: a password that is a common word does
// not garble the log file's lines (nothing searches them for it).
TEST(ProductionSession, ACommonWordPasswordLeavesTheLogFilesLinesIntact) {
  TempDir dir;
  Config config = DefaultConfig();
  config.Password = "password";
  config.LogFile = dir.path() + "/core.log";
  config.LogLevel = "debug";
  auto s = NewHarborlineFromConfig(config, productionDepsOverMemoryMac());
  s->logWithLevel(LevelInfo, "CONN", "Please check your username and %s", "password");
  s->logError("PPP authentication failed: check the password");
  // The session is destroyed before the file is read, so nothing it logs on its way out can arrive
  // after the read.
  s.reset();
  const std::string text = readFile(dir.path() + "/core.log");
  // The leading "] " and the trailing newline pin the whole message: text put in before, within or
  // after it would break the match. The password arrives here through a format argument, and in
  // the next line as part of the literal text.
  EXPECT_NE(text.find("] Please check your username and password\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] PPP authentication failed: check the password\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[redacted]"), std::string::npos) << text;
}

TEST(ProductionSession, ASinkOnTheSharedLoggerIsNeverCalledAfterTheSessionIsGone) {
  Config config = DefaultConfig();
  config.LogFile = "/nonexistent-dir/for/sure/harborline.log";  // falls back to the shared logger
  // Declared outside the session's scope, so a late call of the sink would still find a live
  // counter and show up in the comparison below.
  int events = 0;
  {
    auto s = NewHarborlineFromConfig(config, productionDepsOverMemoryMac());
    // A precondition of the test: with a log file of its own the session would not have put its
    // sink on the shared logger, and the line logged after its end would prove nothing.
    ASSERT_EQ(s->logger, globalLogger());
    s->SetEventSink([&](const CoreEvent&) { ++events; });
    s->logWithLevel(LevelError, "SYS", "while alive");
    // Shows that the sink was really attached; otherwise an unchanged count later would pass
    // without meaning anything.
    EXPECT_GT(events, 0);
  }
  const int before = events;
  LogError("a line after the session is gone");  // AddressSanitizer reports a use after free here if reached
  EXPECT_EQ(events, before);
  // The logger is shared by the whole process, so it is left without a sink for the tests that
  // follow.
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
  ASSERT_TRUE(s->dialSocketFactory()) << "the dial goes through the physical-interface dialer";
  Error err = s->Connect();
  ASSERT_TRUE(err);
  // The text tells the two failures apart: a dial of port 9 would also make Connect fail, but with
  // an error that does not name the interface.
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
  // Owner-only modes, whatever the umask, leave the content as the thing that is wrong with the
  // journal.
  ASSERT_EQ(::chmod(junk.c_str(), 0600), 0);
  ::chmod(dir.path().c_str(), 0700);
  struct Row {
    const char* name;
    std::function<void(Config&)> set;
    const char* begins;
  };
  // The two journal rows set only a state file and do not enable their section, yet expect a
  // recovery error: a journal left behind is looked at even when the row did not ask for the
  // feature.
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
    // Runs after the common fields are set, so a row can override any of them. Config and session
    // are new for each row; only the junk file is shared.
    row.set(config);
    auto s = NewHarborlineFromConfig(config, productionDepsOverMemoryMac());
    Error err = s->Connect();
    ASSERT_TRUE(err) << row.name;
    // rfind with position 0 can match only at the start, so this is a prefix test. The journal
    // rows end in a colon and a space because the reason that follows is not compared.
    EXPECT_EQ(err.message().rfind(row.begins, 0), 0u) << row.name << ": " << err.message();
    EXPECT_FALSE(s->IsConnected());
  }
  std::ifstream still(junk);
  EXPECT_TRUE(still.good()) << "a journal that cannot be read is never deleted";
}

// ---- each seam left empty is the program's own step

// The simulated Mac's tools, with every command line they ran.
class RecordingTools : public CommandRunner {
 public:
  // Wraps another runner: run() notes the command line and hands the command on unchanged, so the
  // simulated Mac still answers it.
  explicit RecordingTools(std::shared_ptr<CommandRunner> inner) : inner_(std::move(inner)) {}
  CommandResult run(const CommandSpec& spec) override {
    // Program and arguments are joined by single spaces without quoting, so "dscacheutil" with
    // "-flushcache" becomes "dscacheutil -flushcache". An argument that contains a space cannot be
    // told from two arguments.
    std::string line = spec.program;
    for (const auto& a : spec.args) line += " " + a;
    {
      // The line is recorded before the command runs, so a failing command is listed too. The lock
      // is dropped before inner_->run, so ran() and other commands do not wait for a slow one.
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    return inner_->run(spec);
  }
  // Matches any part of a recorded line, so a program given with its full path is found as well.
  bool ran(const std::string& part) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  std::shared_ptr<CommandRunner> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A session with nothing injected but its host (an in-memory simulated Mac
// behind recording tools) and a stand-in PPP engine that the test releases.
struct SeamProbe {
  // The row's configure runs after the defaults above it and can replace them. The host gets both
  // the recorder and the simulator it wraps, so recorded commands act on the same state that the
  // host sees.
  explicit SeamProbe(const std::function<void(Config&)>& configure) : config(DefaultConfig()) {
    config.ServerHost = "127.0.0.1";
    config.ServerPort = 9;  // nothing listens on loopback's discard port
    config.Username = "alice";
    config.Password = "pw";
    config.MaxReconnectTries = 1;
    config.LogLevel = "debug";
    configure(config);
    auto mac = memoryMac();
    tools = std::make_shared<RecordingTools>(mac);
    SessionDeps deps;
    deps.host = fakes::hostWithTools(tools, mac);
    // Hands out the probe's own engine whatever the arguments, so the test keeps a handle with
    // which to release or stop it.
    deps.pppFactory = [this](Harborline&, const std::string&, const std::string&) -> PppEnginePtr { return engine; };
    deps.fallbackNameServers = std::vector<std::string>{};  // tests never reach the public ones
    session = NewHarborlineFromConfig(config, deps);
    // The sink can be called from session threads while the test reads the lines, hence the mutex.
    // It also captures this, so the session must not outlive the probe.
    session->SetEventSink([this](const CoreEvent& e) {
      std::lock_guard lock(mu);
      lines.push_back(e.Message);
    });
  }
  // Pending connect work is cancelled and the engine stopped before the session is dropped. All of
  // it happens while mu and lines still exist, since the sink may be called until the end.
  ~SeamProbe() {
    session->cancelConnectLifecycle();
    engine->Stop();
    session.reset();
  }
  // Polls every 5 ms for up to 10 s, because the text may come from another thread. The lock is
  // released for each sleep so that the sink can append. Lines are never cleared, so text logged
  // before the call counts too.
  bool logged(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(mu);
        for (const auto& l : lines)
          if (l.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::shared_ptr<fakes::ScriptedConn> promote() {
    auto conn = std::make_shared<fakes::ScriptedConn>();
    auto attempt = session->beginConnectAttempt([] {});
    session->attachConnectingConn(attempt, conn);
    session->promoteConnectingConn(attempt, conn, std::make_shared<BufferedReader>(conn));
    return conn;
  }

  // Declared ahead of the session, which refers to it by address, and so destroyed after it.
  Config config;
  std::shared_ptr<RecordingTools> tools;
  std::shared_ptr<fakes::FakePppEngine> engine = std::make_shared<fakes::FakePppEngine>();
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<Harborline> session;
};

struct SeamRow {
  std::string name;
  std::function<void(Config&)> configure;
  // Drives the step through the session; true when it did its real thing.
  std::function<void(SeamProbe&)> check;
};
void PrintTo(const SeamRow& r, std::ostream* os) { *os << r.name; }

class ProgramSeams : public ::testing::TestWithParam<SeamRow> {};

TEST_P(ProgramSeams, EachSeamLeftEmptyIsTheProgramsOwnStep) {
  // A new probe per row. An ASSERT that fails inside check returns only from that lambda, so the
  // probe's destructor still shuts the session down.
  SeamProbe probe(GetParam().configure);
  GetParam().check(probe);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramSeams,
    ::testing::ValuesIn(std::vector<SeamRow>{
        {"HostNetworkIsTheMacsManager", [](Config&) {},
         [](SeamProbe& p) {
           ASSERT_FALSE(p.session->flushDNSCache());
           EXPECT_TRUE(p.tools->ran("dscacheutil -flushcache")) << "the Mac's cache was flushed";
         }},
        {"NetworkSetupIsTheProgramsSetUp", [](Config&) {},
         [](SeamProbe& p) {
           auto conn = p.promote();
           // Fed before the handshake starts, so the answer is already waiting when the session
           // reads: 10 01 for a control message, length 8, type 2, no attributes.
           conn->feed(testing::hexBytes("10 01 00 08 00 02 00 00"));  // Call Connect Ack
           // The channel is prepared before the session is committed and the engine released, so
           // the set-up's result has somewhere to go however early it comes.
           auto results = p.session->prepareNetworkConfigResultChannel();
           const auto generation = p.session->currentConnSession();
           ASSERT_FALSE(p.session->performSstpHandshakeForSession(generation));
           ASSERT_FALSE(p.session->commitConnectedSession(Background(), generation));
           p.engine->release();
           auto r = results->receiveFor(std::chrono::seconds(10));
           // Ok means that a result arrived, not that the set-up succeeded; the result itself is
           // the error examined below.
           ASSERT_EQ(r.status, RecvStatus::Ok);
           // The program's set-up wants the addresses its own PPP engine negotiated.
           EXPECT_NE(r.value->message().find("network set-up requires the PPP engine's negotiated addresses"),
                     std::string::npos)
               << r.value->message();
           // The keep-alive is stopped first, so that it does not go on to use the closed
           // connection.
           p.session->stopSstpEchoKeepAlive();
           conn->closeRaw();
         }},
        {"ReconnectWorkerDialsTheServerOnASessionThread", [](Config&) {},
         [](SeamProbe& p) {
           // Gives the session a connect lifecycle for the reconnect to run under; the probe's
           // destructor cancels it.
           p.session->replaceConnectLifecycle(Background());
           ASSERT_TRUE(p.session->requestReconnect("probe"));
           EXPECT_TRUE(p.logged("Reconnect attempt 1 failed: "));
           EXPECT_TRUE(p.logged("connection refused")) << "a real dial of 127.0.0.1:9";
         }},
        {"SystemResolverIsTheSystems", [](Config& c) { c.ServerHost = "localhost"; },
         [](SeamProbe& p) {
           // "localhost" is resolved on the machine itself, so the real resolver can be used
           // without a network.
           p.session->replaceConnectLifecycle(Background());
           p.session->ensureDNSReadyForReconnect();
           EXPECT_TRUE(p.logged("System DNS verification passed: localhost -> "));
         }},
        {"MessageDispatchIsThePPPDispatch", [](Config&) {},
         [](SeamProbe& p) {
           auto conn = p.promote();
           {
             std::unique_lock lock(p.session->mutex);
             p.session->connected = true;
           }
           ASSERT_FALSE(
               p.session->handleMessageForSession(p.session->currentConnSession(), SSTP_MSG_ECHO_REQUEST, {}));
           // The whole packet is compared: 10 01, length 00 08, type 00 09, attribute count 00 00.
           // An extra or second message would fail the test as well.
           EXPECT_EQ(testing::hexText(conn->written()), "10 01 00 08 00 09 00 00") << "an Echo Response";
         }},
    }),
    [](const auto& info) { return info.param.name; });

// ---- write errors and route recovery

struct WriteErrorRow {
  std::string name;
  Error err;
  // Whether the session is marked connected before the error is handled. The two EPIPE rows differ
  // only here: connected, it asks for a reconnect; not connected, it is taken as part of a
  // shutdown.
  bool connected;
  bool reconnect;
  std::string logs;  // a text the session logs; empty: none checked
};
void PrintTo(const WriteErrorRow& r, std::ostream* os) { *os << r.name; }

class WriteErrors : public ::testing::TestWithParam<WriteErrorRow> {};

TEST_P(WriteErrors, AreClassifiedByErrno) {
  const auto& row = GetParam();
  std::vector<std::string> reasons;
  // The scripted worker takes the place of the real one, so a reconnect shows up as a recorded
  // reason and nothing is dialled.
  auto reconnects = std::make_shared<fakes::ScriptedReconnectWorker>();
  reconnects->onStart = [&](Harborline&, const std::string& reason) { reasons.push_back(reason); };
  testing::SessionHarness h(SessionDeps{.reconnectWorker = reconnects});
  std::vector<std::string> lines;
  h.session->SetEventSink([&](const CoreEvent& e) { lines.push_back(e.Message); });
  h.promote();
  if (row.connected) h.markConnected();
  h.session->handleNetworkWriteError(row.err);
  // Only whether a reconnect was started is compared, not how often or with which reason.
  EXPECT_EQ(!reasons.empty(), row.reconnect);
  if (!row.logs.empty()) {
    bool found = false;
    for (const auto& l : lines) found |= l.find(row.logs) != std::string::npos;
    EXPECT_TRUE(found) << row.logs;
  }
}

// The wrapped ECONNRESET reconnects although "tls write" stands in front of it, while an error
// with the words "connection reset by peer" but no errno does not: the decision rests on the
// error's code, not on its text.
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
  // Time moves only through advance(), so the spacing is exact and the test does not sleep.
  auto clock = std::make_shared<ManualClock>();
  Config config = DefaultConfig();
  config.LogLevel = "debug";
  SessionDeps deps = productionDepsOverMemoryMac();
  deps.clock = clock;
  auto s = NewHarborlineFromConfig(config, deps);
  std::vector<std::string> lines;
  s->SetEventSink([&](const CoreEvent& e) { lines.push_back(e.Message); });
  // Counts the lines that contain the text, not its occurrences. The counts are read straight
  // after the calls, so recovery has to have logged by the time attemptRouteRecovery returns.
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
  // The calls come at 0 s, 3 s and 6 s. The second is within 5 s of the first and is skipped. The
  // third runs, being 6 s after the first although only 3 s after the second: a skipped call does
  // not restart the interval.
  EXPECT_EQ(count("Starting route/interface recovery"), 2);
  EXPECT_EQ(count("already attempted within 5 seconds"), 1);
  // Matches the number of starts, so each recovery that began also got as far as the route step,
  // and the skipped one did not.
  EXPECT_EQ(count("Route check/restore"), 2);
}

}  // namespace
}  // namespace tessaro
