// Session construction, log levels, core events and the status snapshot.
#include <gtest/gtest.h>

#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using testing::SessionHarness;

// The expected numbers run from 0 for error to 4 for trace, so a higher level lets more lines
// through.
struct LevelRow {
  std::string name;
  int level;
};

class ParseLogLevel : public ::testing::TestWithParam<LevelRow> {};
TEST_P(ParseLogLevel, MapsNamesWithoutRegardToCase) { EXPECT_EQ(parseLogLevel(GetParam().name), GetParam().level); }
// Both spellings of warning give 1, in any of the cases tried. The last two rows fix the fallback:
// a name the parser does not know and the empty name both give 2, the same as "Info", so a bad
// setting neither fails nor silences the log.
INSTANTIATE_TEST_SUITE_P(Table, ParseLogLevel,
                         ::testing::Values(LevelRow{"Warning", 1}, LevelRow{"WARN", 1}, LevelRow{"warn", 1},
                                           LevelRow{"error", 0}, LevelRow{"Info", 2}, LevelRow{"DEBUG", 3},
                                           LevelRow{"trace", 4}, LevelRow{"verbose", 2}, LevelRow{"", 2}));

// Zero and negative values are both replaced, by 5 tries and 5 seconds. Positive values pass
// through unchanged, and ReconnectDelay is a plain count of seconds: 2 becomes seconds(2).
TEST(NewHarborlineFromConfig, TakesReconnectSettingsAndDefaultsNonPositiveOnes) {
  Config config = DefaultConfig();
  config.MaxReconnectTries = 0;
  config.ReconnectDelay = -3;
  auto s = NewHarborlineFromConfig(config);
  EXPECT_EQ(s->maxReconnectTries, 5);
  EXPECT_EQ(s->reconnectDelay, std::chrono::seconds(5));
  config.MaxReconnectTries = 9;
  config.ReconnectDelay = 2;
  auto t = NewHarborlineFromConfig(config);
  EXPECT_EQ(t->maxReconnectTries, 9);
  EXPECT_EQ(t->reconnectDelay, std::chrono::seconds(2));
  EXPECT_EQ(t->sendBuffer.size(), 1472u);
}

TEST(NewHarborlineFromConfig, KeepsItsOwnCopyOfTheConfiguredDNS) {
  Config config = DefaultConfig();
  config.DNS = {"9.9.9.9"};
  auto s = NewHarborlineFromConfig(config);
  config.DNS = {"127.0.0.1"};  // what network set-up writes later
  EXPECT_EQ(s->configuredDNS, std::vector<std::string>{"9.9.9.9"});
}

TEST(NewHarborlineFromConfig, UnknownOrEmptyLanguageGivesEnglish) {
  for (const char* lang : {"", "klingon"}) {
    Config config = DefaultConfig();
    config.Language = lang;
    auto s = NewHarborlineFromConfig(config);
    EXPECT_EQ(s->translator.GetLanguage(), "en") << lang;
  }
}

TEST(NewHarborlineFromConfig, AnUnopenableLogFileStillGivesAWorkingSession) {
  Config config = DefaultConfig();
  // The parent directory is missing, so the file cannot be opened. The logger must exist all the
  // same, because the log call below goes through it; that call has no expectation of its own and
  // passes by returning.
  config.LogFile = "/nonexistent-dir/for/sure/harborline.log";
  auto s = NewHarborlineFromConfig(config);
  ASSERT_NE(s->logger, nullptr);
  s->logWithLevel(LevelInfo, "SYS", "still logging %d", 1);
}

TEST(SessionLogLevel, SetAndGetGoThroughTheLogger) {
  SessionHarness h;
  // The name is normalised on the way in: "Warning" is stored as level 1 and read back as the
  // short form "warn", not as the text that was given.
  h.session->SetLogLevel("Warning");
  EXPECT_EQ(h.session->GetLogLevel(), "warn");
  EXPECT_EQ(h.session->logger->GetLevel(), 1);
}

class CoreEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    h.session->SetEventSink([this](const CoreEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
  }
  // Hands over the collected events and leaves an empty list behind, so a second call returns just
  // what arrived since the first.
  std::vector<CoreEvent> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  SessionHarness h;
  std::mutex mu;
  std::vector<CoreEvent> events;
};

TEST_F(CoreEvents, FreshSnapshotIsDisconnectedAndEmpty) {
  auto snap = h.session->CoreSnapshot();
  EXPECT_EQ(snap.Status, "disconnected");
  EXPECT_EQ(snap.AssignedIP, "");
  EXPECT_EQ(snap.Error, "");
  EXPECT_EQ(snap.ConnectedAt, WallTime{});
  EXPECT_EQ(snap.BytesIn, 0u);
  EXPECT_EQ(snap.BytesOut, 0u);
}

