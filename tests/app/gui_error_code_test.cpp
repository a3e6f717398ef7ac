// The class of a failure the window explains: a real connect of the
// program's own controller and session against servers that fail it in
// each way a newcomer or a hostile server does, and the chains the session
// builds for the cases no local server can play (an unknown name, an
// unreachable network, a health check after a reconnect).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/gui_error_code.h"
#include "app/program_dirs.h"
#include "app/server_sessions.h"
#include "base/process_state.h"
#include "base/route_feed.h"
#include "fakes/loopback_socket.h"
#include "fakes/sstp_test_server.h"
#include "hostnet/route_journal.h"
#include "fakes/test_host.h"
#include "fakes/tiny_dns_server.h"
#include "platform/name_lookup.h"
#include "tunnel/client.h"
#include "tunnel/ppp/ppp_manager.h"
#include "tunnel/ppp/ppp_negotiation.h"
#include "tunnel/ppp_session.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {
namespace {

using apptest::eventually;
using fakes::Misbehaviour;
using fakes::SstpPeer;

// How the session reports a failure of the HTTPS stage.
Error httpsStage(Error cause) {
  Error marked = Error::WithCauses(cause.message(), {cause, sstpHTTPSConnectError});
  return Error::WithCauses("HTTPS connection failed: " + cause.message(), {marked});
}

TEST(GUIErrorCode, FindsTheClassByIdentityThroughWrapsAndJoins) {
  struct Row {
    std::string name;
    Error err;
    std::string code;
  };
  const Error tooManyRoutes =
      Translator("en").errorf("network.route_plan_too_large", {ErrRoutePlanTooLarge}, 130004, 109654);
  // The direct-route list's download failed as the connect wraps it.
  const auto directRoutes = [](const Error& cause) {
    const Error load = routeFeedLoadError("http://203.0.113.7/direct.txt", cause);
    return Translator("en").errorf("gui.direct_route_download_failed", {load}, load);
  };
  const std::vector<Row> rows = {
      {"no error", Error{}, ""},
      {"unknown name", httpsStage(Error::WithCauses("dial tcp: lookup vpn.example.test: no such host", {ErrNoSuchHost})),
       "unknown_host"},
      // The name server, not the VPN server, refused or stayed silent.
      {"name server refused",
       httpsStage(Errorf("dial tcp: %w", Error::WithCauses("lookup vpn.example.test: read udp: connection refused",
                                                            {Error::FromErrno(ECONNREFUSED, "read udp"),
                                                             ErrNameLookupFailed}))),
       "name_lookup"},
      {"name server silent",
       httpsStage(Errorf("dial tcp: %w", Error::WithCauses("lookup vpn.example.test: i/o timeout",
                                                            {Error::FromErrno(ETIMEDOUT, "i/o timeout"),
                                                             ErrNameLookupFailed}))),
       "name_lookup"},
      {"unreachable", httpsStage(Errorf("dial tcp 192.0.2.1:443: %w", Error::FromErrno(ENETUNREACH, "connect"))),
       "unreachable"},
      {"no route to host", httpsStage(Error::FromErrno(EHOSTUNREACH, "connect")), "unreachable"},
      {"timed out", httpsStage(Errorf("dial tcp 192.0.2.1:443: %w", ErrIOTimeout)), "timeout"},
      {"TLS alert", httpsStage(Error::WithCauses("tls: handshake failed: tlsv1 alert protocol version", {ErrTLS})),
       "tls_failed"},
      {"health check", errReconnectHealthCheckFailed, "health_check"},
      {"dropped after reconnect", errReconnectLinkDropped, "link_dropped"},
      {"server ended the link", Errorf("message loop: %w", errPeerTerminatedPPP), "server_ended"},
      // What the user can fix wins over the transport symptom joined to it.
      {"joined", Error::Join({Errorf("PPP authentication failed: %w", errCHAPAuthenticationFailed),
                              Errorf("connection cleanup: %w", Error::FromErrno(ECONNRESET, "write"))}),
       "auth_failed"},
      // Gave up: the last attempt's class tells what to do.
      {"budget spent", Error::WithCauses("Gave up reconnecting after 5 failed attempts: refused",
                                         {httpsStage(Error::FromErrno(ECONNREFUSED, "connect")), errReconnectGaveUp}),
       "refused"},
      {"cancelled", Errorf("dial tcp: %w", ErrContextCanceled), "cancelled"},
      {"no saved password for the profile as it is",
       Errorf("load saved credential: %w", Errorf("%w: %s", ErrCredentialNotFound, "profile/lab/0f3a")),
       "credential_missing"},
      // More routes than the route journal holds: the check before the
      // dial, and the journal's own at the set-up behind the readiness wait.
      {"too many routes", tooManyRoutes, "too_many_routes"},
      {"too many routes at the set-up",
       Errorf("waiting for PPP/network configuration: %w", Errorf("Failed to setup routes: %w", tooManyRoutes)),
       "too_many_routes"},
      // The list's address is what to check, whatever its transport said;
      // a connect called off stays that.
      {"direct-route list refused",
       directRoutes(Errorf("HTTP GET http://203.0.113.7/direct.txt: %w", Error::FromErrno(ECONNREFUSED, "connect"))),
       "route_feed"},
      {"direct-route list timed out", directRoutes(ErrDeadlineExceeded), "route_feed"},
      {"direct-route list's name unknown",
       directRoutes(Error::WithCauses("lookup feed.example.test: no such host", {ErrNoSuchHost})), "route_feed"},
      {"direct-route list too large",
       directRoutes(Error::WithCauses("list larger than 1048576 bytes", {errRouteFeedContent})), "route_feed"},
      {"direct-route download called off", directRoutes(ErrContextCanceled), "cancelled"},
      {"anything else", Error::New("something odd"), "unknown"},
  };
  for (const auto& r : rows) EXPECT_EQ(guiErrorCode(r.err), r.code) << r.name << ": " << r.err.message();
}

// A lookup whose name servers gave no address, wrapped as the dial and the
// HTTPS stage wrap it: the card names the name and the servers the lookup
// asked; other classes name none.
TEST(GUIErrorCode, ALookupFailuresCardNamesTheNameAndTheServersAsked) {
  HostPtr host = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
  fakes::FailingDnsServer failing(fakes::FailingDnsServer::Answer::ServerFailure);
  const std::string refusing = "127.0.0.1:" + std::to_string(fakes::freeLoopbackPort(SOCK_DGRAM));
  NameQuery query;
  query.servers = {failing.addr(), refusing};
  auto found = host->names().lookup(Background(), "vpn.example.test", query);
  ASSERT_FALSE(found);
  const Error err = httpsStage(Errorf("dial tcp: %w", found.error()));
  ASSERT_EQ(guiErrorCode(err), "name_lookup") << err.message();
  EXPECT_EQ(guiNameCheck("name_lookup", err), (GUINameCheck{"vpn.example.test", {failing.addr(), refusing}, "system"}));
  EXPECT_TRUE(guiNameCheck("refused", err).empty());
  EXPECT_TRUE(guiNameCheck("name_lookup", Error::New("lookup vpn.example.test: i/o timeout")).empty());
}

// A listener that takes each connection and closes it at once, before TLS.
class ClosingListener {
 public:
  ClosingListener() : socket_(fakes::openLoopbackSocket(SOCK_STREAM)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        int fd = ::accept(socket_.fd.get(), nullptr, nullptr);
        if (fd >= 0) ::close(fd);
      }
    });
  }
  ~ClosingListener() {
    stop_ = true;
    ::shutdown(socket_.fd.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return socket_.port; }

 private:
  fakes::LoopbackSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One way a server ends a first connect, and the class the window shows.
struct ServerRow {
  std::string name;
  std::function<void(SstpPeer&)> script;  // null: the scripted call server with `how`
  Misbehaviour how = Misbehaviour::None;
  std::string code;
  bool trustServer = true;  // the profile names the server's certificate
};

void PrintTo(const ServerRow& row, std::ostream* os) { *os << row.name; }

// Connects of the program's controller, each with its own state and data
// directories.
template <typename Row>
class RealConnect : public ::testing::TestWithParam<Row> {
 protected:
  apptest::ProgramDirs dirs;
};

class GUIErrorCodeOfARealConnect : public RealConnect<ServerRow> {
 protected:
  // The program's own controller connects once; the state it ends in.
  GUIState connectOnce(uint16_t port, const std::string& caFile) {
    auto app = NewGUIAppWithOptions({});
    GUIConnectRequest r = apptest::serverRequest(port);
    r.Profile.CACertFile = caFile;
    // The simulated Mac's own 127.0.0.1/32 route on lo0 would stand in the
    // way of a default route to a server there.
    r.Profile.SetDefaultRoute = false;
    if (app->Connect(r)) return {};
    EXPECT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, std::chrono::seconds(60)));
    return app->GetState();
  }
};

