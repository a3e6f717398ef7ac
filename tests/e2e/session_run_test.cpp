// The session's run against the real SSTP server: connect, wait for PPP and
// the (recording) network set-up, run, and end by cancellation; a reconnect
// after the TCP connection is cut under the session, and after the server
// ends the call with a Call Disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/session_steps.h"
#include "tunnel/client.h"
#include "tunnel/ppp_session.h"

namespace tessaro {
namespace {

using std::chrono::seconds;

// Each test runs the session's loop on a second thread and watches it from its own through the
// recorded event lines and the set-up count. gtest makes a new fixture for each test, so both
// start afresh.
class SessionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.run.*): the peer's settings are not in the environment";
  }

  // Gives back a session that is not connected yet. Its network set-up is replaced by one that
  // only counts its calls and reports success, so the count tells how often a connect got as far
  // as the set-up.
  std::shared_ptr<Harborline> session(Config& config) {
    auto s = NewHarborlineFromConfig(
        config, e2e::peerSessionDeps(SessionDeps{.networkSetup = fakes::networkSetupBy([this](Harborline&, const PppEnginePtr&) {
                                                   ++setups;
                                                   return Error{};
                                                 })}));
    // Recording starts before the caller can connect, so the lines of the first connect are caught
    // too.
    events.record(*s);
    return s;
  }

  // Asks the server (through its admin tool, inside a private mount
  // namespace like the peer script's) to end every SSTP session; the server
  // then sends Call Disconnect.
  int disconnectSessionsOnServer() {
    const std::string scratch = peer.stateDir + "/vpncmd";
    const std::string vpncmd = "/usr/libexec/softether/vpncmd/vpncmd 127.0.0.1:" + std::to_string(peer.directPort) +
                               " /SERVER /HUB:DEFAULT /CMD";
    // The scratch directory is passed after the script of sh -c, so the script sees it as $0. The
    // bind mounts put its db, log and run directories over the system's before the admin tool
    // starts.
    const std::string inner =
        "mkdir -p /var/lib/softether /var/log/softether /run/softether \"$0/db\" \"$0/log\" \"$0/run\" && "
        "mount --bind \"$0/db\" /var/lib/softether && mount --bind \"$0/log\" /var/log/softether && "
        "mount --bind \"$0/run\" /run/softether && " +
        vpncmd + " SessionList | grep -o 'SID-[^ |]*\\[SSTP\\][^ |]*' | while read -r sid; do " + vpncmd +
        " SessionDisconnect \"$sid\"; done";
    // Private propagation keeps the bind mounts inside the new namespace; they go away with the
    // shell.
    const std::string command =
        "unshare --mount --propagation private /bin/sh -c '" + replaceQuotes(inner) + "' " + scratch + " >/dev/null 2>&1";
    // The status is that of the while loop ending the pipeline, so it is 0 also when no session
    // matched. The caller has to wait for the session's own event to know that a disconnect
    // arrived.
    return std::system(command.c_str());
  }
  static std::string replaceQuotes(const std::string& text) {
    std::string out;
    for (char c : text) {
      // Closes the quoted string, adds an escaped quote and opens it again: a'b becomes a'\''b,
      // which the outer shell reads back as a'b inside its single quotes.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    return out;
  }

  e2e::SstpPeerSettings peer;
  e2e::EventLines events;
  // Atomic because the run is on another thread while the test reads the count.
  std::atomic<int> setups{0};
};

