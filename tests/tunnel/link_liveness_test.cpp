// Whether the link lives, judged against the scripted server: the health
// probe passes on a server that answers only the LCP echo, and a server that
// falls silent is still declared dead by the keepalive (with its intervals
// shortened, the same logic).
#include <gtest/gtest.h>

#include "fakes/sstp_test_server.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using fakes::Misbehaviour;

void pointAt(testing::SessionHarness& h, const fakes::SstpTestServer& server, SessionDeps deps) {
  h.config.ServerHost = "localhost";
  h.config.ServerPort = server.port();
  h.config.CACertFile = server.certPath();
  h.config.VerifyCert = true;
  h.config.Timeout = 10;
  h.config.LogLevel = "info";
  h.session = NewHarborlineFromConfig(h.config, testing::unitSessionDeps(std::move(deps)));
  testing::withoutHostNetwork(*h.session);
  h.session->serverIdentityWord = fakes::kTestIdentityWord;
  h.session->fallbackNameServers = {};
}

class HealthProbeOnServer : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(HealthProbeOnServer, PassesWhicheverEchoTheServerAnswers) {
  fakes::ScriptedSstpCallServer behaviour(GetParam());
  fakes::SstpTestServer server(behaviour.script());
  testing::SessionHarness h;
  SessionDeps deps;
  deps.pppFactory = pppEngineFactory();
  pointAt(h, server, deps);
  h.session->networkSetupFn = [](PppEngine&) { return Error{}; };
  installPPPMessageHandler(*h.session);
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
  testing::SessionHarness h;
  pointAt(h, server, {});  // no PPP: the call alone, after which the server says nothing
  h.session->echoInterval = 200ms;
  h.session->echoSilenceLimit = 1s;
  Channel<std::string> reasons(4);
  h.session->reconnectRequestFn = [&](const std::string& reason) { reasons.trySend(reason); };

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