TEST_P(GUIErrorCodeOfARealConnect, TheWindowGetsTheClassOfTheFailure) {
  const ServerRow& row = GetParam();
  fakes::ScriptedSstpCallServer call(row.how);
  fakes::SstpTestServer server(row.script ? row.script : call.script());
  const GUIState s = connectOnce(server.port(), row.trustServer ? server.certPath() : "");
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.ErrorCode, row.code) << s.Error;
  EXPECT_FALSE(s.Error.empty()) << "the technical text stays for the details";
}

std::vector<ServerRow> serverRows() {
  auto answer = [](std::string text) {
    return [text](SstpPeer& peer) {
      if (peer.readRequestHead().empty()) return;
      peer.write(text);
      while (peer.readPacket()) {
      }
    };
  };
  return {
      {"ClosesAfterTheRequest", [](SstpPeer& peer) { (void)peer.readRequestHead(); }, {}, "server_closed"},
      {"RefusesWithAnHTTPStatus", answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), {}, "http_rejected"},
      {"AnswersWithGarbage", nullptr, Misbehaviour::GarbageHttpAnswer, "http_rejected"},
      {"LacksTheIdentityHeader", answer(SstpPeer::httpOk("")), {}, "server_identity"},
      {"HasAnUntrustedCertificate", nullptr, Misbehaviour::None, "certificate", false},
      {"RefusesThePassword", nullptr, Misbehaviour::WrongPassword, "auth_failed"},
      {"CannotProveThePassword", nullptr, Misbehaviour::BadAuthenticator, "server_not_verified"},
      {"EndsTheCallDuringAuthentication", nullptr, Misbehaviour::CallDisconnectInAuth, "server_ended"},
      {"AbortsTheCallDuringAuthentication", nullptr, Misbehaviour::CallAbortInAuth, "server_ended"},
      {"OffersOnlyPAP", nullptr, Misbehaviour::PapOnly, "ppp_failed"},
      {"TurnsTheCallDown", nullptr, Misbehaviour::CallConnectNak, "call_rejected"},
      {"SendsANonSSTPPacket",
       [](SstpPeer& peer) {
         if (peer.readRequestHead().empty()) return;
         peer.write(SstpPeer::httpOk(fakes::kTestIdentityWord));
         if (!peer.readControl(1)) return;
         peer.write(SstpPeer::control(2));
         if (!peer.readControl(4)) return;
         peer.write(std::vector<uint8_t>{0x21, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00});
         while (peer.readPacket()) {
         }
       },
       {}, "protocol"},
  };
}