// The session never puts its password into a text, so none is searched
// for it: with a password that is a common word, the word stays intact in
// log lines, states, the reconnect's report and the snapshot.
TEST(CoreEventTexts, ACommonWordPasswordLeavesTheWordIntactEverywhere) {
  SessionHarness h({}, [](Config& c) { c.Password = "password"; });
  std::mutex mu;
  std::vector<CoreEvent> events;
  // The sink locks the same mutex as the checks below. Their block therefore has to end before the
  // session is called again, or a sink call made on this thread would wait for itself.
  h.session->SetEventSink([&](const CoreEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  h.session->logWithLevel(LevelInfo, "CONN", "Please check your username and %s", "password");
  h.session->setCoreState("error", "PPP authentication failed: check the password");
  {
    std::lock_guard lock(mu);
    // front() and back() are undefined on an empty vector, so the size is asserted first. The log
    // line is the first event and the state change the last.
    ASSERT_GE(events.size(), 2u);
    // The searched text starts with "] ", so the message has to follow the bracketed prefix
    // directly, with the formatted argument unchanged.
    EXPECT_NE(events.front().Message.find("] Please check your username and password"), std::string::npos)
        << events.front().Message;
    EXPECT_EQ(events.back().Message, "PPP authentication failed: check the password");
  }
  EXPECT_EQ(h.session->CoreSnapshot().Error, "PPP authentication failed: check the password");

  ReconnectProgress progress;
  progress.Attempt = 2;
  progress.Reason = "the password store changed";
  progress.LastError = Error::New("password refused");
  h.session->setReconnectProgress(progress);
  const auto snap = h.session->CoreSnapshot();
  EXPECT_EQ(snap.Reconnect.Reason, "the password store changed");
  EXPECT_EQ(snap.Reconnect.LastErrorText, "password refused");
  h.session->endReconnectProgress();
}

TEST_F(CoreEvents, ConnectedCarriesTheAddressAndTimeUntilTheNextState) {
  // The address has to be in the config before the state changes, since entering "connected" is
  // what takes it into the snapshot.
  h.config.LocalIP = "192.168.30.10";
  h.session->setCoreState("connected", "VPN network ready");
  auto snap = h.session->CoreSnapshot();
  EXPECT_EQ(snap.AssignedIP, "192.168.30.10");
  EXPECT_NE(snap.ConnectedAt, WallTime{});
  for (const char* next : {"reconnecting", "disconnected", "error"}) {
    // Each round connects again first. Without this the second and third states would find the
    // fields already empty and prove nothing.
    h.session->setCoreState("connected", "VPN network ready");
    h.session->setCoreState(next, "x");
    snap = h.session->CoreSnapshot();
    EXPECT_EQ(snap.AssignedIP, "") << next;
    EXPECT_EQ(snap.ConnectedAt, WallTime{}) << next;
  }
  // The loop ended in "error" with the text "x", so an empty Error here shows that a new attempt
  // clears the old failure.
  h.session->setCoreState("connecting", "Connecting to SSTP server");
  EXPECT_EQ(h.session->CoreSnapshot().Error, "");
}

TEST_F(CoreEvents, PresetTimestampIsKeptAndAMissingOneIsFilled) {
  // 42 seconds after the clock's epoch differs both from the current time and from the zero value
  // that marks a missing timestamp.
  const WallTime preset = WallTime(std::chrono::seconds(42));
  h.session->emitCoreEvent(CoreEvent{"log", "info", "a", "", preset, {}});
  h.session->emitCoreEvent(CoreEvent{"log", "info", "b", "", {}, {}});
  auto got = take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Timestamp, preset);
  EXPECT_NE(got[1].Timestamp, WallTime{});
}

TEST(CoreEventsWithoutSink, StateChangesStillUpdateTheSnapshot) {
  SessionHarness h;
  h.session->setCoreState("authenticating", "Negotiating PPP authentication");
  EXPECT_EQ(h.session->CoreSnapshot().Status, "authenticating");
  EXPECT_EQ(h.session->CoreSnapshot().Message, "Negotiating PPP authentication");
}

TEST(SessionDebugLines, AreDroppedBelowDebug) {
  SessionHarness h;
  std::vector<CoreEvent> events;
  // The vector is read straight after each call, so the test relies on the sink having run before
  // the logging call returns.
  h.session->SetEventSink([&](const CoreEvent& e) { events.push_back(e); });
  h.session->SetLogLevel("info");
  h.session->logWithLevel(LevelDebug, "SSTP", "hidden %d", 1);
  h.session->logDebugKey("SSTP", "client.received_sstp_data_packet", 7);
  EXPECT_TRUE(events.empty());
  h.session->SetLogLevel("debug");
  // The key is turned into its English text with the number filled in. Exactly one event in total
  // also shows that changing the level sends none.
  h.session->logDebugKey("DATA", "client.received_sstp_data_packet", 7);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].Message.find("Received SSTP data packet, length: 7"), std::string::npos);
}

}  // namespace
}  // namespace tessaro
