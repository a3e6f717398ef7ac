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
#include "app/scratch_dir.h"
#include "base/process_state.h"
#include "fakes/loopback_socket.h"
#include "fakes/sstp_test_server.h"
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
  const std::vector<Row> rows = {
      {"no error", Error{}, ""},
      {"unknown name", httpsStage(Error::WithCauses("dial tcp: lookup vpn.example.test: no such host", {ErrNoSuchHost})),
       "unknown_host"},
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
      {"anything else", Error::New("something odd"), "unknown"},
  };
  for (const auto& r : rows) EXPECT_EQ(guiErrorCode(r.err), r.code) << r.name << ": " << r.err.message();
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

class GUIErrorCodeOfARealConnect : public ::testing::TestWithParam<ServerRow> {
 protected:
  void SetUp() override {
    setLockFilePath(dir.path() + "/state/harborline.lock");
    guiDataDirectoryOverride = dir.path() + "/data";
  }
  void TearDown() override {
    guiDataDirectoryOverride.clear();
    setLockFilePath("");
  }
  // The program's own controller connects once; the state it ends in.
  GUIState connectOnce(uint16_t port, const std::string& caFile) {
    auto app = NewGUIAppWithOptions({});
    GUIConnectRequest r;
    r.Profile = DefaultGUIProfile();
    r.Profile.Server = "127.0.0.1";
    r.Profile.Port = port;
    r.Profile.Username = "alice";
    r.Profile.CACertFile = caFile;
    r.Profile.AutoReconnect = false;
    // The simulated Mac's own 127.0.0.1/32 route on lo0 would stand in the
    // way of a default route to a server there.
    r.Profile.SetDefaultRoute = false;
    r.Password = "s3cret-pass";
    if (app->Connect(r)) return {};
    EXPECT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, std::chrono::seconds(60)));
    return app->GetState();
  }
  apptest::Scratch dir;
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