INSTANTIATE_TEST_SUITE_P(Servers, GUIErrorCodeOfARealConnect, ::testing::ValuesIn(serverRows()),
                         [](const auto& info) { return info.param.name; });

// A server that breaks the call in a way that used to be told as something
// else: the window gets the class of what it did and a text that says it,
// in English and, rendered from the catalogue, in Chinese.
struct HostileRow {
  std::string name;
  Misbehaviour how;
  std::string code;
  std::string text;     // the error as the state holds it
  std::string chinese;  // its details in the Chinese window
};

void PrintTo(const HostileRow& row, std::ostream* os) { *os << row.name; }

class TheHostileServersCause : public RealConnect<HostileRow> {};

TEST_P(TheHostileServersCause, IsToldAsWhatItIs) {
  const HostileRow& row = GetParam();
  fakes::ScriptedSstpCallServer call(row.how);
  fakes::SstpTestServer server(call.script());
  auto app = NewGUIAppWithOptions({});
  GUIConnectRequest r = apptest::serverRequest(server.port());
  r.Profile.CACertFile = server.certPath();
  r.Profile.SetDefaultRoute = false;
  // A stage the server stalls runs out after this long, not the default 30 s.
  GUIBaseConfig base{DefaultConfig()};
  base.config.Timeout = 5;
  r.Profile.BaseConfig = base;
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, std::chrono::seconds(60)));
  const GUIState s = app->GetState();
  EXPECT_EQ(s.Error, row.text);
  EXPECT_EQ(s.ErrorCode, row.code) << s.Error;
  EXPECT_EQ(s.toJson()["errorDetails"]["zh-CN"], row.chinese);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TheHostileServersCause,
    ::testing::Values(
        HostileRow{"AnswersTheCallWithAnEchoRequest", Misbehaviour::EchoRequestForCallConnect, "protocol",
                   "SSTP handshake failed: Unexpected SSTP message type: 8", "SSTP握手失败: 意外的SSTP消息类型: 8"},
        HostileRow{"OffersMSCHAPv2Twice", Misbehaviour::MsChapV2OfferedTwice, "ppp_failed",
                   "complete PPP and network configuration: PPP LCP failed: malformed LCP Configure-Request: more "
                   "than one Authentication-Protocol option",
                   "未能完成PPP和网络配置: PPP LCP失败: LCP配置请求格式错误: 含有多个认证协议选项"},
        HostileRow{"RejectsCHAPWithAProtocolReject", Misbehaviour::ProtocolRejectsChap, "ppp_failed",
                   "complete PPP and network configuration: PPP authentication failed: server rejected the CHAP "
                   "protocol (LCP Protocol-Reject)",
                   "未能完成PPP和网络配置: PPP认证失败: 服务器拒绝了CHAP协议(LCP协议拒绝)"},
        HostileRow{"RejectsIPCPWithAProtocolReject", Misbehaviour::ProtocolRejectsIpcp, "ppp_failed",
                   "complete PPP and network configuration: PPP IPCP failed: server rejected the IPCP protocol "
                   "(LCP Protocol-Reject)",
                   "未能完成PPP和网络配置: PPP IPCP失败: 服务器拒绝了IPCP协议(LCP协议拒绝)"}),
    [](const auto& info) { return info.param.name; });

