// What the user is told when the server misbehaves: each scenario of the
// scripted SSTP server is connected the way the program does it (prepare the
// result queue, Connect, wait for network readiness, disconnect), many times
// over, and must give the one right error text every time. Races between a
// failure and the connection it closes show up as a wrong text in some runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/test_dir_helper.h"
#include "fakes/session_steps.h"
#include "fakes/sstp_test_server.h"
#include "tunnel/lifecycle_fakes.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using fakes::Misbehaviour;

constexpr int kRunsPerScenario = 20;

struct MisbehaviourRow {
  std::string name;
  Misbehaviour how;
  std::string error;       // exact text the user is given; "" for success
  bool politeLeave = false;  // the client must leave with LCP, SSTP and TLS goodbyes
};

void PrintTo(const MisbehaviourRow& row, std::ostream* os) { *os << row.name; }

// A session with the program's PPP engine against the scripted server.
std::unique_ptr<testing::SessionHarness> sessionAgainst(fakes::SstpTestServer& server, const std::string& language = {}) {
  return std::make_unique<testing::SessionHarness>(
      SessionDeps{.pppFactory = pppEngineFactory(), .networkSetup = fakes::noNetworkSetup()},
      [&server, language](Config& c) {
        server.pointAt(c);
        c.Timeout = 10;
        c.LogLevel = "info";
        if (!language.empty()) c.Language = language;
      });
}

