// The threaded engine against a scripted server that behaves like the test
// peer (EAP offered first, magic number rejected, IPCP answered by Nak and
// Reject, the server's IPCP request only after the client's).
#include "tunnel/ppp/ppp_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "tunnel/ppp_scenario.h"
#include "tunnel/ppp/vpncore/mschapv2.h"

namespace tessaro {
namespace {

using ppptest::hex;

class ScriptedServer : public PPPHost {
 public:
  explicit ScriptedServer(std::string password = "vpnpass") : password_(std::move(password)) {}

  PPPManager* engine = nullptr;
  bool silent = false;
  std::atomic<int> closes{0};

  bool pppLogEnabled(int) const override { return true; }
  void pppLog(int, std::string_view, const std::string& text, const BilingualText&) override {
    std::lock_guard lock(mu_);
    logs_.push_back(text);
  }
  Duration pppConfiguredTimeout() const override { return Duration::zero(); }
  void closePPPConnection() override { ++closes; }

  Error sendPPPFrame(std::span<const uint8_t> frame) override {
    std::vector<uint8_t> f(frame.begin(), frame.end());
    {
      std::lock_guard lock(mu_);
      sent_.push_back(f);
    }
    if (unusablePeerAddress && isIPCPRequest(f)) {
      std::lock_guard lock(leaveMu_);
      ipcpRequestSent_ = true;
      leaveCv_.notify_all();
      if (linkLeft_) return Error::New("use of closed network connection");
    }
    if (!terminateReason.empty() && isIPCPRequest(f)) {
      // The peer's Terminate-Request has arrived and the connection is gone
      // by the time the request is written.
      reply(PPP_PROTOCOL_LCP, PPP_CODE_TERMINATE_REQUEST, 0x42,
            std::vector<uint8_t>(terminateReason.begin(), terminateReason.end()));
      closedOnIPCP = true;
    }
    if (closedOnIPCP) return Error::New("use of closed network connection");
    if (auto view = splitPPPFrame(f); rejectProtocol != 0 && view && view->protocol == rejectProtocol) {
      std::vector<uint8_t> rejected = {static_cast<uint8_t>(rejectProtocol >> 8), static_cast<uint8_t>(rejectProtocol)};
      rejected.insert(rejected.end(), view->payload.begin(), view->payload.end());
      reply(PPP_PROTOCOL_LCP, PPP_CODE_PROTOCOL_REJECT, 0x51, rejected);
      // Answered only once the Protocol-Reject before it has been handled.
      reply(PPP_PROTOCOL_LCP, PPP_CODE_ECHO_REQUEST, 0x52, {0, 0, 0, 0});
      return {};
    }
    if (!silent) answer(f);
    return {};
  }
  // A protocol whose packets the server answers with an LCP Protocol-Reject
  // (and an Echo-Request behind it); 0 for none.
  uint16_t rejectProtocol = 0;
  // Whether the client has answered an LCP Echo-Request.
  bool sentEchoReply() {
    for (const auto& f : sent()) {
      auto view = splitPPPFrame(f);
      if (view && view->protocol == PPP_PROTOCOL_LCP && !view->payload.empty() &&
          view->payload[0] == PPP_CODE_ECHO_REPLY)
        return true;
    }
    return false;
  }
  // When set, the first IPCP request meets a closed connection, and the
  // peer's LCP Terminate-Request with this reason has been received.
  std::string terminateReason;
  std::atomic<bool> closedOnIPCP{false};

  // When set, the server follows its CHAP Success with its own IPCP
  // Configure-Request for an address no link can use (0.1.2.3), ahead of
  // the client's request. The engine's goodbye closes the link at once and
  // lasts until the client's IPCP request has been written, so a request
  // written after the engine failed meets the closed link before the
  // failure is published.
  bool unusablePeerAddress = false;

  // When set as well, the goodbye lasts until releaseLeave().
  bool holdLeave = false;