// Whether `text` ends with `pattern`, where one "*" in it stands for any
// text.
bool endsLike(const std::string& text, const std::string& pattern) {
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return text.ends_with(pattern);
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  if (!text.ends_with(tail)) return false;
  const size_t at = text.find(head);
  return at != std::string::npos && at + head.size() <= text.size() - tail.size();
}

// Once the window shows the error: one of the session's ERROR lines ends
// like `errorLine` and none holds `symptom` (what was said instead of the
// cause); the window's error ends like `shown` and has the class `code`.
void expectTheCauseNamed(GUIApp& app, apptest::ObservedSession& session, const std::string& errorLine,
                         const std::string& symptom, const std::string& shown, const std::string& code) {
  // The session's own lines: one written after the controller has let the
  // session go no longer reaches the window's list, but it is in the log.
  auto errorLines = [&] {
    std::vector<std::string> out;
    for (const auto& e : session.events("log"))
      if (e.Level == "error") out.push_back(e.Message);
    return out;
  };
  auto named = [&] {
    for (const auto& line : errorLines())
      if (endsLike(line, errorLine)) return true;
    return false;
  };
  EXPECT_TRUE(eventually(named)) << [&] {
    std::string all;
    for (const auto& line : errorLines()) all += line + "\n";
    return all;
  }();
  if (!symptom.empty()) {
    for (const auto& line : errorLines()) EXPECT_EQ(line.find(symptom), std::string::npos) << line;
  }
  const GUIState s = app.GetState();
  EXPECT_TRUE(endsLike(s.Error, shown)) << s.Error;
  EXPECT_EQ(s.ErrorCode, code) << s.Error;
}