// The session's log lines of one level, as the window receives them; kept
// for as long as the session may still log.
class LogLines {
 public:
  LogLines(Harborline& session, std::string level) {
    session.SetEventSink([seen = seen_, level = std::move(level)](const CoreEvent& e) {
      std::lock_guard lock(seen->mu);
      if (e.Kind == "log" && e.Level == level) seen->lines.push_back(e.Message);
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(seen_->mu);
    return seen_->lines;
  }

 private:
  struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

std::string connectAndWait(fakes::SstpTestServer& server) {
  auto h = sessionAgainst(server);
  auto results = h->session->prepareNetworkConfigurationResult();
  Error err = h->session->Connect();
  if (!err) err = h->session->waitForReconnectNetworkReady(results);
  (void)h->session->Disconnect();
  return err.message();
}

class MisbehavingServer : public ::testing::TestWithParam<MisbehaviourRow> {};

struct EndOfCallRow {
  std::string name;
  Misbehaviour how;
  std::string cause;
};

void PrintTo(const EndOfCallRow& row, std::ostream* os) { *os << row.name; }

// The server ends the call while PPP negotiates: the error lines the user
// reads name the server's end, not the cancelled negotiation it causes.
class ServerEndsTheCall : public ::testing::TestWithParam<EndOfCallRow> {};

TEST_P(ServerEndsTheCall, TheErrorLinesStateTheCause) {
  fakes::ScriptedSstpCallServer behaviour(GetParam().how);
  fakes::SstpTestServer server(behaviour.script());
  auto h = sessionAgainst(server);
  LogLines errors(*h->session, "error");

  auto results = h->session->prepareNetworkConfigurationResult();
  ASSERT_FALSE(h->session->Connect());
  Error err = h->session->waitForReconnectNetworkReady(results);
  EXPECT_EQ(err.message(), GetParam().cause);
  // The set-up thread reports after the wait has returned.
  for (int i = 0; i < 200 && errors.lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (void)h->session->Disconnect();
  h->session.reset();
  ASSERT_FALSE(errors.lines().empty()) << "the failed negotiation is an error line";
  for (const auto& line : errors.lines()) EXPECT_NE(line.find(GetParam().cause), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ServerEndsTheCall,
    ::testing::Values(EndOfCallRow{"CallDisconnect", Misbehaviour::CallDisconnectInAuth, "server requested disconnect"},
                      EndOfCallRow{"CallAbort", Misbehaviour::CallAbortInAuth, "server aborted the call"}),
    [](const auto& info) { return info.param.name; });

// A server that names the client's own tunnel address as its name server:
// the session runs on without it and says so in the user's language.
TEST(ServerOffersTheClientsOwnAddressAsDNS, TheSessionLeavesItOutWithAWarning) {
  fakes::ScriptedSstpCallServer behaviour(Misbehaviour::IpcpOwnAddressAsDns);
  fakes::SstpTestServer server(behaviour.script());
  auto h = sessionAgainst(server, "zh");
  LogLines warnings(*h->session, "warn");
  auto results = h->session->prepareNetworkConfigurationResult();
  ASSERT_FALSE(h->session->Connect());
  Error err = h->session->waitForReconnectNetworkReady(results);
  ASSERT_FALSE(err) << err.message();
  PPPManager* ppp = pppManagerOf(h->session->getPPPManager());
  ASSERT_NE(ppp, nullptr);
  std::vector<std::string> dns;
  for (const auto& a : ppp->GetDNSServers()) dns.push_back(a.toString());
  EXPECT_EQ(dns, std::vector<std::string>{"10.0.0.131"});
  (void)h->session->Disconnect();
  const std::string said = "IPCP: 忽略DNS服务器 192.168.30.10: 它是本隧道自己的地址或回环地址, DNS代理会向自己查询";
  const auto lines = warnings.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(said) != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);
}

// The user presses Disconnect while PPP negotiates with a server that has
// stopped answering: the negotiation ends as cancelled, at no error level, in
// the session's language.
TEST(UserStopsTheConnect, TheNegotiationIsLoggedAsCancelledNotAsAFailure) {
  struct Row {
    std::string language, cancelled, failed;
  };
  for (const Row& row : {Row{"en", "PPP negotiation cancelled: the connection was stopped", "PPP negotiation failed"},
                         Row{"zh", "PPP协商已取消: 连接已被停止", "PPP协商失败"}}) {
    SCOPED_TRACE(row.language);
    fakes::ScriptedSstpCallServer behaviour(Misbehaviour::SilentAfterCall);
    fakes::SstpTestServer server(behaviour.script());
    auto h = sessionAgainst(server, row.language);
    testing::EventLog events;
    events.attach(*h->session);
    auto results = h->session->prepareNetworkConfigurationResult();
    ASSERT_FALSE(h->session->Connect());
    PPPManager* ppp = pppManagerOf(h->session->getPPPManager());
    ASSERT_NE(ppp, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ppp->phase() == PPPPhaseDead && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(ppp->phase(), PPPPhaseDead) << "the negotiation never started";
    ASSERT_FALSE(h->session->Disconnect());
    ASSERT_TRUE(events.waitLine(row.cancelled));
    h->session.reset();
    std::lock_guard lock(events.mu);
    for (const auto& e : events.events) {
      if (e.Kind != "log") continue;
      if (e.Message.find(row.cancelled) != std::string::npos) {
        EXPECT_EQ(e.Level, "info") << e.Message;
      }
      EXPECT_EQ(e.Message.find(row.failed), std::string::npos) << e.Message;
      EXPECT_NE(e.Level, "error") << e.Message;
    }
  }
}

// The server completes the call and then never answers PPP. The connect's
// deadline (the configured time-out) is cleared when the connection is
// committed, while the frame reader already waits on it: the negotiation
// runs into its own time-out (as long as the configured one, started later),
// and that is what the user is told, not a read that timed out.
TEST(ServerSilentAfterTheCall, TheUserIsToldTheLcpNegotiationTimedOut) {
  fakes::ScriptedSstpCallServer behaviour(Misbehaviour::SilentAfterCall);
  fakes::SstpTestServer server(behaviour.script());
  auto h = std::make_unique<testing::SessionHarness>(
      SessionDeps{.pppFactory = pppEngineFactory(), .networkSetup = fakes::noNetworkSetup()}, [&server](Config& c) {
        server.pointAt(c);
        c.Timeout = 3;
        c.LogLevel = "info";
      });
  auto results = h->session->prepareNetworkConfigurationResult();
  ASSERT_FALSE(h->session->Connect());
  Error err = h->session->waitForReconnectNetworkReady(results);
  (void)h->session->Disconnect();
  EXPECT_NE(err.message().find("PPP LCP negotiation timed out after 3s"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("i/o timeout"), std::string::npos) << err.message();
}

// The session never puts its password into a text: a whole call at the
// most detailed level, accepted or refused, writes it nowhere, not into the
// log file and not into the lines and states the window receives.
TEST(SessionTexts, AWholeCallAtTraceLevelNeverCarriesThePassword) {
  const std::string secret = "Sup3r-Secret-Passw0rd";
  for (Misbehaviour how : {Misbehaviour::None, Misbehaviour::WrongPassword}) {
    TempDir dir;
    fakes::ScriptedSstpCallServer behaviour(how, secret);
    fakes::SstpTestServer server(behaviour.script());
    auto h = std::make_unique<testing::SessionHarness>(
        SessionDeps{.pppFactory = pppEngineFactory(), .networkSetup = fakes::noNetworkSetup()}, [&](Config& c) {
          server.pointAt(c);
          c.Password = secret;
          c.Timeout = 10;
          c.LogLevel = "trace";
          c.LogFile = dir.path() + "/core.log";
        });
    testing::EventLog events;
    events.attach(*h->session);
    auto results = h->session->prepareNetworkConfigurationResult();
    Error err = h->session->Connect();
    if (!err) err = h->session->waitForReconnectNetworkReady(results);
    EXPECT_EQ(static_cast<bool>(err), how == Misbehaviour::WrongPassword) << err.message();
    (void)h->session->Disconnect();
    h.reset();
    std::ifstream in(dir.path() + "/core.log");
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file.find("[DEBUG]"), std::string::npos) << "the call was logged in detail";
    EXPECT_EQ(file.find(secret), std::string::npos) << file;
    std::lock_guard lock(events.mu);
    for (const auto& e : events.events) {
      EXPECT_EQ(e.Message.find(secret), std::string::npos) << e.Message;
      EXPECT_EQ(e.Reconnect.Reason.find(secret), std::string::npos) << e.Reconnect.Reason;
    }
  }
}

TEST_P(MisbehavingServer, TheUserIsToldTheOneRightReasonEveryTime) {
  const auto& row = GetParam();
  fakes::ScriptedSstpCallServer behaviour(row.how);
  fakes::SstpTestServer server(behaviour.script());
  std::map<std::string, int> seen;
  for (int i = 0; i < kRunsPerScenario; ++i) ++seen[connectAndWait(server)];
  EXPECT_EQ(seen.size(), 1u) << "every run must give the same text";
  EXPECT_EQ(seen[row.error], kRunsPerScenario) << "first text: " << seen.begin()->first;

  // The server's own account of each call; it has finished with every
  // connection once the session is gone, but let its threads record.
  std::vector<fakes::CallRecord> records;
  for (int i = 0; i < 200 && (records = behaviour.records()).size() < kRunsPerScenario; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(records.size(), static_cast<size_t>(kRunsPerScenario));
  for (const auto& r : records) {
    EXPECT_FALSE(r.framingError) << "every packet the client wrote was framed right";
    if (row.politeLeave) {
      EXPECT_TRUE(r.lcpTerminateRequest);
      EXPECT_TRUE(r.callDisconnect);
      EXPECT_TRUE(r.closeNotify);
    }
    if (row.how == Misbehaviour::OversizeFrameBeforeLcp) {
      EXPECT_TRUE(r.negotiated);
      EXPECT_EQ(r.protocolRejectPacket, 4095u) << "the reject is truncated to the largest SSTP packet";
      EXPECT_TRUE(r.protocolRejectWellFormed);
    }
    if (row.how == Misbehaviour::None) {
      EXPECT_TRUE(r.negotiated);
      EXPECT_TRUE(r.callDisconnect) << "a local disconnect says goodbye";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, MisbehavingServer,
    ::testing::Values(
        MisbehaviourRow{"CompletesTheCall", Misbehaviour::None, ""},
        MisbehaviourRow{"WrongPassword", Misbehaviour::WrongPassword,
                        "PPP authentication failed: CHAP authentication failed", true},
        MisbehaviourRow{"ChapFailureThenHangUp", Misbehaviour::ChapFailureThenHangUp,
                        "PPP authentication failed: CHAP authentication failed"},
        MisbehaviourRow{"BadServerAuthenticator", Misbehaviour::BadAuthenticator,
                        "PPP authentication failed: CHAP server authenticator response mismatch; the server did not "
                        "prove the password",
                        true},
        MisbehaviourRow{"OnlyPapOffered", Misbehaviour::PapOnly,
                        "PPP LCP failed: unsupported LCP authentication protocol; MS-CHAPv2 required", true},
        MisbehaviourRow{"IpcpNakLoop", Misbehaviour::IpcpNakForever,
                        "PPP IPCP failed: peer kept refusing the IPCP configuration", true},
        MisbehaviourRow{"IpcpZeroAddress", Misbehaviour::IpcpZeroAddress,
                        "PPP IPCP failed: IPCP ACK did not negotiate a usable local IPv4 address", true},
        MisbehaviourRow{"IpcpServerAddressForClient", Misbehaviour::IpcpServerAddressForClient,
                        "PPP IPCP failed: IPCP ACK did not negotiate a usable local IPv4 address: 192.168.30.1 is the "
                        "server's own address",
                        true},
        MisbehaviourRow{"CallDisconnectDuringAuthentication", Misbehaviour::CallDisconnectInAuth,
                        "server requested disconnect"},
        MisbehaviourRow{"CallAbortDuringAuthentication", Misbehaviour::CallAbortInAuth, "server aborted the call"},
        MisbehaviourRow{"TerminateRightAfterChapSuccess", Misbehaviour::TerminateAfterChapSuccess,
                        "Server ended the link: \"Account disabled by the administrator\""},
        MisbehaviourRow{"OversizeFrameIsRejectedWithinTheSstpBound", Misbehaviour::OversizeFrameBeforeLcp, ""},
        MisbehaviourRow{"GarbageHttpAnswerIsQuotedShortAndEscaped", Misbehaviour::GarbageHttpAnswer,
                        "HTTPS connection failed: malformed HTTP response "
                        "\"\\v0Uz\\x9f\\xc4\\xe9\\x0e3X}\\xa2\\xc7\\xec\\x116[\\x80\\xa5\\xca\\xef\\x149^\\x83\\xa8\\xcd\\xf2"
                        "\\x17<a\\x86\"..."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
