// What becomes of a password against real servers: one typed for a connect
// that fails before the sign-in is held for the next attempt, which a
// Connect with an empty password field uses; one the server refuses during
// a reconnect run ends the run and is forgotten, whatever the server would
// have done to the attempts after it.
#include <gtest/gtest.h>

#include <atomic>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/program_dirs.h"
#include "app/server_sessions.h"
#include "fakes/sstp_test_server.h"

namespace tessaro {
namespace {

using apptest::eventually;
using fakes::Misbehaviour;
using fakes::SstpPeer;
using namespace std::chrono_literals;

class Password : public ::testing::Test {
 protected:
  static bool kept(GUIApp& app, const GUIConnectRequest& r) {
    auto p = app.GetProfile(r.Profile.ID);
    return p && p->CredentialAvailable;
  }
  static std::string settled(GUIApp& app) {
    EXPECT_TRUE(eventually(
        [&] {
          const std::string st = app.GetState().Status;
          return st == "connected" || st == "error";
        },
        60s));
    return app.GetState().Status;
  }
  apptest::ProgramDirs dirs;
};

// The program's own controller and session, nothing injected: the first
// attempt fails before the sign-in, the second is made with the field
// empty, as the page leaves it after every Connect. The server accepts the
// password it sends and then ends the call, so the class of the second
// failure shows which password went out.
struct BeforeSignInRow {
  std::string name;
  bool trustedAtFirst;      // the profile names the server's certificate from the start
  bool closesFirstAtOnce;   // the server closes the first connection before HTTP
  std::string firstCode;
};

void PrintTo(const BeforeSignInRow& row, std::ostream* os) { *os << row.name; }

class TypedPassword : public Password, public ::testing::WithParamInterface<BeforeSignInRow> {};

TEST_P(TypedPassword, SurvivesAConnectThatFailsBeforeTheSignInAndServesTheNextOne) {
  const BeforeSignInRow& row = GetParam();
  fakes::ScriptedSstpCallServer call(Misbehaviour::TerminateAfterChapSuccess);
  std::atomic<int> connections{0};
  fakes::SstpTestServer server([&](SstpPeer& peer) {
    if (connections++ == 0 && row.closesFirstAtOnce) return;
    call.script()(peer);
  });
  auto app = NewGUIAppWithOptions({});
  GUIConnectRequest r = apptest::serverRequest(server.port());
  r.Profile.ID = "typed";
  r.Profile.SetDefaultRoute = false;
  r.Profile.RememberPassword = true;
  r.RememberPassword = true;
  if (row.trustedAtFirst) r.Profile.CACertFile = server.certPath();
  ASSERT_TRUE(app->SaveProfile(r.Profile));

  ASSERT_FALSE(app->Connect(r));
  ASSERT_EQ(settled(*app), "error");
  EXPECT_EQ(app->GetState().ErrorCode, row.firstCode) << app->GetState().Error;
  EXPECT_TRUE(kept(*app, r)) << "no server has answered the typed password yet";

  r.Profile.CACertFile = server.certPath();
  r.Password.clear();
  ASSERT_FALSE(app->Connect(r)) << "the held password stands in for the empty field";
  ASSERT_EQ(settled(*app), "error");
  EXPECT_EQ(app->GetState().ErrorCode, "server_ended") << "signed in with the typed password: "
                                                       << app->GetState().Error;
  EXPECT_TRUE(kept(*app, r)) << "accepted, and the profile asks to remember it";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TypedPassword,
    ::testing::Values(BeforeSignInRow{"UntrustedCertificate", false, false, "certificate"},
                      BeforeSignInRow{"ServerClosesBeforeHTTP", true, true, "server_closed"}),
    [](const auto& info) { return info.param.name; });

// Connected, then the link is cut. The server refuses the password on one
// reconnect attempt (changed on the server meanwhile) and closes every
// other one after its HTTP answer. The run ends at the refusal, whichever
// attempt meets it, the card names the refusal, and the password is gone:
// the next Connect with an empty field sends nothing.
struct RefusalRow {
  std::string name;
  int refusingAttempt;  // 1-based
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class RefusedOnReconnect : public Password, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusedOnReconnect, EndsTheRunAndIsForgotten) {
  const RefusalRow& row = GetParam();
  fakes::ScriptedSstpCallServer first(Misbehaviour::None), refusing(Misbehaviour::WrongPassword);
  std::atomic<int> connections{0};
  fakes::SstpTestServer server([&](SstpPeer& peer) {
    const int n = connections++;
    if (n == 0) return first.script()(peer);
    if (n == row.refusingAttempt) return refusing.script()(peer);
    if (!peer.readRequestHead().empty()) peer.write(SstpPeer::httpOk(fakes::kTestIdentityWord));
  });
  apptest::ServerSessions sessions(server);
  GUIAppOptions options;
  options.SessionFactory = sessions.factory();
  auto app = NewGUIAppWithOptions(options);
  GUIConnectRequest r = apptest::serverRequest(server.port(), true);
  r.Profile.MaxReconnectTries = 4;
  r.Profile.RememberPassword = true;
  r.RememberPassword = true;
  ASSERT_TRUE(app->SaveProfile(r.Profile));
  ASSERT_FALSE(app->Connect(r));
  ASSERT_EQ(settled(*app), "connected") << app->GetState().Error;
  ASSERT_TRUE(kept(*app, r));

  first.hangUp();
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, 60s))
      << app->GetState().toJson().dump();
  const GUIState s = app->GetState();
  EXPECT_EQ(s.ErrorCode, "auth_failed") << s.Error;
  EXPECT_TRUE(s.Error.starts_with("Stopped reconnecting: the server refused the password at attempt " +
                                  std::to_string(row.refusingAttempt) + ": "))
      << s.Error;
  EXPECT_EQ(connections.load(), 1 + row.refusingAttempt) << "no attempt after the refusal";
  EXPECT_FALSE(kept(*app, r)) << "the refused password is not offered again";

  GUIConnectRequest empty = r;
  empty.Password.clear();
  Error err = app->Connect(empty);
  EXPECT_TRUE(errorIs(err, ErrCredentialNotFound)) << err.message();
  EXPECT_EQ(connections.load(), 1 + row.refusingAttempt) << "nothing was sent";
}

INSTANTIATE_TEST_SUITE_P(Runs, RefusedOnReconnect,
                         ::testing::Values(RefusalRow{"AtTheFirstAttemptTheLaterOnesWouldCloseAfterHTTP", 1},
                                           RefusalRow{"AfterAnAttemptTheServerClosedAfterHTTP", 2}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