// A server that breaks the call in a way the client finds out by itself:
// the session's error lines name what the server did (not the cancelled
// negotiation or the closed connection that follow), and so do the error
// and its class in the window.
struct CauseRow {
  std::string name;
  std::function<void(SstpPeer&)> script;
  std::string errorLine;
  std::string symptom;
  std::string shown;
  std::string code;
};

void PrintTo(const CauseRow& row, std::ostream* os) { *os << row.name; }

class TheCauseIsNamed : public RealConnect<CauseRow> {};

// Answers HTTP and the call set-up, then runs `then` on the open call.
std::function<void(SstpPeer&)> afterCallSetup(std::function<void(SstpPeer&)> then) {
  return [then](SstpPeer& peer) {
    if (peer.readRequestHead().empty()) return;
    peer.write(SstpPeer::httpOk(fakes::kTestIdentityWord));
    if (!peer.readControl(1)) return;
    peer.write(SstpPeer::control(2));
    if (!peer.readControl(4)) return;
    then(peer);
    while (peer.readPacket()) {
    }
  };
}

std::vector<CauseRow> causeRows() {
  return {
      {"AnInvalidSSTPLengthField",
       afterCallSetup([](SstpPeer& peer) { peer.write(std::vector<uint8_t>{0x10, 0x00, 0x00, 0x03}); }),
       "PPP negotiation failed: PROTOCOL_ERROR: invalid SSTP length field 3", "context canceled",
       "PROTOCOL_ERROR: invalid SSTP length field 3", "protocol"},
      {"GarbageBetweenPackets",
       afterCallSetup([](SstpPeer& peer) {
         peer.write(SstpPeer::control(8));
         peer.write(std::string("GARBAGE!"));
       }),
       "PPP negotiation failed: PROTOCOL_ERROR: invalid SSTP version 71", "context canceled",
       "PROTOCOL_ERROR: invalid SSTP version 71", "protocol"},
      {"ClosesAfterTheHTTPExchange",
       [](SstpPeer& peer) {
         if (!peer.readRequestHead().empty()) peer.write(SstpPeer::httpOk(fakes::kTestIdentityWord));
       },
       "SSTP handshake failed: the server closed the connection after the HTTP exchange", "SSTP handshake failed: EOF",
       "the server closed the connection after the HTTP exchange", "server_closed"},
      {"RefusesWithForbidden",
       [](SstpPeer& peer) {
         if (peer.readRequestHead().empty()) return;
         peer.write(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
         while (peer.readPacket()) {
         }
       },
       "HTTP response error: 403 Forbidden", "403 403", "HTTP response error: 403 Forbidden", "http_rejected"},
  };
}

TEST_P(TheCauseIsNamed, InTheErrorLineAndInTheWindow) {
  const CauseRow& row = GetParam();
  fakes::SstpTestServer server(row.script);
  apptest::ServerSessions sessions(server);
  GUIAppOptions options;
  options.SessionFactory = sessions.factory();
  auto app = NewGUIAppWithOptions(options);
  ASSERT_FALSE(app->Connect(apptest::serverRequest(server.port(), false)));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, std::chrono::seconds(60)))
      << app->GetState().toJson().dump();
  auto session = sessions.last();
  ASSERT_TRUE(session);
  expectTheCauseNamed(*app, *session, row.errorLine, row.symptom, row.shown, row.code);
}

INSTANTIATE_TEST_SUITE_P(Servers, TheCauseIsNamed, ::testing::ValuesIn(causeRows()),
                         [](const auto& info) { return info.param.name; });