  void leavePPPConnection(std::span<const uint8_t> farewell) override {
    if (!unusablePeerAddress) return PPPHost::leavePPPConnection(farewell);
    std::unique_lock lock(leaveMu_);
    linkLeft_ = true;
    leaveCv_.notify_all();
    if (!leaveCv_.wait_for(lock, std::chrono::seconds(30), [&] { return ipcpRequestSent_ && !holdLeave; }))
      ADD_FAILURE() << "the goodbye was never let go";
    ++closes;
  }
  bool waitUntilLeaving() {
    std::unique_lock lock(leaveMu_);
    return leaveCv_.wait_for(lock, std::chrono::seconds(30), [&] { return linkLeft_; });
  }
  void releaseLeave() {
    std::lock_guard lock(leaveMu_);
    holdLeave = false;
    leaveCv_.notify_all();
  }

  std::vector<std::vector<uint8_t>> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  void reply(uint16_t protocol, uint8_t code, uint8_t id, std::vector<uint8_t> data) {
    engine->offerPacket(PPPPacket::make(protocol, code, id, std::move(data)));
  }

  static bool isIPCPRequest(const std::vector<uint8_t>& f) {
    auto view = splitPPPFrame(f);
    return view && view->protocol == PPP_PROTOCOL_IPCP && !view->payload.empty() &&
           view->payload[0] == PPP_CODE_CONFIGURE_REQUEST;
  }

  void answer(const std::vector<uint8_t>& f) {
    auto view = splitPPPFrame(f);
    auto p = parsePPPPacket(view->protocol, view->payload);
    ASSERT_TRUE(p.has_value());
    if (p->Protocol == PPP_PROTOCOL_LCP) {
      if (p->Code == PPP_CODE_CONFIGURE_REQUEST) {
        auto opts = *splitPPPOptions(p->Data);
        std::vector<PPPOption> magic;
        for (auto& o : opts)
          if (o.type == LCP_OPTION_MAGIC_NUMBER) magic.push_back(o);
        if (!magic.empty()) {
          reply(PPP_PROTOCOL_LCP, PPP_CODE_CONFIGURE_REJECT, p->ID, joinPPPOptions(magic));
          reply(PPP_PROTOCOL_LCP, PPP_CODE_CONFIGURE_REQUEST, 1, hex("0304C227 010405DC"));
        } else {
          reply(PPP_PROTOCOL_LCP, PPP_CODE_CONFIGURE_ACK, p->ID, p->Data);
        }
      } else if (p->Code == PPP_CODE_CONFIGURE_NAK) {
        reply(PPP_PROTOCOL_LCP, PPP_CODE_CONFIGURE_REQUEST, 2, hex("0305C22381 010405DC"));
      } else if (p->Code == PPP_CODE_CONFIGURE_ACK && p->Data == hex("0305C22381 010405DC")) {
        std::vector<uint8_t> c{16};
        c.insert(c.end(), authChallenge_.begin(), authChallenge_.end());
        for (char ch : std::string("peer-host")) c.push_back(static_cast<uint8_t>(ch));
        reply(PPP_PROTOCOL_CHAP, CHAP_CODE_CHALLENGE, 7, c);
      }
    } else if (p->Protocol == PPP_PROTOCOL_CHAP && p->Code == CHAP_CODE_RESPONSE) {
      std::span<const uint8_t> d(p->Data);
      auto peer = d.subspan(1, 16);
      auto nt = d.subspan(25, 24);
      std::string user(d.begin() + 50, d.end());
      auto want = vpncore::NTResponse(authChallenge_, peer, user, password_);
      if (want && std::equal(nt.begin(), nt.end(), want->begin())) {
        auto s = *vpncore::AuthenticatorResponse(password_, nt, peer, authChallenge_, user);
        reply(PPP_PROTOCOL_CHAP, CHAP_CODE_SUCCESS, p->ID, std::vector<uint8_t>(s.begin(), s.end()));
        if (unusablePeerAddress) {
          sentOwnIPCP_ = true;
          reply(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_REQUEST, 1, hex("030600010203"));
        }
      } else {
        std::string msg = "E=691 R=0 V=3";
        reply(PPP_PROTOCOL_CHAP, CHAP_CODE_FAILURE, p->ID, std::vector<uint8_t>(msg.begin(), msg.end()));
      }
    } else if (p->Protocol == PPP_PROTOCOL_IPCP && p->Code == PPP_CODE_CONFIGURE_REQUEST) {
      auto opts = *splitPPPOptions(p->Data);
      bool first = !sentOwnIPCP_;
      std::vector<PPPOption> rejected;
      for (auto& o : opts)
        if (o.type == IPCP_OPTION_SECONDARY_DNS) rejected.push_back(o);
      if (!rejected.empty()) reply(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_REJECT, p->ID, joinPPPOptions(rejected));
      else if (opts[0].bytes == hex("030600000000"))
        reply(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_NAK, p->ID, hex("0306C0A81E0A 8106C0A81E01"));
      else reply(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_ACK, p->ID, p->Data);
      if (first) {
        sentOwnIPCP_ = true;
        reply(PPP_PROTOCOL_IPCP, PPP_CODE_CONFIGURE_REQUEST, 1, hex("0306C0A81E01"));
      }
    }
  }