TEST_F(SessionRun, CancellationEndsTheRunWithAnOrderlyDisconnect) {
  Config config = e2e::peerConfig(peer, peer.frontPort);
  auto s = session(config);
  ASSERT_FALSE(e2e::connectAndWait(*s));
  EXPECT_EQ(setups.load(), 1);

  auto ctx = WithCancel(Background());
  // The lambda holds the session and the context by reference. The future is declared after both,
  // so it is destroyed first, and its destructor waits for the run to end.
  auto run = std::async(std::launch::async, [&] { return s->RunContext(ctx.ctx); });
  // The loop keeps the link: the server's echoes are answered for a while.
  std::this_thread::sleep_for(seconds(6));
  EXPECT_TRUE(s->IsConnected());
  // A wait of zero only polls: timeout means that RunContext has not returned.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  ctx.cancel();
  ASSERT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
  // An empty error: a cancelled run counts as a normal end.
  EXPECT_FALSE(run.get());
  EXPECT_FALSE(s->IsConnected());
  EXPECT_TRUE(events.contains("Disconnecting SSTP connection"));
  EXPECT_TRUE(events.contains("SSTP connection disconnected"));
  EXPECT_TRUE(s->getPPPManager() && !s->getPPPManager()->isStopped()) << "a fresh engine for the next connect";
}

TEST_F(SessionRun, ReconnectsAfterTheConnectionIsCut) {
  Config config = e2e::peerConfig(peer, peer.frontPort);
  auto s = session(config);
  ASSERT_FALSE(e2e::connectAndWait(*s));
  // Kept to compare generations after the reconnect.
  const auto first = s->currentConnSession();

  auto ctx = WithCancel(Background());
  auto run = std::async(std::launch::async, [&] { return s->RunContext(ctx.ctx); });
  std::this_thread::sleep_for(seconds(2));

  // Cut the TCP connection from outside the process (the socket is
  // destroyed by the kernel, as when a middlebox resets it).
  const std::string cut = "ss -K dst 127.0.0.1 dport = :" + std::to_string(peer.frontPort) + " >/dev/null 2>&1";
  // The filter takes the sockets whose remote port is the front's, which is the client's end of
  // the connection.
  ASSERT_EQ(std::system(cut.c_str()), 0);

  ASSERT_TRUE(e2e::eventually([&] { return events.contains("Reconnection successful, continuing message loop"); }, seconds(60)))
      << "no reconnect within 60 s";
  EXPECT_FALSE(events.contains("Health check failed after reconnect")) << "the server answers the probe's LCP echo";
  // One set-up from connectAndWait and one from the reconnect make two.
  EXPECT_EQ(setups.load(), 2) << "PPP and the set-up ran again on the new connection";
  EXPECT_TRUE(s->IsConnected());
  EXPECT_NE(s->currentConnSession().generation, first.generation);
  EXPECT_TRUE(events.contains("Message loop error"));

  ctx.cancel();
  ASSERT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_FALSE(s->IsConnected());
}

TEST_F(SessionRun, ServerCallDisconnectIsAcknowledgedAndTheLoopReconnects) {
  Config config = e2e::peerConfig(peer, peer.frontPort);
  auto s = session(config);
  ASSERT_FALSE(e2e::connectAndWait(*s));
  const auto first = s->currentConnSession();

  auto ctx = WithCancel(Background());
  auto run = std::async(std::launch::async, [&] { return s->RunContext(ctx.ctx); });
  std::this_thread::sleep_for(seconds(2));
  ASSERT_EQ(disconnectSessionsOnServer(), 0);

  ASSERT_TRUE(e2e::eventually([&] { return events.contains("Received SSTP disconnect request"); }, seconds(20)));
  // The full text ties the loop's end to the server's request, not to some other read error.
  EXPECT_TRUE(e2e::eventually([&] { return events.contains("Message loop error: server requested disconnect"); }, seconds(5)));
  ASSERT_TRUE(e2e::eventually([&] { return events.contains("Reconnection successful, continuing message loop"); }, seconds(60)))
      << "no reconnect within 60 s";
  // Checked after the reconnect has succeeded, when a wait before it would already have been
  // recorded.
  EXPECT_FALSE(events.contains("Waiting 1.5s before reconnecting")) << "no local cooldown after the server's end";
  EXPECT_EQ(setups.load(), 2);
  EXPECT_TRUE(s->IsConnected());
  EXPECT_NE(s->currentConnSession().generation, first.generation);

  ctx.cancel();
  ASSERT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

}  // namespace
}  // namespace tessaro