// The server cuts the link, and every link a reconnect brings up (when the
// link is checked, or before, at its first echo), with its TLS close alert
// or dropping the connection without one: the give-up says the server
// closed them, not only that the check after the reconnect failed.
class ReconnectedLinksCut : public RealConnect<Misbehaviour> {};

TEST_P(ReconnectedLinksCut, TheGiveUpSaysTheServerClosedThem) {
  fakes::ScriptedSstpCallServer first(Misbehaviour::None), later(GetParam());
  std::atomic<int> connections{0};
  fakes::SstpTestServer server([&](SstpPeer& peer) { (connections++ == 0 ? first : later).script()(peer); });
  apptest::ServerSessions sessions(server);
  GUIAppOptions options;
  options.SessionFactory = sessions.factory();
  auto app = NewGUIAppWithOptions(options);
  ASSERT_FALSE(app->Connect(apptest::serverRequest(server.port(), true)));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }, std::chrono::seconds(30)));
  first.hangUp();
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, std::chrono::seconds(60)))
      << app->GetState().toJson().dump();
  EXPECT_EQ(connections.load(), 3) << "the first link and one per attempt";
  auto session = sessions.last();
  ASSERT_TRUE(session);
  expectTheCauseNamed(*app, *session,
                      "All 2 reconnect attempts failed, last error: *: the server closed the connection", "",
                      "Gave up reconnecting after 2 failed attempts: *: the server closed the connection",
                      "server_closed");
}

INSTANTIATE_TEST_SUITE_P(Servers, ReconnectedLinksCut,
                         ::testing::Values(Misbehaviour::CloseAfterSetup, Misbehaviour::CutAfterSetup),
                         [](const auto& info) {
                           return info.param == Misbehaviour::CloseAfterSetup ? "WithTheCloseAlert"
                                                                              : "WithoutTheCloseAlert";
                         });

// An attempt made in Chinese: the window gets its technical text in both
// languages, so that the details follow a switch of the window's language
// as the headline does; what came from no catalogue (the system's dial
// error) reads the same in both.
TEST_F(GUIErrorCodeOfARealConnect, TheDetailsOfAnAttemptReadInTheWindowsLanguage) {
  auto app = NewGUIAppWithOptions({});
  GUIConnectRequest r = apptest::serverRequest(fakes::freeLoopbackPort(SOCK_STREAM));
  r.Profile.Language = "zh-CN";
  r.Profile.SetDefaultRoute = false;
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, std::chrono::seconds(60)));
  const GUIState s = app->GetState();
  const Json details = s.toJson()["errorDetails"];
  const std::string zh = details["zh-CN"].get<std::string>(), en = details["en"].get<std::string>();
  const std::string zhHead = "HTTPS连接失败: ", enHead = "HTTPS connection failed: ";
  EXPECT_EQ(zh, s.Error);
  const size_t zhAt = zh.find(zhHead), enAt = en.find(enHead);
  ASSERT_NE(zhAt, std::string::npos) << zh;
  ASSERT_NE(enAt, std::string::npos) << en;
  EXPECT_EQ(en.find("连接"), std::string::npos) << en;
  EXPECT_EQ(en.substr(0, enAt), zh.substr(0, zhAt)) << "the wraps around it read the same";
  EXPECT_EQ(en.substr(enAt + enHead.size()), zh.substr(zhAt + zhHead.size())) << "the dial error reads the same";
  EXPECT_NE(en.find("dial tcp 127.0.0.1:"), std::string::npos) << en;
}

TEST_F(GUIErrorCodeOfARealConnect, AServerThatClosesDuringTLSOrRefusesThePortIsNamed) {
  {
    ClosingListener closing;
    const GUIState s = connectOnce(closing.port(), "");
    EXPECT_EQ(s.ErrorCode, "server_closed") << "[" << s.Error << "]";
  }
  EXPECT_EQ(connectOnce(fakes::freeLoopbackPort(SOCK_STREAM), "").ErrorCode, "refused");
}

}  // namespace
}  // namespace tessaro
