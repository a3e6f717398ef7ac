// Whether the link lives, judged against the scripted server: the health
// probe passes on a server that answers only the LCP echo, and a server that
// falls silent is still declared dead by the keepalive (with its intervals
// shortened, the same logic).
#include <gtest/gtest.h>

#include "fakes/session_steps.h"
#include "fakes/sstp_test_server.h"
#include "tunnel/lifecycle_fakes.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using fakes::Misbehaviour;

// A session against `server`, with the host network left out: the session
// asks a stand-in network host, and its set-up after PPP touches nothing.
std::unique_ptr<testing::SessionHarness> sessionFor(const fakes::SstpTestServer& server, SessionDeps deps) {
  deps.networkHost = testing::networkHostWithGateway();
  deps.networkSetup = fakes::noNetworkSetup();
  return std::make_unique<testing::SessionHarness>(std::move(deps), [&server](Config& c) {
    server.pointAt(c);
    c.Timeout = 10;
    c.LogLevel = "info";
  });
}

class HealthProbeOnServer : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(HealthProbeOnServer, PassesWhicheverEchoTheServerAnswers) {
  fakes::ScriptedSstpCallServer behaviour(GetParam());
  fakes::SstpTestServer server(behaviour.script());
  auto made = sessionFor(server, SessionDeps{.pppFactory = pppEngineFactory()});
  testing::SessionHarness& h = *made;
  auto results = h.session->prepareNetworkConfigurationResult();
  ASSERT_FALSE(h.session->Connect());
  ASSERT_FALSE(h.session->waitForReconnectNetworkReady(results));

  EXPECT_TRUE(h.session->verifyConnectionHealth());
  EXPECT_TRUE(h.session->getConnForIO().has_value()) << "a healthy link is kept";
  (void)h.session->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Servers, HealthProbeOnServer,
                         ::testing::Values(Misbehaviour::None, Misbehaviour::NoSstpEchoAnswer),
                         [](const auto& info) {
                           return info.param == Misbehaviour::None ? std::string("AnswersBoth")
                                                                   : std::string("AnswersOnlyTheLcpEcho");
                         });

TEST(SilentServer, IsDeclaredDeadOnceTheSilenceLimitHasPassed) {
  fakes::ScriptedSstpCallServer behaviour(Misbehaviour::SilentAfterCall);
  fakes::SstpTestServer server(behaviour.script());
  // The reconnect the keepalive asks for is only recorded.
  Channel<std::string> reasons(4);
  auto reconnects = std::make_shared<fakes::ScriptedReconnectWorker>();
  reconnects->onStart = [&reasons](Harborline&, const std::string& reason) { reasons.trySend(reason); };
  // No PPP: the call alone, after which the server says nothing.
  auto made = sessionFor(server, SessionDeps{.reconnectWorker = reconnects, .echoInterval = 200ms, .echoSilenceLimit = 1s});
  testing::SessionHarness& h = *made;

  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(h.session->Connect());
  ASSERT_TRUE(h.session->hasActiveHeartbeat());
  auto reason = reasons.receiveFor(5s);
  ASSERT_TRUE(reason.value) << "the silent server was never declared dead";
  EXPECT_EQ(*reason.value, "Heartbeat response timeout, triggering reconnect");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  (void)h.session->Disconnect();
}

}  // namespace
}  // namespace tessaro