  std::string password_;
  std::mutex leaveMu_;
  std::condition_variable leaveCv_;
  bool linkLeft_ = false;
  bool ipcpRequestSent_ = false;
  std::vector<uint8_t> authChallenge_ = hex("000102030405060708090A0B0C0D0E0F");
  bool sentOwnIPCP_ = false;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<std::string> logs_;
};

// A clock that moves only when told to.
class StepClock : public Clock {
 public:
  WallTime now() const override { return WallTime{} + offset(); }
  MonoTime monotonicNow() const override { return MonoTime{} + offset(); }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }

 private:
  Duration offset() const {
    std::lock_guard lock(mu_);
    return offset_;
  }
  mutable std::mutex mu_;
  Duration offset_{std::chrono::hours(1)};
};

std::string dotted(IPv4Addr a) {
  return std::to_string(a.value >> 24) + "." + std::to_string((a.value >> 16) & 255) + "." +
         std::to_string((a.value >> 8) & 255) + "." + std::to_string(a.value & 255);
}

TEST(PPPManager, NegotiatesThroughTheTestServersRounds) {
  ScriptedServer server;
  PPPManager ppp(&server, "vpnuser", "vpnpass");
  server.engine = &ppp;
  ASSERT_TRUE(ppp.StartPPPNegotiation().ok());
  EXPECT_EQ(ppp.phase(), PPPPhaseDataTransfer);
  EXPECT_TRUE(ppp.IsNegotiationComplete());
  EXPECT_EQ(dotted(*ppp.GetLocalIP()), "192.168.30.10");
  EXPECT_EQ(dotted(*ppp.GetRemoteIP()), "192.168.30.1");
  ASSERT_EQ(ppp.GetDNSServers().size(), 1u);
  EXPECT_EQ(dotted(ppp.GetDNSServers()[0]), "192.168.30.1");
  EXPECT_EQ(server.closes.load(), 0);
  for (const auto& line : server.logs()) EXPECT_EQ(line.find("vpnpass"), std::string::npos) << line;
  ppp.Stop();
  EXPECT_TRUE(ppp.isStopped());
  EXPECT_FALSE(ppp.GetLocalIP().has_value());
}

TEST(PPPManager, WrongPasswordFailsAuthenticationAndClosesTheLink) {
  ScriptedServer server("other");
  PPPManager ppp(&server, "vpnuser", "vpnpass");
  server.engine = &ppp;
  Error err = ppp.StartPPPNegotiation();
  EXPECT_EQ(err.message(), "PPP authentication failed: CHAP authentication failed");
  EXPECT_TRUE(errorIs(err, errCHAPAuthenticationFailed));
  EXPECT_TRUE(ppp.isStopped());
  EXPECT_EQ(server.closes.load(), 1);
  EXPECT_EQ(ppp.phase(), PPPPhaseDead);
}

// The peer ends the link right after its CHAP Success: the first IPCP
// request finds the connection closed. The failure is the peer's Terminate,
// which had arrived before the write failed, not the write's own error.
TEST(PPPManager, APeerTerminateBeforeTheIPCPRequestIsTheFailureNotTheClosedConnection) {
  ScriptedServer server;
  server.terminateReason = "Account disabled";
  PPPManager ppp(&server, "vpnuser", "vpnpass");
  server.engine = &ppp;
  Error err = ppp.StartPPPNegotiation();
  ASSERT_TRUE(server.closedOnIPCP) << "the scenario ran as scripted";
  EXPECT_TRUE(errorIs(err, errPeerTerminatedPPP)) << err.message();
  EXPECT_EQ(peerTerminationReason(err), std::optional<std::string>("\"Account disabled\"")) << err.message();
  EXPECT_EQ(err.message().find("send initial IPCP request"), std::string::npos) << err.message();
}

// The server offers itself an address no link can use, right after its
// CHAP Success: the engine fails, says goodbye and closes the link while
// the client's first IPCP request is on its way, so the request may meet
// the closed link before the failure is published. Whichever comes first,
// and however long the goodbye takes, the failure is the server's address,
// not the closed connection.
TEST(PPPManager, AnUnusableServerAddressIsTheFailureNotTheClosedConnectionItLeft) {
  ScriptedServer server;
  server.unusablePeerAddress = true;
  PPPManager ppp(&server, "vpnuser", "vpnpass");
  server.engine = &ppp;
  Error err = ppp.StartPPPNegotiation();
  EXPECT_TRUE(errorIs(err, errPPPNegotiationFailed)) << err.message();
  EXPECT_EQ(err.message().rfind("PPP IPCP failed: IPCP Configure-Request did not offer a usable peer IPv4 address: "
                                "0.1.2.3 is ",
                                0),
            0u)
      << err.message();
  EXPECT_EQ(err.message().find("send initial IPCP request"), std::string::npos) << err.message();
  EXPECT_EQ(server.closes.load(), 1);
  EXPECT_TRUE(ppp.isStopped());
}

// Whether the thread `tid` of this process is asleep (blocked), asked of
// /proc within 30 s.
bool becomesBlocked(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 30000; ++i) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')');
    if (name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Whoever meets the link closed once the engine has begun leaving it after
// a failure learns that failure, however long the goodbye takes: even a
// caller that waits for no packet at all. The goodbye is let go only once
// that caller is asleep waiting for it.
TEST(PPPManager, AFailureWhoseGoodbyeIsUnderWayIsWaitedForBeyondTheSettleLimit) {
  ScriptedServer server;
  server.unusablePeerAddress = true;
  server.holdLeave = true;
  PPPManager ppp(&server, "vpnuser", "vpnpass");
  server.engine = &ppp;
  auto negotiation = std::async(std::launch::async, [&] { return ppp.StartPPPNegotiation(); });
  ASSERT_TRUE(server.waitUntilLeaving()) << "the engine never failed";
  std::atomic<bool> answered{false};
  std::thread releaser([&, caller = ::gettid()] {
    while (!answered && !becomesBlocked(caller)) {
    }
    server.releaseLeave();
  });
  const Error seen = ppp.settledFailure(Duration::zero());
  answered = true;
  releaser.join();
  const Error err = negotiation.get();
  EXPECT_TRUE(errorIs(seen, errPPPNegotiationFailed)) << "answered before the failure: " << seen.message();
  EXPECT_EQ(seen.message(), err.message());
  EXPECT_NE(err.message().find("0.1.2.3"), std::string::npos) << err.message();
}

TEST(PPPManager, OversizedFrameFailsWithoutBeingSent) {
  ScriptedServer server;
  PPPManager ppp(&server, std::string(65600, 'u'), "vpnpass");
  server.engine = &ppp;
  EXPECT_EQ(ppp.StartPPPNegotiation().message(), "PPP authentication failed: PPP data exceeds SSTP packet size");
  for (const auto& f : server.sent()) EXPECT_LE(f.size(), kMaxPPPFrameInSSTP);
}

TEST(PPPManager, SilentPeerTimesOutAfterOneRequest) {
  ScriptedServer server;
  server.silent = true;
  auto clock = std::make_shared<StepClock>();
  PPPManager ppp(&server, "u", "p", clock);
  server.engine = &ppp;
  auto result = std::async(std::launch::async, [&] { return ppp.StartPPPNegotiation(); });
  while (server.sent().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(result.get().message(), "PPP LCP negotiation timed out after 30s");
  EXPECT_EQ(server.sent().size(), 1u) << "nothing is retransmitted";
}

// A server that refuses CHAP or IPCP with a Protocol-Reject is not given up
// on at once; when the stage then runs out, the failure says what the
// server did, not that it said nothing.
TEST(PPPManager, AStageThatRunsOutAfterAProtocolRejectSaysTheServerRejectedTheProtocol) {
  struct Row {
    uint16_t protocol;
    std::string text;
    std::string chinese;  // as the Chinese window renders it
  };
  const std::vector<Row> rows = {
      {PPP_PROTOCOL_CHAP, "PPP authentication failed: server rejected the CHAP protocol (LCP Protocol-Reject)",
       "PPP认证失败: 服务器拒绝了CHAP协议(LCP协议拒绝)"},
      {PPP_PROTOCOL_IPCP, "PPP IPCP failed: server rejected the IPCP protocol (LCP Protocol-Reject)",
       "PPP IPCP失败: 服务器拒绝了IPCP协议(LCP协议拒绝)"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ScriptedServer server;
    server.rejectProtocol = row.protocol;
    auto clock = std::make_shared<StepClock>();
    PPPManager ppp(&server, "vpnuser", "vpnpass", clock);
    server.engine = &ppp;
    auto result = std::async(std::launch::async, [&] { return ppp.StartPPPNegotiation(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server.sentEchoReply() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop answered the Echo-Request behind the Protocol-Reject: the
    // reject ended nothing.
    const bool handled = server.sentEchoReply();
    clock->advance(std::chrono::seconds(30));
    Error err = result.get();
    ASSERT_TRUE(handled);
    EXPECT_EQ(err.message(), row.text);
    EXPECT_TRUE(errorIs(err, errPeerRejectedProtocol));
    EXPECT_TRUE(errorIs(err, errPPPNegotiationFailed));
    EXPECT_EQ(errorTexts(err).Chinese, row.chinese);
  }
}

TEST(PPPManager, SessionEndCancelsTheWaitAndClosesTheConnection) {
  ScriptedServer server;
  server.silent = true;
  PPPManager ppp(&server, "u", "p");
  server.engine = &ppp;
  std::atomic<bool> ended{false};
  ppp.setSessionDone([&] { return ended.load(); });
  auto result = std::async(std::launch::async, [&] { return ppp.StartPPPNegotiation(); });
  while (server.sent().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ended = true;
  Error err = result.get();
  EXPECT_TRUE(errorIs(err, ErrContextCanceled)) << err.message();
  EXPECT_GE(server.closes.load(), 1);
}

TEST(PPPManager, QueueHoldsTenPacketsUntilTheLoopRuns) {
  ScriptedServer server;
  PPPManager ppp(&server, "u", "p");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ppp.offerPacket(PPPPacket::make(PPP_PROTOCOL_LCP, 9, i, {0, 0, 0, 0})));
  EXPECT_FALSE(ppp.offerPacket(PPPPacket::make(PPP_PROTOCOL_LCP, 9, 10, {0, 0, 0, 0})));
}

TEST(PPPManager, StopsIdempotentlyAndNeverRestarts) {
  ScriptedServer server;
  PPPManager ppp(&server, "u", "p");
  ppp.Stop();
  ppp.Stop();
  EXPECT_EQ(ppp.StartPPPNegotiation().message(), "PPP negotiation already started or stopped");
  EXPECT_TRUE(server.sent().empty());
}

TEST(PPPManager, MessageIdentifiersStartAtOneHundredAndWrap) {
  ScriptedServer server;
  PPPManager ppp(&server, "u", "p");
  EXPECT_EQ(ppp.nextMessageID(), 100);
  for (int i = 101; i < 256; ++i) ppp.nextMessageID();
  EXPECT_EQ(ppp.nextMessageID(), 0);
}

}  // namespace
}  // namespace tessaro
